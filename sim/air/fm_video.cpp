// "fm_video" emitter: FM-modulated composite video.
#include "sim/air/fm_video.h"

#include "sim/air/composite_sincos.h"
#include "sim/air/params.h"
#include "sim/air/resampler.h"
#include "sim/air/simd.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SIM_AIR_FM_AVX2 1
#endif

namespace sim {

namespace {

constexpr int64_t kTicks = 80'000'000;

// Largest |v| a content reaches: 100 % yellow and cyan peak at 1.33 with
// their chroma.
constexpr double kPeakV = 1.34;
// Spectrum beyond the peak deviation: the video's own bandwidth.
constexpr double kVideoBandHz = 5e6;

std::string content_value(const std::string& key, const nlohmann::json& value) {
  if (!value.is_string()) bad_value(key, "must be a string");
  const std::string name = value.get<std::string>();
  if (!is_composite_content(name)) bad_value(key, "unknown content \"" + name + "\"");
  return name;
}

VideoStandard standard_value(const std::string& key, const nlohmann::json& value) {
  if (!value.is_string() || (value != "NTSC" && value != "PAL")) {
    bad_value(key, "must be \"NTSC\" or \"PAL\"");
  }
  return video_standard(value.get<std::string>());
}

double deviation_value(const std::string& key, const nlohmann::json& value) {
  return within(key, finite_number(key, value), 0.01, 40) * 1e6;
}

int polarity_value(const std::string& key, const nlohmann::json& value) {
  const double p = finite_number(key, value);
  if (p != 1 && p != -1) bad_value(key, "must be 1 or -1");
  return int(p);
}

int whole_value(const std::string& key, const nlohmann::json& value, int lo, int hi) {
  const double v = within(key, finite_number(key, value), lo, hi);
  if (v != std::floor(v)) bad_value(key, "must be a whole number");
  return int(v);
}

// A plain stretch of a line (see CompositeLine::Plain) and the running
// state of add_samples over it.
struct PlainRun {
  double base, ka, kq, kc, ks, amp;  // the stretch's integral, times k
  bool chroma;                        // kc or ks not zero
  double until, u_scale, theta0, fsc;
  int64_t u_step, carrier_step, grid0;
  const double* turn_sin;
  const double* turn_cos;
  size_t i;  // the next sample; (grid0 + i) a multiple of 4
  int64_t u_units, carrier;
  double anchor_s, anchor_c;
};

#if defined(SIM_AIR_FM_AVX2)

#define SIM_AIR_AVX2 __attribute__((target("avx2"), always_inline)) inline

// small_int_to_double on four lanes.
SIM_AIR_AVX2 __m256d small_ints_to_double(__m256i v) {
  const __m256d round = _mm256_set1_pd(6755399441055744.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(round), v)), round);
}

// SinCosTable's call on four lanes, each with the scalar call's operations.
SIM_AIR_AVX2 void sincos4(__m256d c, __m256d& s, __m256d& co) {
  const double* table = sincos_cycles().entries();
  const __m256d round = _mm256_set1_pd(6755399441055744.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d x = _mm256_mul_pd(c, _mm256_set1_pd(double(SinCosTable::kSize)));
  const __m256d y = _mm256_add_pd(x, round);
  const __m256d k = _mm256_sub_pd(y, round);
  const __m256i index = _mm256_slli_epi64(
      _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x(SinCosTable::kSize - 1)), 1);
  const __m256d r =
      _mm256_mul_pd(_mm256_sub_pd(x, k), _mm256_set1_pd(2 * std::numbers::pi / SinCosTable::kSize));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d sr = _mm256_mul_pd(
      r, _mm256_sub_pd(one, _mm256_mul_pd(_mm256_mul_pd(r2, _mm256_set1_pd(1.0 / 6)),
                                          _mm256_sub_pd(one, _mm256_mul_pd(r2, _mm256_set1_pd(1.0 / 20))))));
  const __m256d cr = _mm256_sub_pd(
      one, _mm256_mul_pd(_mm256_mul_pd(r2, _mm256_set1_pd(0.5)),
                         _mm256_sub_pd(one, _mm256_mul_pd(r2, _mm256_set1_pd(1.0 / 12)))));
  const __m256d es = _mm256_i64gather_pd(table, index, 8);
  const __m256d ec = _mm256_i64gather_pd(table + 1, index, 8);
  s = _mm256_add_pd(_mm256_mul_pd(es, cr), _mm256_mul_pd(ec, sr));
  co = _mm256_sub_pd(_mm256_mul_pd(ec, cr), _mm256_mul_pd(es, sr));
}

