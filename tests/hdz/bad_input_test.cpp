/*
 * Drives the receive front end and its building blocks with worst-case sample values and awkward
 * lengths, and passes when nothing trips a sanitizer and the counters stay consistent. make()
 * builds interleaved I/Q data by shape from a fixed seed, so a failing run repeats exactly. The
 * first test goes through the full push path, the second enters after the resampler with complex
 * floats, and the last calls the blocks one by one.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "hdz/blocks.h"
#include "hdz/frontend.h"

// Samples come from outside: any values, any lengths.  These cases run under
// the address and undefined-behaviour sanitizers, which turn a read outside
// a buffer, an overflow or a bad conversion into a failure.

namespace hdz {
namespace {

enum class Shape { extremes, zeros, constant, square, noise };

std::vector<int16_t> make(Shape shape, size_t n, uint32_t seed) {
  // Two values per sample, so n samples take 2n words. The square shape flips every 64 words,
  // which is every 32 samples.
  std::vector<int16_t> v(2 * n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < 2 * n; ++i) {
    switch (shape) {
      case Shape::extremes: v[i] = (rng() & 1) ? int16_t{-32768} : int16_t{32767}; break;
      case Shape::zeros: v[i] = 0; break;
      case Shape::constant: v[i] = -32768; break;
      case Shape::square: v[i] = (i / 64) % 2 ? int16_t{32767} : int16_t{-32768}; break;
      case Shape::noise: v[i] = static_cast<int16_t>(rng()); break;
    }
  }
  return v;
}

const Shape kShapes[] = {Shape::extremes, Shape::zeros, Shape::constant, Shape::square, Shape::noise};

TEST(BadInput, FrontEndTakesAnySamplesInAnyPieces) {
  // Each piece is read from the start of the arrays, so none may be longer than the 333'333
  // samples made below.
  const size_t pieces[] = {0, 1, 3, 4097, 1, 150'000, 333'333};
  for (Shape shape : kShapes) {
    for (Band band : {Band::wide, Band::narrow}) {
      for (int antennas : {1, 2}) {
        FrontEnd fe(-3.3e6, 8, antennas, band);
        const auto a = make(shape, 333'333, 1), b = make(shape, 333'333, 2);
        for (size_t n : pieces) fe.push(a.data(), n, {}, antennas == 2 ? b.data() : nullptr);
        const auto st = fe.status();
        EXPECT_EQ(st.antennas, antennas);
        EXPECT_LE(fe.search_pos, fe.written);
      }
    }
  }
}

TEST(BadInput, ResampledPushLongerThanTheRing) {
  for (int antennas : {1, 2}) {
    FrontEnd fe(0.0, 8, antennas, Band::wide);
    // The square of 1e30 does not fit a float and becomes infinity, so a power taken from these
    // samples is not finite.
    std::vector<std::complex<float>> x(700'000, {1e30f, -1e30f});
    std::vector<EqIn> out;
    fe.push_sync(x.data(), x.size(), out, antennas == 2 ? x.data() : nullptr);
    EXPECT_EQ(fe.written, 700'000u);
    EXPECT_FALSE(fe.locked);
    EXPECT_GE(fe.search_pos, fe.written - FrontEnd::kLongestLag);
  }
}

TEST(BadInput, BlocksTakeExtremes) {
  for (Shape shape : kShapes) {
    auto a = make(shape, 20'000, 3), b = make(shape, 20'000, 4);
    AntennaSelect sel;
    sel.process(a.data(), b.data(), 20'000, false, 0.0f);
    sel.process(a.data(), b.data(), 1, true, 30.0f);
    BandProbe probe;
    for (int i = 0; i < 7; ++i) probe.push(Band::wide, a.data(), b.data(), 20'000);
    probe.push(Band::narrow, a.data(), nullptr, 1);
    Resampler r(19.9e6, Band::narrow);
    r.remove_dc = true;
    // 20'000 x 17 / 40 is 8500 outputs for the narrow band, and two places are spare.
    std::vector<std::complex<float>> out(20'000 * 17 / 40 + 2);
    for (int i = 0; i < 3; ++i) EXPECT_LE(r.process(a.data(), 20'000, out.data()), out.size());
    EXPECT_GE(prefix_score(20'000, Band::wide, [&](size_t i) { return std::complex<float>(a[2 * i], a[2 * i + 1]); }), 0.0);
  }
}

}  // namespace
}  // namespace hdz
