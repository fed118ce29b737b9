#include "hdz/blocks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace hdz::avx2 {
// resampler_avx2.cpp: every output the history holds; returns how many it
// wrote.
size_t resample(int factor, float const* taps, float const* hist_i, float const* hist_q, int64_t& out_pos,
                int fill, float* out);
// Mixes the first whole multiple of eight of count samples into hi and hq
// exactly as the baseline loop does; returns how many it took, with the
// sums of their I and Q values.
int mix(int16_t const* in, int count, float const* oc, float const* os, float d0, float d1, float* hi, float* hq,
        int32_t* sum_i, int32_t* sum_q);
// The ramp's values 32..count-1, each the one 32 before turned by (c32,
// s32), rounded as the baseline loop rounds them.
void ramp_rest(float* cos_out, float* sin_out, int count, float c32, float s32);
// mix over a whole multiple of 32 samples with the ramp made on the way:
// head_cos and head_sin hold its first 32 values, each later value is the
// one 32 before turned by (c32, s32) as ramp_rest turns it, so that the
// samples come out as ramp and then mix would give them.
void mix_ramp(int16_t const* in, int count, float const* head_cos, float const* head_sin, float c32, float s32,
              float d0, float d1, float* hi, float* hq, int32_t* sum_i, int32_t* sum_q);
// The first whole multiple of sixteen of n parts as capture_words makes
// them; returns how many it took.
size_t capture_words(float const* parts, int16_t* words, size_t n);
// The products of the cyclic-prefix score's steps from..from+count-1 (the
// first whole multiple of eight of them; returns how many): with x the
// step's sample 3s and y the sample lag after it, a = Re(x) Re(y) + Im(x)
// Im(y) as a 32-bit word (2^31 comes out as -2^31), b = Re(x) Im(y) -
// Im(x) Re(y), cx = |x|^2 and cy = |y|^2 as unsigned words.
size_t prefix_terms(int16_t const* iq, size_t lag, size_t from, size_t count, int32_t* a, int32_t* b, uint32_t* cx,
                    uint32_t* cy);
}  // namespace hdz::avx2

namespace hdz {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef int16_t S8 __attribute__((vector_size(16)));
typedef int16_t S4 __attribute__((vector_size(8)));

inline V4 load(float const* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// (a[k][0] + a[k][1]) + (a[k][2] + a[k][3]) in lane k.
inline V4 lane_sums(V4 const* a) {
  const V4 u = __builtin_shufflevector(a[0], a[1], 0, 4, 2, 6) + __builtin_shufflevector(a[0], a[1], 1, 5, 3, 7);
  const V4 v = __builtin_shufflevector(a[2], a[3], 0, 4, 2, 6) + __builtin_shufflevector(a[2], a[3], 1, 5, 3, 7);
  return __builtin_shufflevector(u, v, 0, 1, 4, 5) + __builtin_shufflevector(u, v, 2, 3, 6, 7);
}

}  // namespace

namespace {

// Clamping before rounding gives the same counts, and halves round away
// from zero from two truncations, exact where adding 0.5 is not
// (0.49999997f + 0.5f is 1.0f): trunc(2v) - trunc(v) is round(v) for every
// v in range.
int16_t capture_word(float v) {
  if (v != v) return 0;
  v = std::min(std::max(v, -2048.0f), 2047.0f);
  const int whole = static_cast<int>(v);
  const int twice = static_cast<int>(v + v);
  return static_cast<int16_t>((twice - whole) * 16);
}

}  // namespace

void capture_words(float const* parts, int16_t* words, size_t n, Isa isa) {
  size_t i = 0;
  if (isa == Isa::avx2 && has_avx2()) i = avx2::capture_words(parts, words, n);
#if defined(__SSE2__)
  // The compiler keeps the scalar loop's test for not a number as a
  // branch: sixteen values at a time in SSE2, the scalar loop for the rest.
  const __m128 lo = _mm_set1_ps(-2048.0f);
  const __m128 hi = _mm_set1_ps(2047.0f);
  auto counts = [lo, hi](__m128 v) {
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    v = _mm_min_ps(_mm_max_ps(v, lo), hi);
    const __m128i whole = _mm_cvttps_epi32(v);
    const __m128i twice = _mm_cvttps_epi32(_mm_add_ps(v, v));
    return _mm_slli_epi32(_mm_sub_epi32(twice, whole), 4);
  };
  // A capture is read once and is not in the cache: each line is asked
  // for 4 KB ahead of its use.
  constexpr size_t kAhead = 1024;
  for (; i + 16 <= n; i += 16) {
    if (i + kAhead < n) _mm_prefetch(reinterpret_cast<char const*>(parts + i + kAhead), _MM_HINT_T0);
    for (size_t k = i; k < i + 16; k += 8) {
      const __m128i c0 = counts(_mm_loadu_ps(parts + k));
      const __m128i c1 = counts(_mm_loadu_ps(parts + k + 4));
      // -32768..32752: the saturating pack keeps every value.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(words + k), _mm_packs_epi32(c0, c1));
    }
  }
#endif
  for (; i < n; ++i) words[i] = capture_word(parts[i]);
}

double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 40; ++k) {
    const double f = x / (2.0 * k);
    term *= f * f;
    sum += term;
  }
  return sum;
}