// add_samples' plain loops four samples a round, up to the first round
// that reaches the stretch's end or the request's: every sample takes the
// scalar loop's operations in its order.  Rounds start on multiples of 4 of
// the window's grid, so a round re-anchors the subcarrier only at its first
// sample.
__attribute__((target("avx2"))) void plain_avx2(PlainRun& run, size_t n, std::complex<double>* out) {
  constexpr int64_t kAnchorMask = 63;
  const SinCosTable& sc = sincos_cycles();
  const __m256d u_scale = _mm256_set1_pd(run.u_scale), until = _mm256_set1_pd(run.until);
  const __m256d base = _mm256_set1_pd(run.base), ka = _mm256_set1_pd(run.ka), kq = _mm256_set1_pd(run.kq);
  const __m256d kc = _mm256_set1_pd(run.kc), ks = _mm256_set1_pd(run.ks), amp = _mm256_set1_pd(run.amp);
  const __m256d to_cycles = _mm256_set1_pd(1.0 / double(kTicks));
  const int64_t s = run.u_step;
  __m256i uu = _mm256_set_epi64x(run.u_units + 3 * s, run.u_units + 2 * s, run.u_units + s, run.u_units);
  const __m256i uu_step = _mm256_set1_epi64x(4 * s);
  // The carrier's phase stays in [0, kTicks): the step of four samples is
  // taken modulo kTicks too, so one subtraction keeps each lane in range.
  int64_t c[4] = {run.carrier, 0, 0, 0};
  for (int k = 1; k < 4; ++k) {
    c[k] = c[k - 1] + run.carrier_step;
    if (c[k] >= kTicks) c[k] -= kTicks;
  }
  __m256i carrier = _mm256_set_epi64x(c[3], c[2], c[1], c[0]);
  const __m256i carrier_step = _mm256_set1_epi64x((4 * run.carrier_step) % kTicks);
  const __m256i ticks = _mm256_set1_epi64x(kTicks), below = _mm256_set1_epi64x(kTicks - 1);
  int64_t u_units = run.u_units;
  size_t i = run.i;
  for (; i + 4 <= n; i += 4) {
    const __m256d u = _mm256_mul_pd(small_ints_to_double(uu), u_scale);
    if (_mm256_movemask_pd(_mm256_cmp_pd(u, until, _CMP_GE_OQ)) != 0) break;
    const int64_t j = (run.grid0 + int64_t(i)) & kAnchorMask;
    if (j == 0) sc(run.theta0 + run.fsc * (small_int_to_double(u_units) * run.u_scale), run.anchor_s, run.anchor_c);
    __m256d fm = _mm256_add_pd(base, _mm256_mul_pd(_mm256_add_pd(ka, _mm256_mul_pd(kq, u)), u));
    if (run.chroma) {
      const __m256d as = _mm256_set1_pd(run.anchor_s), ac = _mm256_set1_pd(run.anchor_c);
      const __m256d ts = _mm256_loadu_pd(run.turn_sin + j), tc = _mm256_loadu_pd(run.turn_cos + j);
      const __m256d st = _mm256_add_pd(_mm256_mul_pd(as, tc), _mm256_mul_pd(ac, ts));
      const __m256d ct = _mm256_sub_pd(_mm256_mul_pd(ac, tc), _mm256_mul_pd(as, ts));
      fm = _mm256_sub_pd(_mm256_add_pd(fm, _mm256_mul_pd(kc, st)), _mm256_mul_pd(ks, ct));
    }
    __m256d sin, cos;
    sincos4(_mm256_add_pd(fm, _mm256_mul_pd(small_ints_to_double(carrier), to_cycles)), sin, cos);
    const __m256d re = _mm256_mul_pd(amp, cos), im = _mm256_mul_pd(amp, sin);
    const __m256d lo = _mm256_unpacklo_pd(re, im), hi = _mm256_unpackhi_pd(re, im);
    double* o = reinterpret_cast<double*>(out + i);
    _mm256_storeu_pd(o, _mm256_add_pd(_mm256_loadu_pd(o), _mm256_permute2f128_pd(lo, hi, 0x20)));
    _mm256_storeu_pd(o + 4, _mm256_add_pd(_mm256_loadu_pd(o + 4), _mm256_permute2f128_pd(lo, hi, 0x31)));
    uu = _mm256_add_epi64(uu, uu_step);
    u_units += 4 * s;
    carrier = _mm256_add_epi64(carrier, carrier_step);
    carrier = _mm256_sub_epi64(carrier, _mm256_and_si256(ticks, _mm256_cmpgt_epi64(carrier, below)));
  }
  run.i = i;
  run.u_units = u_units;
  run.carrier = _mm256_extract_epi64(carrier, 0);
}


