/*
 * Checks the way from raw samples to the JSON text that describes the band. Sweep plans the tuning
 * centres, StepAnalysers turns the samples of one step into levels and findings, and BandPicture
 * collects these over time and writes them out. Many tests fill a picture by hand through its map,
 * digital and wifi parts, so the expected text can be worked out exactly; the last one runs
 * generated signals through the whole chain. Times are passed in as milliseconds, so no test has
 * to wait.
 */
#include "receiver/scan/band_picture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <locale>
#include <cmath>
#include <string>
#include <vector>

#include "receiver/scan/sweep.h"
#include "tests/receiver/scan/air.h"

namespace zk {
namespace {

constexpr double M = 1e6;

TEST(Sweep, StartOrdersAndClamps) {
  struct Case {
    double a, b, lo, hi;
  };
  // The ends may come in either order and are clamped to 5300 to 6000 MHz; NaN becomes the lower
  // limit.
  for (auto c : {Case{6100e6, 5200e6, 5300e6, 6000e6}, Case{5955e6, 5635e6, 5635e6, 5955e6},
                 Case{double(NAN), 5700e6, 5300e6, 5700e6}, Case{1e12, 0, 5300e6, 6000e6}}) {
    Sweep s;
    // Non-zero values left from an earlier sweep, to show that start clears both.
    s.parity = 1;
    s.passes = 4;
    s.start(c.a, c.b);
    EXPECT_EQ(s.lo, c.lo);
    EXPECT_EQ(s.hi, c.hi);
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.passes, 0u);
  }
}

// Centres are 30 MHz apart. Parity 0 begins 15 MHz above the low end and parity 1 on it, so the
// seams between the steps of one pass fall in the middle of the steps of the other.
TEST(Sweep, PlansOfBothParities) {
  auto range = [](double first_mhz, double last_mhz) {
    std::vector<double> v;
    for (double f = first_mhz; f <= last_mhz; f += 30) v.push_back(f * M);
    return v;
  };
  struct Case {
    double lo, hi;
    int parity;
    std::vector<double> centres;
  };
  const Case cases[] = {
      {5635, 5955, 0, range(5650, 5950)},  // 11
      {5635, 5955, 1, range(5635, 5965)},  // 12
      {5340, 5640, 0, range(5355, 5625)},  // 10
      {5340, 5640, 1, range(5340, 5640)},  // 11
      {5650, 5650, 0, {5665 * M}},
      {5650, 5650, 1, {5650 * M}},
      {5702.5, 5702.5, 1, {5705 * M}},  // to the 5 MHz grid, halves away from zero
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi << " parity " << c.parity);
    // Exact comparison works because each centre is a whole number of MHz, which a double holds
    // without error.
    EXPECT_EQ(Sweep::plan(c.lo * M, c.hi * M, c.parity), c.centres);
  }
  EXPECT_EQ(Sweep::plan(5635 * M, 5955 * M, 0).size(), 11u);
  EXPECT_EQ(Sweep::plan(5635 * M, 5955 * M, 1).size(), 12u);
  EXPECT_EQ(Sweep::plan(double(NAN), double(NAN), 0).size(), 1u);
  // A huge upper end must not turn into an endless plan.
  EXPECT_LE(Sweep::plan(0, 1e300, 0).size(), 1000u);
}

TEST(BandPictureJson, RangeNobodyHasSeen) {
  const BandPicture p;
  // 5635 to 5640 MHz with both ends is 11 bins. Bins without a measurement are written as null,
  // not as a level.
  EXPECT_EQ(p.json(5635e6, 5640e6, 0, 33e6, 0),
            R"({"first_mhz":5635.0,"bin_mhz":0.5,"at_mhz":0.0,"at_width_mhz":33.0,"sweeps":0,)"
            R"("db":[null,null,null,null,null,null,null,null,null,null,null],"carriers":[],"signals":[]})");
  const std::string t = p.json(5635e6, 5640e6, 5650e6, 33e6, 3);
  EXPECT_NE(t.find(R"("at_mhz":5650.0,"at_width_mhz":33.0,"sweeps":3,)"), std::string::npos);
}

