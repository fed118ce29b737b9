#include "sim/air/hdz_tx_air.h"

#include "sim/air/basic_emitter.h"
#include "sim/air/cs16.h"
#include "sim/air/pack.h"
#include "sim/air/params.h"
#include "sim/air/resampler.h"
#include "sim/air/rng.h"
#include "sim/air/simd.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <functional>
#include <string_view>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace sim::hdz_tx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kRate = 40e6;
constexpr int kUsedBins = 889;

// The transmitter's OFDM-rate samples by native sample number, generated in
// order and kept from a little before the oldest sample still asked for.
class NativeBuffer {
 public:
  // before_symbol, when given, runs before each symbol is made.  After a
  // time unheard, the symbols that end more than reach_back samples before
  // the first one asked for are passed over without making their samples:
  // a caller whose requests never start before an earlier one's start needs
  // none of them.
  explicit NativeBuffer(Transmitter& tx, std::function<void()> before_symbol = {}, int64_t reach_back = 4096)
      : tx_(tx), before_symbol_(std::move(before_symbol)), reach_back_(reach_back) {}

  void fill(int64_t n0, size_t count, std::complex<double>* out) {
    const int64_t end = n0 + int64_t(count);
    // The resampler reaches back a few dozen samples at most.
    const int64_t keep = n0 - 4096;
    const int64_t unheard = n0 - reach_back_;
    while (from_ + int64_t(used_) < end) {
      if (before_symbol_) before_symbol_();
      const int64_t start = from_ + int64_t(used_);
      if (start + kSymbol <= unheard) {
        // A symbol wholly before the kept samples (catching up after a time
        // unheard): the transmitter moves on without making its samples.
        used_ = 0;
        from_ = start + kSymbol;
        tx_.skip_symbol();
        continue;
      }
      // The storage grows (and is cleared) only when the samples outgrow it:
      // every symbol writes all of its own.
      if (samples_.size() < used_ + kSymbol) samples_.resize(std::max(used_ + kSymbol, 2 * samples_.size()));
      tx_.next_symbol(samples_.data() + used_);
      used_ += kSymbol;
    }
    // Samples before the kept ones (before the first symbol) are silence.
    const size_t silent = size_t(std::clamp<int64_t>(from_ - n0, 0, int64_t(count)));
    std::fill_n(out, silent, std::complex<double>{});
    if (silent < count) {
      std::copy_n(samples_.begin() + std::ptrdiff_t(n0 + int64_t(silent) - from_), count - silent, out + silent);
    }
    if (keep - from_ > 65536) {
      const size_t drop = size_t(keep - from_);
      std::copy(samples_.begin() + std::ptrdiff_t(drop), samples_.begin() + std::ptrdiff_t(used_), samples_.begin());
      used_ -= drop;
      from_ = keep;
    }
  }

 private:
  Transmitter& tx_;
  std::function<void()> before_symbol_;
  int64_t reach_back_;
  std::vector<std::complex<double>> samples_;  // the first used_ are from_ onwards
  size_t used_ = 0;
  int64_t from_ = 0;
};

// The emitter's clock setting that makes a symbol last 1056 (1 + q 1e-6)
// receiver samples: its rate is the nominal one divided by (1 + q 1e-6).
double emitter_ppm(double q) { return 1e6 * (1.0 / (1.0 + q * 1e-6) - 1.0); }

}  // namespace

struct CaptureNative {
  explicit CaptureNative(Transmitter& tx) : buffer(tx) {}
  NativeBuffer buffer;
};

Capture::Capture(const Config& tx, double channel_hz, const Impairments& impairments)
    : tx_(std::make_unique<Transmitter>(tx)), imp_(impairments), channel_hz_(channel_hz) {
  if (!(imp_.level > 0) || !std::isfinite(imp_.level)) throw std::invalid_argument("HDZero capture: level must be above 0");
  for (const auto* taps : {&imp_.multipath, &imp_.b_multipath}) {
    for (const Tap& t : *taps) {
      if (t.delay < 0 || t.delay > 4096) throw std::invalid_argument("HDZero capture: tap delay must be 0..4096");
      max_delay_ = std::max(max_delay_, t.delay);
    }
  }
  df_hz_ = channel_hz_ + imp_.carrier_hz;
  resampler_ = std::make_unique<Resampler>(tx_->rate_msps() * 1e6, emitter_ppm(imp_.clock_ppm));
  resampler_->set_fill_writes_all(true);
  // The adapter's own filter form, with the pole it computes.
  if (imp_.dc_tau_us > 0) pole_ = 1.0 - 1.0 / (imp_.dc_tau_us * 1e-6 * kRate);
  noise_key_ = stream_key(imp_.seed, "hdz_tx noise");
  if (imp_.snr_db < 1000) {
    const double band = kUsedBins * spacing_hz();
    const double power = imp_.level * imp_.level / std::pow(10.0, imp_.snr_db / 10.0) * kRate / band;
    noise_sigma_ = std::sqrt(power);
  }
  b_gain_ = std::polar(std::pow(10.0, imp_.b_gain_db / 20.0) * (imp_.b_inverted ? -1.0 : 1.0),
                       imp_.b_phase_deg * std::numbers::pi / 180.0);
  buffer_ = std::make_unique<CaptureNative>(*tx_);
}

