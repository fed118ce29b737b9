#include "receiver/analog/front_end.h"

#include "receiver/analog/demod_avx2.h"
#include "receiver/analog/demod_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

namespace zk {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

DecoderOpts no_filter() {
  DecoderOpts o;
  o.channel_filter = false;
  return o;
}

std::unique_ptr<FrontEnd> front_end(double rate, double shift, DecoderOpts const& opts = no_filter()) {
  return std::make_unique<FrontEnd>(rate, shift, nullptr, opts, PictureOpts{0});
}

// A tone of `amplitude` counts at `hz` from the centre, starting at sample `from`.
std::vector<std::complex<float>> tone(double hz, double rate, size_t n, size_t from = 0,
                                      float amplitude = 1000, std::complex<float> dc = 0) {
  std::vector<std::complex<float>> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double ph = std::fmod(kTwoPi * hz * double(from + i) / rate, kTwoPi);
    x[i] = std::complex<float>(std::polar(double(amplitude), ph)) + dc;
  }
  return x;
}

// Demodulates x in blocks of the given sizes, appending all outputs.
std::vector<float> demod_blocks(FrontEnd& fe, std::vector<std::complex<float>> const& x,
                                std::vector<size_t> const& blocks) {
  std::vector<float> all, out;
  size_t at = 0;
  for (size_t b : blocks) {
    fe.demod(x.data() + at, b, out);
    all.insert(all.end(), out.begin(), out.end());
    at += b;
  }
  return all;
}

TEST(FrontEnd, HalfBandTaps) {
  auto fe = front_end(40e6, 0);
  EXPECT_EQ(fe->halfband[11], 0.5f);
  for (int n = 0; n < FrontEnd::kHalfbandTaps; ++n) {
    const int k = n - 11;
    if (k != 0 && k % 2 == 0) {
      EXPECT_EQ(fe->halfband[n], 0.0f) << n;
    }
    if (k % 2 != 0) {
      EXPECT_NE(fe->halfband[n], 0.0f) << n;
    }
    EXPECT_EQ(fe->halfband[n], fe->halfband[22 - n]) << n;
  }
}

TEST(FrontEnd, RatesAndOutputCounts) {
  struct Case {
    double rate;
    size_t n;
    double out_rate;
    size_t outputs;
  } const cases[] = {
      {40e6, 0, 20e6, 0}, {40e6, 1, 20e6, 1}, {40e6, 6000, 20e6, 3000}, {40e6, 4097, 20e6, 2049},
      {20e6, 6000, 20e6, 6000}, {20e6, 1, 20e6, 1}, {10e6, 4097, 10e6, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.n);
    auto fe = front_end(c.rate, 0);
    EXPECT_EQ(fe->out_rate, c.out_rate);
    EXPECT_EQ(fe->decimate, c.rate >= 40e6);
    std::vector<float> out(7, 1.0f);
    const auto x = tone(1e6, c.rate, c.n);
    fe->demod(x.data(), c.n, out);
    EXPECT_EQ(out.size(), c.outputs);
  }
}

// The copies of the per-sample loops this processor runs: the baseline one,
// and the AVX2 one where the processor has it.
std::vector<Isa> copies() {
  std::vector<Isa> out{Isa::baseline};
  if (has_avx2()) out.push_back(Isa::avx2);
  return out;
}

TEST(FrontEnd, ToneReadsOneMegahertzAcrossChunkAndBlockBoundaries) {
  const double shift = 5e6;
  for (Isa isa : copies()) {
    SCOPED_TRACE(isa == Isa::avx2 ? "avx2" : "baseline");
    auto fe = front_end(40e6, shift);
    fe->isa = isa;
    const std::vector<size_t> blocks = {4097, 4095, 6001, 1999};
    const auto x = tone(shift + 1e6, 40e6, 16192);
    const std::vector<float> out = demod_blocks(*fe, x, blocks);
    ASSERT_EQ(out.size(), 8096u);
    for (size_t k = 32; k < out.size(); ++k) ASSERT_NEAR(out[k], 1.0, 0.005) << k;
  }
}