#define SIM_AIR_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// The AVX-512 copies of the above, eight lanes.  The masked forms keep g++
// 12 from warning of the unmasked ones' undefined sources.
SIM_AIR_AVX512 __m512d small_ints_to_double8(__m512i v) {
  const __m512d round = _mm512_set1_pd(6755399441055744.0);
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(round), v)), round);
}

SIM_AIR_AVX512 void sincos8(__m512d c, __m512d& s, __m512d& co) {
  const double* table = sincos_cycles().entries();
  const __m512d round = _mm512_set1_pd(6755399441055744.0);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d x = _mm512_mul_pd(c, _mm512_set1_pd(double(SinCosTable::kSize)));
  const __m512d y = _mm512_add_pd(x, round);
  const __m512d k = _mm512_sub_pd(y, round);
  const __m512i index = _mm512_maskz_slli_epi64(
      0xFF, _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64(SinCosTable::kSize - 1)), 1);
  const __m512d r =
      _mm512_mul_pd(_mm512_sub_pd(x, k), _mm512_set1_pd(2 * std::numbers::pi / SinCosTable::kSize));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d sr = _mm512_mul_pd(
      r, _mm512_sub_pd(one, _mm512_mul_pd(_mm512_mul_pd(r2, _mm512_set1_pd(1.0 / 6)),
                                          _mm512_sub_pd(one, _mm512_mul_pd(r2, _mm512_set1_pd(1.0 / 20))))));
  const __m512d cr = _mm512_sub_pd(
      one, _mm512_mul_pd(_mm512_mul_pd(r2, _mm512_set1_pd(0.5)),
                         _mm512_sub_pd(one, _mm512_mul_pd(r2, _mm512_set1_pd(1.0 / 12)))));
  const __m512d zero = _mm512_setzero_pd();
  const __m512d es = _mm512_mask_i64gather_pd(zero, 0xFF, index, table, 8);
  const __m512d ec = _mm512_mask_i64gather_pd(zero, 0xFF, index, table + 1, 8);
  s = _mm512_add_pd(_mm512_mul_pd(es, cr), _mm512_mul_pd(ec, sr));
  co = _mm512_sub_pd(_mm512_mul_pd(ec, cr), _mm512_mul_pd(es, sr));
}