namespace {

// The ramp's first 32 values (fewer when count is smaller) and the turn by
// 32 steps that makes each later value from the one 32 before it.
void ramp_head(float* cos_out, float* sin_out, int count, double phase, double step, float& c32, float& s32) {
  const double cs = std::cos(step), ss = std::sin(step);
  double c = std::cos(phase), s = std::sin(phase);
  for (int k = 0; k < 8 && k < count; ++k) {
    cos_out[k] = static_cast<float>(c);
    sin_out[k] = static_cast<float>(s);
    const double cn = c * cs - s * ss;
    s = s * cs + c * ss;
    c = cn;
  }
  // Rotations by 2, 4, 8, 16 and 32 steps by angle doubling, in double.
  double rc = cs, rs = ss;
  double rot_c[6], rot_s[6];  // rotation by 2^e steps
  rot_c[0] = rc;
  rot_s[0] = rs;
  for (int e = 1; e < 6; ++e) {
    const double c2 = rc * rc - rs * rs;
    rs = 2.0 * rs * rc;
    rc = c2;
    rot_c[e] = rc;
    rot_s[e] = rs;
  }
  auto spread = [&](int from, int width, int e) {
    const float c8 = static_cast<float>(rot_c[e]), s8 = static_cast<float>(rot_s[e]);
    for (int k = from; k < from + width && k < count; ++k) {
      const float c0 = cos_out[k - width], s0 = sin_out[k - width];
      cos_out[k] = c0 * c8 - s0 * s8;
      sin_out[k] = s0 * c8 + c0 * s8;
    }
  };
  spread(8, 8, 3);    // values 8..15 from 0..7
  spread(16, 16, 4);  // values 16..31 from 0..15
  c32 = static_cast<float>(rot_c[5]);
  s32 = static_cast<float>(rot_s[5]);
}

}  // namespace

void ramp_start(float* cos_out, float* sin_out, double phase, double step, float& c32, float& s32) {
  ramp_head(cos_out, sin_out, 32, phase, step, c32, s32);
}

void ramp(float* cos_out, float* sin_out, int count, double phase, double step, Isa isa) {
  float c32, s32;
  ramp_head(cos_out, sin_out, count, phase, step, c32, s32);
  if (isa == Isa::avx2 && has_avx2()) {
    avx2::ramp_rest(cos_out, sin_out, count, c32, s32);
    return;
  }
  for (int k = 32; k < count; ++k) {
    const float c0 = cos_out[k - 32], s0 = sin_out[k - 32];
    cos_out[k] = c0 * c32 - s0 * s32;
    sin_out[k] = s0 * c32 + c0 * s32;
  }
}