// The AVX2 copy of the mixer and discriminator does lane by lane what the
// baseline copy does; its half-band decimator folds the symmetric taps and
// fuses the products, which moves the decimated samples by rounding. So:
// the same numbers bit for bit without decimation, within rounding with it,
// over noise with a DC offset, samples that are not numbers or are
// infinite, and blocks that leave tails; what is not a number in one copy
// is not a number in the other.
TEST(FrontEnd, BothCopiesOfTheLoopsGiveTheSameOutputs) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor: only the baseline copy runs";
  std::vector<std::complex<float>> x = tone(3.3e6, 40e6, 30'011, 0, 900, {120, -45});
  uint32_t state = 99;
  for (auto& v : x) {
    state = state * 1664525u + 1013904223u;
    v += std::complex<float>(float(state >> 24) - 128.0f, float((state >> 16) & 0xFF) - 128.0f);
  }
  x[5000] = {std::nanf(""), 1.0f};
  x[9001] = {std::numeric_limits<float>::infinity(), 0.0f};
  for (double rate : {40e6, 20e6}) {
    SCOPED_TRACE(rate);
    auto base = front_end(rate, 2e6);
    auto fast = front_end(rate, 2e6);
    base->isa = Isa::baseline;
    fast->isa = Isa::avx2;
    const std::vector<size_t> blocks = {4097, 13, 1, 6001, 4096, 15'803};
    const std::vector<float> want = demod_blocks(*base, x, blocks);
    const std::vector<float> got = demod_blocks(*fast, x, blocks);
    ASSERT_EQ(got.size(), want.size());
    size_t not_numbers = 0;
    for (size_t k = 0; k < want.size(); ++k) {
      if (rate < 40e6) {
        ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(float)), 0) << k << ": " << got[k] << " " << want[k];
        continue;
      }
      ASSERT_EQ(std::isnan(got[k]), std::isnan(want[k])) << k;
      if (std::isnan(want[k])) {
        ++not_numbers;
        continue;
      }
      // MHz; a rounding step of the samples turns their angle by ~1e-7.
      ASSERT_NEAR(got[k], want[k], 1e-4) << k;
    }
    if (rate >= 40e6) {
      EXPECT_GT(not_numbers, 0u);
    }
  }
}

// The half-band decimator on both paths against the plain sum over all 23
// taps in double, from either phase and with counts that leave tails.
TEST(FrontEnd, BothCopiesOfTheDecimatorMatchThePlainFilter) {
  auto fe = front_end(40e6, 0);
  std::vector<float> x(FrontEnd::kHistory + FrontEnd::kChunk);
  uint32_t state = 7;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = float(int(state >> 20) - 2048);
  }
  for (int p0 : {0, 1}) {
    for (int count : {2048, 2037, 5, 0}) {
      SCOPED_TRACE(testing::Message() << p0 << " " << count);
      std::vector<double> want(static_cast<size_t>(count));
      for (int k = 0; k < count; ++k) {
        for (int t = 0; t < FrontEnd::kHalfbandTaps; ++t) want[size_t(k)] += double(fe->halfband[t]) * x[size_t(p0 + 2 * k + t)];
      }
      std::vector<float> base(static_cast<size_t>(count) + 1), fast(static_cast<size_t>(count) + 1);
      demod::halfband_run<demod::F4>(x.data(), p0, count, fe->halfband, base.data());
      for (int k = 0; k < count; ++k) ASSERT_NEAR(base[size_t(k)], want[size_t(k)], 2e-3) << k;
      if (!has_avx2()) {
        std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 and FMA on this processor\n";
        continue;
      }
      demod::halfband_avx2(x.data(), p0, count, fe->halfband, fast.data());
      for (int k = 0; k < count; ++k) ASSERT_NEAR(fast[size_t(k)], want[size_t(k)], 2e-3) << k;
    }
  }
}