// plain_avx2 eight samples a round where the rounds fall on multiples of 8
// of the window's grid: a round of four first when they do not, and the
// AVX2 rounds for what is left at the end.  Every sample takes the same
// operations in any copy, so where a copy stops does not change a value.
__attribute__((target("avx512f"))) void plain_avx512(PlainRun& run, size_t n, std::complex<double>* out) {
  constexpr int64_t kAnchorMask = 63;
  if (((run.grid0 + int64_t(run.i)) & 7) != 0) {
    const size_t before = run.i;
    plain_avx2(run, std::min(n, run.i + 4), out);
    if (run.i == before) return;  // the stretch or the request ends within the round
  }
  const SinCosTable& sc = sincos_cycles();
  const __m512d u_scale = _mm512_set1_pd(run.u_scale), until = _mm512_set1_pd(run.until);
  const __m512d base = _mm512_set1_pd(run.base), ka = _mm512_set1_pd(run.ka), kq = _mm512_set1_pd(run.kq);
  const __m512d kc = _mm512_set1_pd(run.kc), ks = _mm512_set1_pd(run.ks), amp = _mm512_set1_pd(run.amp);
  const __m512d to_cycles = _mm512_set1_pd(1.0 / double(kTicks));
  const int64_t s = run.u_step;
  __m512i uu = _mm512_setr_epi64(run.u_units, run.u_units + s, run.u_units + 2 * s, run.u_units + 3 * s,
                                 run.u_units + 4 * s, run.u_units + 5 * s, run.u_units + 6 * s,
                                 run.u_units + 7 * s);
  const __m512i uu_step = _mm512_set1_epi64(8 * s);
  int64_t c[8] = {run.carrier, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 1; k < 8; ++k) {
    c[k] = c[k - 1] + run.carrier_step;
    if (c[k] >= kTicks) c[k] -= kTicks;
  }
  __m512i carrier = _mm512_loadu_si512(c);
  const __m512i carrier_step = _mm512_set1_epi64((8 * run.carrier_step) % kTicks);
  const __m512i ticks = _mm512_set1_epi64(kTicks), below = _mm512_set1_epi64(kTicks - 1);
  const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
  const __m512i second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  int64_t u_units = run.u_units;
  size_t i = run.i;
  for (; i + 8 <= n; i += 8) {
    const __m512d u = _mm512_mul_pd(small_ints_to_double8(uu), u_scale);
    if (_mm512_cmp_pd_mask(u, until, _CMP_GE_OQ) != 0) break;
    const int64_t j = (run.grid0 + int64_t(i)) & kAnchorMask;
    if (j == 0) sc(run.theta0 + run.fsc * (small_int_to_double(u_units) * run.u_scale), run.anchor_s, run.anchor_c);
    __m512d fm = _mm512_add_pd(base, _mm512_mul_pd(_mm512_add_pd(ka, _mm512_mul_pd(kq, u)), u));
    if (run.chroma) {
      const __m512d as = _mm512_set1_pd(run.anchor_s), ac = _mm512_set1_pd(run.anchor_c);
      const __m512d ts = _mm512_loadu_pd(run.turn_sin + j), tc = _mm512_loadu_pd(run.turn_cos + j);
      const __m512d st = _mm512_add_pd(_mm512_mul_pd(as, tc), _mm512_mul_pd(ac, ts));
      const __m512d ct = _mm512_sub_pd(_mm512_mul_pd(ac, tc), _mm512_mul_pd(as, ts));
      fm = _mm512_sub_pd(_mm512_add_pd(fm, _mm512_mul_pd(kc, st)), _mm512_mul_pd(ks, ct));
    }
    __m512d sin, cos;
    sincos8(_mm512_add_pd(fm, _mm512_mul_pd(small_ints_to_double8(carrier), to_cycles)), sin, cos);
    const __m512d re = _mm512_mul_pd(amp, cos), im = _mm512_mul_pd(amp, sin);
    double* o = reinterpret_cast<double*>(out + i);
    _mm512_storeu_pd(o, _mm512_add_pd(_mm512_loadu_pd(o), _mm512_permutex2var_pd(re, first, im)));
    _mm512_storeu_pd(o + 8, _mm512_add_pd(_mm512_loadu_pd(o + 8), _mm512_permutex2var_pd(re, second, im)));
    uu = _mm512_add_epi64(uu, uu_step);
    u_units += 8 * s;
    carrier = _mm512_add_epi64(carrier, carrier_step);
    carrier = _mm512_mask_sub_epi64(carrier, _mm512_cmpgt_epi64_mask(carrier, below), carrier, ticks);
  }
  alignas(64) int64_t next[8];
  _mm512_store_si512(next, carrier);
  run.i = i;
  run.u_units = u_units;
  run.carrier = next[0];
  plain_avx2(run, n, out);
}
#endif

}  // namespace

