// The transmitter at 40 MS/s: level and SNR, symbol timing with a clock
// offset, the second path, clipping, bank words, jumps and lost banks.
#include "hdz/fft.h"
#include "sim/air/fft.h"
#include "sim/air/air.h"
#include "sim/air/hdz_tx_air.h"
#include "sim/air/scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <set>
#include <vector>

namespace sim::hdz_tx {
namespace {

using cf = std::complex<float>;

Config quiet(int mode = 0) {
  Config c;
  c.mode = mode;
  c.content = Config::Content::random;
  return c;
}

// Renders the next n samples, so a second call on the same capture continues where the first
// stopped. Tests that need the same stretch twice use two captures with equal settings.
std::vector<cf> take(Capture& cap, size_t n, std::vector<cf>* b = nullptr) {
  std::vector<cf> a(n);
  if (b) b->resize(n);
  cap.render(n, a.data(), b ? b->data() : nullptr);
  return a;
}

TEST(HdzTxAir, LevelAndInBandSnrMatchTheSettings) {
  const double channel = 3.3e6;
  for (int mode : {0, 5}) {
    Impairments clean;
    clean.level = 150;
    Impairments noisy = clean;
    noisy.snr_db = 12;
    // Both captures carry the same signal, as only the noise setting differs, so subtracting one
    // from the other leaves the noise alone.
    Capture c1(quiet(mode), channel, clean), c2(quiet(mode), channel, noisy);
    const size_t n = 4096 * 160;
    const auto s = take(c1, n);
    const auto x = take(c2, n);
    double ps = 0;
    for (const cf& v : s) ps += std::norm(v);
    ps /= double(n);
    // The level is an RMS value, so the expected power is 150 squared, 22,500.
    EXPECT_NEAR(10 * std::log10(ps / (150.0 * 150.0)), 0.0, 0.2);
    // The noise's power in the used subcarriers, from its spectrum.
    const Fft fft(4096);
    const double spacing = c1.spacing_hz();
    // The used cells are bins 69 to 957, which lie at -443 to 445 spacings from bin 512. The band
    // is therefore centred one spacing above the channel and reaches half a spacing past the outer
    // cells.
    const double lo = channel + (-444.5 + 1) * spacing, hi = channel + (444.5 + 1) * spacing;
    double pn = 0;
    std::vector<std::complex<double>> blk(4096);
    for (size_t b = 0; b < n / 4096; ++b) {
      for (size_t k = 0; k < 4096; ++k) blk[k] = std::complex<double>(x[b * 4096 + k] - s[b * 4096 + k]);
      fft.forward(blk.data());
      for (int k = 0; k < 4096; ++k) {
        // Bins from 2048 up stand for negative frequencies. One bin is 40e6 / 4096 = 9765.625 Hz
        // wide.
        const double f = (k < 2048 ? k : k - 4096) * 40e6 / 4096;
        if (f >= lo && f < hi) pn += std::norm(blk[size_t(k)]);
      }
    }
    // An unnormalised transform multiplies energy by its length, so dividing by 4096 as well as by
    // the sample count gives the mean noise power per sample, comparable with ps.
    pn /= 4096.0 * double(n);
    EXPECT_NEAR(10 * std::log10(ps / pn), 12.0, 0.2) << kModes[mode].name;
  }
}

// Where symbol n's body starts at 40 MS/s, measured from the phase step
// between neighbouring cells: each cell's frequency (bin i at (i - 512)
// spacings, the spacing stretched by the clock offset) is projected out of a
// body-long window that begins inside the prefix.
double measured_body_start(const std::vector<cf>& x, double predicted, const std::complex<double>* sent,
                           double spacing_hz) {
  // Starting 10 samples early keeps the window inside the prefix of about 47 samples. The prefix
  // repeats the body's end, so the window still holds one full cycle of the symbol and nothing of
  // its neighbour.
  const int64_t m0 = std::llround(predicted) - 10;
  const int length = 1517;  // one body at 40 MS/s, to within a few hundredths
  std::complex<double> acc = 0, prev = 0;
  for (int i = 69; i <= 957; ++i) {
    const std::complex<double> X = sent[i];
    if (std::abs(X) < 1e-9) {
      // An empty cell has no phase to compare. Clearing prev breaks the chain, so a phase step is
      // never taken across a gap.
      prev = 0;
      continue;
    }
    const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * (i - 512) * spacing_hz / 40e6);
    std::complex<double> rot = 1, p = 0;
    for (int j = 0; j < length; ++j, rot *= step) p += std::complex<double>(x[size_t(m0 + j)]) * rot;
    // Dividing by the sent cell removes its data and leaves a phase that grows with the bin number
    // in proportion to the delay.
    const std::complex<double> z = p / X;
    // Summing the products before taking the angle averages the steps between neighbours and
    // avoids unwrapping the phase over 889 bins.
    if (prev != 0.0) acc += z * std::conj(prev);
    prev = z;
  }
  // A body that starts d samples into the window turns the phase by -2 pi x spacing x d / 40e6 per
  // bin. At a spacing near 26,367 Hz, d = 10 gives about -0.0414 rad, which this line turns back
  // into 10.
  return double(m0) - std::arg(acc) * 40e6 / (2 * std::numbers::pi * spacing_hz);
}

TEST(HdzTxAir, SymbolsStartWhereTheClockOffsetPutsThem) {
  const int probes[] = {0, 3, 300};
  for (double q : {0.0, 50.0, -50.0, 200.0}) {
    SCOPED_TRACE(q);
    Impairments imp;
    imp.clock_ppm = q;
    Capture cap(quiet(0), 0.0, imp);
    // The cells of the probed symbols from a twin transmitter.
    Transmitter twin(quiet(0));
    std::vector<std::complex<double>> sym(kSymbol), cells[3];
    // The twin must produce each symbol from 0 on, because its state moves with every call. The
    // loop ends at the last probe, so probes[p] is not read once p reaches 3.
    for (int n = 0, p = 0; n <= probes[2]; ++n) {
      twin.next_symbol(sym.data());
      if (n == probes[p]) cells[p++].assign(twin.last_cells(), twin.last_cells() + 1024);
    }
    const auto x = take(cap, size_t(cap.symbol_position(probes[2] + 1)) + 2000);
    const double spacing = cap.spacing_hz() / (1 + q * 1e-6);
    double start[3];
    for (int p = 0; p < 3; ++p) {
      // The prefix is 32 samples at 27 MS/s, or 47.4 samples at 40 MS/s, stretched by the clock
      // offset like the rest of the symbol.
      const double body = cap.symbol_position(uint64_t(probes[p])) + 32 * 40.0 / 27 * (1 + q * 1e-6);
      start[p] = measured_body_start(x, body, cells[p].data(), spacing);
      if (p == 0) continue;
      // Symbol 300 starts 300 x 1056 x 40 / 27 = 469,333.3 samples after symbol 0, and 200 ppm
      // moves it by another 93.9, far above the tolerance of 0.01.
      EXPECT_NEAR(start[p] - start[0], probes[p] * 1056 * (1 + q * 1e-6) * 40 / 27, 0.01) << probes[p];
    }
    // Symbol 0's prefix begins at sample 0.
    EXPECT_NEAR(start[0], 32 * 40.0 / 27 * (1 + q * 1e-6), 0.01);
  }
}

TEST(HdzTxAir, PathBLeadsByCaptureLeadWithItsGainPhaseAndSign) {
  Impairments imp;
  imp.two_antennas = true;
  imp.b_gain_db = -6;
  imp.b_phase_deg = 30;
  imp.b_inverted = true;
  Capture cap(quiet(), 1e6, imp);
  std::vector<cf> b;
  const auto a = take(cap, 20000, &b);
  // -6 dB is an amplitude of about 0.501 and 30 degrees is pi / 6; the leading minus is the
  // inversion.
  const std::complex<double> g = -std::polar(std::pow(10.0, -6.0 / 20), std::numbers::pi / 6);
  double worst = 0;
  for (size_t m = 100; m + 6 < a.size(); ++m) {
    // Path B is ahead, so its sample m matches path A's sample m + 6. The loop bound keeps that
    // index inside the run.
    worst = std::max(worst, std::abs(std::complex<double>(b[m]) - g * std::complex<double>(a[m + 6])));
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(HdzTxAir, MultipathAddsDelayedCopiesOnEachPath) {
  Impairments imp;
  imp.two_antennas = true;
  imp.multipath = {{0, 1.0}, {7, {0.3, -0.2}}};
  // Path B's list has no tap at delay 0, so its output is the delayed copy alone, without the
  // direct signal that path A keeps.
  imp.b_multipath = {{2, {0.0, 0.5}}};
  Impairments flat;
  flat.two_antennas = true;
  Capture c1(quiet(), 0, imp), c2(quiet(), 0, flat);
  std::vector<cf> b1, b2;
  const auto a1 = take(c1, 20000, &b1), a2 = take(c2, 20000, &b2);
  // Starting at 100 also keeps m - 7 from going below zero.
  for (size_t m = 100; m < 20000; ++m) {
    const std::complex<double> wa = std::complex<double>(a2[m]) + std::complex<double>(0.3, -0.2) * std::complex<double>(a2[m - 7]);
    const std::complex<double> wb = std::complex<double>(0.0, 0.5) * std::complex<double>(b2[m - 2]);
    ASSERT_LT(std::abs(std::complex<double>(a1[m]) - wa), 1e-3) << m;
    ASSERT_LT(std::abs(std::complex<double>(b1[m]) - wb), 1e-3) << m;
  }
}

TEST(HdzTxAir, LevelClipsAtTheConverterRails) {
  Impairments imp;
  // The upper rail is only about 1.4 times this RMS level, so the signal's peaks reach both rails
  // within 50,000 samples.
  imp.level = 1500;
  Capture cap(quiet(), 0, imp);
  std::vector<int16_t> iq(2 * 50000);
  cap.render_int16(50000, iq.data(), nullptr);
  int lo = 0, hi = 0;
  for (int16_t v : iq) {
    lo = std::min<int>(lo, v);
    hi = std::max<int>(hi, v);
  }
  // The 12-bit converter value sits in the top bits of the 16-bit sample, so the rails are -32768
  // and 32752, not the full 16-bit range.
  EXPECT_EQ(lo, -2048 * 16);
  EXPECT_EQ(hi, 2047 * 16);
}

TEST(HdzTxAir, BankWordsCarryBothPathsAndJunkOnTop) {
  Impairments imp;
  imp.two_antennas = true;
  imp.snr_db = 20;
  // Rendering moves a capture on, so the bank and its reference samples come from two captures
  // with the same settings.
  Capture c1(quiet(), 2e6, imp), c2(quiet(), 2e6, imp);
  std::vector<uint8_t> bank(65536);
  c1.render_bank(bank.data());
  std::vector<int16_t> a(2 * 8192), b(2 * 8192);
  c2.render_int16(8192, a.data(), b.data());
  std::set<int> tops;
  int counter_like = 0;
  for (int k = 0; k < 8192; ++k) {
    uint64_t w;
    std::memcpy(&w, bank.data() + 8 * k, 8);
    // Moves a 12-bit field to the top of an int16, which restores its sign and matches the scale
    // of render_int16: 0xFFF becomes 0xFFF0, or -16.
    auto field = [&](int shift) { return int(int16_t(uint16_t((w >> shift) & 0xFFF) << 4)); };
    ASSERT_EQ(field(0), a[size_t(2 * k)]);
    ASSERT_EQ(field(12), a[size_t(2 * k + 1)]);
    ASSERT_EQ(field(24), b[size_t(2 * k)]);
    ASSERT_EQ(field(36), b[size_t(2 * k + 1)]);
    tops.insert(int(w >> 48));
    counter_like += int(w >> 48) == (k & 0xFFFF);
  }
  // 8192 random 16-bit values hold about 7,700 distinct ones on average. A running count would
  // give 8192 and pass here too, so the next check rules it out: chance matches with the index
  // average about 0.1.
  EXPECT_GT(tops.size(), 7000u);
  EXPECT_LT(counter_like, 10);
}

TEST(HdzTxAir, SameSeedSameBanks) {
  Impairments imp;
  imp.two_antennas = true;
  imp.snr_db = 10;
  imp.carrier_hz = 1234;
  Impairments other = imp;
  other.seed = 7;
  Capture c1(quiet(), 0, imp), c2(quiet(), 0, imp), c3(quiet(), 0, other);
  std::vector<uint8_t> b1(65536), b2(65536), b3(65536);
  // Three banks in a row are compared so that state carried from one bank to the next is covered
  // as well.
  for (int k = 0; k < 3; ++k) {
    c1.render_bank(b1.data());
    c2.render_bank(b2.data());
    c3.render_bank(b3.data());
    ASSERT_EQ(b1, b2);
    EXPECT_NE(b1, b3);
  }
}

TEST(HdzTxAir, JumpsInsertOrRemoveSamplesAndLostBanksKeepTime) {
  struct Case {
    int64_t samples;
  } cases[] = {{20}, {-20}};
  Capture plain(quiet(), 0, Impairments{});
  // Longer than the runs compared with it, because after a jump of -20 sample m is matched with
  // ref[m + 20].
  const auto ref = take(plain, 60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    Impairments imp;
    imp.jumps = {{30000, c.samples}};
    Capture cap(quiet(), 0, imp);
    const auto x = take(cap, 50000);
    // Up to the jump the samples must be identical. After it a small tolerance is allowed.
    for (size_t m = 0; m < 30000; ++m) ASSERT_EQ(x[m], ref[m]) << m;
    if (c.samples > 0) {
      // Inserted time is silence: the 20 new samples are exact zeros, and the signal then resumes
      // where it stopped.
      for (size_t m = 30000; m < 30020; ++m) ASSERT_EQ(x[m], cf(0, 0)) << m;
      for (size_t m = 30020; m < 50000; ++m) ASSERT_LT(std::abs(x[m] - ref[m - 20]), 1e-3) << m;
    } else {
      for (size_t m = 30000; m < 50000; ++m) ASSERT_LT(std::abs(x[m] - ref[m + 20]), 1e-3) << m;
    }
    // Symbol 100 begins near sample 156,444, beyond what was rendered, so the position must
    // already allow for the jump.
    EXPECT_NEAR(cap.symbol_position(100), plain.symbol_position(100) + double(c.samples), 1e-9);
  }
  Capture lossy(quiet(), 0, Impairments{});
  // Skipping 8192 samples stands for one lost bank: the signal moves on unseen, so the next sample
  // matches ref[8192].
  lossy.skip(8192);
  const auto y = take(lossy, 8192);
  for (size_t m = 0; m < 8192; ++m) ASSERT_LT(std::abs(y[m] - ref[8192 + m]), 1e-3) << m;
}

TEST(HdzTxAir, ResidualDcStaysAndTheBlockerShapesTheSignal) {
  Impairments dc;
  dc.dc = {60, -30};
  Impairments blocked = dc;
  blocked.dc_tau_us = 0.5;
  Capture c1(quiet(), 0, Impairments{}), c2(quiet(), 0, dc), c3(quiet(), 0, blocked);
  const auto s = take(c1, 40000), x = take(c2, 40000), y = take(c3, 40000);
  std::complex<double> mean = 0;
  double moved = 0;
  for (size_t m = 0; m < s.size(); ++m) {
    // Without the blocker the offset is simply added, leaving the signal itself untouched.
    ASSERT_LT(std::abs(std::complex<double>(x[m] - s[m]) - dc.dc), 1e-3);
    mean += std::complex<double>(y[m]);
    moved += std::abs(y[m] - x[m]);
  }
  // The offset has to survive the blocker, so the mean over the run stays near it even though the
  // time constant is just 20 samples.
  EXPECT_LT(std::abs(mean / double(s.size()) - dc.dc), 2.0);
  // Shows that the blocker really altered the signal; the mean alone could not tell it from plain
  // addition.
  EXPECT_GT(moved / double(s.size()), 1.0);
}


// The samples themselves, hashed: the capture with every impairment and the
// scene's transmitters (clock errors, both resampler paths) give the bytes
// they gave when these values were taken, whichever processor runs them.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The hash is both input and result, so chained calls act as one pass over the joined data.
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 0x100000001B3ull;
  return h;
}

TEST(HdzTxAir, SamplesStayThoseOfTheReference) {
  Impairments all;
  all.snr_db = 20;
  all.carrier_hz = 9000;
  all.clock_ppm = 30;
  all.multipath = {{0, 1.0}, {5, {0.2, -0.1}}};
  all.dc_tau_us = 5.6;
  all.dc = {3, -2};
  all.two_antennas = true;
  all.b_multipath = {{0, 1.0}, {3, {0.1, 0.3}}};
  all.b_fade_db = 6;
  all.b_fade_hz = 2;
  Impairments jumps = all;
  jumps.clock_ppm = -120;
  jumps.carrier_hz = -33000;
  jumps.jumps = {{10000, 50}, {70000, -30}, {100000, 7000}};
  Impairments one = all;
  one.two_antennas = false;
  one.clock_ppm = 0;
  Config card;
  card.mode = 2;
  card.seed = 7;
  struct Case {
    const char* name;
    Config config;
    double channel_hz;
    Impairments imp;
    bool banks;  // else float runs of uneven lengths and a skip
    uint64_t hash;
  };
  // The hashes cover raw sample bytes, so a change in the last bit of one hashed value, such as
  // from reordered arithmetic, changes them.
  const Case cases[] = {
      {"every impairment", quiet(), 2.5e6, all, true, 16183325555461017707ull},
      {"jumps, runs and a skip", quiet(), 1.2e6, jumps, false, 15781696850819230554ull},
      {"one antenna, exact clock, test card", card, -3e6, one, true, 7071771865337347238ull},
  };
  for (const Case& c : cases) {
    Capture cap(c.config, c.channel_hz, c.imp);
    uint64_t h = 0xCBF29CE484222325ull;
    std::vector<uint8_t> bank(65536);
    std::vector<cf> a(8192), b(8192);
    for (int k = 0; k < 12; ++k) {
      if (c.banks) {
        cap.render_bank(bank.data());
        h = fnv(h, bank.data(), bank.size());
      } else {
        // The lengths run from 1000 to 7743, which fits the 8192-sample buffers, and they do not
        // line up with bank boundaries.
        const size_t n = 1000 + size_t(k) * 613;
        cap.render(n, a.data(), b.data());
        h = fnv(fnv(h, a.data(), n * sizeof(cf)), b.data(), n * sizeof(cf));
        // The first six runs cover 15,195 samples, so the skip ends at 45,195, between the jumps
        // at 10,000 and 70,000.
        if (k == 5) cap.skip(30000);
      }
    }
    EXPECT_EQ(h, c.hash) << c.name;
  }

  // Registered before the scene is parsed, as the scene names emitters by type.
  register_builtin_emitters();
  const Scene scene = Scene::parse(nlohmann::json::parse(R"({"noise_db": -62, "emitters": [
      {"type": "hdz_tx", "mhz": 5658, "mode": "720p60", "level_db": -40, "ppm": 25, "carrier_hz": 1234, "osd": "grid"},
      {"type": "hdz_tx", "mhz": 5695, "mode": "540p60", "level_db": -45},
      {"type": "ofdm_cp", "mhz": 5665, "level_db": -50, "ppm": 17},
      {"type": "ofdm_cp", "mhz": 5650, "level_db": -50, "band": "narrow"}]})"));
  const uint64_t windows[] = {15591268519077680818ull, 2324481202962393905ull};
  for (int shift = 1; shift <= 2; ++shift) {
    // A new Air for each shift, so the second hash does not depend on how far the first run got.
    Air air(scene);
    air.begin_run(5660e6, shift);
    AirWindow w;
    uint64_t h = 0xCBF29CE484222325ull;
    for (int k = 0; k < 12; ++k) {
      air.render_window(w);
      h = fnv(fnv(h, w.in[0].data(), w.in[0].size() * 16), w.in[1].data(), w.in[1].size() * 16);
    }
    EXPECT_EQ(h, windows[shift - 1]) << "scene at rate shift " << shift;
  }
}

}  // namespace
}  // namespace sim::hdz_tx