Capture::~Capture() = default;

void Capture::fill_native(int64_t n0, size_t count, std::complex<double>* out) {
  buffer_->buffer.fill(n0, count, out);
}

void Capture::source(int64_t from, int64_t to) {
  const int64_t have_to = src_from_ + int64_t(src_len_);
  if (src_len_ == 0 || from < src_from_ || from > have_to) {
    src_len_ = 0;
    src_from_ = from;
  } else if (from - src_from_ > 65536) {
    const size_t drop = size_t(from - src_from_);
    std::copy(src_.begin() + std::ptrdiff_t(drop), src_.begin() + std::ptrdiff_t(src_len_), src_.begin());
    src_len_ -= drop;
    src_from_ = from;
  }
  const int64_t start = src_from_ + int64_t(src_len_);
  if (to <= start) return;
  const size_t n = size_t(to - start);
  RenderRequest request;
  request.tick0 = 2 * start;
  request.rate_shift = 1;
  request.centre_hz = 0;
  request.n = n;
  // Resampled and mixed in place at the end of the source; the storage
  // grows (and is cleared) only when the source outgrows it.
  const size_t have = src_len_;
  if (src_.size() < have + n) src_.resize(std::max(have + n, 2 * src_.size()));
  src_len_ = have + n;
  std::complex<double>* const out = src_.data() + have;
  auto fill = [this](int64_t n0, size_t count, std::complex<double>* x) { fill_native(n0, count, x); };
  if (!resampler_->baseband(request, df_hz_, fill, out)) std::fill_n(out, n, std::complex<double>{});
  // Mixed in double with the phase from the sample number, re-anchored every
  // 256 samples so that rounding cannot accumulate.
  const long double f = static_cast<long double>(df_hz_) / kRate;
  const std::complex<double> step = std::polar(1.0, kTwoPi * double(f));
  auto anchor = [&](size_t k) {
    const long double cycles = f * static_cast<long double>(start + int64_t(k));
    return std::polar(imp_.level, kTwoPi * double(cycles - std::floor(cycles)));
  };
  // Four runs step side by side: each run's products wait on the one
  // before, the runs on nothing of each other.
  constexpr size_t kRun = 256;
  size_t k = 0;
  for (; k + 4 * kRun <= n; k += 4 * kRun) {
    std::complex<double> rot[4];
    for (size_t r = 0; r < 4; ++r) rot[r] = anchor(k + r * kRun);
    std::complex<double>* x = out + k;
    for (size_t j = 0; j < kRun; ++j) {
      for (size_t r = 0; r < 4; ++r) {
        x[r * kRun + j] *= rot[r];
        rot[r] *= step;
      }
    }
  }
  for (; k < n; k += kRun) {
    std::complex<double> rot = anchor(k);
    for (size_t j = k; j < std::min(n, k + kRun); ++j) {
      out[j] *= rot;
      rot *= step;
    }
  }
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define SIM_HDZ_TX_AVX2 1

bool has_avx2() { return air_avx2(); }

// out[j] = g x[j], two samples a register with the scalar product's
// multiplications and sums in every lane (never fused): the same values.
__attribute__((target("avx2"))) void gain_avx2(std::complex<double> g, const std::complex<double>* x, size_t n,
                                               std::complex<double>* out) {
  const __m256d gr = _mm256_set1_pd(g.real()), gi = _mm256_set1_pd(g.imag());
  const double* xs = reinterpret_cast<const double*>(x);
  double* ys = reinterpret_cast<double*>(out);
  size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const __m256d v = _mm256_loadu_pd(xs + 2 * j);
    // (gr xr - gi xi, gr xi + gi xr)
    _mm256_storeu_pd(ys + 2 * j, _mm256_addsub_pd(_mm256_mul_pd(v, gr), _mm256_mul_pd(_mm256_permute_pd(v, 0x5), gi)));
  }
  for (; j < n; ++j) out[j] = g * x[j];
}

// The sum over taps, out[j] = ((0 + g0 x[j - d0]) + g1 x[j - d1]) + ..., in
// one pass: each lane sums its sample's taps in their order.
__attribute__((target("avx2"))) void taps_avx2(const Tap* taps, size_t count, const std::complex<double>* x, size_t n,
                                               std::complex<double>* out) {
  double* ys = reinterpret_cast<double*>(out);
  // The gains' parts a register each, once; a few taps is the usual case.
  constexpr size_t kHeld = 8;
  __m256d gr[kHeld], gi[kHeld];
  const double* at[kHeld];
  const size_t held = std::min(count, kHeld);
  for (size_t t = 0; t < held; ++t) {
    gr[t] = _mm256_set1_pd(taps[t].gain.real());
    gi[t] = _mm256_set1_pd(taps[t].gain.imag());
    at[t] = reinterpret_cast<const double*>(x - taps[t].delay);
  }
  size_t j = 0;
  for (; count <= kHeld && j + 2 <= n; j += 2) {
    __m256d acc = _mm256_setzero_pd();
    for (size_t t = 0; t < held; ++t) {
      const __m256d v = _mm256_loadu_pd(at[t] + 2 * j);
      acc = _mm256_add_pd(acc, _mm256_addsub_pd(_mm256_mul_pd(v, gr[t]), _mm256_mul_pd(_mm256_permute_pd(v, 0x5), gi[t])));
    }
    _mm256_storeu_pd(ys + 2 * j, acc);
  }
  for (; j < n; ++j) {
    std::complex<double> v = 0;
    for (size_t t = 0; t < count; ++t) v += taps[t].gain * x[std::ptrdiff_t(j) - taps[t].delay];
    out[j] = v;
  }
}
#endif