FmVideo::FmVideo(const nlohmann::json& object) {
  Params params(object);
  take_common(params);
  options_.standard = standard_value("standard", params.raw("standard"));
  options_.content = content_value("content", params.raw("content"));
  if (params.has("rgb")) {
    const nlohmann::json& rgb = params.raw("rgb");
    if (!rgb.is_array() || rgb.size() != 3) bad_value("rgb", "must be [R, G, B]");
    for (int c = 0; c < 3; ++c) {
      options_.rgb[c] = within("rgb", finite_number("rgb", rgb[c]), 0, 1);
    }
  }
  if (params.has("overlays")) {
    const nlohmann::json& list = params.raw("overlays");
    if (!list.is_array()) bad_value("overlays", "must be a list");
    for (const nlohmann::json& item : list) {
      if (item == "field_marker") {
        options_.field_marker = true;
      } else if (item == "counter") {
        options_.counter = true;
      } else {
        bad_value("overlays", "unknown overlay " + item.dump());
      }
    }
  }
  if (params.has("deviation_mhz")) {
    deviation_hz_ = deviation_value("deviation_mhz", params.raw("deviation_mhz"));
  }
  if (params.has("polarity")) polarity_ = polarity_value("polarity", params.raw("polarity"));
  options_.interlaced = params.boolean("interlaced", true);
  options_.colour = params.boolean("colour", true);
  options_.setup = params.boolean("setup", false);
  options_.subcarrier_deg = within("subcarrier_deg", params.number("subcarrier_deg", 0), -360, 360);
  options_.subcarrier_offset_hz =
      within("subcarrier_offset_hz", params.number("subcarrier_offset_hz", 0), -1e5, 1e5);
  options_.chroma_deg = within("chroma_deg", params.number("chroma_deg", 0), -360, 360);
  if (params.has("multiburst_mhz")) {
    options_.multiburst_mhz =
        within("multiburst_mhz", params.number("multiburst_mhz"), 0.1, 6);
  }
  if (params.has("multiburst_line")) {
    options_.multiburst_line = whole_value("multiburst_line", params.raw("multiburst_line"), 1, 400);
  }
  if (params.has("multiburst_lines")) {
    options_.multiburst_lines =
        whole_value("multiburst_lines", params.raw("multiburst_lines"), 1, 400);
  }
  if (params.has("mark_lines")) {
    const nlohmann::json& list = params.raw("mark_lines");
    if (!list.is_array()) bad_value("mark_lines", "must be a list of frame lines");
    for (const nlohmann::json& line : list) {
      options_.mark_lines.push_back(whole_value("mark_lines", line, 1, 625));
    }
  }
  if (params.has("broad_half_lines")) {
    options_.broad_half_lines =
        whole_value("broad_half_lines", params.raw("broad_half_lines"), 1, 6);
  }
  if (params.has("active_us")) {
    const nlohmann::json& w = params.raw("active_us");
    if (!w.is_array() || w.size() != 2) bad_value("active_us", "must be [start, end]");
    options_.active_start_us = finite_number("active_us", w[0]);
    options_.active_end_us = finite_number("active_us", w[1]);
  }
  params.finish();
  check_composite_options(options_);
  pending_ = true;
}

double FmVideo::hz_per_unit() const {
  return polarity_ * deviation_hz_ / (1 - composite_timing(options_.standard).v_sync);
}

double FmVideo::half_width_hz() const {
  const double k = std::fabs(hz_per_unit());
  return k * kPeakV + kVideoBandHz;
}

void FmVideo::set_own(const std::string& key, const nlohmann::json& value) {
  if (key == "deviation_mhz") {
    deviation_hz_ = deviation_value(key, value);
  } else if (key == "polarity") {
    polarity_ = polarity_value(key, value);
  } else if (key == "content") {
    options_.content = content_value(key, value);
  } else if (key == "standard") {
    CompositeOptions next = options_;
    next.standard = standard_value(key, value);
    check_composite_options(next);  // a picture window of one standard may not fit the other
    options_ = next;
  } else {
    bad_value(key, "not an event of this emitter");
  }
  pending_ = true;
}

void FmVideo::seek(int64_t n) {
  while (line_n_ < n) {
    const double total = composite_->line(line_n_).total();
    line_cycles_ += k_ * total;
    line_cycles_ -= std::floor(line_cycles_);
    ++line_n_;
  }
  while (line_n_ > n) {
    --line_n_;
    const double total = composite_->line(line_n_).total();
    line_cycles_ -= k_ * total;
    line_cycles_ -= std::floor(line_cycles_);
  }
}

double FmVideo::cycles_at(int64_t tick) {
  double u;
  const int64_t n = composite_->line_of_tick(tick, u);
  seek(n);
  return line_cycles_ + k_ * composite_->line(n).integral(u);
}

void FmVideo::start_epoch(int64_t tick) {
  pending_ = false;
  if (!composite_) {
    // The first signal counts its phase from the stream's start.
    composite_ = std::make_unique<Composite>(options_);
    k_ = hz_per_unit();
    line_n_ = 0;
    line_cycles_ = 0;
    return;
  }
  // A changed signal carries the phase on from where the old one left it.
  const double carried = cycles_at(tick);
  composite_ = std::make_unique<Composite>(options_);
  k_ = hz_per_unit();
  double u;
  line_n_ = composite_->line_of_tick(tick, u);
  line_cycles_ = carried - k_ * composite_->line(line_n_).integral(u);
  line_cycles_ -= std::floor(line_cycles_);
}