TEST(BandPictureJson, WellFormedForEveryRequest) {
  BandPicture p;
  p.add_levels(std::vector<float>(1024, 3.0f), 40e6, 5650e6, 16.5e6, 1000);
  struct Case {
    double lo, hi, at;
  };
  for (auto c : {Case{5640e6, 5630e6, 0}, Case{5640e6, 5640e6, 0}, Case{0, 0, 0}, Case{1e12, 1e12, 1e12},
                 Case{double(NAN), double(NAN), double(NAN)}, Case{-1e12, 1e12, -5},
                 Case{5200e6, 5310e6, 0}, Case{5990e6, 6100e6, 0}}) {
    SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi);
    const std::string t = p.json(c.lo, c.hi, c.at, 33e6, 0);
    // JSON has no NaN or infinity, so such a number in the text would make the parser throw here.
    const auto j = nlohmann::json::parse(t);
    EXPECT_GE(j.at("db").size(), 1u);
    EXPECT_TRUE(j.at("at_mhz").is_number());
  }
}

// Converts edges in MHz to the centre and width in Hz that the signal stores: 5656 and 5666 become
// 5661e6 and 10e6.
DigitalSignal digital(double lo_mhz, double hi_mhz, DigitalKind kind) {
  return {(lo_mhz + hi_mhz) / 2 * M, (hi_mhz - lo_mhz) * M, 15.0f, kind, 0};
}

TEST(BandPictureJson, SignalTouchingTheRangeIsNotListed) {
  struct Case {
    double hi_mhz;
    size_t listed;
  };
  // A signal that ends exactly on the range's low edge has no width inside it; half a megahertz of
  // overlap is enough to be listed.
  for (auto c : {Case{5635.0, 0}, Case{5635.5, 1}}) {
    BandPicture p;
    p.digital.add({digital(c.hi_mhz - 20, c.hi_mhz, DigitalKind::dji)}, 1000);
    const auto j = nlohmann::json::parse(p.json(5635e6, 5700e6, 0, 33e6, 0));
    EXPECT_EQ(j.at("signals").size(), c.listed) << c.hi_mhz;
  }
}

// Levels of one step at centre_mhz: 0 dB with 20 dB over [lo, hi) MHz.
std::vector<float> step_levels(double centre_mhz, double lo_mhz, double hi_mhz) {
  std::vector<float> v(1024, 0.0f);
  for (int k = 0; k < 1024; ++k) {
    // Bin 512 lies on the centre and each bin is 40 / 1024 = 0.0390625 MHz wide, as in a step
    // sampled at 40 MHz.
    const double mhz = centre_mhz + (k - 512) * 40.0 / 1024;
    if (mhz >= lo_mhz && mhz < hi_mhz) v[static_cast<size_t>(k)] = 20.0f;
  }
  return v;
}

BurstStep wifi_step(int channel, float level) {
  BurstStep s;
  // Channel numbers count 5 MHz steps from 5000 MHz, so channel 100 is centred on 5500.
  const double mhz = 5000.0 + 5 * channel;
  // 0.15625 is 5/32 and exact in binary, so the repeated addition does not drift and the loop
  // makes 192 bins.
  for (double f = mhz - 15; f < mhz + 15; f += 0.15625) s.bins.push_back({f * M, 1.0f, 0.3f});
  s.channels.push_back({channel, 2, 2, level});
  return s;
}

TEST(BandPictureJson, DigitalKindWinsOverWifi) {
  // A carrier at 5492..5508 MHz that is both inside a Wi-Fi channel (100)
  // and a recognised digital signal.
  BandPicture p;
  p.sweep_started(5340e6, 5640e6, 1000);
  p.add_levels(step_levels(5500, 5492, 5508), 40e6, 5500e6, 16.5e6, 1000);
  p.wifi.add(wifi_step(100, 20), 5340e6, 5640e6, {}, 1000);
  // Without a digital signal the carrier is named after the Wi-Fi channel it lies in, which shows
  // that the later change comes from the digital entry alone.
  const auto before = nlohmann::json::parse(p.json(5340e6, 5640e6, 0, 33e6, 0));
  ASSERT_EQ(before.at("carriers").size(), 1u);
  EXPECT_EQ(before.at("carriers")[0].at("kind"), "wifi");

  p.digital.add({digital(5490, 5510, DigitalKind::digital)}, 1000);
  const auto after = nlohmann::json::parse(p.json(5340e6, 5640e6, 0, 33e6, 0));
  EXPECT_EQ(after.at("carriers")[0].at("kind"), "digital");
  // Equal low edges: the digital signal first, then the network.
  ASSERT_EQ(after.at("signals").size(), 2u);
  EXPECT_EQ(after.at("signals")[0].at("kind"), "digital");
  EXPECT_EQ(after.at("signals")[1].at("kind"), "wifi");
}