void gain(std::complex<double> g, const std::complex<double>* x, size_t n, std::complex<double>* out) {
#if defined(SIM_HDZ_TX_AVX2)
  if (has_avx2()) {
    gain_avx2(g, x, n, out);
    return;
  }
#endif
  for (size_t j = 0; j < n; ++j) out[j] = g * x[j];
}

// hash3(key, path, m) for the samples m0 .. m0 + n - 1 of path A (and B):
// hash3(key, p, m) = mix64(hash2(key, p) ^ mix64(m)), so both paths share
// the position's mix.
void noise_hashes_generic(uint64_t ka, uint64_t kb, bool two, uint64_t m0, size_t n, uint64_t* ha, uint64_t* hb) {
  for (size_t j = 0; j < n; ++j) {
    const uint64_t mm = mix64(m0 + j);
    ha[j] = mix64(ka ^ mm);
    if (two) hb[j] = mix64(kb ^ mm);
  }
}

#if defined(SIM_HDZ_TX_AVX2)
// 64-bit products from AVX2's 32 x 32-bit ones: the low halves' full
// product and the cross terms shifted up; the same bits as the scalar one.
__attribute__((target("avx2"), always_inline)) inline __m256i mul64(__m256i x, uint64_t c) {
  const __m256i lo = _mm256_set1_epi64x(int64_t(c & 0xFFFFFFFFu));
  const __m256i hi = _mm256_set1_epi64x(int64_t(c >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), lo), _mm256_mul_epu32(x, hi));
  return _mm256_add_epi64(_mm256_mul_epu32(x, lo), _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"), always_inline)) inline __m256i mix64_avx2(__m256i x) {
  x = _mm256_add_epi64(x, _mm256_set1_epi64x(int64_t(0x9E3779B97F4A7C15ull)));
  x = mul64(_mm256_xor_si256(x, _mm256_srli_epi64(x, 30)), 0xBF58476D1CE4E5B9ull);
  x = mul64(_mm256_xor_si256(x, _mm256_srli_epi64(x, 27)), 0x94D049BB133111EBull);
  return _mm256_xor_si256(x, _mm256_srli_epi64(x, 31));
}

__attribute__((target("avx2"))) void noise_hashes_avx2(uint64_t ka, uint64_t kb, bool two, uint64_t m0, size_t n,
                                                       uint64_t* ha, uint64_t* hb) {
  const __m256i va = _mm256_set1_epi64x(int64_t(ka)), vb = _mm256_set1_epi64x(int64_t(kb));
  __m256i m = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(m0)), _mm256_set_epi64x(3, 2, 1, 0));
  const __m256i four = _mm256_set1_epi64x(4);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256i mm = mix64_avx2(m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ha + j), mix64_avx2(_mm256_xor_si256(va, mm)));
    if (two) _mm256_storeu_si256(reinterpret_cast<__m256i*>(hb + j), mix64_avx2(_mm256_xor_si256(vb, mm)));
    m = _mm256_add_epi64(m, four);
  }
  noise_hashes_generic(ka, kb, two, m0 + j, n - j, ha + j, hb + j);
}

// The same eight at a time with AVX-512's whole 64-bit products (the
// shifts masked: the unmasked ones trip g++ 12's uninitialised-value warning).
__attribute__((target("avx512f,avx512dq"), always_inline)) inline __m512i mix64_avx512(__m512i x) {
  x = _mm512_add_epi64(x, _mm512_set1_epi64(int64_t(0x9E3779B97F4A7C15ull)));
  x = _mm512_mullo_epi64(_mm512_xor_si512(x, _mm512_maskz_srli_epi64(0xFF, x, 30)),
                         _mm512_set1_epi64(int64_t(0xBF58476D1CE4E5B9ull)));
  x = _mm512_mullo_epi64(_mm512_xor_si512(x, _mm512_maskz_srli_epi64(0xFF, x, 27)),
                         _mm512_set1_epi64(int64_t(0x94D049BB133111EBull)));
  return _mm512_xor_si512(x, _mm512_maskz_srli_epi64(0xFF, x, 31));
}

