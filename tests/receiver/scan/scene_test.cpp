// Sweeps over generated air through the whole analysis: each step's samples
// are made for its centre from the emitters of a scene, analysed, and added
// to a band picture whose spectrum JSON is then read back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "receiver/scan/band_picture.h"
#include "receiver/scan/sweep.h"
#include "tests/receiver/scan/air.h"
#include "tests/receiver/scan/log_capture.h"

namespace zk {
namespace {

using cf = std::complex<float>;
constexpr double M = 1e6;
constexpr double kRate = 40e6;
constexpr size_t kStep = 480000;
constexpr double kFloorRms = 10;

enum class Shape { steady, tdd, wifi, fm };

struct Emitter {
  double lo_mhz, hi_mhz;
  double db;  // power density over the noise floor
  Shape shape;
  unsigned seed;
};

// An FM video-like carrier: sync, then blanking, then a picture level that
// varies from line to line about 1 MHz above blanking.
std::vector<cf> fm_carrier(double offset_hz, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> picture(1.0e6, 0.6e6);
  const size_t line = static_cast<size_t>(64e-6 * kRate);
  std::vector<cf> x(kStep);
  double phase = 0, level = 0;
  for (size_t i = 0; i < kStep; ++i) {
    const size_t at = i % line;
    if (at == 0) level = picture(rng);
    const double f = at < 188 ? -2.5e6 : at < 480 ? 0.0 : level;
    phase = std::fmod(phase + 2 * std::numbers::pi * (offset_hz + f) / kRate, 2 * std::numbers::pi);
    x[i] = std::polar(static_cast<float>(rms), static_cast<float>(phase));
  }
  return x;
}

std::vector<cf> step_air(std::vector<Emitter> const& scene, double centre_hz, unsigned seed) {
  std::vector<cf> x = test_air::white(kStep, kFloorRms, seed);
  for (auto const& e : scene) {
    // What the step's 40 MHz of bandwidth lets through.
    const double lo = std::max(e.lo_mhz * M - centre_hz, -kRate / 2);
    const double hi = std::min(e.hi_mhz * M - centre_hz, kRate / 2);
    if (hi <= lo) continue;
    const double density = std::pow(10.0, e.db / 10);
    if (e.shape == Shape::fm) {
      const double mid = (e.lo_mhz + e.hi_mhz) / 2 * M - centre_hz;
      if (std::fabs(mid) > 19e6) continue;
      test_air::mix_into(x, fm_carrier(mid, kFloorRms * std::sqrt(density * 6e6 / kRate), e.seed));
      continue;
    }
    auto b = test_air::block(kStep, kRate, lo, hi, kFloorRms * std::sqrt(density * (hi - lo) / kRate), seed + e.seed);
    if (e.shape == Shape::tdd) test_air::gate(b, kRate, 2.5e-3, 0.6);
    if (e.shape == Shape::wifi) {
      // Every step sees the same frames of an emitter: one gate per seed.
      const auto gate = test_air::wifi_bursts(kStep, kRate, 0, 1, e.seed);
      for (size_t i = 0; i < kStep; ++i) {
        if (gate[i] == cf(0, 0)) b[i] = 0;
      }
    }
    test_air::mix_into(x, b);
  }
  return x;
}

// Two passes of a sweep over [lo, hi] MHz; the spectrum JSON of the range.
nlohmann::json sweep(std::vector<Emitter> const& scene, double lo_mhz, double hi_mhz) {
  Sweep sw;
  sw.start(lo_mhz * M, hi_mhz * M);
  StepAnalysers analysers;
  BandPicture picture;
  int64_t t = 1000;
  picture.sweep_started(sw.lo, sw.hi, t);
  analysers.digital.previous.clear();
  unsigned seed = 1;
  for (int pass = 0; pass < 2; ++pass) {
    for (double c : Sweep::plan(sw.lo, sw.hi, sw.parity)) {
      const auto findings = analysers.step(step_air(scene, c, seed++), kRate, c, 16.5e6);
      picture.add(findings, t += 25);
    }
    sw.parity ^= 1;
    ++sw.passes;
  }
  return nlohmann::json::parse(picture.json(sw.lo, sw.hi, 0, 33e6, sw.passes));
}

TEST(Scene, WifiSweep) {
  // Channel 100, an 80 MHz network on 116-128 at the same level, weak
  // traffic on 104 beside a strong FM carrier at 5530 MHz.
  const std::vector<Emitter> scene = {
      {5491.7, 5508.3, 30, Shape::wifi, 100},
      {5571.7, 5648.3, 30, Shape::wifi, 116},
      {5511.7, 5528.3, 8, Shape::wifi, 104},
      {5527, 5533, 31, Shape::fm, 7},
  };
  const auto j = sweep(scene, 5340, 5640);
  EXPECT_EQ(j.at("signals").dump(),
            R"([{"active":true,"hi_mhz":5510.0,"kind":"wifi","label":"Wi-Fi 100","lo_mhz":5490.0},)"
            R"({"active":true,"hi_mhz":5650.0,"kind":"wifi","label":"Wi-Fi 116)"
            "\xE2\x80\x93"
            R"(128","lo_mhz":5570.0}])");
  // The carrier keeps no kind: it is neither a network nor a digital link.
  for (auto const& c : j.at("carriers")) {
    if (std::fabs(c.at("mhz").get<double>() - 5530) < 3) {
      EXPECT_FALSE(c.contains("kind"));
    }
  }
}