TEST(BandPictureJson, GoldenText) {
  BandPicture p;
  p.sweep_started(5635e6, 5700e6, 1000);
  p.add_levels(step_levels(5650, 5655, 5667), 40e6, 5650e6, 16.5e6, 1000);
  p.digital.add({digital(5656, 5666, DigitalKind::hdzero_narrow)}, 1000);
  p.wifi.add(wifi_step(100, 20), 5340e6, 5640e6, {}, 1000);
  p.wifi.add(wifi_step(104, 20), 5340e6, 5640e6, {}, 1000);
  // The map bin at 5655 MHz averages step bins 634 to 646, of which 640 to 646 are raised: 7 * 20
  // / 13 = 10.8. Up bins run from 5655 to 5666.5, 24 of them, hence a carrier width of 12 MHz. The
  // Wi-Fi channels lie below the range and do not appear.
  const std::string want =
      R"({"first_mhz":5645.0,"bin_mhz":0.5,"at_mhz":5650.0,"at_width_mhz":33.0,"sweeps":2,)"
      // 5645..5654.5 MHz below the block (5649.5..5650.5, at the step's
      // centre, filled in), 5655 half in it, then the block to the span's
      // end at 5666.5 and nothing seen above.
      R"("db":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,10.8,)"
      R"(20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,20.0,)"
      R"(null,null,null,null,null,null,null,null,null,null,null],)"
      R"("carriers":[{"mhz":5661.0,"width":12.0,"snr":20.0,"kind":"hdzero_narrow"}],)"
      R"("signals":[{"lo_mhz":5656.0,"hi_mhz":5666.0,"kind":"hdzero_narrow","label":"HDZero narrow","active":true}]})";
  EXPECT_EQ(p.json(5645e6, 5672e6, 5650e6, 33e6, 2), want);

  // Channels 100 and 104 are adjacent and appear as one entry from 5490 to 5530 MHz. The dash is a
  // literal of its own because a raw string does not process escapes, and because digits directly
  // after \x93 would be read as part of the escape.
  const std::string wifi =
      R"("signals":[{"lo_mhz":5490.0,"hi_mhz":5530.0,"kind":"wifi","label":"Wi-Fi 100)"
      "\xE2\x80\x93"
      R"(104","active":false}]})";  // the busy share is a slow running average
  const std::string low = p.json(5480e6, 5495e6, 0, 33e6, 0);
  // The signals come last in the text, so comparing its end is enough.
  EXPECT_EQ(low.substr(low.size() - wifi.size()), wifi);
}

// A decimal comma for C++ streams, as some desktop locales have.
struct DecimalComma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(BandPictureJson, TextDoesNotFollowTheLocale) {
  BandPicture p;
  const std::string before = p.json(5635e6, 5640e6, 5650.25e6, 33e6, 0);
  // 5650.25 is exact in binary and so a true tie at one decimal, which goes to the even digit:
  // 5650.2.
  EXPECT_NE(before.find(R"("at_mhz":5650.2,)"), std::string::npos);
  // The locale takes ownership of the facet and deletes it with its last reference.
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  // The C library's locale as well, where one with a decimal comma exists.
  const bool c_locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  const std::string after = p.json(5635e6, 5640e6, 5650.25e6, 33e6, 0);
  // Both locales are put back before the check, so neither a failure message nor a later test runs
  // with the decimal comma.
  std::locale::global(old);
  if (c_locale) std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(after, before);
}

TEST(BandPicture, SweepStartForgetsWhatTheRangeHasNotShownForAMinute) {
  BandPicture p;
  p.add_levels(step_levels(5650, 5655, 5667), 40e6, 5650e6, 16.5e6, 1000);
  p.digital.add({digital(5656, 5666, DigitalKind::dji)}, 1000);
  // The entries are 69 s old by now, but 5700 to 5800 MHz does not touch them.
  p.sweep_started(5700e6, 5800e6, 70000);  // another range: nothing forgotten
  EXPECT_EQ(p.map.get(5660e6, 5660e6)[0], 20.0f);
  p.sweep_started(5635e6, 5700e6, 61000);  // seen 60 s ago: kept
  EXPECT_EQ(p.digital.signals.size(), 1u);
  // One millisecond later the limit is 1001, just past the time of both entries, so the level and
  // the signal go together.
  p.sweep_started(5635e6, 5700e6, 61001);
  EXPECT_EQ(p.map.get(5660e6, 5660e6)[0], BandMap::kUnknown);
  EXPECT_TRUE(p.digital.signals.empty());
  // The picture keeps the range of the latest sweep.
  EXPECT_EQ(p.lo, 5635e6);
  EXPECT_EQ(p.hi, 5700e6);
}