namespace {

// The polyphase taps of a band, phase by phase, each phase's taps newest
// input last.
std::vector<float> resampler_taps(Band band) {
  const int L = rate_msps(band);
  const int n = Resampler::kTaps * L;
  const double fc = band == Band::narrow ? 8'120'000.0 : 12'900'000.0;
  const double h = fc / (L * 40'000'000.0);
  std::vector<double> p(static_cast<size_t>(n));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double m = i - (n - 1) / 2.0;
    const double sinc = m == 0.0 ? 2.0 * h : std::sin(kTwoPi * h * m) / (std::numbers::pi * m);
    const double r = 2.0 * m / (n - 1);
    // Kaiser window, beta 4, normalised by I0(4).
    const double window = bessel_i0(4.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) * 0.08848052607644988;
    p[static_cast<size_t>(i)] = sinc * window;
    sum += p[static_cast<size_t>(i)];
  }
  // Unit gain at zero frequency in every phase, int16 input scaled to -1..1.
  const double scale = L * std::ldexp(1.0, -15) / sum;
  std::vector<float> taps(static_cast<size_t>(n));
  for (int r = 0; r < L; ++r) {
    for (int k = 0; k < Resampler::kTaps; ++k) {
      taps[static_cast<size_t>(Resampler::kTaps * r + Resampler::kTaps - 1 - k)] =
          static_cast<float>(p[static_cast<size_t>(r + k * L)] * scale);
    }
  }
  return taps;
}

// Made once per band: a scan builds a resampler for every channel it tries,
// and the window's series costs more than the copy.
std::vector<float> const& band_taps(Band band) {
  static const std::vector<float> wide = resampler_taps(Band::wide);
  static const std::vector<float> narrow = resampler_taps(Band::narrow);
  return band == Band::narrow ? narrow : wide;
}

}  // namespace

Resampler::Resampler(double shift_hz, Band band)
    : factor(rate_msps(band)),
      taps(band_taps(band).begin(), band_taps(band).end()),
      hist_i(kHistory),
      hist_q(kHistory),
      fill(kTaps - 1),
      out_pos(int64_t{kTaps - 1} * factor),
      nco_cos(kBlock),
      nco_sin(kBlock),
      step(shift_hz * -2.5e-8),
      consumed(0),
      remove_dc(false),
      dc_sum{0, 0},
      dc{0.0, 0.0},
      dc_blocks(0) {}

size_t Resampler::process(int16_t const* iq, size_t n, std::complex<float>* out) {
  return factor == 17 ? process_at<17>(iq, n, out) : process_at<27>(iq, n, out);
}