__attribute__((target("avx512f,avx512dq"))) void noise_hashes_avx512(uint64_t ka, uint64_t kb, bool two, uint64_t m0,
                                                                   size_t n, uint64_t* ha, uint64_t* hb) {
  const __m512i va = _mm512_set1_epi64(int64_t(ka)), vb = _mm512_set1_epi64(int64_t(kb));
  __m512i m = _mm512_add_epi64(_mm512_set1_epi64(int64_t(m0)), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
  const __m512i eight = _mm512_set1_epi64(8);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512i mm = mix64_avx512(m);
    _mm512_storeu_si512(ha + j, mix64_avx512(_mm512_xor_si512(va, mm)));
    if (two) _mm512_storeu_si512(hb + j, mix64_avx512(_mm512_xor_si512(vb, mm)));
    m = _mm512_add_epi64(m, eight);
  }
  noise_hashes_generic(ka, kb, two, m0 + j, n - j, ha + j, hb + j);
}

bool has_avx512dq() {
  static const bool yes = __builtin_cpu_supports("avx512dq");
  return yes && air_avx512();
}

// A run's noise, added as the samples enter the blocker: its table reads
// then overlap the blocker's chain of steps, which waits on each sample
// before.  Each value is the one the separate pass would add.
struct RunNoise {
  const uint64_t* ha;  // draws' hashes of path A and B
  const uint64_t* hb;
  double sigma;
  const float* table;
};

// The blocker of both paths, their real and imaginary parts a lane each,
// then the residual DC and the rails: every lane takes the scalar steps.
// state: x_prev of A and B, then y_prev of A and B, in and out.
template <bool kNoisy>
__attribute__((target("avx2"), always_inline)) inline void blocker_pair_run(size_t n, const std::complex<double>* va,
                                                                           const std::complex<double>* vb,
                                                                           double pole, std::complex<double> dc,
                                                                           const RunNoise* noise, double* state,
                                                                           std::complex<float>* a,
                                                                           std::complex<float>* b) {
  __m256d x = _mm256_loadu_pd(state), y = _mm256_loadu_pd(state + 4);
  const __m256d p = _mm256_set1_pd(pole), d = _mm256_set_pd(dc.imag(), dc.real(), dc.imag(), dc.real());
  const __m256d lo = _mm256_set1_pd(-2048.0), hi = _mm256_set1_pd(2047.0);
  const double* ia = reinterpret_cast<const double*>(va);
  const double* ib = reinterpret_cast<const double*>(vb);
  for (size_t j = 0; j < n; ++j) {
    __m256d v = _mm256_set_m128d(_mm_loadu_pd(ib + 2 * j), _mm_loadu_pd(ia + 2 * j));
    if constexpr (kNoisy) {
      // sigma (0.7071... table value), as cgauss and the pass give it.
      const float* t = noise->table;
      const uint64_t ha = noise->ha[j], hb = noise->hb[j];
      const __m128 g = _mm_set_ps(t[(hb >> 16) & 0xFFFF], t[hb & 0xFFFF], t[(ha >> 16) & 0xFFFF], t[ha & 0xFFFF]);
      const __m256d half = _mm256_set1_pd(0.70710678118654752);
      v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_set1_pd(noise->sigma), _mm256_mul_pd(half, _mm256_cvtps_pd(g))));
    }
    y = _mm256_add_pd(_mm256_sub_pd(v, x), _mm256_mul_pd(p, y));
    x = v;
    const __m128 f = _mm256_cvtpd_ps(_mm256_max_pd(_mm256_min_pd(_mm256_add_pd(y, d), hi), lo));
    _mm_storel_pi(reinterpret_cast<__m64*>(a + j), f);
    _mm_storeh_pi(reinterpret_cast<__m64*>(b + j), f);
  }
  _mm256_storeu_pd(state, x);
  _mm256_storeu_pd(state + 4, y);
}

__attribute__((target("avx2"))) void blocker_pair_avx2(size_t n, const std::complex<double>* va,
                                                       const std::complex<double>* vb, double pole,
                                                       std::complex<double> dc, const RunNoise* noise,
                                                       double* state, std::complex<float>* a,
                                                       std::complex<float>* b) {
  if (noise) {
    blocker_pair_run<true>(n, va, vb, pole, dc, noise, state, a, b);
  } else {
    blocker_pair_run<false>(n, va, vb, pole, dc, noise, state, a, b);
  }
}
#endif

void noise_hashes(uint64_t key, bool two, uint64_t m0, size_t n, uint64_t* ha, uint64_t* hb) {
  const uint64_t ka = hash2(key, 0), kb = hash2(key, 1);
#if defined(SIM_HDZ_TX_AVX2)
  if (has_avx512dq()) {
    noise_hashes_avx512(ka, kb, two, m0, n, ha, hb);
    return;
  }
  if (has_avx2()) {
    noise_hashes_avx2(ka, kb, two, m0, n, ha, hb);
    return;
  }
#endif
  noise_hashes_generic(ka, kb, two, m0, n, ha, hb);
}

std::complex<float> rails(double re, double im) {
  return {float(std::clamp(re, -2048.0, 2047.0)), float(std::clamp(im, -2048.0, 2047.0))};
}

}  // namespace

