/*
 * Drives the receiver front end with synthetic OFDM streams and checks how it finds, follows,
 * drops and resets its lock. The usual path is that ofdm_stream builds samples, add_noise disturbs
 * them, and feed or feed_until hands them to push_sync; for push, to_capture first turns them into
 * interleaved 16-bit samples. The tests then read the EqIn records and the FrontEnd's own fields,
 * and some write those fields to reach a rare state quickly. A symbol spans 1056 samples and a
 * first lock attempt needs 212,256, or 201 symbols, so stream lengths and positions are built on
 * these numbers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "hdz/frontend.h"
#include "hdz/frontend_parts.h"
#include "tests/hdz/ofdm_signal.h"

namespace hdz {
namespace {

using test::cf;
using test::OfdmSpec;
using test::Sym;

// The distance between FFT bins in Hz: megasamples per second times 1e6 / 1024. A rate of 27 gives
// 26,367.1875 Hz.
double spacing(Band band) { return rate_msps(band) * 976.5625; }

struct Run {
  std::vector<EqIn> records;
  std::vector<size_t> events(EqIn::Kind kind) const {
    std::vector<size_t> at;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].kind == kind) at.push_back(i);
    }
    return at;
  }
};

// Pushes x through push_sync in pieces of `piece` samples.
void feed(FrontEnd& fe, std::vector<cf> const& x, std::vector<EqIn>& out, size_t piece = 3000,
          std::vector<cf> const* b = nullptr) {
  // The last piece is shorter when x is not a whole number of pieces. When b is given it is read
  // at the same offsets, so it must be at least as long as x.
  for (size_t at = 0; at < x.size(); at += piece) {
    const size_t n = std::min(piece, x.size() - at);
    fe.push_sync(x.data() + at, n, out, b ? b->data() + at : nullptr);
  }
}

TEST(FrontEndAcquire, LocksAtTheFirstAttemptWithTheCarrierOffset) {
  const struct {
    Band band;
    double offset_bins;
    double snr_db;
  } cases[] = {
      {Band::wide, 0.0, 30.0},   {Band::wide, -6.0, 30.0},   {Band::wide, 6.37, 15.0},
      {Band::wide, 2.0, 15.0},   {Band::wide, -3.45, 30.0},  {Band::narrow, 0.37, 15.0},
      {Band::narrow, -6.0, 30.0}, {Band::narrow, 5.55, 30.0}, {Band::narrow, -2.45, 15.0},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "band " << static_cast<int>(c.band) << " offset " << c.offset_bins
                                    << " snr " << c.snr_db);
    OfdmSpec spec;
    spec.band = c.band;
    spec.kind_phase = 2;
    spec.cfo_hz = c.offset_bins * spacing(c.band);
    auto x = test::ofdm_stream(spec, 300);
    // The noise power is the signal power, taken as 0.87, divided by the SNR as a ratio: 15 dB
    // gives about 0.0275 and 30 dB gives 0.00087.
    test::add_noise(x, 0.87 * std::pow(10.0, -c.snr_db / 10.0), 5);
    FrontEnd fe(0.0, 8, 1, c.band);
    std::vector<EqIn> out;
    // Exactly the 201 symbols one attempt needs, so a lock here cannot come from a later retry.
    // search_pos below confirms it, since a failed attempt moves it forward.
    feed(fe, std::vector<cf>(x.begin(), x.begin() + 212'256), out);
    ASSERT_TRUE(fe.locked);
    EXPECT_EQ(fe.search_pos, 0u);
    EXPECT_NEAR(fe.cfo_hz, spec.cfo_hz, 0.1 * spacing(c.band));
  }
}

// Where the transmitter's symbol 0 of the lock lies: the prefix search
// starts at sample 0, so the first tracked symbol is 0 or, when the search
// found the prefix a sample early, 1.
uint64_t first_tracked(FrontEnd const& fe) {
  // start is the symbol boundary within one period of 1056 samples. A value such as 1055 means the
  // boundary was seen one sample before its true place, so the first boundary at or after sample 0
  // belongs to symbol 1. Half a symbol, 528, separates the two cases.
  int start = 0;
  std::complex<double> corr;
  fe.cp_start(0, 200, start, corr);
  return start > 528 ? 1 : 0;
}

TEST(FrontEndTrack, FollowsCarrierAndKeepsTheKindSequence) {
  const struct {
    Band band;
    double offset_bins;
    double snr_db;
    int kind_phase;
  } cases[] = {
      {Band::wide, 2.37, 30.0, 0},
      {Band::wide, -6.0, 15.0, 3},
      {Band::narrow, -0.45, 15.0, 1},
      {Band::narrow, 6.0, 30.0, 2},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "band " << static_cast<int>(c.band) << " offset " << c.offset_bins);
    OfdmSpec spec;
    spec.band = c.band;
    spec.kind_phase = c.kind_phase;
    spec.cfo_hz = c.offset_bins * spacing(c.band);
    spec.distinct = 64;
    auto x = test::ofdm_stream(spec, 2200);
    test::add_noise(x, 0.87 * std::pow(10.0, -c.snr_db / 10.0), 6);
    FrontEnd fe(0.0, 8, 1, c.band);
    std::vector<EqIn> out;
    feed(fe, x, out);
    ASSERT_TRUE(fe.locked);
    const auto st = fe.status();
    // The reported carrier lies one bin above the generated offset, here and in the other carrier
    // checks. The limit is 0.01 bin after long tracking, ten times tighter than right after the
    // lock.
    EXPECT_NEAR(st.carrier_hz, spec.cfo_hz + spacing(c.band), 0.01 * spacing(c.band));
    EXPECT_NEAR(st.clock_ppm, 0.0, 3.0);
    EXPECT_EQ(fe.weak_run, 0);

    // Records: the lock event first, then symbols numbered from 0.
    ASSERT_GT(out.size(), 1900u);
    EXPECT_EQ(out[0].kind, EqIn::kLock);
    EXPECT_EQ(out[0].symbol, 0u);
    const uint64_t tx0 = first_tracked(fe);
    // The position of zero frequency relative to the carrier, in bins, hence the minus sign: an
    // offset of 2.37 bins gives -3.37.
    const double dc_bins = -(spec.cfo_hz + spacing(c.band)) / spacing(c.band);
    for (size_t r = 1; r < out.size(); ++r) {
      EqIn const& rec = out[r];
      ASSERT_EQ(rec.kind, EqIn::kSymbol) << r;
      ASSERT_EQ(rec.symbol, r - 1) << r;
      ASSERT_EQ(rec.antennas, 1);
      // With a window of 8 the equalizer works 15 symbols behind, so the first 15 records have no
      // symbol to equalize and must carry zero pilot counts, kind and dc_bins.
      if (rec.symbol < 15) {
        ASSERT_EQ(rec.eq_kind, 0) << r;
        ASSERT_EQ(rec.dc_bins, 0.0f) << r;
        for (int g = 0; g < 112; ++g) ASSERT_EQ(rec.pilot_count[g], 0.0f) << r;
        continue;
      }
      // The kind of the symbol being equalized, eq_delay older.
      if (rec.symbol >= 80) {
        // Record 80 describes tracked symbol 65, and tx0 converts that to the transmitter's
        // numbering. Earlier records are left unchecked, which gives the kind decision and the
        // carrier loop time to settle.
        ASSERT_EQ(rec.eq_kind, test::kind_of(spec, tx0 + rec.symbol - 15)) << r;
        ASSERT_NEAR(rec.dc_bins, dc_bins, 0.02) << r;
      }
    }
  }
}

TEST(FrontEndTrack, EachRecordCarriesThePowerOfItsCells) {
  // Summed in partial sums while the cells are fresh: within 1e-6 of the
  // exact sum, over both antennas' cells when there are two.
  for (int antennas : {1, 2}) {
    SCOPED_TRACE(antennas);
    OfdmSpec spec;
    spec.distinct = 64;
    auto x = test::ofdm_stream(spec, 300);
    test::add_noise(x, 0.87e-2, 3);
    FrontEnd fe(0.0, 8, antennas, Band::wide);
    std::vector<EqIn> out;
    // Both antennas receive the same stream, so with two of them the expected power takes in the
    // cells of both copies.
    feed(fe, x, out, 3000, antennas == 2 ? &x : nullptr);
    ASSERT_TRUE(fe.locked);
    size_t checked = 0;
    for (EqIn const& rec : out) {
      if (rec.kind != EqIn::kSymbol) continue;
      double want = 0.0;
      for (int i = 0; i < 889; ++i) {
        want += std::norm(std::complex<double>(rec.cells_a[i]));
        if (antennas == 2) want += std::norm(std::complex<double>(rec.cells_b[i]));
      }
      ASSERT_NEAR(rec.raw_power, want, 1e-6 * want) << rec.symbol;
      ++checked;
    }
    // Guards against an empty pass: without records the loop above would check nothing and still
    // succeed. The other counters of checked records serve the same end.
    EXPECT_GT(checked, 200u);
  }
}

TEST(FrontEndTrack, SquaredPilotAveragesStandOnTheirGrid) {
  // A flat channel with a little noise (exactly equal pilot powers would
  // leave the kind search no middle values to rank).  The cells keep the
  // carrier phase of the lock's first symbol, so the averages share one
  // phase; averages of wrongly placed kinds would hold squared data.
  OfdmSpec spec;
  spec.distinct = 64;
  auto x = test::ofdm_stream(spec, 300);
  test::add_noise(x, 0.87e-4, 9);
  FrontEnd fe(0.0, 8, 1, Band::wide);
  std::vector<EqIn> out;
  feed(fe, x, out);
  ASSERT_TRUE(fe.locked);
  int checked = 0;
  for (EqIn const& rec : out) {
    if (rec.kind != EqIn::kSymbol || rec.symbol < 32) continue;
    // Turns the stored sum into a mean. The lower bound of 1 on the divisor keeps a group with no
    // contributions at zero instead of dividing by zero.
    auto average = [&](int g) {
      return std::complex<float>(rec.pilot_re[g], rec.pilot_im[g]) / std::max(rec.pilot_count[g], 1.0f);
    };
    const float common = std::arg(average(0));
    for (int g = 0; g < 112; ++g) {
      // Group 55 is exempt from the count and phase checks and serves as the floor instead: the
      // averages of the other groups must be at least ten times its size.
      if (g == 55) continue;
      ASSERT_EQ(rec.pilot_count[g], 8.0f) << rec.symbol << " " << g;
      // Rotating by the common phase before taking the argument avoids a false jump at pi. Angles
      // of 3.1 and -3.1 differ by 0.08 this way, not by 6.2.
      ASSERT_LT(std::abs(std::arg(average(g) * std::polar(1.0f, -common))), 0.1f) << rec.symbol << " " << g;
      ASSERT_GE(std::abs(average(g)), 10.0f * std::abs(average(55))) << rec.symbol << " " << g;
    }
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

TEST(FrontEndTrack, TwoAntennasFillTheSecondAntennasFields) {
  OfdmSpec spec;
  spec.distinct = 64;
  const auto a = test::ofdm_stream(spec, 260);
  std::vector<cf> b(a.size());
  // The second antenna gets the same signal turned by -90 degrees and scaled to 0.7. Noise is
  // added to this copy alone, which is why noise[1] must exceed noise[0] below.
  for (size_t i = 0; i < a.size(); ++i) b[i] = a[i] * cf(0.0f, -0.7f);
  test::add_noise(b, 0.01, 3);
  FrontEnd two(0.0, 8, 2, Band::wide);
  FrontEnd one(0.0, 8, 1, Band::wide);
  std::vector<EqIn> out2, out1;
  feed(two, a, out2, 3000, &b);
  feed(one, a, out1);
  ASSERT_TRUE(two.locked);
  ASSERT_TRUE(one.locked);
  for (EqIn const& rec : out2) {
    if (rec.kind != EqIn::kSymbol || rec.symbol < 16) continue;
    EXPECT_EQ(rec.antennas, 2);
    // Cells are stored from bin -444 to bin 444, so adding 444 turns a bin number into an index
    // from 0 to 888.
    EXPECT_GT(std::abs(rec.cells_b[PILOTS[3] + 444]), 0.1f);
    EXPECT_GT(rec.noise[0], 0.0f);
    EXPECT_GT(rec.noise[1], rec.noise[0]);
    EXPECT_NE(rec.pilot_b_re[0], 0.0f);
  }
  // With one antenna the second antenna's fields must be exactly zero, not merely small.
  for (EqIn const& rec : out1) {
    if (rec.kind != EqIn::kSymbol) continue;
    for (int i = 0; i < 889; ++i) ASSERT_EQ(rec.cells_b[i], cf(0.0f, 0.0f));
    for (int g = 0; g < 112; ++g) ASSERT_EQ(rec.pilot_b_re[g], 0.0f);
    ASSERT_EQ(rec.noise[0], 0.0f);
    ASSERT_EQ(rec.noise[1], 0.0f);
  }
}

// Records written over a spent batch (every field left at a value of its
// own) are those push_sync makes new, field by field, for one antenna and
// two, and the batch holds exactly the new records.
TEST(FrontEndTrack, RecordsWrittenOverASpentBatchAreTheNewOnes) {
  OfdmSpec spec;
  spec.distinct = 64;
  const auto a = test::ofdm_stream(spec, 300);
  std::vector<cf> b(a.size());
  for (size_t i = 0; i < a.size(); ++i) b[i] = a[i] * cf(0.0f, -0.7f);
  for (int antennas : {1, 2}) {
    SCOPED_TRACE(antennas);
    // Two front ends with equal settings receive identical pieces, so a difference between their
    // records can only come from what the reused batch held before.
    FrontEnd fresh(0.0, 8, antennas, Band::wide), reused(0.0, 8, antennas, Band::wide);
    EqIn stale{};
    stale.kind = EqIn::kSymbol;
    stale.eq_kind = 3;
    stale.symbol = 99;
    stale.antennas = 7;
    stale.raw_power = stale.dc_bins = stale.noise[0] = stale.noise[1] = 5.0f;
    std::fill_n(stale.pilot_re, 112, 5.0f);
    std::fill_n(stale.pilot_im, 112, 5.0f);
    std::fill_n(stale.pilot_count, 112, 5.0f);
    std::fill_n(stale.pilot_b_re, 112, 5.0f);
    std::fill_n(stale.pilot_b_im, 112, 5.0f);
    std::fill_n(stale.cells_a, 889, cf(5.0f, 5.0f));
    std::fill_n(stale.cells_b, 889, cf(5.0f, 5.0f));
    size_t records = 0;
    for (size_t at = 0; at < a.size(); at += 3000) {
      const size_t n = std::min<size_t>(3000, a.size() - at);
      // got starts each call with four stale records. A call that yields fewer must shrink the
      // batch, even to nothing, and one that yields more must extend it.
      std::vector<EqIn> want, got(4, stale);
      fresh.push_sync(a.data() + at, n, want, antennas == 2 ? b.data() + at : nullptr);
      reused.push_sync_over(a.data() + at, n, got, antennas == 2 ? b.data() + at : nullptr);
      ASSERT_EQ(got.size(), want.size()) << at;
      for (size_t r = 0; r < want.size(); ++r) {
        EqIn const& w = want[r];
        EqIn const& g = got[r];
        ASSERT_EQ(g.kind, w.kind);
        ASSERT_EQ(g.symbol, w.symbol);
        // For lock and other events only the kind and the symbol number are compared; the
        // remaining fields are compared for symbol records alone.
        if (w.kind != EqIn::kSymbol) continue;
        ++records;
        ASSERT_EQ(g.eq_kind, w.eq_kind);
        ASSERT_EQ(g.antennas, w.antennas);
        ASSERT_EQ(g.raw_power, w.raw_power);
        ASSERT_EQ(g.dc_bins, w.dc_bins);
        ASSERT_EQ(g.noise[0], w.noise[0]);
        ASSERT_EQ(g.noise[1], w.noise[1]);
        ASSERT_TRUE(std::equal(w.pilot_re, w.pilot_re + 112, g.pilot_re));
        ASSERT_TRUE(std::equal(w.pilot_im, w.pilot_im + 112, g.pilot_im));
        ASSERT_TRUE(std::equal(w.pilot_count, w.pilot_count + 112, g.pilot_count));
        ASSERT_TRUE(std::equal(w.pilot_b_re, w.pilot_b_re + 112, g.pilot_b_re));
        ASSERT_TRUE(std::equal(w.pilot_b_im, w.pilot_b_im + 112, g.pilot_b_im));
        ASSERT_TRUE(std::equal(w.cells_a, w.cells_a + 889, g.cells_a));
        ASSERT_TRUE(std::equal(w.cells_b, w.cells_b + 889, g.cells_b));
      }
    }
    EXPECT_GT(records, 50u);
  }
}

TEST(FrontEndAcquire, NoiseNeverLocks) {
  const struct {
    Band band;
    // Failed attempts advance by 105,600 samples, 100 symbols. The wide band yields 810,000
    // samples: the attempt at 528,000 still has its 212,256, but one at 633,600 would need
    // 845,856, so the search waits there after six failures. The narrow band, with fewer samples,
    // stops after three.
    uint64_t search_pos;
  } cases[] = {{Band::wide, 633'600}, {Band::narrow, 316'800}};
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0.0f, 4000.0f);
  std::vector<int16_t> iq(2 * 1'200'000);
  // The clamp comes before the conversion because a float outside the int16_t range has no defined
  // converted value.
  for (auto& v : iq) v = static_cast<int16_t>(std::clamp(g(rng), -32768.0f, 32767.0f));
  for (auto c : cases) {
    FrontEnd fe(1.0e6, 8, 1, c.band);
    fe.push(iq.data(), 1'200'000, {});
    EXPECT_FALSE(fe.locked);
    EXPECT_EQ(fe.search_pos, c.search_pos);
    // Adding 39 before dividing by 40 rounds up: the output count is the input count times rate /
    // 40, rounded to the next whole sample.
    EXPECT_EQ(fe.written, (1'200'000u * static_cast<uint64_t>(rate_msps(c.band)) + 39) / 40);
    EXPECT_FALSE(fe.status().locked);
  }
}

TEST(FrontEndAcquire, TooShortACaptureMakesNoAttempt) {
  OfdmSpec spec;
  spec.distinct = 64;
  const auto x = test::ofdm_stream(spec, 202);
  FrontEnd fe(0.0, 8, 1, Band::wide);
  std::vector<EqIn> out;
  // One sample short of 201 symbols. Nothing may happen yet, and the single sample fed later must
  // be enough to trigger the attempt and the lock.
  feed(fe, std::vector<cf>(x.begin(), x.begin() + 212'255), out);
  EXPECT_FALSE(fe.locked);
  EXPECT_EQ(fe.search_pos, 0u);
  EXPECT_TRUE(out.empty());
  feed(fe, std::vector<cf>(x.begin() + 212'255, x.begin() + 212'256), out);
  EXPECT_TRUE(fe.locked);
}

TEST(FrontEndAcquire, AFilledCentreGapFailsTheGapTest) {
  OfdmSpec spec;
  spec.fill_gap = true;
  spec.distinct = 64;
  const auto x = test::ofdm_stream(spec, 202);
  FrontEnd fe(0.0, 8, 1, Band::wide);
  std::vector<EqIn> out;
  feed(fe, std::vector<cf>(x.begin(), x.begin() + 212'256), out);
  int start = 0;
  std::complex<double> corr;
  // The prefix search succeeds on the same samples, so the missing lock must come from the later
  // gap test. search_pos has moved on by 100 symbols, as after other failures.
  EXPECT_TRUE(fe.cp_start(0, 200, start, corr));
  EXPECT_FALSE(fe.locked);
  EXPECT_EQ(fe.search_pos, 105'600u);
  EXPECT_TRUE(out.empty());
}

TEST(FrontEndAcquire, EqualScoresPickTheMostNegativeOffset) {
  FrontEnd fe(0.0, 8, 1, Band::wide);
  // Flat: every offset scores the same.
  std::fill(fe.acq_power.begin(), fe.acq_power.end(), 1.0);
  // With equal scores the answer is the lowest candidate, -6.
  EXPECT_EQ(fe.integer_offset(), -6);
  // A band with its empty centre two bins up is found there.
  std::fill(fe.acq_power.begin(), fe.acq_power.end(), 0.0);
  for (int a = -444; a <= 444; ++a) {
    // Leaves bins -8 to 3 empty before the shift. The index adds 1 for the carrier's fixed one-bin
    // displacement and 2 for the offset under test, and the mask wraps negative bins: a = -444
    // lands at index 583.
    if (a >= -8 && a <= 3) continue;
    fe.acq_power[static_cast<size_t>((a + 1 + 2) & 1023)] = 1.0;
  }
  EXPECT_EQ(fe.integer_offset(), 2);
}

TEST(FrontEndPush, CaptureAtFortyMegasamplesWithChannelCarrierAndClockOffsets) {
  const struct {
    Band band;
    double channel_hz, offset_bins, ppm;
  } cases[] = {
      {Band::wide, 3.0e6, 0.37, 50.0},
      {Band::narrow, -2.5e6, -3.0, -50.0},
      {Band::wide, -4.0e6, -6.45, 0.0},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "band " << static_cast<int>(c.band) << " ppm " << c.ppm);
    OfdmSpec spec;
    spec.band = c.band;
    spec.kind_phase = 1;
    spec.cfo_hz = c.offset_bins * spacing(c.band);
    spec.distinct = 64;
    auto x = test::ofdm_stream(spec, 2100);
    test::add_noise(x, 0.87 * std::pow(10.0, -30.0 / 10.0), 2);
    const auto iq = test::to_capture(x, c.band, c.channel_hz, c.ppm, 5000.0);
    FrontEnd fe(c.channel_hz, 8, 1, c.band);
    // The sum of signal offset, channel offset and the fixed bin. The last case gives -4,000,000 -
    // 5.45 * 26,367.1875, about -4,143,701 Hz.
    const double centre = spec.cfo_hz + c.channel_hz + spacing(c.band);
    size_t at = 0;
    bool checked_lock = false;
    // iq interleaves two values per sample, so the sample count is half its size and the pointer
    // advances by 2 * at.
    while (at < iq.size() / 2) {
      const size_t n = std::min<size_t>(40'000, iq.size() / 2 - at);
      fe.push(iq.data() + 2 * at, n, {});
      at += n;
      // Looks at the carrier once, after the first call that ends locked, with the loose limit of
      // 0.1 bin. The tight limits on carrier and clock apply only after the whole capture.
      if (fe.locked && !checked_lock) {
        EXPECT_EQ(fe.search_pos, 0u);
        EXPECT_NEAR(fe.status().carrier_hz, centre, 0.1 * spacing(c.band));
        checked_lock = true;
      }
    }
    ASSERT_TRUE(checked_lock);
    ASSERT_TRUE(fe.locked);
    EXPECT_GT(fe.symbols, 1800u);
    EXPECT_NEAR(fe.status().carrier_hz, centre, 0.01 * spacing(c.band));
    EXPECT_NEAR(fe.status().clock_ppm, c.ppm, 3.0);
  }
}

TEST(FrontEndPush, PiecesAndSecondCallsCarryOn) {
  std::vector<int16_t> iq(2 * 5000, 100);
  FrontEnd fe(0.0, 8, 1, Band::wide);
  fe.push(iq.data(), 0, {});
  EXPECT_EQ(fe.written, 0u);
  fe.push(iq.data(), 1000, {});
  EXPECT_EQ(fe.written, 675u);  // one short piece: ceil(1000 x 27 / 40)
  fe.push(iq.data(), 5000, {});
  EXPECT_EQ(fe.written, (6000u * 27 + 39) / 40);

  // A lock found in a first call holds through a second.
  OfdmSpec spec;
  spec.distinct = 64;
  auto x = test::ofdm_stream(spec, 500);
  test::add_noise(x, 0.87e-3, 4);
  const auto cap = test::to_capture(x, Band::wide, 1.0e6, 0.0, 5000.0);
  FrontEnd two_calls(1.0e6, 8, 1, Band::wide);
  // 400,000 input samples become 270,000 at 27 / 40, more than the 212,256 a lock needs. About 244
  // symbols remain for the second call, enough for the 200 expected below.
  const size_t half = 400'000;
  two_calls.push(cap.data(), half, {});
  ASSERT_TRUE(two_calls.locked);
  const uint64_t symbols = two_calls.symbols;
  two_calls.push(cap.data() + 2 * half, cap.size() / 2 - half, {});
  EXPECT_TRUE(two_calls.locked);
  EXPECT_GT(two_calls.symbols, symbols + 200);
  EXPECT_EQ(two_calls.written, (cap.size() / 2 * 27 + 39) / 40);
}

// Feeds x from `from` on, in small pieces, until the front end's next
// symbol starts at or after sample `until` (the symbols before are tracked).
size_t feed_until(FrontEnd& fe, std::vector<cf> const& x, size_t from, double until,
                  std::vector<EqIn>& out) {
  // The margin of 2 samples accepts a symbol position estimated slightly early. Pieces of 64
  // samples stop the feed soon after the boundary, before another symbol can be tracked. Without a
  // lock the loop runs to the end of x.
  while (from < x.size() && !(fe.locked && fe.symbol_pos >= until - 2.0)) {
    const size_t n = std::min<size_t>(64, x.size() - from);
    fe.push_sync(x.data() + from, n, out);
    from += n;
  }
  return from;
}

// A stream at 30 dB SNR whose zero symbols stay exact zeros.
std::vector<cf> stream_with(OfdmSpec const& spec, uint64_t count, std::function<Sym(uint64_t)> how) {
  auto x = test::ofdm_stream(spec, count, how);
  // Noise goes onto a copy, and only symbols that are not zero are copied back. The function how
  // is asked again for each symbol, so it must give the same answer as it gave the generator.
  auto noisy = x;
  test::add_noise(noisy, 0.87e-3, 17);
  for (uint64_t n = 0; n < count; ++n) {
    if (how(n) == Sym::zero) continue;
    std::copy(noisy.begin() + static_cast<std::ptrdiff_t>(n * 1056),
              noisy.begin() + static_cast<std::ptrdiff_t>((n + 1) * 1056), x.begin() + static_cast<std::ptrdiff_t>(n * 1056));
  }
  return x;
}

TEST(FrontEndTrack, FiveHundredTwelveWeakSymbolsDropTheLock) {
  OfdmSpec spec;
  spec.distinct = 64;
  // The 700 zero symbols from 300 on outlast the limit of 512.
  const auto x = stream_with(spec, 1000, [](uint64_t n) { return n < 300 ? Sym::normal : Sym::zero; });
  FrontEnd fe(0.0, 8, 1, Band::wide);
  std::vector<EqIn> out;
  feed(fe, x, out);
  const uint64_t tx0 = first_tracked(fe);
  size_t zero_records = 0;
  bool unlocked = false;
  for (EqIn const& r : out) {
    if (r.kind == EqIn::kUnlock) {
      unlocked = true;
      break;
    }
    if (r.kind == EqIn::kSymbol && r.symbol + tx0 >= 300) ++zero_records;
  }
  EXPECT_TRUE(unlocked);
  // The 512th weak symbol drops the lock before its own record is written, which leaves 511.
  // Adding tx0 puts the count in the transmitter's numbering, where the zeros start at 300.
  EXPECT_EQ(zero_records, 511u);
  EXPECT_FALSE(fe.locked);
}

TEST(FrontEndTrack, WeakRunAtTheLimit) {
  const struct {
    int weak_run;
    bool keeps_lock;
  } cases[] = {{510, true}, {511, false}};
  OfdmSpec spec;
  spec.distinct = 64;
  const auto x = stream_with(spec, 400, [](uint64_t n) { return n == 300 ? Sym::zero : Sym::normal; });
  for (auto c : cases) {
    FrontEnd fe(0.0, 8, 1, Band::wide);
    std::vector<EqIn> out;
    // Stops with symbol 300, the only zero symbol, next in line. Writing weak_run at that point
    // sets how close the run is to its limit: 510 becomes 511 and holds, 511 becomes 512 and
    // drops.
    size_t at = feed_until(fe, x, 0, 300.0 * 1056, out);
    ASSERT_TRUE(fe.locked);
    const uint64_t next = fe.symbols;
    fe.weak_run = c.weak_run;
    out.clear();
    // Up to the end of the zero symbol and the window of the next.
    at = feed_until(fe, x, at, 301.0 * 1056, out);
    EXPECT_EQ(static_cast<bool>(fe.locked), c.keeps_lock) << c.weak_run;
    if (c.keeps_lock) {
      EXPECT_EQ(fe.weak_run, c.weak_run + 1);
      // One normal symbol is enough to clear the run completely; it does not count down.
      feed_until(fe, x, at, 302.0 * 1056, out);
      EXPECT_EQ(fe.weak_run, 0);
      EXPECT_TRUE(fe.locked);
      for (EqIn const& r : out) EXPECT_EQ(r.kind, EqIn::kSymbol);
    } else {
      // No record for the zero symbol: the unlock event comes first.
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0].kind, EqIn::kUnlock);
      (void)next;
    }
  }
}

TEST(FrontEndTrack, NoFrameInTwelveThousandEightHundredSymbolsDropsTheLock) {
  // 64 symbols repeat exactly (the spacing oscillator completes 66 turns in
  // them), so one block is fed over and over.
  OfdmSpec spec;
  spec.distinct = 64;
  auto block = test::ofdm_stream(spec, 64);
  test::add_noise(block, 0.87e-3, 5);
  FrontEnd fe(0.0, 8, 1, Band::wide);
  std::vector<EqIn> out;
  uint64_t records = 0;
  bool unlocked = false;
  // 260 blocks are 16,640 symbols, beyond the 12,816 records expected, so the loop bound only ends
  // a test in which the lock never drops.
  for (int i = 0; i < 260 && !unlocked; ++i) {
    out.clear();
    feed(fe, block, out, 4000);
    for (EqIn const& r : out) {
      if (r.kind == EqIn::kUnlock) {
        unlocked = true;
        break;
      }
      if (r.kind == EqIn::kSymbol) ++records;
    }
  }
  EXPECT_TRUE(unlocked);
  EXPECT_EQ(records, 12'816u);
}

TEST(FrontEndTrack, TieInKindVotesPicksTheLowestKind) {
  const struct {
    float votes[4];
    int x;
  } cases[] = {{{0, 0, 0, 0}, 0}, {{0.5f, 0.5f, 0, 0}, 0}, {{0, 0.7f, 0.7f, 0.1f}, 1}, {{0.2f, 0.1f, 0.3f, 0.3f}, 2}};
  OfdmSpec spec;
  spec.distinct = 64;
  const auto x = stream_with(spec, 302, [](uint64_t n) { return n == 300 ? Sym::zero : Sym::normal; });
  for (auto c : cases) {
    FrontEnd fe(0.0, 8, 1, Band::wide);
    std::vector<EqIn> out;
    size_t at = feed_until(fe, x, 0, 300.0 * 1056, out);
    ASSERT_TRUE(fe.locked);
    // The index of the next symbol, which is the zero symbol. The kind stored for it combines the
    // winning vote x with n modulo 4: x = 1 and n % 4 = 3 give (1 - 3 + 4) % 4 = 2, where adding 4
    // avoids a negative remainder.
    const uint64_t n = fe.symbols;
    std::copy(c.votes, c.votes + 4, fe.kind_votes);
    feed_until(fe, x, at, 301.0 * 1056, out);
    ASSERT_EQ(fe.symbols, n + 1);
    // A weak symbol leaves the votes as they are.
    EXPECT_EQ(fe.kind_hist[n % 32], (c.x - static_cast<int>(n % 4) + 4) % 4);
  }
}

// Inserts `count` zero samples at each of the given positions (ascending).
std::vector<cf> with_jumps(std::vector<cf> const& x, std::vector<size_t> const& at, size_t count) {
  std::vector<cf> out;
  size_t from = 0;
  // Positions refer to x before insertion, so later jumps land further on in the output: the
  // fourth of four 20-sample jumps starts 60 samples after its given position.
  for (size_t p : at) {
    out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(p));
    out.insert(out.end(), count, cf{});
    from = p;
  }
  out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(from), x.end());
  return out;
}

TEST(FrontEndTrack, TimingCheckLimitsDependOnTheTrigger) {
  OfdmSpec spec;
  spec.distinct = 64;
  const auto clean = stream_with(spec, 500, [](uint64_t n) { return n >= 300 && n < 340 ? Sym::scrambled : Sym::normal; });
  // The 20 zeros delay symbol 300 and those after it, just as 40 scrambled symbols begin to keep
  // the tracker weak.
  const auto x = with_jumps(clean, {300 * 1056}, 20);
  for (int ask_at : {6, 7}) {
    SCOPED_TRACE(ask_at);
    FrontEnd fe(0.0, 8, 1, Band::wide);
    std::vector<EqIn> out;
    size_t at = feed_until(fe, x, 0, 299.0 * 1056, out);
    ASSERT_TRUE(fe.locked);
    // Symbol by symbol through the weak run.
    bool asked = false;
    // Pieces of 32 samples, 33 to a symbol, let the loop see each value of weak_run, so the
    // request is raised at exactly the chosen count. The loop ends at the first move.
    while (at < x.size() && fe.window_moves == 0) {
      const int weak_before = fe.weak_run;
      fe.push_sync(x.data() + at, 32, out);
      at += 32;
      if (!asked && fe.weak_run == ask_at) {
        fe.timing_requests.fetch_add(1);
        asked = true;
      }
      if (fe.weak_run == 7 && weak_before == 6) {
        // The request at the 7th weak symbol found about 20 samples: no move.
        EXPECT_EQ(fe.window_moves, 0u);
      }
    }
    ASSERT_EQ(fe.window_moves, 1u);
    ASSERT_TRUE(asked);
    // A kMoved record carries the number of the move in its symbol field, so the first is 1; -1
    // stands for no such record.
    const auto moved = [&] {
      for (EqIn const& r : out) {
        if (r.kind == EqIn::kMoved) return static_cast<int64_t>(r.symbol);
      }
      return int64_t{-1};
    }();
    EXPECT_EQ(moved, 1);
    // The window now follows the delayed symbols.
    feed(fe, std::vector<cf>(x.begin() + static_cast<std::ptrdiff_t>(at), x.end()), out);
    EXPECT_TRUE(fe.locked);
    // Distance from the delayed symbol grid, wrapped to the range from -528 to 528. One sample
    // early gives -1 rather than 1055.
    const double phase = std::fmod(fe.symbol_pos - 20.0 + 528.0, 1056.0) - 528.0;
    EXPECT_NEAR(phase, 0.0, 3.0);
  }
}

TEST(FrontEndTrack, FourthMoveDropsTheLockUnlessAMoveWasBad) {
  OfdmSpec spec;
  spec.distinct = 64;
  // Four bursts of 12 scrambled symbols start at 300, 400, 500 and 600, the places where the jumps
  // are inserted, so each new delay meets a weak run that prompts a timing check.
  auto how = [](uint64_t n) {
    for (uint64_t j = 0; j < 4; ++j) {
      const uint64_t s = 300 + 100 * j;
      if (n >= s && n < s + 12) return Sym::scrambled;
    }
    return Sym::normal;
  };
  const auto clean = stream_with(spec, 720, how);
  const auto x = with_jumps(clean, {300 * 1056, 400 * 1056, 500 * 1056, 600 * 1056}, 20);
  for (bool mark_bad : {false, true}) {
    SCOPED_TRACE(mark_bad);
    FrontEnd fe(0.0, 8, 1, Band::wide);
    std::vector<EqIn> out;
    size_t at = 0;
    while (at < x.size()) {
      const size_t n = std::min<size_t>(500, x.size() - at);
      fe.push_sync(x.data() + at, n, out);
      at += n;
      // Marks the second move as bad as soon as it has happened, before the third and fourth are
      // due.
      if (mark_bad && fe.window_moves == 2) fe.bad_move = 2;
    }
    std::vector<int64_t> events;
    for (EqIn const& r : out) {
      if (r.kind == EqIn::kMoved) events.push_back(static_cast<int64_t>(r.symbol));
      if (r.kind == EqIn::kUnlock) events.push_back(-1);
    }
    if (mark_bad) {
      EXPECT_EQ(events, (std::vector<int64_t>{1, 2, 3, 4}));
      EXPECT_TRUE(fe.locked);
    } else {
      // Unlocks are listed as -1, which no move number can equal. Only the first four events are
      // compared, since more may follow once the lock is gone.
      ASSERT_GE(events.size(), 4u);
      EXPECT_EQ(std::vector<int64_t>(events.begin(), events.begin() + 4), (std::vector<int64_t>{1, 2, 3, -1}));
    }
  }
}

TEST(FrontEndAcquire, PrefixStatisticReadsAcrossTheRingEnd) {
  OfdmSpec spec;
  auto x = test::ofdm_stream(spec, 9);
  test::add_noise(x, 0.01, 3);
  // The first place is the reference. The stream is 9 * 1056 = 9504 samples and begins 300 after
  // each place, so at the second place its last 4804 samples wrap to the ring's start and at the
  // third its last 821.
  const uint64_t places[] = {100'000, FrontEnd::kRing - 5'000, FrontEnd::kRing - 9'000 + 17};
  int starts[3];
  std::complex<double> corrs[3];
  for (int p = 0; p < 3; ++p) {
    FrontEnd fe(0.0, 8, 1, Band::wide);
    for (size_t i = 0; i < x.size(); ++i) fe.ring_a[(places[p] + 300 + i) & FrontEnd::kRingMask] = x[i];
    EXPECT_TRUE(fe.cp_start(places[p], 8, starts[p], corrs[p])) << p;
  }
  for (int p = 0; p < 3; ++p) {
    // The start is counted from the place searched, not from the ring's beginning, so it is 300
    // each time.
    EXPECT_EQ(starts[p], 300) << p;
    EXPECT_NEAR(std::abs(corrs[p] - corrs[0]), 0.0, 1e-6 * std::abs(corrs[0])) << p;
  }
}

TEST(FrontEndPush, TwoAntennaCaptureLocks) {
  OfdmSpec spec;
  spec.distinct = 64;
  auto x = test::ofdm_stream(spec, 400);
  auto y = x;
  // The second antenna sees the same signal through a different complex gain. The differing noise
  // seeds make the two noises independent, as two receivers would have.
  for (auto& v : y) v *= cf(-0.6f, 0.3f);
  test::add_noise(x, 0.87e-3, 1);
  test::add_noise(y, 0.87e-3, 2);
  const auto a = test::to_capture(x, Band::wide, -1.5e6, 0.0, 5000.0);
  const auto b = test::to_capture(y, Band::wide, -1.5e6, 0.0, 5000.0);
  FrontEnd fe(-1.5e6, 8, 2, Band::wide);
  fe.push(a.data(), a.size() / 2, {}, b.data());
  EXPECT_TRUE(fe.locked);
  EXPECT_EQ(fe.search_pos, 0u);
  EXPECT_GT(fe.noise_level[1], 0.0f);
  EXPECT_NEAR(fe.status().carrier_hz, -1.5e6 + spacing(Band::wide), 0.01 * spacing(Band::wide));
}

TEST(FrontEndState, ConstructionSetsTheBandsDefaults) {
  const struct {
    Band band;
    Mode const* mode;
    Mode const* told;
  } cases[] = {{Band::wide, &k720p60, nullptr}, {Band::narrow, &k540p60, &k540p60}};
  for (auto c : cases) {
    FrontEnd fe(1.0e6, 0, 3, c.band);  // window below 1 counts as 1; 3 antennas means one
    EXPECT_EQ(fe.history, 4);
    EXPECT_EQ(fe.eq_delay, 1);
    EXPECT_EQ(fe.antennas, 1);
    EXPECT_EQ(fe.told, c.told);
    EXPECT_EQ(fe.mode_vote.current, &k720p60);
    const auto st = fe.status();
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_FALSE(st.locked);
    EXPECT_EQ(st.carrier_hz, 1.0e6 + spacing(c.band));
    EXPECT_EQ(st.evm_db, 0.0);
    EXPECT_EQ(st.ant_snr_db[0], 0.0f);
    EXPECT_EQ(fe.picture_start.start, c.mode->first_data);
    // One bit per slot: 127 sets seven bits. Both bands begin with this mask, and the next test
    // shows 540p60 reducing it to 7 after an event.
    EXPECT_EQ(fe.start_slots, 127u);
    EXPECT_EQ(fe.kinds.powers.size(), 4u);
    // The largest 64-bit value marks an empty entry, because 0 is a real symbol number.
    EXPECT_EQ(fe.kinds.powers[0].symbol, ~uint64_t{0});
    EXPECT_EQ(fe.eq_pending.size(), 2u);
    EXPECT_EQ(fe.frame.size(), 656'100u);
    EXPECT_EQ(static_cast<double>(fe.error_power), -1.0);
  }
}

TEST(FrontEndState, EventsResetTheEqualizerSide) {
  const struct {
    EqIn::Kind kind;
    uint64_t dropped;
    uint64_t settle;
  } cases[] = {{EqIn::kLock, 0, 100}, {EqIn::kUnlock, 1, 100}, {EqIn::kMoved, 1, 0}};
  for (auto c : cases) {
    FrontEnd fe(0.0, 8, 1, Band::narrow);
    // Each of these fields is given a value it would not have after construction, so the checks
    // after eq_apply tell a real reset from a field that was never touched.
    fe.frame_open = 1;
    fe.plain_run = 5;
    fe.kinds.quality[3] = 0.9f;
    fe.kinds.powers[2] = {7, 1.0f};
    fe.ant_power[0] = 3.0f;
    fe.mode_vote.agree = 2;
    fe.link.osd.repeats = 4;
    fe.link.osd.packets = 9;
    fe.link.synced = 1;
    fe.eq_apply(c.kind, 3);
    // The open frame counts as dropped on an unlock or a move, but not on a new lock.
    EXPECT_EQ(fe.frames_dropped.load(), c.dropped);
    EXPECT_EQ(fe.frame_open, 0);
    EXPECT_EQ(fe.plain_run, 0);
    EXPECT_EQ(fe.start_slots, 7u);  // 540p60: three slots
    EXPECT_EQ(fe.kinds.quality[3], 0.258f);
    EXPECT_EQ(fe.kinds.powers[2].symbol, ~uint64_t{0});
    // Antenna power survives an unlock and a move; only a new lock clears it.
    EXPECT_EQ(fe.ant_power[0].load(), c.kind == EqIn::kLock ? 0.0f : 3.0f);
    EXPECT_EQ(fe.mode_vote.agree, 0);
    EXPECT_EQ(fe.link.osd.repeats, 0u);
    // The packet total is a running count and outlives the event, while the repeat count beside it
    // starts again from zero.
    EXPECT_EQ(fe.link.osd.packets, 9u);
    EXPECT_EQ(fe.link.synced, 0);
    EXPECT_EQ(fe.settle_until, c.settle);
    EXPECT_EQ(fe.watched_move, 3u);
  }
}

TEST(FrontEndParts, MagnitudeGivesTheLibrarysBits) {
  // Random bit patterns over the whole range, and the parts the library
  // treats apart.
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> any;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min(), top = std::numeric_limits<float>::max();
  // Squaring in float would fail on several of these: the squares of top overflow and those of
  // tiny vanish. An infinite part makes the magnitude infinite even when the other part is NaN.
  std::vector<cf> zs = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {3.0f, 4.0f},  {top, top},   {tiny, tiny}, {inf, nan},
                        {nan, -inf},  {nan, 1.0f},  {1.0f, -inf}, {-top, 1e-30f}};
  for (int i = 0; i < 200'000; ++i) {
    zs.emplace_back(std::bit_cast<float>(any(rng)), std::bit_cast<float>(any(rng)));
  }
  for (cf z : zs) {
    const float got = frontend_parts::magnitude(z), want = std::abs(z);
    // Compares bit patterns, because NaN is unequal to itself under == and the two signed zeros
    // are equal.
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << z.real() << " " << z.imag();
  }
}

}  // namespace
}  // namespace hdz