template <int L>
size_t Resampler::process_at(int16_t const* iq, size_t n, std::complex<float>* out) {
  size_t produced = 0;
  size_t taken = 0;
  while (taken < n) {
    const int l = static_cast<int>(consumed % kBlock);
    const int c = static_cast<int>(
        std::min<size_t>({static_cast<size_t>(kBlock - l), n - taken, static_cast<size_t>(kHistory - fill)}));
    const bool fast = isa == Isa::avx2 && has_avx2();
    // A whole block at once on the avx2 path: the oscillator is made inside
    // the mixing loop instead of through the arrays.
    const bool fused = fast && l == 0 && c == kBlock;
    float c32 = 0.0f, s32 = 0.0f;
    if (l == 0) {
      // The phase follows the absolute sample count, so it accumulates no
      // error however long the stream.
      const double cycles = static_cast<double>(consumed) * step;
      const double phase = kTwoPi * (cycles - std::trunc(cycles));
      if (fused) {
        ramp_head(nco_cos.data(), nco_sin.data(), 32, phase, kTwoPi * step, c32, s32);
      } else {
        ramp(nco_cos.data(), nco_sin.data(), kBlock, phase, kTwoPi * step);
      }
      if (remove_dc && consumed != 0) {
        dc_blocks = std::min(dc_blocks + 1, 64);
        for (int k = 0; k < 2; ++k) {
          dc[k] += (dc_sum[k] / double{kBlock} - dc[k]) / dc_blocks;
          dc_sum[k] = 0;
        }
      }
    }
    int16_t const* in = iq + 2 * taken;
    float* hi = hist_i.data() + fill;
    float* hq = hist_q.data() + fill;
    float const* oc = nco_cos.data() + l;
    float const* os = nco_sin.data() + l;
    const bool dc_on = remove_dc;
    const float d0 = dc_on ? static_cast<float>(dc[0]) : 0.0f;
    const float d1 = dc_on ? static_cast<float>(dc[1]) : 0.0f;
    int32_t s0 = 0, s1 = 0;
    int k = 0;
    if (fused) {
      avx2::mix_ramp(in, c, nco_cos.data(), nco_sin.data(), c32, s32, d0, d1, hi, hq, &s0, &s1);
      k = c;
    } else if (fast) {
      k = avx2::mix(in, c, oc, os, d0, d1, hi, hq, &s0, &s1);
    }
    // Four samples at a time: I and Q split out of the interleaved input,
    // their sums kept exactly in 32-bit lanes for the DC estimate.
    I4 sum_i{}, sum_q{};
    for (; k + 4 <= c; k += 4) {
      S8 raw;
      std::memcpy(&raw, in + 2 * k, sizeof raw);
      const S4 ri = __builtin_shufflevector(raw, raw, 0, 2, 4, 6);
      const S4 rq = __builtin_shufflevector(raw, raw, 1, 3, 5, 7);
      const I4 wi = __builtin_convertvector(ri, I4), wq = __builtin_convertvector(rq, I4);
      sum_i += wi;
      sum_q += wq;
      const V4 xr = __builtin_convertvector(wi, V4) - d0, xi = __builtin_convertvector(wq, V4) - d1;
      const V4 co = load(oc + k), si = load(os + k);
      store(hi + k, xr * co - xi * si);
      store(hq + k, xr * si + xi * co);
    }
    s0 += (sum_i[0] + sum_i[1]) + (sum_i[2] + sum_i[3]);
    s1 += (sum_q[0] + sum_q[1]) + (sum_q[2] + sum_q[3]);
    for (; k < c; ++k) {
      s0 += in[2 * k];
      s1 += in[2 * k + 1];
      const float xr = in[2 * k] - d0, xi = in[2 * k + 1] - d1;
      hi[k] = xr * oc[k] - xi * os[k];
      hq[k] = xr * os[k] + xi * oc[k];
    }
    if (dc_on) {
      dc_sum[0] += s0;
      dc_sum[1] += s1;
    }
    fill += c;
    consumed += static_cast<uint64_t>(c);
    taken += static_cast<size_t>(c);
    if (fast) {
      produced += avx2::resample(L, taps.data(), hist_i.data(), hist_q.data(), out_pos, fill,
                                 reinterpret_cast<float*>(out + produced));
    }
    // Four outputs at a time: their lane sums are formed side by side, each
    // output's still (lanes 0 + 1) + (lanes 2 + 3) as below.
    while ((out_pos + 3 * 40) / L < fill) {
      V4 ai[4], aq[4];
      for (int k = 0; k < 4; ++k) {
        const int64_t pos = out_pos + 40 * k;
        const int64_t j = pos / L;
        const int r = static_cast<int>(pos % L);
        float const* t = taps.data() + kTaps * r;
        float const* xi = hist_i.data() + (j - (kTaps - 1));
        float const* xq = hist_q.data() + (j - (kTaps - 1));
        V4 acc_i = load(t) * load(xi), acc_q = load(t) * load(xq);
        for (int i = 4; i < kTaps; i += 4) {
          const V4 tv = load(t + i);
          acc_i += tv * load(xi + i);
          acc_q += tv * load(xq + i);
        }
        ai[k] = acc_i;
        aq[k] = acc_q;
      }
      const V4 si = lane_sums(ai), sq = lane_sums(aq);
      float* o = reinterpret_cast<float*>(out + produced);
      store(o, __builtin_shufflevector(si, sq, 0, 4, 1, 5));
      store(o + 4, __builtin_shufflevector(si, sq, 2, 6, 3, 7));
      produced += 4;
      out_pos += 4 * 40;
    }
    while (out_pos / L < fill) {
      const int64_t j = out_pos / L;
      const int r = static_cast<int>(out_pos % L);
      float const* t = taps.data() + kTaps * r;
      float const* xi = hist_i.data() + (j - (kTaps - 1));
      float const* xq = hist_q.data() + (j - (kTaps - 1));
      // Four lanes of six taps each, then the lanes summed.
      V4 acc_i = load(t) * load(xi), acc_q = load(t) * load(xq);
      for (int i = 4; i < kTaps; i += 4) {
        const V4 tv = load(t + i);
        acc_i += tv * load(xi + i);
        acc_q += tv * load(xq + i);
      }
      out[produced++] = {(acc_i[0] + acc_i[1]) + (acc_i[2] + acc_i[3]),
                         (acc_q[0] + acc_q[1]) + (acc_q[2] + acc_q[3])};
      out_pos += 40;
    }
    if (fill == kHistory) {
      std::memmove(hist_i.data(), hist_i.data() + kBlock, (kTaps - 1) * sizeof(float));
      std::memmove(hist_q.data(), hist_q.data() + kBlock, (kTaps - 1) * sizeof(float));
      out_pos -= int64_t{kBlock} * L;
      fill = kTaps - 1;
    }
  }
  return produced;
}

