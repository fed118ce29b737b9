#pragma once
// Sample-rate blocks of the HDZero receiver that run before the front end:
// the 40 MS/s to OFDM-rate resampler with its oscillator generator, the
// antenna preparation and selection, and the cyclic-prefix band probe.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "hdz/fft.h"
#include "hdz/modes.h"

namespace hdz {

// Writes cos and sin of phase + k step (radians) for k = 0..count-1.  Built
// by rotations instead of a sine per value; count must be at least 32.
// Every copy (isa) gives the same bits.
void ramp(float* cos_out, float* sin_out, int count, double phase, double step, Isa isa = fast_isa());

// The first 32 values of ramp(cos_out, sin_out, count, phase, step) for
// any count of at least 32, and the turn (c32, s32) by 32 steps: each later
// value of the ramp is the one 32 before it turned, (c c32 - s s32,
// s c32 + c s32), so that a loop can make the ramp as it goes.
void ramp_start(float* cos_out, float* sin_out, double phase, double step, float& c32, float& s32);

// A capture of float parts (I, Q, I, ...) as the adapter's 16-bit words,
// the resampler's input: not a number becomes 0, each value is held to the
// converter's counts -2048..2047 (infinities land on the ends), rounded
// with halves away from zero, and shifted into the word's top twelve bits.
// Every copy (isa) gives the same words.
void capture_words(float const* parts, int16_t* words, size_t n, Isa isa = fast_isa());

// Modified Bessel function of the first kind, order 0 (power series): the
// resampler's Kaiser window.
double bessel_i0(double x);

// Storage on a 32-byte boundary: the avx2 loops read the taps in 32-byte
// pieces, which then never straddle a cache line.
template <class T>
struct Aligned32 {
  using value_type = T;
  Aligned32() = default;
  template <class U>
  Aligned32(Aligned32<U> const&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{32})); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{32}); }
  template <class U>
  bool operator==(Aligned32<U> const&) const {
    return true;
  }
};

// Shifts the wanted channel to zero frequency and converts 40 MS/s
// interleaved int16 I/Q to L MS/s (L = 27 wide, 17 narrow) with a 24-tap
// polyphase Kaiser-windowed low-pass.  Outputs are scaled so that full-scale
// input is about 1.
class Resampler {
 public:
  Resampler(double shift_hz, Band band);

  // Takes n samples (2n values); out needs room for n * L / 40 + 2 samples.
  // Returns the number written.
  size_t process(int16_t const* iq, size_t n, std::complex<float>* out);

  int rate_factor() const { return factor; }

  // The copy of the mixer and interpolation that runs.  Both mix alike; the
  // avx2 copy sums each output's products in another order, so its samples
  // differ from the baseline's by rounding (about 1e-7 of full scale).
  Isa isa = fast_isa();

  static constexpr int kTaps = 24;
  static constexpr int kBlock = 4096;              // oscillator block
  static constexpr int kHistory = kBlock + kTaps - 1;

 private:
  template <int L>
  size_t process_at(int16_t const* iq, size_t n, std::complex<float>* out);

  int factor;
  std::vector<float, Aligned32<float>> taps;
  std::vector<float> hist_i, hist_q;
  int fill;
  int64_t out_pos;
  std::vector<float> nco_cos, nco_sin;
  double step;
  uint64_t consumed;

 public:
  bool remove_dc;  // set by the owner

 private:
  int32_t dc_sum[2];
  double dc[2];
  int dc_blocks;
};

// Delays a stream of I/Q samples in place by six samples, across calls of
// any size: antenna B's path reaches the adapter six samples ahead of A's.
class AntennaPrep {
 public:
  void process(int16_t* iq, size_t n);

  static constexpr int kDelay = 6;

 private:
  int16_t held[2 * kDelay] = {};
};

// Chooses, block by block, the antenna path with the stronger signal (by
// variance, so that a DC offset does not count) and writes it over A's
// buffer with its DC removed.
class AntennaSelect {
 public:
  // a and b hold n samples; on return a holds the chosen path and b is
  // delayed by six samples.  locked and snr_db: the front end's state.
  void process(int16_t* a, int16_t* b, size_t n, bool locked, float snr_db);
  void block_done(bool locked, float snr_db);

  static constexpr int kBlock = 4096;
  static constexpr int kWindow = 512;  // measured samples at each block start

  AntennaPrep prep;
  int pos = 0;
  int active = 0;
  uint64_t switches = 0;
  int blocks = 0;
  int64_t sum_i[2] = {}, sum_q[2] = {}, sum_sq[2] = {};
  double mean_i[2] = {}, mean_q[2] = {};
  int32_t dc_i[2] = {}, dc_q[2] = {};
  double power[2] = {};
};

// How strongly the cyclic prefix of the band's OFDM symbols shows in n
// samples of a 40 MS/s capture; sample(i) yields complex sample i.  About 0
// without such a signal.
template <class F>
double prefix_score(size_t n, Band band, F sample) {
  const int L = rate_msps(band);
  // The FFT window at 40 MS/s: the lag at which a prefix repeats.
  const size_t lag = static_cast<size_t>(std::lround(1024.0 * 40.0 / L));
  // 64 timing bins over one symbol period (1056 OFDM samples), stepped
  // every third input sample.
  const double advance = 192.0 * L / 42240.0;
  double re[64] = {}, im[64] = {}, pw[64] = {};
  double phase = 0.0;
  for (size_t i = 0; i + lag < n; i += 3) {
    const std::complex<double> x(sample(i));
    const std::complex<double> y(sample(i + lag));
    const int bin = static_cast<int>(phase);
    re[bin] += x.real() * y.real() + x.imag() * y.imag();
    im[bin] += x.real() * y.imag() - x.imag() * y.real();
    pw[bin] += std::norm(x) + std::norm(y);
    phase += advance;
    if (phase >= 64.0) phase -= 64.0;
  }
  double score[64];
  for (int b = 0; b < 64; ++b) {
    score[b] = pw[b] > 0.0 ? 2.0 * std::sqrt(re[b] * re[b] + im[b] * im[b]) / pw[b] : 0.0;
  }
  std::sort(score, score + 64);
  return score[63] - score[32];
}

// prefix_score of n samples given as the adapter's interleaved 16-bit
// words (I, Q, I, ...), the same value to the last bit: the sums of
// products of whole numbers are exact in double precision at these
// lengths, so they are formed in integers instead, in any order.
// Every copy (isa) gives the same value.
double prefix_score_words(int16_t const* iq, size_t n, Band band, Isa isa = fast_isa());

// Scores the capture of an unlocked watch for both bands and proposes a
// band change after two checks in a row favour the other band.
class BandProbe {
 public:
  // Offers n samples of antenna A (and B unless b is null); returns the band
  // to use.
  Band push(Band band, int16_t const* a, int16_t const* b, size_t n);
  // Scores kProbe samples of a (and b).
  Band check(Band band, int16_t const* a, int16_t const* b);
  // The decision of check on the scores of the wide (w) and narrow (v) band.
  Band decide(Band band, double w, double v);
  // Held while the front end is locked.
  void reset();

  static constexpr size_t kProbe = 131'072;
  static constexpr uint64_t kPause = 10'000'000;

  std::vector<int16_t> buf_a, buf_b;
  uint64_t pause = 0;
  bool pending = false;
};

}  // namespace hdz
