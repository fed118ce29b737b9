#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "hdz/blocks.h"

namespace hdz {
namespace {

// A tone that completes whole cycles in the 512-sample measuring window, so
// its window mean is 0 and its variance is amplitude^2.
std::vector<int16_t> tone(size_t n, double amplitude, double dc_i = 0.0, double dc_q = 0.0) {
  std::vector<int16_t> v(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * 8.0 * static_cast<double>(i % 512) / 512.0;
    v[2 * i] = static_cast<int16_t>(std::lround(amplitude * std::cos(a) + dc_i));
    v[2 * i + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(a) + dc_q));
  }
  return v;
}

TEST(AntennaSelect, HysteresisOfOnePointFiveDecibels) {
  const struct {
    double ratio;  // power of B over A
    uint64_t switches;
  } cases[] = {{1.380, 0}, {1.445, 1}, {0.5, 0}};
  for (auto c : cases) {
    AntennaSelect sel;
    auto a = tone(4096 * 8, 10000.0);
    auto b = tone(4096 * 8, 10000.0 * std::sqrt(c.ratio));
    // First block: decided at its end, applied to the next.
    sel.process(a.data(), b.data(), 4096, false, 0.0f);
    EXPECT_EQ(sel.switches, c.switches) << c.ratio;
    sel.process(a.data() + 2 * 4096, b.data() + 2 * 4096, 4096 * 7, false, 0.0f);
    EXPECT_EQ(sel.switches, c.switches) << c.ratio;
    EXPECT_EQ(sel.active, static_cast<int>(c.switches)) << c.ratio;
  }
}

TEST(AntennaSelect, AGoodLockFreezesTheChoice) {
  const struct {
    bool locked;
    float snr_db;
    int active;
  } cases[] = {{true, 20.0f, 0}, {true, 35.0f, 0}, {true, 19.9f, 1}, {false, 30.0f, 1}};
  for (auto c : cases) {
    AntennaSelect sel;
    auto a = tone(4096 * 3, 3000.0);
    auto b = tone(4096 * 3, 9000.0);
    sel.process(a.data(), b.data(), 4096 * 3, c.locked, c.snr_db);
    EXPECT_EQ(sel.active, c.active) << c.locked << " " << c.snr_db;
  }
}

TEST(AntennaSelect, DcWithoutSignalDoesNotWin) {
  AntennaSelect sel;
  auto a = tone(4096 * 4, 2000.0);
  // B's mean square is four times A's, its variance a quarter.
  auto b = tone(4096 * 4, 1000.0, 3000.0, -3000.0);
  sel.process(a.data(), b.data(), 4096 * 4, false, 0.0f);
  EXPECT_EQ(sel.active, 0);
  EXPECT_EQ(sel.switches, 0u);
}

TEST(AntennaSelect, ChosenPathComesOutWithoutItsDc) {
  AntennaSelect sel;
  auto a = tone(4096 * 3, 4000.0, 1200.0, -700.0);
  auto b = tone(4096 * 3, 100.0);
  const auto original = a;
  sel.process(a.data(), b.data(), 4096 * 3, false, 0.0f);
  // The first block goes out as it came; later blocks lose the DC estimate.
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(a[2 * i], original[2 * i]);
  for (size_t i = 4096; i < 3 * 4096; ++i) {
    ASSERT_EQ(a[2 * i], original[2 * i] - 1200) << i;
    ASSERT_EQ(a[2 * i + 1], original[2 * i + 1] + 700) << i;
  }
}

TEST(AntennaSelect, DcCorrectionClampsAtTheSixteenBitLimits) {
  const struct {
    int16_t dc, sample, out;
  } cases[] = {{-30000, 32767, 32767}, {-30000, 10000, 32767}, {30000, -32768, -32768},
               {30000, -5000, -32768}, {30000, 32767, 2767}};
  for (auto c : cases) {
    AntennaSelect sel;
    std::vector<int16_t> a(2 * 8192, c.dc), b(2 * 8192, 0);
    for (size_t i = 4096; i < 8192; ++i) a[2 * i] = a[2 * i + 1] = c.sample;
    sel.process(a.data(), b.data(), 8192, false, 0.0f);
    EXPECT_EQ(a[2 * 5000], c.out) << c.dc << " " << c.sample;
    EXPECT_EQ(a[2 * 5000 + 1], c.out) << c.dc << " " << c.sample;
  }
}

// The chosen path, A in place or B copied over A, loses the correction as the
// clamped 16-bit difference, for corrections at and beyond the 16-bit limits
// and a length that is not a whole number of vectors.
TEST(AntennaSelect, DcCorrectionOfEitherPathIsTheClampedDifference) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> any(-32768, 32767);
  const size_t n = 1001;
  std::vector<int16_t> a0(2 * n), b0(2 * n);
  for (size_t i = 0; i < 2 * n; ++i) {
    a0[i] = static_cast<int16_t>(any(rng));
    b0[i] = static_cast<int16_t>(any(rng));
  }
  a0[0] = b0[12] = -32768;
  a0[1] = b0[13] = 32767;
  const struct {
    int32_t di, dq;
  } corrections[] = {{0, 0}, {-32768, 32767}, {32767, -32768}, {1200, -700}, {40000, -5}, {3, -40000}};
  for (int active : {0, 1}) {
    for (auto c : corrections) {
      SCOPED_TRACE(testing::Message() << active << " " << c.di << " " << c.dq);
      AntennaSelect sel;
      sel.active = active;
      sel.pos = AntennaSelect::kWindow;  // past the measuring window, far from the block's end
      sel.dc_i[active] = c.di;
      sel.dc_q[active] = c.dq;
      auto a = a0, b = b0;
      sel.process(a.data(), b.data(), n, false, 0.0f);
      for (size_t i = 0; i < n; ++i) {
        // B reaches the choice six samples late; the first six are the zeros held.
        const int16_t* from = active == 0 ? &a0[2 * i] : (i < 6 ? nullptr : &b0[2 * (i - 6)]);
        const int32_t x_i = from ? from[0] : 0, x_q = from ? from[1] : 0;
        ASSERT_EQ(a[2 * i], std::clamp(x_i - c.di, -32768, 32767)) << i;
        ASSERT_EQ(a[2 * i + 1], std::clamp(x_q - c.dq, -32768, 32767)) << i;
      }
    }
  }
}