void FmVideo::render(const RenderRequest& request, std::complex<double>* out) {
  if (pending_) start_epoch(request.tick0);
  if (outside(request) || request.n == 0) return;
  const double df = hz_ - request.centre_hz;
  if (std::fabs(df) + half_width_hz() <= 0.5 * request.fs()) {
    // All of the signal lies inside the window: rendered at the window rate
    // it folds nothing back.
    add_samples(request, amplitude(), out);
    return;
  }
  // Part of it reaches beyond the window's band: render it about its own
  // carrier at the slowest of the air's rates that holds it whole and let
  // the resampler cut it to the window.
  int shift = 5;
  while (shift > 0 && half_width_hz() > 0.45 * kTicks / double(int64_t{1} << shift)) --shift;
  if (!resampler_ || resampler_shift_ != shift) {
    resampler_ = std::make_unique<Resampler>(double(kTicks >> shift), 0);
    resampler_->set_fill_writes_all(true);  // the fill below clears its buffer itself
    resampler_shift_ = shift;
  }
  resampler_->render(
      request, df, amplitude(),
      [this, shift](int64_t n0, size_t count, std::complex<double>* x) {
        RenderRequest native;
        native.tick0 = n0 * (int64_t{1} << shift);
        native.rate_shift = shift;
        native.centre_hz = hz_;
        native.n = count;
        std::fill(x, x + count, std::complex<double>{});
        add_samples(native, 1.0, x);
      },
      out);
}

