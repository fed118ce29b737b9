// Plays 5 s of signal (10^8 samples at 20 MS/s) through the picture filters.
#include "receiver/analog/picture_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 20e6;
constexpr double kTwoPi = 2 * std::numbers::pi;

TEST(PictureFiltersLong, OscillatorPhaseHoldsAfterAHundredMillionSamples) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    SCOPED_TRACE(std->name);
    PictureFilters pf(kRate, true);
    pf.set_std(*std);
    SampleRings rings;
    std::vector<float> x(512, 0.25f), sync(512);
    double worst = 0;
    int64_t chunk = 0;
    while (rings.written < 100'000'000) {
      const size_t n = 300 + size_t(chunk * 131) % 213;
      // Stretches with the comb on, of varying length, now and then.
      const bool comb = (chunk % 5000) > 4700 + (chunk / 5000) % 200;
      pf.run(rings, x.data(), n, sync.data(), comb);
      ++chunk;
      if (comb || chunk % 97 != 0) continue;
      const double want = kTwoPi * std::fmod(double(rings.written) * std->fsc_hz / kRate, 1.0);
      const double err =
          std::fabs(std::remainder(std::arg(std::complex<double>(pf.osc)) - want, kTwoPi));
      worst = std::max(worst, err);
    }
    EXPECT_LT(worst, 1e-3);
  }
}

}  // namespace
}  // namespace zk