void Capture::path(int64_t p0, size_t n, const std::vector<Tap>& taps, std::complex<double>* out) const {
  const std::complex<double>* at = src_.data() + (p0 - src_from_);
  if (taps.empty()) {
    std::copy_n(at, n, out);
    return;
  }
#if defined(SIM_HDZ_TX_AVX2)
  if (has_avx2()) {
    taps_avx2(taps.data(), taps.size(), at, n, out);
    return;
  }
#endif
  for (size_t j = 0; j < n; ++j) {
    std::complex<double> v = 0;
    for (const Tap& t : taps) v += t.gain * at[std::ptrdiff_t(j) - t.delay];
    out[j] = v;
  }
}

// Whether a run's noise goes in with the blocker (else by a pass of its own
// before finish_run).
bool Capture::noise_in_blocker(bool two) const {
#if defined(SIM_HDZ_TX_AVX2)
  return noise_sigma_ > 0 && imp_.dc_tau_us > 0 && (two ? has_avx2() : true);
#else
  return noise_sigma_ > 0 && imp_.dc_tau_us > 0 && !two;
#endif
}

void Capture::finish_run(size_t n, std::complex<double>* va, std::complex<double>* vb, const uint64_t* ha,
                         const uint64_t* hb, std::complex<float>* a, std::complex<float>* b) {
  const double dcr = imp_.dc.real(), dci = imp_.dc.imag();
  if (!(imp_.dc_tau_us > 0)) {
    for (size_t j = 0; j < n; ++j) a[j] = rails(va[j].real() + dcr, va[j].imag() + dci);
    if (b) {
      for (size_t j = 0; j < n; ++j) b[j] = rails(vb[j].real() + dcr, vb[j].imag() + dci);
    }
    return;
  }
  // The blocker's steps wait on each other; the paths' and parts' chains
  // run side by side in one loop.
  const double pole = pole_;
  double xar = x_prev_[0].real(), xai = x_prev_[0].imag(), yar = y_prev_[0].real(), yai = y_prev_[0].imag();
  double xbr = x_prev_[1].real(), xbi = x_prev_[1].imag(), ybr = y_prev_[1].real(), ybi = y_prev_[1].imag();
#if defined(SIM_HDZ_TX_AVX2)
  if (b && has_avx2()) {
    double state[8] = {xar, xai, xbr, xbi, yar, yai, ybr, ybi};
    const RunNoise noise{ha, hb, noise_sigma_, gauss_table()};
    blocker_pair_avx2(n, va, vb, pole, imp_.dc, ha ? &noise : nullptr, state, a, b);
    x_prev_[0] = {state[0], state[1]};
    x_prev_[1] = {state[2], state[3]};
    y_prev_[0] = {state[4], state[5]};
    y_prev_[1] = {state[6], state[7]};
    return;
  }
#endif
  if (b) {
    for (size_t j = 0; j < n; ++j) {
      const double ar = va[j].real(), ai = va[j].imag(), br = vb[j].real(), bi = vb[j].imag();
      yar = (ar - xar) + pole * yar;
      yai = (ai - xai) + pole * yai;
      ybr = (br - xbr) + pole * ybr;
      ybi = (bi - xbi) + pole * ybi;
      xar = ar, xai = ai, xbr = br, xbi = bi;
      a[j] = rails(yar + dcr, yai + dci);
      b[j] = rails(ybr + dcr, ybi + dci);
    }
  } else {
    const float* table = gauss_table();
    const double sigma = noise_sigma_;
#if defined(__SSE2__)
    // Both parts in one register: the same steps, a lane each.
    __m128d x = _mm_set_pd(xai, xar), y = _mm_set_pd(yai, yar);
    const __m128d p = _mm_set1_pd(pole), dc = _mm_set_pd(dci, dcr);
    const __m128d lo = _mm_set1_pd(-2048.0), hi = _mm_set1_pd(2047.0);
    const double* in = reinterpret_cast<const double*>(va);
    const auto steps = [&](auto noisy) {
      for (size_t j = 0; j < n; ++j) {
        __m128d v = _mm_loadu_pd(in + 2 * j);
        if constexpr (decltype(noisy)::value) {
          const std::complex<double> g = cgauss(table, ha[j]);
          v = _mm_add_pd(v, _mm_mul_pd(_mm_set1_pd(sigma), _mm_set_pd(g.imag(), g.real())));
        }
        y = _mm_add_pd(_mm_sub_pd(v, x), _mm_mul_pd(p, y));
        x = v;
        const __m128 f = _mm_cvtpd_ps(_mm_max_pd(_mm_min_pd(_mm_add_pd(y, dc), hi), lo));
        _mm_storel_pi(reinterpret_cast<__m64*>(a + j), f);
      }
    };
    if (ha) {
      steps(std::true_type{});
    } else {
      steps(std::false_type{});
    }
    xar = _mm_cvtsd_f64(x), xai = _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
    yar = _mm_cvtsd_f64(y), yai = _mm_cvtsd_f64(_mm_unpackhi_pd(y, y));
#else
    for (size_t j = 0; j < n; ++j) {
      std::complex<double> v = va[j];
      if (ha) v += sigma * cgauss(table, ha[j]);
      const double ar = v.real(), ai = v.imag();
      yar = (ar - xar) + pole * yar;
      yai = (ai - xai) + pole * yai;
      xar = ar, xai = ai;
      a[j] = rails(yar + dcr, yai + dci);
    }
#endif
  }
  x_prev_[0] = {xar, xai};
  y_prev_[0] = {yar, yai};
  x_prev_[1] = {xbr, xbi};
  y_prev_[1] = {ybr, ybi};
}