TEST(FrontEnd, DcOffsetIsRemovedAfterAFewChunks) {
  struct Case {
    double rate, shift;
  } const cases[] = {{40e6, 5e6}, {20e6, 1e6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto fe = front_end(c.rate, c.shift);
    const size_t n = 4096 * 24;
    const auto x = tone(c.shift + 1e6, c.rate, n, 0, 1000, {300, -300});
    std::vector<float> out;
    fe->demod(x.data(), n, out);
    const size_t per_chunk = c.rate >= 40e6 ? 2048 : 4096;
    for (size_t k = 20 * per_chunk; k < out.size(); ++k) ASSERT_NEAR(out[k], 1.0, 0.005) << k;
  }
}

TEST(FrontEnd, ZeroAndDcOnlyInputGiveFiniteOutputs) {
  auto fe = front_end(40e6, 5e6);
  std::vector<std::complex<float>> zeros(5000), dc(5000, {300, -200});
  std::vector<float> out;
  fe->demod(zeros.data(), zeros.size(), out);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  fe->demod(dc.data(), dc.size(), out);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(FrontEnd, FullScaleSquareWaveAndFarCarriersStayFinite) {
  auto fe = front_end(40e6, 5e6);
  std::vector<std::complex<float>> square(9001);
  for (size_t i = 0; i < square.size(); ++i)
    square[i] = (i / 7) % 2 ? std::complex<float>(2047, -2047) : std::complex<float>(-2047, 2047);
  std::vector<float> out;
  fe->demod(square.data(), square.size(), out);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  for (double hz : {-15e6, 12e6, 19.9e6}) {
    const auto x = tone(hz, 40e6, 8191, 0, 2047);
    fe->demod(x.data(), x.size(), out);
    for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 10.0f);
  }
}

// The peer: a per-sample std::polar mixer and a std::arg discriminator.
std::vector<double> reference(std::vector<std::complex<float>> const& x, double rate, double shift) {
  std::vector<double> out;
  std::complex<double> prev = 1;
  for (size_t i = 0; i < x.size(); ++i) {
    const std::complex<double> s =
        std::complex<double>(x[i]) * std::polar(1.0, -kTwoPi * std::fmod(shift * double(i) / rate, 1.0));
    out.push_back(std::arg(s * std::conj(prev)) * rate / kTwoPi / 1e6);
    prev = s;
  }
  return out;
}

TEST(FrontEnd, DiscriminatorAgreesWithStdArg) {
  const double rate = 20e6, shift = 0;
  for (int mhz = -9; mhz <= 9; ++mhz) {
    for (Isa isa : copies()) {
      SCOPED_TRACE(testing::Message() << mhz << (isa == Isa::avx2 ? " avx2" : " baseline"));
      auto fe = front_end(rate, shift);
      fe->isa = isa;
      const auto x = tone(mhz * 1e6 + shift, rate, 3000, 777);
      std::vector<float> out;
      fe->demod(x.data(), x.size(), out);
      const std::vector<double> ref = reference(x, rate, shift);
      for (size_t k = 1; k < out.size(); ++k) ASSERT_NEAR(out[k], ref[k], 1e-3) << k;
    }
  }
}

TEST(FrontEnd, FilterCentreMovesTheMixerAndIsAddedBack) {
  const double shift = 5e6;
  auto fe = front_end(40e6, shift, DecoderOpts{});
  ASSERT_NE(fe->filter, nullptr);
  fe->filter->shape.store(ChannelFilter::pack({10, 0.75f}));
  const auto x = tone(shift + 1e6, 40e6, 40000);
  std::vector<float> out;
  fe->demod(x.data(), x.size(), out);
  // The mixer runs at shift + 750 kHz.
  EXPECT_NEAR(fe->nco_sin[1], std::sin(-kTwoPi * (shift + 0.75e6) / 40e6), 1e-6);
  for (size_t k = 64; k < out.size(); ++k) ASSERT_NEAR(out[k], 1.0, 0.005) << k;
}

TEST(FrontEnd, SearchingForASecondTurnsTheFilterOffAndTheMixerBackToTheChannel) {
  const double shift = 1e6;
  auto fe = front_end(20e6, shift, DecoderOpts{});
  fe->filter->shape.store(ChannelFilter::pack({10, 0.75f}));
  std::vector<std::complex<float>> x = tone(shift, 20e6, 200000);
  fe->feed(x.data(), x.size());
  EXPECT_EQ(fe->stats().filter_width_mhz, 10.0f);
  EXPECT_NEAR(fe->nco_sin[1], std::sin(-kTwoPi * (shift + 0.75e6) / 20e6), 1e-6);
  // The decoder stays searching: no SNR for a second of blocks.
  const std::vector<float> tenth(2'000'000, 0.0f);
  for (int k = 0; k < 9; ++k) fe->decode(tenth, 0);
  EXPECT_EQ(fe->stats().filter_width_mhz, 10.0f);
  fe->decode(tenth, 0);
  EXPECT_EQ(fe->stats().filter_width_mhz, 0.0f);
  fe->feed(x.data(), 16);
  EXPECT_NEAR(fe->nco_sin[1], std::sin(-kTwoPi * shift / 20e6), 1e-6);
  EXPECT_EQ(fe->stats().filter_changes, 2u);
  EXPECT_TRUE(fe->stats().searching);
  EXPECT_STREQ(fe->stats().std, "NTSC");
}

TEST(FrontEnd, BuildsAFilterOnlyWithChannelFilterAndHold) {
  struct Case {
    bool channel_filter, hold, built;
  } const cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    DecoderOpts o;
    o.channel_filter = c.channel_filter;
    o.hold = c.hold;
    EXPECT_EQ(front_end(20e6, 0, o)->filter != nullptr, c.built);
  }
}