template size_t Resampler::process_at<17>(int16_t const*, size_t, std::complex<float>*);
template size_t Resampler::process_at<27>(int16_t const*, size_t, std::complex<float>*);

void AntennaPrep::process(int16_t* iq, size_t n) {
  if (n == 0) return;
  constexpr size_t d = kDelay;
  int16_t keep[2 * kDelay];
  if (n >= d) {
    std::memcpy(keep, iq + 2 * (n - d), sizeof keep);
    std::memmove(iq + 2 * d, iq, 2 * (n - d) * sizeof(int16_t));
    std::memcpy(iq, held, sizeof held);
    std::memcpy(held, keep, sizeof held);
  } else {
    std::memcpy(keep, iq, 2 * n * sizeof(int16_t));
    std::memcpy(iq, held, 2 * n * sizeof(int16_t));
    std::memmove(held, held + 2 * n, 2 * (d - n) * sizeof(int16_t));
    std::memcpy(held + 2 * (d - n), keep, 2 * n * sizeof(int16_t));
  }
}

namespace {

inline int16_t minus_clamped(int16_t x, int32_t d) {
  return static_cast<int16_t>(std::clamp<int32_t>(x - d, -32768, 32767));
}

// A correction that fits in 16 bits is taken off eight values at a time by
// the saturating subtraction, which gives the clamped difference exactly;
// the scalar loop takes the rest and any larger correction.
size_t remove_dc_vector(int16_t* out, int16_t const* in, int n, int32_t di, int32_t dq) {
  size_t k = 0;
#if defined(__SSE2__)
  const auto fits = [](int32_t d) { return d >= -32768 && d <= 32767; };
  if (!fits(di) || !fits(dq)) return 0;
  const uint32_t pair = (static_cast<uint32_t>(dq) << 16) | (static_cast<uint32_t>(di) & 0xFFFFu);
  const __m128i d = _mm_set1_epi32(static_cast<int32_t>(pair));
  const size_t values = 2 * static_cast<size_t>(n);
  for (; k + 8 <= values; k += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_subs_epi16(x, d));
  }
#else
  (void)out, (void)in, (void)n, (void)di, (void)dq;
#endif
  return k / 2;
}

// In place, and from another buffer.
void remove_dc_in_place(int16_t* iq, int n, int32_t di, int32_t dq) {
  for (int k = static_cast<int>(remove_dc_vector(iq, iq, n, di, dq)); k < n; ++k) {
    iq[2 * k] = minus_clamped(iq[2 * k], di);
    iq[2 * k + 1] = minus_clamped(iq[2 * k + 1], dq);
  }
}

void remove_dc_copy(int16_t* __restrict out, int16_t const* __restrict in, int n, int32_t di, int32_t dq) {
  for (int k = static_cast<int>(remove_dc_vector(out, in, n, di, dq)); k < n; ++k) {
    out[2 * k] = minus_clamped(in[2 * k], di);
    out[2 * k + 1] = minus_clamped(in[2 * k + 1], dq);
  }
}

}  // namespace

void AntennaSelect::process(int16_t* a, int16_t* b, size_t n, bool locked, float snr_db) {
  prep.process(b, n);
  size_t done = 0;
  while (done < n) {
    const int c = static_cast<int>(std::min<size_t>(n - done, static_cast<size_t>(kBlock - pos)));
    int16_t* pa = a + 2 * done;
    int16_t const* pb = b + 2 * done;
    if (pos < kWindow) {
      const int m = std::min(kWindow - pos, c);
      int16_t const* src[2] = {pa, pb};
      for (int ant = 0; ant < 2; ++ant) {
        int64_t si = 0, sq = 0, ss = 0;
        for (int k = 0; k < m; ++k) {
          const int64_t i = src[ant][2 * k], q = src[ant][2 * k + 1];
          si += i;
          sq += q;
          ss += i * i + q * q;
        }
        sum_i[ant] += si;
        sum_q[ant] += sq;
        sum_sq[ant] += ss;
      }
    }
    if (active == 0) {
      remove_dc_in_place(pa, c, dc_i[0], dc_q[0]);
    } else {
      remove_dc_copy(pa, pb, c, dc_i[1], dc_q[1]);
    }
    pos += c;
    done += static_cast<size_t>(c);
    if (pos == kBlock) block_done(locked, snr_db);
  }
}