void Capture::render(size_t n, std::complex<float>* a, std::complex<float>* b) {
  const float* table = gauss_table();
  size_t k = 0;
  while (k < n) {
    // A run without a jump: either inserted samples or signal at one shift.
    size_t run = n - k;
    const uint64_t m0 = out_ + k;
    bool inserted = insert_left_ > 0;
    if (!inserted && next_jump_ < imp_.jumps.size() && imp_.jumps[next_jump_].at <= m0) {
      const Jump& j = imp_.jumps[next_jump_++];
      if (j.samples > 0) {
        insert_left_ = uint64_t(j.samples);
        inserted = true;
      } else {
        shift_ += j.samples;
      }
      continue;
    }
    if (inserted) {
      run = size_t(std::min<uint64_t>(run, insert_left_));
    } else if (next_jump_ < imp_.jumps.size()) {
      run = size_t(std::min<uint64_t>(run, imp_.jumps[next_jump_].at - m0));
    }
    const int64_t p0 = int64_t(m0) - shift_;
    va_.resize(run);
    vb_.resize(run);
    if (inserted) {
      std::fill_n(va_.begin(), run, std::complex<double>{});
      std::fill_n(vb_.begin(), run, std::complex<double>{});
    } else {
      source(p0 - max_delay_, p0 + int64_t(run) + kLead + 1);
      path(p0, run, imp_.multipath, va_.data());
      if (b) {
        path(p0 + kLead, run, imp_.b_multipath, vb_.data());
        // Fading is slow: its gain is refreshed every 64 samples.
        size_t j = 0;
        double fade = 1.0;
        while (j < run) {
          const uint64_t m = m0 + j;
          const size_t len = std::min<size_t>(run - j, size_t(64 - (m & 63)));
          if (imp_.b_fade_db > 0) {
            const double s = std::sin(kTwoPi * imp_.b_fade_hz * double(m) / kRate);
            fade = std::pow(10.0, -imp_.b_fade_db * 0.5 * (1.0 - s) / 20.0);
          }
          gain(fade * b_gain_, vb_.data() + j, len, vb_.data() + j);
          j += len;
        }
      }
    }
    if (noise_sigma_ > 0) {
      // The draws' hashes first, both paths' from one mix of the position;
      // then the table reads, which miss the cache and overlap here.
      noise_a_.resize(run);
      noise_b_.resize(run);
      noise_hashes(noise_key_, b != nullptr, m0, run, noise_a_.data(), noise_b_.data());
      if (!noise_in_blocker(b != nullptr)) {
        const double sigma = noise_sigma_;
        for (size_t j = 0; j < run; ++j) va_[j] += sigma * cgauss(table, noise_a_[j]);
        if (b) {
          for (size_t j = 0; j < run; ++j) vb_[j] += sigma * cgauss(table, noise_b_[j]);
        }
      }
    }
    // The noise goes in with the blocker where it can (see noise_in_blocker).
    const bool noise_later = noise_sigma_ > 0 && noise_in_blocker(b != nullptr);
    finish_run(run, va_.data(), vb_.data(), noise_later ? noise_a_.data() : nullptr,
               noise_later ? noise_b_.data() : nullptr, a + k, b ? b + k : nullptr);
    if (inserted) {
      insert_left_ -= run;
      if (insert_left_ == 0) shift_ += imp_.jumps[next_jump_ - 1].samples;
    }
    k += run;
  }
  out_ += n;
}