void FmVideo::add_samples(const RenderRequest& request, double amp, std::complex<double>* out) {
  const int64_t step = int64_t{1} << request.rate_shift;
  // The carrier's mixing phase in 1/80,000,000 cycle, exact for whole hertz.
  int64_t df = std::llround(hz_ - request.centre_hz) % kTicks;
  if (df < 0) df += kTicks;
  int64_t carrier = static_cast<int64_t>((static_cast<__int128>(df) * request.tick0) % kTicks);
  if (carrier < 0) carrier += kTicks;  // before the stream's start (resampler history)
  const int64_t carrier_step = (df * step) % kTicks;

  const CompositeTiming& t = composite_->timing();
  const int64_t den = t.line_ticks_den, num = t.line_ticks_num;
  // The same expression as Composite::line_of_tick, so u is the same
  // value whichever way a sample's time was reached.
  const double u_scale = 1.0 / (double(den) * double(kTicks));
  const SinCosTable& sc = sincos_cycles();

  // The subcarrier's sin and cos: exact at every 64th sample of the window's
  // grid (the anchor), turned from there by a table of whole sample steps,
  // so that each value depends on its air time alone and no sample waits
  // for the one before.
  const double fsc = composite_->subcarrier_hz();
  constexpr int64_t kAnchor = 64;
  if (turn_fsc_ != fsc || turn_shift_ != request.rate_shift) {
    for (int64_t j = 0; j < kAnchor; ++j) {
      const double a = 2 * std::numbers::pi * fsc * double(j * step) / double(kTicks);
      turn_sin_[j] = std::sin(a);
      turn_cos_[j] = std::cos(a);
    }
    turn_fsc_ = fsc;
    turn_shift_ = request.rate_shift;
  }
  const int64_t grid0 = request.tick0 >> request.rate_shift;
  double anchor_s, anchor_c;
  auto set_anchor = [&](int64_t tick) {
    double tu;
    const int64_t m = composite_->line_of_tick(tick, tu);
    sc(composite_->subcarrier_at_line(m) + fsc * tu, anchor_s, anchor_c);
  };
  set_anchor(request.tick0 - (grid0 & (kAnchor - 1)) * step);
  double st = 0, ct = 1;
  double line_theta0 = 0;  // the subcarrier at the current line's start, cycles
  // Called with u of sample i on the current line.
  auto theta = [&](size_t i, double u_now) {
    const int64_t j = (grid0 + int64_t(i)) & (kAnchor - 1);
    if (j == 0) sc(line_theta0 + fsc * u_now, anchor_s, anchor_c);
    st = anchor_s * turn_cos_[j] + anchor_c * turn_sin_[j];
    ct = anchor_c * turn_cos_[j] - anchor_s * turn_sin_[j];
  };

  double u;
  int64_t n = composite_->line_of_tick(request.tick0, u);
  seek(n);
  const CompositeLine* line = &composite_->line(n);
  line_theta0 = composite_->subcarrier_at_line(n);
  // u in exact integer units of 1/(den x 80,000,000) s.
  int64_t u_units = request.tick0 * den - n * num;
  const int64_t u_step = step * den;
  size_t segment = line->segment_of(u);
  const double to_cycles = 1.0 / double(kTicks);

  auto advance = [&]() {
    u_units += u_step;
    carrier += carrier_step;
    if (carrier >= kTicks) carrier -= kTicks;
  };

#if defined(SIM_AIR_FM_AVX2)
  const bool wide = air_avx2();
#else
  const bool wide = false;
#endif
  // The vector copy of a plain loop from sample i on, when i starts a round.
  auto plain_rounds = [&](size_t& i, double base, double ka, double kq, double kc, double ks, double until) {
#if defined(SIM_AIR_FM_AVX2)
    PlainRun run{base, ka, kq, kc, ks, amp, kc != 0 || ks != 0, until, u_scale, line_theta0, fsc,
                 u_step, carrier_step, grid0, turn_sin_.data(), turn_cos_.data(), i, u_units, carrier,
                 anchor_s, anchor_c};
    if (air_avx512()) {
      plain_avx512(run, request.n, out);
    } else {
      plain_avx2(run, request.n, out);
    }
    i = run.i;
    u_units = run.u_units;
    carrier = run.carrier;
    anchor_s = run.anchor_s;
    anchor_c = run.anchor_c;
#else
    (void)i, (void)base, (void)ka, (void)kq, (void)kc, (void)ks, (void)until;
#endif
  };

  size_t i = 0;
  while (i < request.n) {
    u = small_int_to_double(u_units) * u_scale;
    if (u >= line->u_end) {
      const int64_t tick = request.tick0 + int64_t(i) * step;
      n = composite_->line_of_tick(tick, u);
      seek(n);
      line = &composite_->line(n);
      line_theta0 = composite_->subcarrier_at_line(n);
      u_units = tick * den - n * num;
      segment = line->segment_of(u);
    }
    while (segment + 1 < line->segments() && line->plain(segment).until <= u) ++segment;
    const CompositeLine::Plain p = line->plain(segment);
    if (p.plain) {
      // The bulk of the line: a steady level, perhaps with burst or chroma.
      const double base = line_cycles_ + k_ * p.c0;
      const double ka = k_ * p.a, kq = k_ * p.half_q, ks = k_ * p.su_w, kc = k_ * p.cu_w;
      if (ks == 0 && kc == 0) {
        // No burst or chroma here: the subcarrier is only kept anchored.
        for (; i < request.n; ++i) {
          if (wide && ((grid0 + int64_t(i)) & 3) == 0) {
            plain_rounds(i, base, ka, kq, kc, ks, p.until);
            if (i == request.n) break;
          }
          u = small_int_to_double(u_units) * u_scale;
          if (u >= p.until) break;
          if (((grid0 + int64_t(i)) & (kAnchor - 1)) == 0) {
            sc(line_theta0 + fsc * u, anchor_s, anchor_c);
          }
          const double fm = base + (ka + kq * u) * u;
          double s, c;
          sc(fm + small_int_to_double(carrier) * to_cycles, s, c);
          out[i] += std::complex<double>(amp * c, amp * s);
          advance();
        }
        continue;
      }
      for (; i < request.n; ++i) {
        if (wide && ((grid0 + int64_t(i)) & 3) == 0) {
          plain_rounds(i, base, ka, kq, kc, ks, p.until);
          if (i == request.n) break;
        }
        u = small_int_to_double(u_units) * u_scale;
        if (u >= p.until) break;
        theta(i, u);
        const double fm = base + (ka + kq * u) * u + kc * st - ks * ct;
        double s, c;
        sc(fm + small_int_to_double(carrier) * to_cycles, s, c);
        out[i] += std::complex<double>(amp * c, amp * s);
        advance();
      }
      continue;
    }
    theta(i, u);
    const double fm = line_cycles_ + k_ * line->integral_from(u, segment, st, ct);
    double s, c;
    sc(fm + small_int_to_double(carrier) * to_cycles, s, c);
    out[i] += std::complex<double>(amp * c, amp * s);
    advance();
    ++i;
  }
}

std::unique_ptr<Emitter> make_fm_video(const nlohmann::json& params, uint64_t) {
  return std::make_unique<FmVideo>(params);
}

void register_fm_video() { register_emitter("fm_video", make_fm_video); }

}  // namespace sim
