/*
 * Checks the two halves of a band scan: ScanPlan, which decides where to tune, and Steps, which
 * gathers the samples of each tuning. ScanPlan takes the humps and cut parts found at each step
 * and answers with extra steps, centred on signals that a step's edge cut; it remembers carried
 * parts, seen spans and extras already given, so the order of the step calls matters. Steps walks
 * a list of centres, skips the first banks after a start, then collects consecutive banks up to a
 * target length. Its tests use a numbered stream, which exposes a lost, repeated or misplaced
 * sample.
 */
#include "receiver/scan/scan_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "receiver/scan/psd.h"
#include "receiver/scan/step_signals.h"
#include "tests/receiver/scan/air.h"

namespace zk {
namespace {

constexpr double M = 1e6;

// Builds a part from edges in MHz relative to the step's centre, not absolute frequencies.
// high_edge tells which edge of the step cut the signal.
CutSignal cut(double lo_mhz, double hi_mhz, bool high_edge, float level) {
  return {lo_mhz * M, hi_mhz * M, high_edge, level};
}

TEST(ScanPlan, PlanHas29StepsUpperBandFirst) {
  const auto p = ScanPlan::plan();
  // The upper band has 15 steps, 5652 to 5932 MHz, and the lower one 14, 5370 to 5630 MHz, both 20
  // MHz apart. Neighbouring entries are therefore neighbours in frequency except between indices
  // 14 and 15.
  ASSERT_EQ(p.size(), 29u);
  EXPECT_EQ(p[0], 5652 * M);
  EXPECT_EQ(p[14], 5932 * M);
  EXPECT_EQ(p[15], 5370 * M);
  EXPECT_EQ(p[28], 5630 * M);
  ScanPlan plan;
  EXPECT_EQ(plan.start(), p);
}

// A signal seen cut by the upper edge of the 5652 MHz step and then by the
// lower edge of the 5672 MHz step.
struct JoinCase {
  double lo_mhz, hi_mhz;
  float level;
  bool extra;
};

TEST(ScanPlan, HalvesOfOneSignalJoinIntoOneExtraStep) {
  // Only the first case passes: 22 MHz wide and 12 dB strong. The second is 35 MHz wide, more than
  // the 33 MHz within 16.5 MHz of a centre, and the third is just too weak.
  for (auto c : {JoinCase{5650, 5672, 12, true}, JoinCase{5645, 5680, 12, false},
                 JoinCase{5650, 5672, 9.9f, false}}) {
    SCOPED_TRACE(testing::Message() << c.lo_mhz << ".." << c.hi_mhz << " " << c.level);
    ScanPlan plan;
    plan.start();
    // The first half yields nothing yet, because its other half can only come from the next step.
    // Until then it waits in carried.
    EXPECT_TRUE(plan.step(5652 * M, {}, {cut(c.lo_mhz - 5652, 16.5, true, c.level)}).empty());
    ASSERT_EQ(plan.carried.size(), 1u);
    const auto extras = plan.step(5672 * M, {}, {cut(-16.5, c.hi_mhz - 5672, false, c.level)});
    ASSERT_EQ(extras.size(), c.extra ? 1u : 0u);
    if (c.extra) {
      EXPECT_DOUBLE_EQ(extras[0].centre, 5661 * M);
      EXPECT_DOUBLE_EQ(extras[0].low, 5650 * M);
      EXPECT_DOUBLE_EQ(extras[0].high, 5672 * M);
      EXPECT_EQ(ScanPlan::hz_of(extras), std::vector<double>{5661 * M});
    }
  }
}

TEST(ScanPlan, SceneFromTheStepSpectra) {
  // A flat block 5650..5672 MHz, 12 dB over the floor, as two steps' first
  // looks see it (bin k of a step at (k - 512) * 39,062.5 Hz).
  auto step_levels = [](double centre_mhz) {
    std::vector<float> v(1024, -90.0f);
    for (int k = 0; k < 1024; ++k) {
      const double mhz = centre_mhz + (k - 512) * 40.0 / 1024;
      if (mhz >= 5650 && mhz < 5672) v[static_cast<size_t>(k)] = -78.0f;
    }
    return v;
  };
  ScanPlan plan;
  plan.start();
  for (double c : {5652.0, 5672.0}) {
    const auto s = find_step_signals(step_levels(c), 40e6, 16.5e6);
    // At 5652 MHz the block runs from -2 MHz past the +16.5 MHz limit, and at 5672 MHz from below
    // -16.5 MHz up to 0, so each step sees just one true end.
    const auto extras = plan.step(c * M, s.humps, s.cuts);
    if (c == 5652.0) {
      EXPECT_TRUE(extras.empty());
      continue;
    }
    ASSERT_EQ(extras.size(), 1u);
    // 0.3 MHz is nearly 8 bins of 39,062.5 Hz, which leaves room for the finder to place an edge a
    // few bins off.
    EXPECT_NEAR(extras[0].centre / M, 5661, 0.3);
    EXPECT_NEAR(extras[0].low / M, 5650, 0.3);
    EXPECT_NEAR(extras[0].high / M, 5672, 0.3);
  }
}

TEST(ScanPlan, SceneFromGeneratedAir) {
  // The same block as the receiver hears it: steps tuned 2 MHz below the
  // plan centres (hardware centres 5650 and 5670 MHz), white noise with the
  // block 12 dB over it, a Welch spectrum of each step's first 480,000 samples.
  const double rate = 40e6;
  const size_t n = 480000;
  ScanPlan plan;
  plan.start();
  std::vector<ScanPlan::Extra> extras;
  unsigned seed = 20;
  for (double centre : {5650 * M, 5670 * M}) {
    auto x = test_air::white(n, 100, seed++);
    // Clipped to what 40 MHz of sampling can hold: the first step gets 0..20 MHz of the block, the
    // second -20..2 MHz. Without the clip, content beyond half the rate would alias.
    const double lo = std::max(5650 * M - centre, -rate / 2), hi = std::min(5672 * M - centre, rate / 2);
    // Per-bin power ratio 10^1.2 over a 22 MHz block against 40 MHz of noise.
    const double rms = 100 * std::sqrt(std::pow(10.0, 1.2) * (hi - lo) / rate);
    test_air::mix_into(x, test_air::block(n, rate, lo, hi, rms, seed++));
    Psd psd(1024);
    psd.add(x.data(), x.size());
    const auto s = find_step_signals(psd.db(), rate, 16.5e6);
    EXPECT_TRUE(s.humps.empty());
    ASSERT_EQ(s.cuts.size(), 1u);
    // Block and noise add up in the same bins, so the ideal level over the noise is 10 log10(1 +
    // 15.85) = 12.3 dB, not exactly 12.
    EXPECT_NEAR(s.cuts[0].level, 12.0f, 0.5f);
    // Overwritten on each pass, so after the loop this holds the second step's answer, the one
    // where the halves meet.
    extras = plan.step(centre, s.humps, s.cuts);
  }
  ASSERT_EQ(extras.size(), 1u);
  EXPECT_NEAR(extras[0].centre / M, 5661, 0.3);
  EXPECT_NEAR(extras[0].low / M, 5650, 0.3);
  EXPECT_NEAR(extras[0].high / M, 5672, 0.3);
  EXPECT_EQ(plan.extra_centres.size(), 1u);
}

TEST(ScanPlan, PartWithoutPartnerGivesOneEndExtra) {
  struct Case {
    float level;
    bool extra;
  };
  for (auto c : {Case{12, true}, Case{10, true}, Case{9.9f, false}}) {
    SCOPED_TRACE(c.level);
    ScanPlan plan;
    plan.start();
    plan.step(5652 * M, {}, {cut(-2, 16.5, true, c.level)});
    // An empty next step settles that no partner exists, and only then is the carried part turned
    // into an extra.
    const auto extras = plan.step(5672 * M, {}, {});
    ASSERT_EQ(extras.size(), c.extra ? 1u : 0u);
    if (c.extra) {
      // With one end known, at 5650 MHz, the extra is centred 12 MHz inside it. The unknown end is
      // reported as 0, so a reader must test for 0 before using it as a frequency. A level of
      // exactly 10 dB still qualifies.
      EXPECT_DOUBLE_EQ(extras[0].centre, 5662 * M);
      EXPECT_DOUBLE_EQ(extras[0].low, 5650 * M);
      EXPECT_DOUBLE_EQ(extras[0].high, 0);
    }
  }
}

TEST(ScanPlan, PartsAtTheLastUpperStepAreNotCarried) {
  ScanPlan plan;
  plan.start();
  plan.handled = 14;  // the 5932 MHz step; the next is 5370 MHz
  // This part is answered in the same call instead of waiting, since the next planned step is in
  // the other band and could not show its partner. The known end is the upper one, 5932 - 5 = 5927
  // MHz, so the centre lies 12 MHz below it.
  const auto extras = plan.step(5932 * M, {}, {cut(-16.5, -5, false, 12)});
  EXPECT_TRUE(plan.carried.empty());
  ASSERT_EQ(extras.size(), 1u);
  EXPECT_DOUBLE_EQ(extras[0].centre, (5927 - 12) * M);
  EXPECT_DOUBLE_EQ(extras[0].high, 5927 * M);
}

TEST(ScanPlan, GiveRefusesNearbyAndNinthExtras) {
  ScanPlan plan;
  plan.start();
  std::vector<ScanPlan::Extra> out;
  plan.give({5700 * M, 0, 0, 12}, out);
  // 4.9 MHz from an accepted centre is refused, while exactly 5 MHz on the next line is accepted.
  plan.give({5704.9 * M, 0, 0, 12}, out);
  plan.give({5705 * M, 0, 0, 12}, out);
  EXPECT_EQ(ScanPlan::hz_of(out), (std::vector<double>{5700 * M, 5705 * M}));
  // Offers 5720 to 5780 MHz, seven more after the two accepted. The last would be the ninth and is
  // refused, although it is far enough from the others.
  for (int i = 2; i < 9; ++i) plan.give({(5700 + 10.0 * i) * M, 0, 0, 12}, out);
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(plan.extra_centres.size(), 8u);
}

TEST(ScanPlan, CoveredPartsGiveNothing) {
  ScanPlan plan;
  plan.start();
  // A hump seen earlier spans 5640..5660 MHz.
  plan.step(5652 * M, {Hump{-2 * M, 20 * M, -70, 12}}, {});
  ASSERT_EQ(plan.seen_spans.size(), 1u);
  EXPECT_TRUE(plan.covered({5645 * M, 5660 * M, true, 12}));   // 15 of 15 MHz
  EXPECT_FALSE(plan.covered({5655 * M, 5675 * M, true, 12}));  // 5 of 20 MHz
  plan.extra_centres = {5800 * M};
  // An extra step at 5800 MHz covers 16.5 MHz to each side, limits included. The next part starts
  // 0.1 MHz lower and no longer fits.
  EXPECT_TRUE(plan.covered({5783.5 * M, 5816.5 * M, false, 12}));
  EXPECT_FALSE(plan.covered({5783.4 * M, 5816.5 * M, false, 12}));
}

TEST(ScanPlan, ExtraStepsGiveNoExtrasButRecordHumps) {
  ScanPlan plan;
  plan.start();
  plan.step(5652 * M, {}, {cut(-2, 16.5, true, 12)});
  ASSERT_EQ(plan.step(5672 * M, {}, {}).size(), 1u);
  EXPECT_EQ(plan.pending_extras, 1u);
  // The extra step itself: its cut gives nothing, its hump is recorded.
  EXPECT_TRUE(plan.step(5662 * M, {Hump{0, 5 * M, -60, 20}}, {cut(-16.5, -3, false, 30)}).empty());
  EXPECT_EQ(plan.pending_extras, 0u);
  EXPECT_EQ(plan.seen_spans.size(), 1u);
  // The count stays at the two planned steps: an extra step uses up a pending extra and does not
  // advance the place in the plan.
  EXPECT_EQ(plan.handled, 2u);
}

// ---- Steps ----

constexpr size_t kBank = 8192;

// Bank b of a stream whose sample s is (s mod 30000, s / 30000): every
// position distinct, so a hole or a repeat shows.
std::vector<std::complex<float>> bank(uint64_t b) {
  std::vector<std::complex<float>> v(kBank);
  for (size_t k = 0; k < kBank; ++k) {
    const uint64_t s = b * kBank + k;
    // Both parts stay below 30000, inside the 16-bit range that captures are clamped to, and are
    // whole numbers, so conversion leaves them unchanged and they can be compared exactly.
    v[k] = {static_cast<float>(s % 30000), static_cast<float>(s / 30000 % 30000)};
  }
  return v;
}

// The sample that bank() puts at absolute stream position s, for checking a capture without
// building its bank.
std::complex<float> stream_at(uint64_t s) {
  return {static_cast<float>(s % 30000), static_cast<float>(s / 30000 % 30000)};
}

TEST(Steps, SkipsFortyBanksAndCompletesOnTheFiftyNinth) {
  Steps steps;
  steps.start({5652 * M}, 480000);
  uint64_t seq = 100;
  for (int i = 0; i < 40; ++i, ++seq) ASSERT_FALSE(steps.take(bank(seq), seq, 1, 5650 * M)) << i;
  EXPECT_TRUE(steps.capture.empty());
  // 58 banks hold 475,136 samples, still short of 480,000; the 59th brings 483,328 and completes
  // the capture. It starts at bank 140, the first after the 40 skipped.
  for (int i = 1; i <= 58; ++i, ++seq) ASSERT_FALSE(steps.take(bank(seq), seq, 1, 5650 * M)) << i;
  EXPECT_TRUE(steps.take(bank(seq), seq, 1, 5650 * M));
  const auto iq = steps.iq();
  ASSERT_EQ(iq.size(), 480000u);
  EXPECT_EQ(iq.front(), stream_at(140 * kBank));
  EXPECT_EQ(iq.back(), stream_at(140 * kBank + 479999));
  EXPECT_EQ(steps.rest.size(), 59 * kBank - 480000);  // 3,328 kept aside
  EXPECT_EQ(steps.capture_centre, 5650 * M);
}

TEST(Steps, FirstEightGapsRestartTheNinthIsAppended) {
  Steps steps;
  steps.start({5652 * M}, 480000);
  uint64_t seq = 0;
  for (int i = 0; i < 40; ++i, ++seq) steps.take(bank(seq), seq, 1, 0);
  steps.take(bank(seq), seq, 1, 0);
  for (int gap = 1; gap <= 9; ++gap) {
    seq += 2;  // one bank lost
    steps.take(bank(seq), seq, 1, 0);
    EXPECT_EQ(steps.restarts, gap);
    // After each of the first eight gaps the capture holds only the bank that revealed the gap. At
    // the ninth the bank is added behind the earlier one, so the capture may contain a hole, yet
    // restarts still counts it.
    EXPECT_EQ(steps.capture.size(), gap <= 8 ? kBank : 2 * kBank) << gap;
  }
}

TEST(Steps, RepeatedSequenceAndNewGenerationAreGaps) {
  struct Case {
    uint64_t seq_step;
    uint32_t gen;
  };
  for (auto c : {Case{0, 1}, Case{1, 2}, Case{5, 1}}) {
    Steps steps;
    steps.start({5652 * M}, 480000);
    uint64_t seq = 0;
    for (int i = 0; i < 42; ++i, ++seq) steps.take(bank(seq), seq, 1, 0);
    ASSERT_EQ(steps.capture.size(), 2 * kBank);
    // The last bank taken had number 41. The cases send 41 again, then 42 under a new generation,
    // then 46; a bank continues the capture only with the next number and the same generation.
    steps.take(bank(seq), seq - 1 + c.seq_step, c.gen, 0);
    EXPECT_EQ(steps.restarts, 1);
    EXPECT_EQ(steps.capture.size(), kBank);
  }
}

TEST(Steps, RaisedTargetCapturesTheStreamWithoutAHole) {
  Steps steps;
  steps.start({5652 * M}, 480000);
  uint64_t seq = 0;
  while (!steps.take(bank(seq), seq, 3, 5650 * M)) ++seq;
  // The loop stops before counting the bank that completed the capture, so it must be counted here
  // or that bank would be sent twice and look like a gap.
  ++seq;
  // Raising the target reopens the finished capture. The samples kept aside in rest must come
  // before the next bank, otherwise 3,328 samples would be missing after the first 480,000.
  steps.target = 3600000;  // the first look found humps
  while (!steps.take(bank(seq), seq, 3, 5650 * M)) ++seq;
  const auto iq = steps.iq();
  ASSERT_EQ(iq.size(), 3600000u);
  const uint64_t first = 40 * kBank;
  for (size_t k = 0; k < iq.size(); ++k) {
    if (iq[k] != stream_at(first + k)) {
      FAIL() << "sample " << k << " is not the stream's";
    }
  }
}

TEST(Steps, GapOrNextDiscardsTheKeptRest) {
  Steps steps;
  steps.start({5652 * M, 5672 * M}, 480000);
  uint64_t seq = 0;
  while (!steps.take(bank(seq), seq, 3, 0)) ++seq;
  ASSERT_FALSE(steps.rest.empty());
  steps.target = 3600000;
  seq += 2;  // a lost bank: the kept rest no longer joins the stream
  steps.take(bank(seq), seq, 3, 0);
  EXPECT_EQ(steps.capture.size(), kBank);  // restarted
  EXPECT_EQ(steps.iq().front(), stream_at(seq * kBank));

  EXPECT_TRUE(steps.next());
  EXPECT_TRUE(steps.rest.empty());
}

TEST(Steps, SamplesAreTruncatedAndSaturated) {
  const std::vector<std::complex<float>> in = {
      {40000.0f, -40000.0f}, {1.9f, -1.9f}, {32767.0f, -32768.0f}, {-2048.0f, 2047.0f},
      {float(NAN), float(INFINITY)}, {-0.5f, 0.5f}, {-float(INFINITY), -float(NAN)}};
  // Values are cut towards zero, so -1.9 becomes -1, and clamped to -32768..32767, infinities
  // included. NaN of either sign becomes 0.
  const std::vector<std::complex<float>> want = {
      {32767, -32768}, {1, -1}, {32767, -32768}, {-2048, 2047}, {0, 32767}, {0, 0}, {-32768, 0}};
  // Every value at every position of a bank: banks are converted several
  // samples at a time, with the odd end one by one.
  std::vector<std::complex<float>> bank_in, bank_want;
  for (size_t r = 0; r < 5; ++r) {
    bank_in.insert(bank_in.end(), in.begin(), in.end());
    bank_want.insert(bank_want.end(), want.begin(), want.end());
    bank_in.push_back({7.7f, -7.7f});  // shifts the next round by one sample
    bank_want.push_back({7, -7});
  }
  Steps steps;
  steps.start({5652 * M}, bank_in.size());
  // Empty banks use up the 40 skipped ones: the skip counts banks, not samples. Their numbers run
  // on to 40, so the real bank is no gap.
  for (uint64_t s = 0; s < 40; ++s) steps.take({}, s, 0, 0);
  EXPECT_TRUE(steps.take(bank_in, 40, 0, 0));
  EXPECT_EQ(steps.iq(), bank_want);
}

TEST(Steps, ListOperations) {
  Steps steps;
  steps.start({1, 2}, 10);
  // Inserted centres go directly after the current step, so an extra is visited before the
  // remaining plan.
  steps.insert({5});
  EXPECT_EQ(steps.centres, (std::vector<double>{1, 5, 2}));
  EXPECT_TRUE(steps.next());
  EXPECT_TRUE(steps.next());
  steps.insert({7, 8});  // on the last step: appended
  EXPECT_EQ(steps.centres, (std::vector<double>{1, 5, 2, 7, 8}));
  EXPECT_TRUE(steps.next());
  EXPECT_TRUE(steps.next());
  EXPECT_FALSE(steps.next());
  steps.insert({9});  // past the end
  EXPECT_EQ(steps.centres.back(), 9);
}

TEST(Steps, StartKeepsTheLastCaptureUntilTheNextBegins) {
  Steps steps;
  steps.start({1}, 8);
  for (uint64_t s = 0; s <= 40; ++s) steps.take(bank(s), s, 0, 0);
  ASSERT_EQ(steps.iq().size(), 8u);
  steps.start({2}, 8);
  EXPECT_EQ(steps.iq().size(), 8u);
  // The old capture vanishes with the first bank after start, even though that bank is itself
  // skipped. Results must be read before then.
  steps.take(bank(41), 41, 0, 0);
  EXPECT_TRUE(steps.iq().empty());
}

}  // namespace
}  // namespace zk