namespace {

// std::lround (halves away from zero) without the library call: the
// float's whole part, one more away from zero when the exact remainder
// reaches a half.
long round_count(float v) {
  const double d = v;
  const long whole = static_cast<long>(d);
  const double rest = d - static_cast<double>(whole);
  return whole + (rest >= 0.5) - (rest <= -0.5);
}

void to_counts(const std::complex<float>* v, size_t n, int16_t* iq, int scale) {
  for (size_t k = 0; k < n; ++k) {
    iq[2 * k] = int16_t(std::clamp<long>(round_count(v[k].real()), -2048, 2047) * scale);
    iq[2 * k + 1] = int16_t(std::clamp<long>(round_count(v[k].imag()), -2048, 2047) * scale);
  }
}

#if defined(SIM_HDZ_TX_AVX2)
// The low 32 bits of each lane of a comparison: -1 where it holds.
__attribute__((target("avx2"), always_inline)) inline __m128i mask(__m256d m) {
  const __m256i low_words = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
  return _mm256_castsi256_si128(_mm256_castps_si256(_mm256_permutevar8x32_ps(_mm256_castpd_ps(m), low_words)));
}

// to_counts at scale 1, four parts a register; the rails have kept every
// value within int32, where the truncation is the same as to long.
__attribute__((target("avx2"))) void counts_avx2(const std::complex<float>* v, size_t n, int16_t* iq) {
  const __m256d half = _mm256_set1_pd(0.5), minus_half = _mm256_set1_pd(-0.5);
  const __m128i lo = _mm_set1_epi32(-2048), hi = _mm_set1_epi32(2047);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const float* f = reinterpret_cast<const float*>(v + k);
    __m128i c[2];
    for (int h = 0; h < 2; ++h) {
      const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(f + 4 * h));
      const __m128i whole = _mm256_cvttpd_epi32(d);
      const __m256d rest = _mm256_sub_pd(d, _mm256_cvtepi32_pd(whole));
      // whole + (rest >= 0.5) - (rest <= -0.5)
      const __m128i r = _mm_add_epi32(_mm_sub_epi32(whole, mask(_mm256_cmp_pd(rest, half, _CMP_GE_OQ))),
                                      mask(_mm256_cmp_pd(rest, minus_half, _CMP_LE_OQ)));
      c[h] = _mm_max_epi32(_mm_min_epi32(r, hi), lo);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iq + 2 * k), _mm_packs_epi32(c[0], c[1]));
  }
  if (k < n) to_counts(v + k, n - k, iq + 2 * k, 1);
}

bool has_avx512vl() {
  static const bool yes = __builtin_cpu_supports("avx512vl");
  return yes && air_avx512();
}

// The same eight samples a round with AVX-512: the comparisons' masks add
// and subtract the one directly.
__attribute__((target("avx512f,avx512vl"))) void counts_avx512(const std::complex<float>* v, size_t n, int16_t* iq) {
  const __m512d half = _mm512_set1_pd(0.5), minus_half = _mm512_set1_pd(-0.5);
  const __m256i lo = _mm256_set1_epi32(-2048), hi = _mm256_set1_epi32(2047), one = _mm256_set1_epi32(1);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const float* f = reinterpret_cast<const float*>(v + k);
    __m256i c[2];
    for (int h = 0; h < 2; ++h) {
      const __m512d d = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(f + 8 * h));
      const __m256i whole = _mm512_maskz_cvttpd_epi32(0xFF, d);
      const __m512d rest = _mm512_sub_pd(d, _mm512_maskz_cvtepi32_pd(0xFF, whole));
      __m256i r = _mm256_mask_add_epi32(whole, _mm512_cmp_pd_mask(rest, half, _CMP_GE_OQ), whole, one);
      r = _mm256_mask_sub_epi32(r, _mm512_cmp_pd_mask(rest, minus_half, _CMP_LE_OQ), r, one);
      c[h] = _mm256_max_epi32(_mm256_min_epi32(r, hi), lo);
    }
    // The pack works within 128-bit halves: the quarters back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(iq + 2 * k),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(c[0], c[1]), 0xD8));
  }
  if (k < n) to_counts(v + k, n - k, iq + 2 * k, 1);
}
#endif

}  // namespace

void Capture::render_int16(size_t n, int16_t* a_iq, int16_t* b_iq) {
  a_.resize(n);
  b_.resize(n);
  render(n, a_.data(), b_iq ? b_.data() : nullptr);
  to_counts(a_.data(), n, a_iq, 16);
  if (b_iq) to_counts(b_.data(), n, b_iq, 16);
}

void Capture::render_bank(uint8_t* out) {
  bank_a_.resize(2 * 8192);
  bank_b_.resize(2 * 8192);
  int16_t* b = imp_.two_antennas ? bank_b_.data() : nullptr;
  a_.resize(8192);
  b_.resize(8192);
  render(8192, a_.data(), b ? b_.data() : nullptr);
  // Whole counts: what render_int16 gives, without its factor of 16.
  auto counts = [](const std::vector<std::complex<float>>& v, int16_t* iq) {
#if defined(SIM_HDZ_TX_AVX2)
    if (has_avx512vl()) {
      counts_avx512(v.data(), 8192, iq);
      return;
    }
    if (has_avx2()) {
      counts_avx2(v.data(), 8192, iq);
      return;
    }
#endif
    to_counts(v.data(), 8192, iq, 1);
  };
  counts(a_, bank_a_.data());
  if (b) counts(b_, b);
  pack_bank(bank_a_.data(), b, out, TopBits::random, bank_counter_, imp_.seed);
  bank_counter_ += 8192;
}

void Capture::skip(uint64_t n) {
  // Rendered and dropped: the filter, the noise and the jumps stay in step.
  std::vector<std::complex<float>> a(8192), b(8192);
  while (n > 0) {
    const size_t k = size_t(std::min<uint64_t>(n, 8192));
    render(k, a.data(), imp_.two_antennas ? b.data() : nullptr);
    n -= k;
  }
  bank_counter_ = out_;
}