void AntennaSelect::block_done(bool locked, float snr_db) {
  blocks = std::min(blocks, 63) + 1;
  const double w = 1.0 / blocks;
  for (int ant = 0; ant < 2; ++ant) {
    const double mi = sum_i[ant] / double{kWindow};
    const double mq = sum_q[ant] / double{kWindow};
    const double ms = sum_sq[ant] / double{kWindow};
    const double variance = ms - mi * mi - mq * mq;
    mean_i[ant] += w * (mi - mean_i[ant]);
    mean_q[ant] += w * (mq - mean_q[ant]);
    dc_i[ant] = static_cast<int32_t>(std::lround(mean_i[ant]));
    dc_q[ant] = static_cast<int32_t>(std::lround(mean_q[ant]));
    power[ant] = blocks == 1 ? variance : power[ant] + (variance - power[ant]) / 8.0;
    sum_i[ant] = sum_q[ant] = sum_sq[ant] = 0;
  }
  if (!(locked && snr_db >= 20.0f)) {
    static const double hysteresis = std::pow(10.0, 1.5 / 10.0);  // 1.5 dB
    const int other = 1 - active;
    if (power[other] > power[active] * hysteresis) {
      active = other;
      ++switches;
    }
  }
  pos = 0;
}

namespace {

// The timing bin of each step of prefix_score (one step every third input
// sample), as runs of steps in one bin: the bins follow a phase that a
// double addition advances, the same for every capture of a band, so they
// are worked out once.  Enough steps for kProbe samples.
struct PrefixRuns {
  std::vector<uint32_t> end;  // one past the run's last step
  std::vector<uint8_t> bin;
};

PrefixRuns make_prefix_runs(Band band) {
  const int L = rate_msps(band);
  const double advance = 192.0 * L / 42240.0;
  const size_t steps = (BandProbe::kProbe + 2) / 3;
  PrefixRuns runs;
  double phase = 0.0;
  for (size_t s = 0; s < steps; ++s) {
    const int b = static_cast<int>(phase);
    if (runs.bin.empty() || runs.bin.back() != b) {
      runs.bin.push_back(static_cast<uint8_t>(b));
      runs.end.push_back(static_cast<uint32_t>(s));
    }
    runs.end.back() = static_cast<uint32_t>(s + 1);
    phase += advance;
    if (phase >= 64.0) phase -= 64.0;
  }
  return runs;
}

PrefixRuns const& prefix_runs(Band band) {
  static const PrefixRuns wide = make_prefix_runs(Band::wide);
  static const PrefixRuns narrow = make_prefix_runs(Band::narrow);
  return band == Band::narrow ? narrow : wide;
}

}  // namespace