TEST(AntennaSelect, CallsOfAnySizeGiveTheOutputOfOneCall) {
  std::mt19937 rng(5);
  const size_t total = 4096 * 6 + 123;
  std::vector<int16_t> a(2 * total), b(2 * total);
  std::uniform_int_distribution<int> small(-3000, 3000), big(-20000, 20000);
  for (size_t i = 0; i < total; ++i) {
    // B grows stronger after the second block, so the choice changes mid-stream.
    a[2 * i] = static_cast<int16_t>(small(rng) + 500);
    a[2 * i + 1] = static_cast<int16_t>(small(rng));
    b[2 * i] = static_cast<int16_t>(i < 8192 ? small(rng) / 4 : big(rng));
    b[2 * i + 1] = static_cast<int16_t>(i < 8192 ? small(rng) / 4 : big(rng) - 1000);
  }
  AntennaSelect whole;
  auto wa = a, wb = b;
  whole.process(wa.data(), wb.data(), total, false, 0.0f);
  ASSERT_EQ(whole.switches, 1u);
  for (std::vector<size_t> const& split :
       {std::vector<size_t>{1, 4095, 4097, 0, 5, 511, 513, 7000}, std::vector<size_t>{3, 3, 3, 8192}}) {
    AntennaSelect parts;
    auto pa = a, pb = b;
    size_t at = 0;
    for (size_t n : split) {
      parts.process(pa.data() + 2 * at, pb.data() + 2 * at, n, false, 0.0f);
      at += n;
    }
    parts.process(pa.data() + 2 * at, pb.data() + 2 * at, total - at, false, 0.0f);
    EXPECT_EQ(pa, wa);
    EXPECT_EQ(pb, wb);
    EXPECT_EQ(parts.switches, whole.switches);
  }
}

TEST(AntennaSelect, BComesBackDelayedBySixSamples) {
  AntennaSelect sel;
  std::vector<int16_t> a(2 * 100, 1), b(2 * 100);
  for (int i = 0; i < 100; ++i) b[static_cast<size_t>(2 * i)] = static_cast<int16_t>(i + 1);
  const auto original = b;
  sel.process(a.data(), b.data(), 100, false, 0.0f);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(b[2 * i], i < 6 ? 0 : original[2 * (i - 6)]) << i;
}

}  // namespace
}  // namespace hdz