void Capture::write_cs16(const std::string& base, uint64_t n, double centre_hz) {
  Cs16Writer::Stream stream;
  stream.sample_rate = kRate;
  stream.centre_hz = centre_hz;
  stream.shift_hz = channel_hz_;
  Cs16Writer writer(base, stream, imp_.two_antennas, "hdz test transmitter");
  std::vector<int16_t> a(2 * 8192), b(2 * 8192);
  while (n > 0) {
    const size_t k = size_t(std::min<uint64_t>(n, 8192));
    render_int16(k, a.data(), imp_.two_antennas ? b.data() : nullptr);
    for (size_t i = 0; i < 2 * k; ++i) {
      a[i] = int16_t(a[i] / 16);
      b[i] = int16_t(b[i] / 16);
    }
    writer.write(a.data(), imp_.two_antennas ? b.data() : nullptr, k);
    n -= k;
  }
  writer.finish();
}

double Capture::symbol_position(uint64_t n) const {
  double pos = double(n) * kSymbol * 40.0 / tx_->rate_msps() * (1.0 + imp_.clock_ppm * 1e-6);
  for (const Jump& j : imp_.jumps) {
    if (double(j.at) <= pos) pos += double(j.samples);
  }
  return pos;
}

namespace {

// The OSD of "osd": "grid": a '+' at every fifth column of every third row
// of the 50 x 18 grid, and a line of text in the middle row.
const std::vector<OsdRow>& osd_grid() {
  static const std::vector<OsdRow> rows = [] {
    std::vector<OsdRow> out;
    const std::string text = "TOVARIN DEMO  HDZERO R1";
    for (int r = 0; r < 18; ++r) {
      OsdRow row;
      row.kind = 1;
      row.row = r;
      row.glyph.assign(50, 0);
      if (r % 3 == 0) {
        for (int c = 0; c < 50; c += 5) row.glyph[size_t(c)] = '+';
      }
      if (r == 8) {
        for (size_t k = 0; k < text.size(); ++k) row.glyph[14 + k] = text[k] == ' ' ? 0 : uint16_t(text[k]);
      }
      out.push_back(row);
    }
    return out;
  }();
  return rows;
}

// The transmitter on the scene's air: its channel frequency is "mhz", the
// centre subcarrier one spacing above it.
class HdzTxEmitter final : public BasicEmitter {
 public:
  HdzTxEmitter(const nlohmann::json& object, uint64_t seed) {
    Params params(object);
    take_common(params);
    Config config;
    config.seed = seed ^ uint64_t(params.number("seed", 0));
    const std::string name = params.text("mode", "720p60");
    config.mode = -1;
    for (int m = 0; m < 6; ++m) {
      if (name == kModes[m].name) config.mode = m;
    }
    if (config.mode < 0) bad_value("mode", "must be one of the six HDZero mode names");
    const double ppm = within("ppm", params.number("ppm", 0), -1000, 1000);
    carrier_hz_ = within("carrier_hz", params.number("carrier_hz", 0), -1e6, 1e6);
    config.status_on = params.boolean("status", true);
    const std::string osd = params.text("osd", "none");
    if (osd != "none" && osd != "grid") bad_value("osd", "must be \"none\" or \"grid\"");
    config.status_code = int(within("status_code", params.number("status_code", -1), -1, 255));
    config.centre_pilot = params.boolean("centre_pilot", false);
    config.kind_phase = int(within("kind_phase", params.number("kind_phase", 0), 0, 3));
    params.finish();
    config.keep_frames = 1;
    config.keep_symbols = 16;
    config.keep_placement = false;  // nobody reads the air's ground truth
    tx_ = std::make_unique<Transmitter>(config);
    std::function<void()> before_symbol;
    if (osd == "grid") {
      // The grid goes out again whenever the last copy has left, so that a
      // receiver that starts listening late still fills its OSD.
      before_symbol = [this] {
        if (tx_->link().osd_rows_waiting() == 0) {
          for (const OsdRow& row : osd_grid()) tx_->link().send_osd(row);
        }
      };
    }
    // The air asks for its windows in order of time, so after a jump ahead
    // nothing before the window's first sample is asked for.
    buffer_ = std::make_unique<NativeBuffer>(*tx_, std::move(before_symbol), 0);
    resampler_ = std::make_unique<Resampler>(tx_->rate_msps() * 1e6, emitter_ppm(ppm));
    resampler_->set_fill_writes_all(true);
  }

  double half_width_hz() const override {
    const double spacing = tx_->rate_msps() * 1e6 / kFftSize;
    return (kUsedHalf + 1.5) * spacing + 0.05 * tx_->rate_msps() * 1e6;
  }

  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    const double df = hz_ - request.centre_hz + carrier_hz_;
    auto fill = [this](int64_t n0, size_t count, std::complex<double>* x) { buffer_->fill(n0, count, x); };
    resampler_->render(request, df, amplitude(), fill, out);
  }

 private:
  std::unique_ptr<Transmitter> tx_;
  std::unique_ptr<NativeBuffer> buffer_;
  std::unique_ptr<Resampler> resampler_;
  double carrier_hz_ = 0;
};

}  // namespace

void register_hdz_tx() {
  register_emitter("hdz_tx", [](const nlohmann::json& p, uint64_t seed) {
    return std::make_unique<HdzTxEmitter>(p, seed);
  });
}

}  // namespace sim::hdz_tx