TEST(FrontEnd, PictureSwitchesAreStoredWhole) {
  FrontEnd fe(20e6, 0, nullptr, DecoderOpts{}, PictureOpts{kPictureComb | kPictureLowLatency});
  EXPECT_EQ(fe.picture.load(), kPictureComb | kPictureLowLatency);
  fe.picture.store(kPictureSmooth, std::memory_order_relaxed);
  EXPECT_EQ(fe.picture.load(), kPictureSmooth);
}

}  // namespace
}  // namespace zk

namespace zk {
namespace {

TEST(FrontEnd, OneSampleChunksDoNotTakeTheCarrierForDc) {
  // Blocks of 4097 leave one-sample chunks; their mean is the carrier itself.
  auto fe = front_end(40e6, 5e6);
  const auto x = tone(6e6, 40e6, 4097 * 6);
  const std::vector<float> out = demod_blocks(*fe, x, std::vector<size_t>(6, 4097));
  for (size_t k = 32; k < out.size(); ++k) ASSERT_NEAR(out[k], 1.0, 0.005) << k;
}

}  // namespace
}  // namespace zk



namespace zk {
namespace {

// The controller's pattern: demod on one thread while the blocks before are
// decoded (and the filter steered) on another.  Under ThreadSanitizer this
// shows whether the two sides share anything but the atomic words.
TEST(FrontEnd, DemodAndDecodeRunOnTwoThreads) {
  auto fe = front_end(40e6, 5e6, DecoderOpts{});
  fe->filter->shape.store(ChannelFilter::pack({10, 0.5f}));
  const auto x = tone(5.5e6, 40e6, 8192);
  constexpr int kBlocks = 64;
  std::vector<std::vector<float>> blocks(kBlocks);
  std::atomic<int> ready{0};
  std::thread dsp([&] {
    for (int b = 0; b < kBlocks; ++b) {
      fe->picture.store(PictureOpts(b & 7), std::memory_order_relaxed);
      fe->demod(x.data(), x.size(), blocks[size_t(b)]);
      ready.store(b + 1, std::memory_order_release);
    }
  });
  for (int b = 0; b < kBlocks; ++b) {
    while (ready.load(std::memory_order_acquire) <= b) std::this_thread::yield();
    fe->decode(blocks[size_t(b)], 0.01 * b);
    (void)fe->stats();
  }
  dsp.join();
  for (float v : blocks.back()) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace zk