double prefix_score_words(int16_t const* iq, size_t n, Band band, Isa isa) {
  auto sample = [iq](size_t i) { return std::complex<float>(iq[2 * i], iq[2 * i + 1]); };
  // Past kProbe samples the runs are not known (and the double sums could
  // round): the general form.
  if (n > BandProbe::kProbe) return prefix_score(n, band, sample);
  const int L = rate_msps(band);
  const size_t lag = static_cast<size_t>(std::lround(1024.0 * 40.0 / L));
  const size_t steps = n > lag ? (n - lag + 2) / 3 : 0;
  // Each product is at most 2^30 and each step adds at most 2^32 to a sum.
  int64_t re[64] = {}, im[64] = {}, pw[64] = {};
  PrefixRuns const& runs = prefix_runs(band);
  size_t s = 0;
  if (isa == Isa::avx2 && has_avx2()) {
    // The products eight steps at a time, then the runs' sums.
    constexpr size_t kChunk = 512;
    int32_t a[kChunk], b[kChunk];
    uint32_t cx[kChunk], cy[kChunk];
    size_t r = 0;
    int64_t sa = 0, sb = 0, sc = 0;
    for (size_t from = 0; from < steps; from += kChunk) {
      const size_t m = std::min(kChunk, steps - from);
      for (size_t k = avx2::prefix_terms(iq, lag, from, m, a, b, cx, cy); k < m; ++k) {
        int16_t const* x = iq + 6 * (from + k);
        int16_t const* y = x + 2 * lag;
        const int64_t xr = x[0], xi = x[1], yr = y[0], yi = y[1];
        a[k] = static_cast<int32_t>(static_cast<uint32_t>(xr * yr + xi * yi));
        b[k] = static_cast<int32_t>(xr * yi - xi * yr);
        cx[k] = static_cast<uint32_t>(xr * xr + xi * xi);
        cy[k] = static_cast<uint32_t>(yr * yr + yi * yi);
      }
      for (size_t k = 0; k < m; ++k) {
        if (from + k == runs.end[r]) {
          re[runs.bin[r]] += sa;
          im[runs.bin[r]] += sb;
          pw[runs.bin[r]] += sc;
          sa = sb = sc = 0;
          ++r;
        }
        // Only four times -32768 makes 2^31, which the word holds as -2^31.
        sa += a[k] == INT32_MIN ? int64_t{1} << 31 : int64_t{a[k]};
        sb += b[k];
        sc += int64_t{cx[k]} + int64_t{cy[k]};
      }
    }
    if (steps > 0) {
      re[runs.bin[r]] += sa;
      im[runs.bin[r]] += sb;
      pw[runs.bin[r]] += sc;
    }
    s = steps;
  }
  for (size_t r = 0; s < steps; ++r) {
    const size_t end = std::min<size_t>(runs.end[r], steps);
    int64_t a = 0, b = 0, c = 0;
    for (; s < end; ++s) {
      int16_t const* x = iq + 6 * s;
      int16_t const* y = x + 2 * lag;
      const int64_t xr = x[0], xi = x[1], yr = y[0], yi = y[1];
      a += xr * yr + xi * yi;
      b += xr * yi - xi * yr;
      c += (xr * xr + xi * xi) + (yr * yr + yi * yi);
    }
    re[runs.bin[r]] += a;
    im[runs.bin[r]] += b;
    pw[runs.bin[r]] += c;
  }
  double score[64];
  for (int k = 0; k < 64; ++k) {
    const double x = static_cast<double>(re[k]), y = static_cast<double>(im[k]), p = static_cast<double>(pw[k]);
    score[k] = p > 0.0 ? 2.0 * std::sqrt(x * x + y * y) / p : 0.0;
  }
  std::sort(score, score + 64);
  return score[63] - score[32];
}

Band BandProbe::push(Band band, int16_t const* a, int16_t const* b, size_t n) {
  if (pause > 0) {
    pause = n > pause ? 0 : pause - n;
    return band;
  }
  const size_t m = std::min(n, kProbe - buf_a.size() / 2);
  buf_a.insert(buf_a.end(), a, a + 2 * m);
  if (b) buf_b.insert(buf_b.end(), b, b + 2 * m);
  if (buf_a.size() / 2 < kProbe) return band;
  const Band r = check(band, buf_a.data(), b ? buf_b.data() : nullptr);
  buf_a.clear();
  buf_b.clear();
  pause = kPause;
  return r;
}

Band BandProbe::check(Band band, int16_t const* a, int16_t const* b) {
  auto score = [](int16_t const* iq, Band bd) { return prefix_score_words(iq, kProbe, bd); };
  double w = score(a, Band::wide);
  double v = score(a, Band::narrow);
  if (b) {
    w = std::max(w, score(b, Band::wide));
    v = std::max(v, score(b, Band::narrow));
  }
  return decide(band, w, v);
}

Band BandProbe::decide(Band band, double w, double v) {
  if (std::max(w, v) < 0.24 || std::abs(w - v) < 0.14) {
    pending = false;
    return band;
  }
  const Band favoured = v > w ? Band::narrow : Band::wide;
  if (favoured == band) {
    pending = false;
    return band;
  }
  if (pending) {
    pending = false;
    return favoured;
  }
  pending = true;
  return band;
}

void BandProbe::reset() {
  buf_a.clear();
  buf_b.clear();
  pause = 0;
}

}  // namespace hdz