TEST(Scene, DigitalSweep) {
  test_log::Capture log;
  const std::vector<Emitter> scene = {
      {5670, 5690, 20, Shape::tdd, 1},     // DJI-like
      {5767.5, 5792.5, 20, Shape::steady, 2},
      {5834.5, 5851.5, 20, Shape::steady, 3},  // R6
      {5905, 5929, 20, Shape::steady, 4},      // R8
      {5729, 5735, 25, Shape::fm, 5},
  };
  const auto j = sweep(scene, 5635, 5955);
  struct Want {
    char const* kind;
    char const* label;
    double lo, hi;
  };
  const Want want[] = {
      {"dji", "DJI", 5670, 5690},
      {"digital", "Digital", 5767.5, 5792.5},
      {"hdzero_narrow", "HDZero narrow", 5834.5, 5851.5},
      {"hdzero", "HDZero", 5905, 5929},
  };
  // The DJI link sits on the centre of Wi-Fi channel 136 and switches like
  // Wi-Fi traffic, so a network may be listed beside it; the digital
  // signals are exactly these.
  std::vector<nlohmann::json> signals;
  for (auto const& s : j.at("signals")) {
    if (s.at("kind") != "wifi") signals.push_back(s);
  }
  ASSERT_EQ(signals.size(), std::size(want)) << j.at("signals").dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(signals[i].at("kind"), want[i].kind);
    EXPECT_EQ(signals[i].at("label"), want[i].label);
    EXPECT_NEAR(signals[i].at("lo_mhz").get<double>(), want[i].lo, 1.0);
    EXPECT_NEAR(signals[i].at("hi_mhz").get<double>(), want[i].hi, 1.0);
    EXPECT_TRUE(signals[i].at("active").get<bool>());
    bool carrier = false;
    for (auto const& c : j.at("carriers")) {
      const double mhz = c.at("mhz").get<double>();
      if (mhz > want[i].lo && mhz < want[i].hi) carrier = carrier || c.value("kind", "") == want[i].kind;
    }
    EXPECT_TRUE(carrier);
  }
  for (auto const& c : j.at("carriers")) {
    if (std::fabs(c.at("mhz").get<double>() - 5732) < 3) {
      EXPECT_FALSE(c.contains("kind"));
    }
  }
  // Each signal announced once.
  const auto lines = log.at(kInfo);
  EXPECT_EQ(lines.size(), 4u);
  for (auto const& l : lines) EXPECT_EQ(l.rfind("digital: ", 0), 0u) << l;
}

}  // namespace
}  // namespace zk