TEST(StepAnalysers, ShortRunsGiveEmptyFindings) {
  StepAnalysers a;
  for (size_t n : {0u, 1u, 255u, 256u, 4095u}) {
    const auto x = test_air::white(n, 100, 5);
    const auto f = a.step(x, 40e6, 5650e6, 16.5e6);
    // The level array has its full size even for no samples, so later steps can rely on its
    // length.
    EXPECT_EQ(f.levels.size(), 1024u) << n;
    EXPECT_TRUE(f.digital.empty());
    EXPECT_TRUE(f.bursts.channels.empty());
    BandPicture p;
    // Findings from such short runs must also be accepted by the picture and leave its text
    // readable.
    p.add(f, 1000);
    EXPECT_NO_THROW(nlohmann::json::parse(p.json(5600e6, 5700e6, 5650e6, 33e6, 0)));
  }
  const auto x = test_air::white(4096, 100, 5);
  for (double rate : {0.0, -40e6, double(NAN)}) EXPECT_NO_THROW(a.step(x, rate, 5650e6, 16.5e6));
}

TEST(StepAnalysers, GeneratedDigitalSweep) {
  // Two steps of one pass over generated air: a DJI-like block of 20 MHz at
  // 5665 MHz, 2.5 ms frames 60 % on, cut by the edge between the steps; and
  // a continuous flat 24 MHz block at R8 (5917 MHz) seen whole by a third.
  const size_t n = 480000;
  // 480000 samples at this rate last 12 ms, nearly five frames of 2.5 ms.
  const double rate = 40e6;
  // Each call uses seed for the noise and seed + 1 for the block, so callers pass seeds two apart
  // to keep all sequences different.
  auto air = [&](double centre_mhz, double lo_mhz, double hi_mhz, bool tdd, unsigned seed) {
    auto x = test_air::white(n, 10, seed);
    // The block is placed relative to the tuned centre. Around 5650 MHz it would run from +5 to
    // +25 MHz, but the sampled band ends at +20, so the rest is cut off as it would be at a
    // receiver.
    auto b = test_air::block(n, rate, (lo_mhz - centre_mhz) * M, (hi_mhz - centre_mhz) * M, 300, seed + 1);
    // Gating comes before mixing so that the noise goes on through the off part of each frame.
    if (tdd) test_air::gate(b, rate, 2.5e-3, 0.6);
    test_air::mix_into(x, b);
    return x;
  };
  StepAnalysers a;
  BandPicture p;
  p.sweep_started(5635e6, 5955e6, 1000);
  // This step's span ends at 5666.5 MHz, inside the block, so its upper edge is not seen and
  // nothing may be reported yet.
  const auto f1 = a.step(air(5650, 5655, 5675, true, 1), rate, 5650e6, 16.5e6);
  EXPECT_TRUE(f1.digital.empty());
  p.add(f1, 1000);
  // The samples of this step begin at 5660 MHz and do not contain the lower edge at 5655. The full
  // width of 20 MHz can come out because the same StepAnalysers object saw the step before, so
  // neighbouring steps have to go through one object.
  const auto f2 = a.step(air(5680, 5655, 5675, true, 3), rate, 5680e6, 16.5e6);
  ASSERT_EQ(f2.digital.size(), 1u);
  EXPECT_EQ(f2.digital[0].kind, DigitalKind::dji);
  EXPECT_NEAR(f2.digital[0].centre / M, 5665, 1.0);
  EXPECT_NEAR(f2.digital[0].width / M, 20, 1.0);
  p.add(f2, 2000);
  // The span from 5903.5 to 5936.5 MHz holds the whole block, so a single step is enough here.
  const auto f3 = a.step(air(5920, 5905, 5929, false, 5), rate, 5920e6, 16.5e6);
  ASSERT_EQ(f3.digital.size(), 1u);
  EXPECT_EQ(f3.digital[0].kind, DigitalKind::hdzero);
  p.add(f3, 3000);

  const auto j = nlohmann::json::parse(p.json(5635e6, 5955e6, 5920e6, 33e6, 0));
  ASSERT_EQ(j.at("signals").size(), 2u);
  EXPECT_EQ(j.at("signals")[0].at("label"), "DJI");
  EXPECT_NEAR(j.at("signals")[0].at("lo_mhz").get<double>(), 5655, 1.0);
  EXPECT_EQ(j.at("signals")[1].at("label"), "HDZero");
  EXPECT_NEAR(j.at("signals")[1].at("lo_mhz").get<double>(), 5905, 1.0);
  int kinds = 0;
  for (auto const& c : j.at("carriers")) kinds += c.contains("kind") ? 1 : 0;
  // One named carrier for each of the two signals; the one seen across two steps must not appear
  // twice.
  EXPECT_EQ(kinds, 2);
}

}  // namespace
}  // namespace zk
