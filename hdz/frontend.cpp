#include "hdz/frontend.h"

#include "hdz/fft.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <cassert>

namespace hdz {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kTwoPiF = 2.0f * std::numbers::pi_v<float>;

// The layout's working tables, built once before main() and only read
// afterwards.
struct LayoutTables : Layout {
  LayoutTables() : Layout{} {
    for (int m = 0; m < 24; ++m) pilot_bin[m] = PILOTS[m] + kCentreBin;
    for (int g = 0; g < kGridPositions; ++g) grid_bin[g] = kFirstUsedBin + 8 * g;
    data_count = common_count = 0;
    for (int i = 0; i < 1024; ++i) {
      const int a = i - kCentreBin;
      const bool in_band = std::abs(a) <= kUsedHalf;
      const bool grid = in_band && (a + kUsedHalf) % 8 == 0;
      used[i] = in_band;
      carrier[i] = in_band && std::abs(a) >= 12 && !detail::is_continual_pilot(a);
      data[i] = carrier[i] && !grid;
      common[i] = DATA_CELL[0][i] && DATA_CELL[1][i] && DATA_CELL[2][i] && DATA_CELL[3][i];
      data_count += data[i];
      common_count += common[i];
      data_weight[i] = data[i] ? 1.0f : 0.0f;
      common_weight[i] = common[i] ? 1.0f : 0.0f;
    }
    band_count = 0;
    for (int a = -kUsedHalf; a <= kUsedHalf; ++a) {
      if (a < -8 || a > 3) band_offsets[band_count++] = a;
    }
    centre_count = 0;
    for (int a = -8; a <= 3; ++a) {
      if (a != 0) centre_offsets[centre_count++] = a;
    }
    for (int k = 0; k < 4; ++k) {
      int n = 0;
      for (int i = 1023; i >= 0; --i) {
        if (DATA_CELL[k][i] && std::abs(i - kCentreBin) <= kUsedHalf) {
          cells[k][n] = static_cast<uint16_t>(i);
          xor_code[k][i] = XOR_SEQUENCE[static_cast<size_t>(n)];
          ++n;
        }
      }
      cell_count[k] = n;
    }
  }
};

const LayoutTables LAY;

// Wrap into [-pi, pi], single precision: a half goes away from zero.
inline float wrap(float x) {
  const float h = x >= 0.0f ? 0.5f : -0.5f;
  return x - kTwoPiF * std::trunc(x / kTwoPiF + h);
}

inline double wrapd(double x) { return x - kTwoPi * std::floor(x / kTwoPi + 0.5); }

inline int fft_bin(int k) { return k & 1023; }

typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(float const* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

Layout const& layout() { return LAY; }

FrontEnd::FrontEnd(double offset, int window, int ants, Band bd)
    : band(bd),
      rate(bd == Band::narrow ? 17'000'000.0 : 27'000'000.0),
      spacing_hz(rate_msps(bd) * 976.5625),
      offset_hz(offset),
      history(4 * std::max(window, 1)),
      antennas(ants == 2 ? 2 : 1),
      eq_delay(2 * std::max(window, 1) - 1),
      resampler_a(offset, bd),
      resampler_b(offset, bd) {
  const int L = rate_msps(bd);
  const size_t piece = static_cast<size_t>(L * Resampler::kBlock / 40 + 2);
  const bool two = antennas == 2;
  if (two) {
    resampler_a.remove_dc = true;
    resampler_b.remove_dc = true;
  }
  resampled_a.resize(piece);
  ring_a.assign(kRing, {});
  pilot_ref_a.assign(24, {});
  eq_ring.assign(static_cast<size_t>(eq_delay + 1), EqIn{});
  pilot_hist_a.assign(static_cast<size_t>(history * kPilotsPerKind), {});
  kind_hist.assign(static_cast<size_t>(history), 0);
  pilot_sum_a.assign(kGridPositions, {});
  pilot_count.assign(kGridPositions, 0);
  wrap_buf.resize(kFftSize);
  eq_cells.assign(kFftSize, {});
  bins_re_a.assign(kFftSize, 0.0f);
  bins_im_a.assign(kFftSize, 0.0f);
  ramp_cos.assign(kFftSize, 0.0f);
  ramp_sin.assign(kFftSize, 0.0f);
  acq_power.assign(kFftSize, 0.0);
  if (two) {
    resampled_b.resize(piece);
    ring_b.assign(kRing, {});
    pilot_ref_b.assign(24, {});
    pilot_hist_b.assign(static_cast<size_t>(history * kPilotsPerKind), {});
    pilot_sum_b.assign(kGridPositions, {});
    bins_re_b.assign(kFftSize, 0.0f);
    bins_im_b.assign(kFftSize, 0.0f);
  }

  std::fill(std::begin(kinds.quality), std::end(kinds.quality), 0.258f);
  kinds.median = 0.258f;
  kinds.powers.assign(static_cast<size_t>(eq_delay + 3), SymbolKinds::Power{~uint64_t{0}, 0.0f});
  eq_pending.assign(static_cast<size_t>(eq_delay + 1), Pending{nullptr, 0});
  mode_vote = ModeVote{&k720p60, false, 0, {}};
  told = bd == Band::narrow ? &k540p60 : nullptr;
  Mode const& m = told ? *told : k720p60;
  mode_out = &m;
  picture_start = PictureStart{{}, m.fixed_start == 0, m.first_data, m.first_data, 0, 0};
  start_slots = 127;
  chan_a = Channel{};
  chan_b = Channel{};
  frame.assign(kMaxFrameBytes, 0);
  link = DataLink{};
}

Mode const& FrontEnd::mode_in_use() const { return told ? *told : *mode_vote.current; }

void FrontEnd::push(int16_t const* a, size_t n, Callback const& callback, int16_t const* b) {
  // One antenna takes b only when built for two: the rings for B exist only
  // then.
  assert((b != nullptr) == (antennas == 2));
  if (antennas != 2) b = nullptr;  // without a debug check, never write B's absent buffers
  while (n > 0) {
    const size_t m = std::min<size_t>(n, Resampler::kBlock);
    const auto t0 = Clock::now();
    const size_t got = resampler_a.process(a, m, resampled_a.data());
    if (b) resampler_b.process(b, m, resampled_b.data());
    resample_seconds += seconds_since(t0);
    ring_step(resampled_a.data(), b ? resampled_b.data() : nullptr, got, callback);
    a += 2 * m;
    if (b) b += 2 * m;
    n -= m;
  }
}

void FrontEnd::push_resampled(std::complex<float> const* a, size_t n, Callback const& callback,
                              std::complex<float> const* b) {
  assert((b != nullptr) == (antennas == 2));
  const size_t chunk = resampled_a.size();
  for (size_t done = 0; done < n;) {
    const size_t c = std::min(chunk, n - done);
    ring_step(a + done, b ? b + done : nullptr, c, callback);
    done += c;
  }
}

void FrontEnd::push_sync(std::complex<float> const* a, size_t n, std::vector<EqIn>& out,
                         std::complex<float> const* b) {
  // Tracking never hands this path's callback anything: the records carry
  // the symbols instead.
  static const Callback none;
  eq_out = &out;
  push_resampled(a, n, none, b);
  eq_out = nullptr;
}

void FrontEnd::ring_step(std::complex<float> const* a, std::complex<float> const* b, size_t n,
                         Callback const& callback) {
  const size_t at = static_cast<size_t>(written & kRingMask);
  const size_t first = std::min<size_t>(n, kRing - at);
  std::copy(a, a + first, ring_a.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(a + first, a + n, ring_a.begin());
  if (b && antennas == 2) {
    std::copy(b, b + first, ring_b.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(b + first, b + n, ring_b.begin());
  }
  written += n;
  run(callback);
}

void FrontEnd::run(Callback const& callback) {
  if (locked) track(callback);
  while (!locked) {
    if (!acquire()) return;
    track(callback);
    if (locked) return;
  }
}

bool FrontEnd::cp_start(uint64_t from, int nsym, int& start, std::complex<double>& corr) const {
  start = 0;
  corr = 0.0;
  if (nsym <= 0 || antennas <= 0) return false;
  // Lag products by lag i, real and imaginary parts apart so that the
  // common case (no ring wrap) runs four lags at a time.
  alignas(16) float cr[kSymbolLength] = {}, ci[kSymbolLength] = {};
  double energy = 0.0;
  for (int ant = 0; ant < antennas; ++ant) {
    std::complex<float> const* ring = ant == 0 ? ring_a.data() : ring_b.data();
    for (int s = 0; s < nsym; ++s) {
      const uint64_t base = from + uint64_t{kSymbolLength} * static_cast<uint64_t>(s);
      const uint64_t at = base & kRingMask;
      if (at + kSymbolLength + kFftSize <= kRing) {
        float const* xp = reinterpret_cast<float const*>(ring + at);
        float const* yp = xp + 2 * kFftSize;
        V4 e4{};
        for (int i = 0; i < kSymbolLength; i += 4) {
          const V4 x0 = load4(xp + 2 * i), x1 = load4(xp + 2 * i + 4);
          const V4 y0 = load4(yp + 2 * i), y1 = load4(yp + 2 * i + 4);
          const V4 xr = __builtin_shufflevector(x0, x1, 0, 2, 4, 6), xi = __builtin_shufflevector(x0, x1, 1, 3, 5, 7);
          const V4 yr = __builtin_shufflevector(y0, y1, 0, 2, 4, 6), yi = __builtin_shufflevector(y0, y1, 1, 3, 5, 7);
          store4(cr + i, load4(cr + i) + (xr * yr + xi * yi));
          store4(ci + i, load4(ci + i) + (xi * yr - xr * yi));
          e4 += xr * xr + xi * xi;
        }
        energy += (e4[0] + e4[1]) + (e4[2] + e4[3]);
        continue;
      }
      float e = 0.0f;
      for (int i = 0; i < kSymbolLength; ++i) {
        const uint64_t n = base + static_cast<uint64_t>(i);
        const std::complex<float> x = ring[n & kRingMask];
        const std::complex<float> y = ring[(n + kFftSize) & kRingMask];
        cr[i] += x.real() * y.real() + x.imag() * y.imag();
        ci[i] += x.imag() * y.real() - x.real() * y.imag();
        e += x.real() * x.real() + x.imag() * x.imag();
      }
      energy += e;
    }
  }
  auto c = [&](int i) { return std::complex<double>(cr[i], ci[i]); };
  std::complex<double> w = 0.0;
  for (int i = 0; i < kPrefix; ++i) w += c(i);
  double best = 0.0;
  for (int k = 0; k < kSymbolLength; ++k) {
    const double mag = std::abs(w);
    if (mag > best) {
      best = mag;
      start = k;
      corr = w;
    }
    w += c((k + kPrefix) % kSymbolLength) - c(k);
  }
  // The prefix must carry half of the energy that 32 samples of a symbol
  // carry on average.
  return best >= 0.5 * kPrefix * nsym * energy / (double{kSymbolLength} * nsym) + 5e-31;
}

std::pair<int, double> FrontEnd::fft_symbol(double pos) {
  const double wd = std::floor(pos + 24.0);
  mix_phase += kTwoPi * cfo_hz * (wd - mix_pos) / rate;
  mix_phase -= kTwoPi * std::floor(mix_phase / kTwoPi + 0.5);
  mix_pos = wd;
  ramp(ramp_cos.data(), ramp_sin.data(), kFftSize, -mix_phase, -kTwoPi * cfo_hz / rate);
  // Positions before sample 0 wrap like any other: the ring index is the
  // position modulo the ring length.
  const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(wd)) & kRingMask;
  for (int ant = 0; ant < antennas; ++ant) {
    std::complex<float> const* src = (ant == 0 ? ring_a : ring_b).data() + at;
    if (at > kRing - kFftSize) {
      std::complex<float> const* ring = (ant == 0 ? ring_a : ring_b).data();
      const size_t head = static_cast<size_t>(kRing - at);
      std::copy(ring + at, ring + kRing, wrap_buf.begin());
      std::copy(ring, ring + (kFftSize - head), wrap_buf.begin() + static_cast<std::ptrdiff_t>(head));
      src = wrap_buf.data();
    }
    // The mixing ramp turns each sample as the transform reads it.
    float* re = ant == 0 ? bins_re_a.data() : bins_re_b.data();
    float* im = ant == 0 ? bins_im_a.data() : bins_im_b.data();
    fft1024_plan().run_turned(src, ramp_cos.data(), ramp_sin.data(), re, im);
  }
  // The window starts 8 + (pos + 24 - w) samples before the symbol's body,
  // which tilts the bins by that many samples' phase; the slope undoes the
  // whole advance so that the cells come out flat.
  const double slope = kTwoPi * (pos + 24.0 - wd) / kFftSize + kTwoPi * 8.0 / kFftSize;
  return {antennas, slope};
}

bool FrontEnd::acquire() {
  if (written > kLongestLag && search_pos < written - kLongestLag) search_pos = written - kLongestLag;
  if (written < search_pos + kAcquireSpan) return false;
  int start = 0;
  std::complex<double> corr;
  if (!cp_start(search_pos, 200, start, corr)) {
    search_pos += kSearchStep;
    return false;
  }
  const double f = -std::atan2(corr.imag(), corr.real()) * rate / (kTwoPi * kFftSize);

  std::fill(acq_power.begin(), acq_power.end(), 0.0);
  const double kept_cfo = cfo_hz;
  cfo_hz = f;
  mix_pos = static_cast<double>(search_pos);
  mix_phase = 0.0;
  for (int s = 0; s < 64; ++s) {
    fft_symbol(static_cast<double>(search_pos) + start + kSymbolLength * s);
    for (int ant = 0; ant < antennas; ++ant) {
      float const* re = ant == 0 ? bins_re_a.data() : bins_re_b.data();
      float const* im = ant == 0 ? bins_im_a.data() : bins_im_b.data();
      for (int k = 0; k < kFftSize; ++k) acq_power[static_cast<size_t>(k)] += double{re[k]} * re[k] + double{im[k]} * im[k];
    }
  }
  cfo_hz = kept_cfo;

  double band_mean = 0.0, centre_mean = 0.0;
  const int e = integer_offset(&band_mean, &centre_mean);
  // Written as "not below" so that a spectrum of overflowed samples (NaN)
  // fails the test instead of locking.
  if (!(centre_mean < 0.25 * band_mean)) {
    search_pos += kSearchStep;
    return false;
  }
  locked = 1;
  cfo_hz = e * spacing_hz + f;
  symbol_pos = static_cast<double>(search_pos) + start;
  drift = 0.0;
  mix_pos = static_cast<double>(search_pos);
  mix_phase = 0.0;
  fresh_symbols();
  noise_level[0] = -1.0f;
  noise_level[1] = -1.0f;
  moves_at_lock = window_moves;
  eq_event(EqIn::kLock, 0);
  return true;
}

int FrontEnd::integer_offset(double* band_mean, double* centre_mean) const {
  // The signal's band must stand out of its own empty centre.  g = 1 puts
  // the centre subcarrier (a = 0) on FFT bin 1; equal scores keep the more
  // negative offset.
  double best = -1e300, best_a = 0.0, best_b = 0.0;
  int best_g = 1;
  for (int g = -5; g <= 7; ++g) {
    double sa = 0.0, sb = 0.0;
    for (int j = 0; j < LAY.band_count; ++j) sa += acq_power[static_cast<size_t>(fft_bin(LAY.band_offsets[j] + g))];
    for (int j = 0; j < LAY.centre_count; ++j) sb += acq_power[static_cast<size_t>(fft_bin(LAY.centre_offsets[j] + g))];
    sa /= LAY.band_count;
    sb /= LAY.centre_count;
    if (sa - sb > best) {
      best = sa - sb;
      best_g = g;
      best_a = sa;
      best_b = sb;
    }
  }
  if (band_mean) *band_mean = best_a;
  if (centre_mean) *centre_mean = best_b;
  return best_g - 1;
}

void FrontEnd::fresh_symbols() {
  refs_set = 0;
  std::fill(std::begin(kind_votes), std::end(kind_votes), 0.0f);
  weak_run = 0;
  frame_progress_at = 0;
  symbols = 0;
  frames_done_seen = frames_done.load(std::memory_order_relaxed);
  std::fill(pilot_sum_a.begin(), pilot_sum_a.end(), std::complex<double>{});
  std::fill(pilot_sum_b.begin(), pilot_sum_b.end(), std::complex<double>{});
  std::fill(pilot_count.begin(), pilot_count.end(), 0);
}

bool FrontEnd::move_window(int by) {
  const uint32_t base = std::max(bad_move.load(std::memory_order_relaxed), moves_at_lock);
  if (window_moves - base > 2) return false;
  symbol_pos = std::floor(symbol_pos) + by;
  fresh_symbols();
  window_moves += 1;
  eq_event(EqIn::kMoved, window_moves);
  return true;
}

bool FrontEnd::prefix_move(int& by) const {
  // A check whose eight symbols would begin before the first sample has
  // nothing to look at: it fails.
  const double back = std::trunc(symbol_pos) - 8.0 * kSymbolLength;
  if (back < 0.0) return false;
  int start = 0;
  std::complex<double> corr;
  if (!cp_start(static_cast<uint64_t>(back), 8, start, corr)) return false;
  by = start <= kSymbolLength / 2 ? start : start - kSymbolLength;
  return true;
}

void FrontEnd::unlock() {
  eq_event(EqIn::kUnlock, 0);
  locked = 0;
  search_pos = static_cast<uint64_t>(std::max(0.0, static_cast<double>(symbol_pos)));
}

void FrontEnd::eq_event(EqIn::Kind kind, unsigned value) {
  if (eq_out) {
    EqIn& r = eq_out->emplace_back();
    r.kind = kind;
    r.symbol = value;
  } else {
    eq_apply(kind, value);
  }
}

void FrontEnd::eq_apply(EqIn::Kind kind, unsigned value) {
  if (kind != EqIn::kLock && frame_open) frames_dropped.fetch_add(1, std::memory_order_relaxed);
  frame_open = 0;
  plain_run = 0;
  good_run = 0;
  free_start = 0;
  candidate_seen = 0;
  had_start = 0;
  start_slots = (uint32_t{1} << (mode_in_use().slots % 32)) - 1;
  predicted_run = 0;
  std::fill(std::begin(kinds.quality), std::end(kinds.quality), 0.258f);
  kinds.median = 0.258f;
  for (auto& p : kinds.powers) p.symbol = ~uint64_t{0};
  mode_vote.agree = 0;
  spaced = nullptr;
  spacing_fits = 0;
  for (auto& p : eq_pending) p.record = nullptr;
  eq_ready = 0;
  link.reset();
  if (kind == EqIn::kLock) {
    ant_power[1].exchange(0.0f);
    ant_power[0].exchange(0.0f);
  }
  settle_until = kind == EqIn::kMoved ? 0 : 100;
  watched_move = value;
  bad_run = 0;
}

void FrontEnd::track(Callback const& callback) {
  while (locked) {
    // 1. Wait for the whole window of the next symbol.
    if (symbol_pos + 1049.0 > static_cast<double>(written)) return;
    const auto t0 = Clock::now();
    const bool two = antennas == 2;

    // 2. Retire the oldest symbol of the scattered-pilot window.
    const size_t slot = static_cast<size_t>(symbols % static_cast<uint64_t>(history));
    if (symbols >= static_cast<uint64_t>(history)) {
      const int c = kind_hist[slot];
      for (int ant = 0; ant < antennas; ++ant) {
        auto& sums = ant == 0 ? pilot_sum_a : pilot_sum_b;
        auto const& hist = ant == 0 ? pilot_hist_a : pilot_hist_b;
        for (int j = 0; j < kPilotsPerKind; ++j) {
          sums[static_cast<size_t>(c + 4 * j)] -= std::complex<double>(hist[slot * kPilotsPerKind + static_cast<size_t>(j)]);
        }
      }
      for (int j = 0; j < kPilotsPerKind; ++j) pilot_count[static_cast<size_t>(c + 4 * j)] -= 1;
    }

    // 3. Transform.
    const double slope_w = fft_symbol(symbol_pos).second;
    float const* bre[2] = {bins_re_a.data(), two ? bins_re_b.data() : nullptr};
    float const* bim[2] = {bins_im_a.data(), two ? bins_im_b.data() : nullptr};
    std::complex<float>* refs[2] = {pilot_ref_a.data(), two ? pilot_ref_b.data() : nullptr};
    auto bin = [&](int ant, int k) {
      const int b = fft_bin(k);
      return std::complex<float>(bre[ant][b], bim[ant][b]);
    };

    // 4. References from the first symbol after a lock or move.
    if (!refs_set) {
      for (int ant = 0; ant < antennas; ++ant) {
        for (int m = 0; m < 24; ++m) {
          const int k = PILOTS[m] + 1;
          refs[ant][m] = bin(ant, k) * std::polar(1.0f, static_cast<float>(k * slope_w));
        }
      }
      refs_set = 1;
    }

    // 5. Common phase and timing slope from the continual pilots.
    float phi[24], wt[24];
    for (int m = 0; m < 24; ++m) {
      const int k = PILOTS[m] + 1;
      std::complex<float> s{};
      float ref_power = 0.0f;
      for (int ant = 0; ant < antennas; ++ant) {
        s += bin(ant, k) * std::conj(refs[ant][m]);
        ref_power += std::norm(refs[ant][m]);
      }
      phi[m] = std::atan2(s.imag(), s.real()) + static_cast<float>(k * slope_w);
      wt[m] = std::abs(s) / (ref_power + 1e-30f);
    }
    float mean_step = 0.0f;
    for (int m = 1; m < 24; ++m) mean_step += wrap(phi[m] - phi[m - 1]);
    const float s_bin = mean_step / static_cast<float>(PILOTS[23] - PILOTS[0]);
    float psi[24];
    float kc = 0.0f, js = 0.0f, wsum = 0.0f;
    for (int m = 0; m < 24; ++m) {
      psi[m] = wrap(phi[m] - s_bin * PILOTS[m]);
      const float sh = std::sin(psi[m] * 0.5f), ch = std::cos(psi[m] * 0.5f);
      kc += wt[m] * (1.0f - 2.0f * sh * sh);
      js += wt[m] * (2.0f * sh * ch);
      wsum += wt[m];
    }
    const float theta = std::atan2(js, kc);
    const float rho = std::sqrt(kc * kc + js * js) / (wsum + 1e-30f);
    float sx = 0.0f, sy = 0.0f, sxy = 0.0f, sxx = 0.0f;
    for (int m = 0; m < 24; ++m) {
      const float x = PILOTS[m];
      const float y = wrap(psi[m] - theta);
      sx += x;
      sy += y;
      sxy += x * y;
      sxx += x * x;
    }
    const float slope2 = (24.0f * sxy - sx * sy) / (24.0f * sxx - sx * sx);
    const float c0 = (sy - slope2 * sx) / 24.0f;
    const double slope = double{s_bin} + slope2;
    const double phase0 = double{theta} + c0;
    const bool good = rho >= 0.5f;

    // 6. Weak run.
    const int old_weak = weak_run;
    weak_run = good ? 0 : weak_run + 1;

    // 7. Timing check, from weak symbols or asked by the equalizer.
    const bool trig_weak = weak_run >= 8 && weak_run % 64 == 8;
    const uint32_t requests = static_cast<uint32_t>(timing_requests.load(std::memory_order_relaxed));
    const bool trig_req = requests != timing_requests_seen && symbols >= 8;
    timing_requests_seen = requests;
    if (trig_weak || trig_req) {
      int by = 0;
      if (prefix_move(by)) {
        if (std::abs(by) > (trig_weak ? 8 : 32)) {
          if (!move_window(by)) {
            track_seconds += seconds_since(t0);
            unlock();
            return;
          }
          track_seconds += seconds_since(t0);
          continue;
        }
        if (trig_weak) refs_set = 0;
      }
    }

    // 8. Loss of lock after too many weak symbols.
    if (weak_run > 511) {
      track_seconds += seconds_since(t0);
      unlock();
      return;
    }

    // 9. The record.
    EqIn& rec = eq_out ? eq_out->emplace_back()
                       : eq_ring[static_cast<size_t>(symbols % static_cast<uint64_t>(eq_delay + 1))];
    rec.kind = EqIn::kSymbol;
    rec.symbol = symbols;
    rec.antennas = static_cast<uint8_t>(antennas);

    // 10. Cells with the phase line removed.
    const double alpha69 = slope_w * (kFirstUsedBin - 512) - slope * (kFirstUsedBin - kCentreBin) - phase0;
    ramp(ramp_cos.data(), ramp_sin.data(), kUsedCells, alpha69, slope_w - slope);
    std::complex<float>* cells[2] = {rec.cells_a, two ? rec.cells_b : nullptr};
    for (int ant = 0; ant < antennas; ++ant) {
      // The product written out, so that it vectorises; where both parts
      // come out not a number, the library's product (which recovers
      // infinities) is taken instead, as before.
      float* out = reinterpret_cast<float*>(cells[ant]);
      int nan_pairs = 0;
      // Cell i is bin i + kFirstUsedBin - 512, taken modulo 1024: the cells
      // below the wrap come from the top of the transform.
      auto turn = [&](int from, int to, int bin_of_from) {
        float const* xr = bre[ant] + bin_of_from - from;
        float const* xi = bim[ant] + bin_of_from - from;
        for (int i = from; i < to; ++i) {
          const float a = xr[i], c = xi[i];
          const float rr = ramp_cos[static_cast<size_t>(i)], ri = ramp_sin[static_cast<size_t>(i)];
          const float pr = a * rr - c * ri, pi = a * ri + c * rr;
          out[2 * i] = pr;
          out[2 * i + 1] = pi;
          nan_pairs |= (pr != pr) & (pi != pi);
        }
      };
      constexpr int kWrap = 512 - kFirstUsedBin;  // the first cell of bin 0
      turn(0, kWrap, 1024 - kWrap);
      turn(kWrap, kUsedCells, 0);
      if (nan_pairs) {
        for (int i = 0; i < kUsedCells; ++i) {
          const std::complex<float> x = bin(ant, i + kFirstUsedBin - 512);
          const std::complex<float> r(ramp_cos[static_cast<size_t>(i)], ramp_sin[static_cast<size_t>(i)]);
          cells[ant][i] = x * r;
        }
      }
    }

    // 11. References follow the channel slowly.
    if (good) {
      for (int ant = 0; ant < antennas; ++ant) {
        for (int m = 0; m < 24; ++m) {
          refs[ant][m] += (cells[ant][PILOTS[m] + kUsedHalf] - refs[ant][m]) / 64.0f;
        }
      }
    }

    // 12. Noise in the empty centre.
    for (int ant = 0; ant < antennas; ++ant) {
      float n = 0.0f;
      for (int j = 0; j < LAY.centre_count; ++j) n += std::norm(cells[ant][LAY.centre_offsets[j] + kUsedHalf]);
      n /= static_cast<float>(LAY.centre_count);
      const float level = noise_level[ant];
      noise_level[ant] = level < 0.0f ? n : level + (n - level) / 64.0f;
    }

    // 13. Carrier loop.
    if (old_weak == 0 && good && symbols != 0) {
      const double d = wrapd((phase0 - last_phase) - kTwoPi / kFftSize * ((symbol_pos + 24.0) - last_pos));
      cfo_hz = cfo_hz + rate * d * 3.0142981646192304e-6;
    }
    if (good) {
      last_phase = phase0;
      last_pos = symbol_pos + 24.0;
    }

    // 14. Timing loop.
    const double e = good ? slope * kFftSize / kTwoPi : 0.0;
    drift = drift - 0.0025 * e;
    symbol_pos += kSymbolLength + drift - 0.1 * e;

    // 15. Scattered-pilot kind.
    if (symbols < 64 || symbols % 8 == 0) {
      float score_best = -1.0f;
      int best = 0;
      for (int k = 0; k < 4; ++k) {
        float p[kPilotsPerKind];
        for (int j = 0; j < kPilotsPerKind; ++j) {
          const int at = LAY.grid_bin[k + 4 * j] - kFirstUsedBin;
          p[j] = 0.0f;
          for (int ant = 0; ant < antennas; ++ant) p[j] += std::norm(cells[ant][at]);
        }
        float score = 0.0f;
        for (int j = 0; j < kPilotsPerKind; ++j) {
          int smaller = 0;
          for (int i = 0; i < kPilotsPerKind; ++i) smaller += p[i] < p[j];
          if (smaller == 13 || smaller == 14) score += p[j];
        }
        if (score > score_best) {
          score_best = score;
          best = k;
        }
      }
      if (good) {
        for (float& v : kind_votes) v *= 0.98f;
        kind_votes[(static_cast<uint64_t>(best) + symbols) % 4] += 1.0f;
      }
    }
    int x_best = 0;
    for (int k = 1; k < 4; ++k) {
      if (kind_votes[k] > kind_votes[x_best]) x_best = k;
    }
    const int kind = static_cast<int>((static_cast<uint64_t>(x_best) + 4 - symbols % 4) % 4);
    kind_hist[slot] = static_cast<uint8_t>(kind);
    for (int ant = 0; ant < antennas; ++ant) {
      auto& sums = ant == 0 ? pilot_sum_a : pilot_sum_b;
      auto& hist = ant == 0 ? pilot_hist_a : pilot_hist_b;
      for (int j = 0; j < kPilotsPerKind; ++j) {
        const int g = kind + 4 * j;
        const std::complex<float> q = cells[ant][LAY.grid_bin[g] - kFirstUsedBin];
        const std::complex<float> sq = q * q;
        hist[slot * kPilotsPerKind + static_cast<size_t>(j)] = sq;
        sums[static_cast<size_t>(g)] += std::complex<double>(sq);
      }
    }
    for (int j = 0; j < kPilotsPerKind; ++j) pilot_count[static_cast<size_t>(kind + 4 * j)] += 1;

    // 16. Finish the record.
    symbols += 1;
    uint64_t v = 0;
    if (symbols > static_cast<uint64_t>(eq_delay)) {
      v = symbols - static_cast<uint64_t>(eq_delay);
      rec.eq_kind = kind_hist[static_cast<size_t>((v - 1) % static_cast<uint64_t>(history))];
      rec.dc_bins = static_cast<float>(-(cfo_hz + offset_hz + spacing_hz) / spacing_hz);
      for (int g = 0; g < kGridPositions; ++g) {
        rec.pilot_re[g] = static_cast<float>(pilot_sum_a[static_cast<size_t>(g)].real());
        rec.pilot_im[g] = static_cast<float>(pilot_sum_a[static_cast<size_t>(g)].imag());
        rec.pilot_count[g] = static_cast<float>(pilot_count[static_cast<size_t>(g)]);
      }
      if (two) {
        for (int g = 0; g < kGridPositions; ++g) {
          rec.pilot_b_re[g] = static_cast<float>(pilot_sum_b[static_cast<size_t>(g)].real());
          rec.pilot_b_im[g] = static_cast<float>(pilot_sum_b[static_cast<size_t>(g)].imag());
        }
        rec.noise[0] = noise_level[0];
        rec.noise[1] = noise_level[1];
      }
    }
    track_seconds += seconds_since(t0);
    if (!eq_out) equalize_in(rec, callback);
    const uint64_t done = frames_done.load(std::memory_order_relaxed);
    if (done != frames_done_seen) {
      frames_done_seen = done;
      frame_progress_at = v == 0 ? 0 : v - 1;
    }
    // A lock that never completes a frame is not a lock on this signal.
    if (v > frame_progress_at + 12'800) {
      unlock();
      return;
    }
  }
}

void FrontEnd::equalize(std::vector<EqIn>&& batch, Callback const& callback,
                        std::vector<std::vector<EqIn>>& spent) {
  eq_batches.push_back(std::move(batch));
  std::vector<EqIn> const& kept = eq_batches.back();
  for (EqIn const& r : kept) equalize_in(r, callback);
  // eq_pending may still point into the batches that hold the newest
  // eq_delay records; everything older is free for the caller.
  size_t held = 0;
  for (size_t i = eq_batches.size(); i-- > 0;) {
    if (held >= static_cast<size_t>(eq_delay)) {
      for (size_t k = 0; k <= i; ++k) spent.push_back(std::move(eq_batches[k]));
      eq_batches.erase(eq_batches.begin(), eq_batches.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
    held += eq_batches[i].size();
  }
}

void FrontEnd::equalize_in(EqIn const& record, Callback const& callback) {
  if (record.kind != EqIn::kSymbol) {
    eq_apply(record.kind, static_cast<unsigned>(record.symbol));
    return;
  }
  const uint64_t b = record.symbol;
  const uint64_t slots = eq_pending.size();
  eq_pending[b % slots] = Pending{&record, b};
  const bool two = record.antennas == 2 && antennas == 2;
  // Eight partial sums, added in a fixed order at the end: a single running
  // sum waits for every addition before the next.
  float lanes[8] = {};
  auto add_power = [&lanes](std::complex<float> const* c) {
    float const* x = reinterpret_cast<float const*>(c);
    int i = 0;
    for (; i + 4 <= kUsedCells; i += 4)
      for (int l = 0; l < 8; ++l) lanes[l] += x[2 * i + l] * x[2 * i + l];
    for (; i < kUsedCells; ++i) lanes[0] += x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
  };
  add_power(record.cells_a);
  if (two) add_power(record.cells_b);
  const float raw = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                    ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  kinds.powers[b % kinds.powers.size()] = SymbolKinds::Power{b, raw};
  if (b < static_cast<uint64_t>(eq_delay)) return;
  const uint64_t o = b - static_cast<uint64_t>(eq_delay);
  Pending const& po = eq_pending[o % slots];
  if (!po.record || po.symbol != o) return;

  const auto t0 = Clock::now();
  SecondIn second{po.record->cells_b, record.pilot_b_re, record.pilot_b_im, record.noise};
  const Equalized eq = equalize_symbol(o, po.record->cells_a, record.pilot_re, record.pilot_im,
                                       record.pilot_count, two ? &second : nullptr, record.dc_bins);
  count_unread(o, eq.shares);
  const uint64_t rows = frame_symbol(o, record.eq_kind & 3, eq);
  equalize_seconds += seconds_since(t0);
  // A newly told mode closes the open frame: nothing of it is delivered.
  if (told_by_status()) return;
  deliver(rows, callback);
}

void FrontEnd::deliver(uint64_t rows, Callback const& callback) {
  const int from = static_cast<int>(rows & 0xFFFFFFFFu);
  const int to = static_cast<int>(rows >> 32);
  if (from >= to) return;
  Mode const& m = mode_in_use();
  const uint64_t row_bytes = static_cast<uint64_t>(m.units) * 2 * static_cast<uint64_t>(m.luma_cells + m.chroma_cells);
  const uint64_t begin = static_cast<uint64_t>(from) * row_bytes;
  const uint64_t end = std::min(static_cast<uint64_t>(to) * row_bytes, filled);
  if (link.osd.have_status) {
    for (StatusMode const& sm : kStatusModes) {
      if (sm.code == link.osd.status[0] && !decoder_takes(sm.name)) {
        // The transmitter sends a mode nobody here decodes.
        if (to == m.block_rows) frames_held.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  if (callback) callback(frame.data() + begin, end > begin ? end - begin : 0, m, from, to);
}

void FrontEnd::count_unread(uint64_t symbol, SymbolKinds::Shares const& shares) {
  const bool readable = shares.axis >= -0.15f && shares.axis <= 0.45f;
  if (readable && symbol >= settle_until) {
    good_run += 1;
    // A steady run of readable symbols asks tracking to check the timing
    // now and then.
    if (good_run % 64 == 8) timing_requests.fetch_add(1, std::memory_order_relaxed);
  } else {
    good_run = 0;
  }
  if (watched_move != 0) {
    if (readable) {
      bad_run = 0;
    } else if (++bad_run == 8) {
      bad_move.store(watched_move, std::memory_order_relaxed);
      watched_move = 0;
    }
  }
}

namespace {

// Half the angle of a unit phasor (c, s): the root on the right half plane
// for s >= 0 and below the real axis for s < 0.
inline void half_angle(float c, float s, float& hc, float& hs) {
  hc = std::sqrt(std::max((1.0f + c) * 0.5f, 0.0f));
  hs = std::sqrt(std::max((1.0f - c) * 0.5f, 0.0f));
  if (s < 0.0f) hs = -hs;
}

}  // namespace

void channel_gain(float const* pilot_re, float const* pilot_im, float const* pilot_count,
                  float dc_bins, Band band, float* magnitude, float* cosine, float* sine,
                  float* coef_re, float* coef_im, float* weight) {
  constexpr int G = kGridPositions;
  // 1-2. Magnitude and phase of the channel from the squared pilots: the
  // sign of each grid phasor is unknown here.
  for (int l = 0; l < G; ++l) {
    float wr = 1.0f, wi = 0.0f;
    if (pilot_count[l] > 0.0f) {
      wr = pilot_re[l] / pilot_count[l];
      wi = pilot_im[l] / pilot_count[l];
    }
    const float mag = std::sqrt(wr * wr + wi * wi);
    magnitude[l] = std::sqrt(mag);
    if (mag > 0.0f) {
      half_angle(wr / mag, wi, cosine[l], sine[l]);
    } else {
      cosine[l] = 1.0f;
      sine[l] = 0.0f;
    }
  }
  // 3. The mean phase step between grid positions (squared, so the sign
  // ambiguity drops out), needed in the narrow band and for a repair.
  const int g = static_cast<int>(std::lround(dc_bins / 8.0f + 55.5f));
  const bool repair = g >= 1 && g <= 110 && std::abs(8.0f * g - 444.0f - dc_bins) <= 1.5f;
  float dc = 1.0f, ds = 0.0f;
  if (band == Band::narrow || repair) {
    float sr = 0.0f, si = 0.0f;
    for (int l = 1; l < G; ++l) {
      const std::complex<float> d = std::complex<float>(cosine[l], sine[l]) *
                                    std::conj(std::complex<float>(cosine[l - 1], sine[l - 1]));
      const std::complex<float> d2 = d * d;
      sr += d2.real();
      si += d2.imag();
    }
    const float a = std::sqrt(sr * sr + si * si);
    const float c = a > 0.0f ? sr / a : 1.0f;
    half_angle(c, si, dc, ds);
  }
  const std::complex<float> step(dc, ds);
  // 4. The grid position on the stream's zero frequency is spoiled by the
  // DC blocker: rebuild it from its neighbours.
  if (repair) {
    const std::complex<float> lo(cosine[g - 1], sine[g - 1]), hi(cosine[g + 1], sine[g + 1]);
    const std::complex<float> guess = lo * step * step;
    const float sgn = hi.real() * guess.real() + hi.imag() * guess.imag() < 0.0f ? -1.0f : 1.0f;
    const std::complex<float> v = lo * step + sgn * hi * std::conj(step);
    const float av = std::abs(v);
    if (av > 0.0f) {
      cosine[g] = v.real() / av;
      sine[g] = v.imag() / av;
    }
    magnitude[g] = (magnitude[g - 1] + magnitude[g + 1]) * 0.5f;
  }
  magnitude[G] = magnitude[G - 1];
  // 5. One sign along the grid: a phasor that turns away from its
  // neighbour (or from the neighbour advanced by the step) flips it.
  float running = 1.0f;
  float prev_c = cosine[0], prev_s = sine[0];
  for (int l = 1; l < G; ++l) {
    const float c = cosine[l], s = sine[l];
    float rc = prev_c, rs = prev_s;
    if (band == Band::narrow) {
      rc = prev_c * dc - prev_s * ds;
      rs = prev_c * ds + prev_s * dc;
    }
    if (c * rc + s * rs < 0.0f) running = -running;
    prev_c = c;
    prev_s = s;
    cosine[l] = running * c;
    sine[l] = running * s;
  }
  // 6. Interpolation to every bin.
  for (int l = 0; l < G; ++l) {
    const std::complex<float> z(cosine[l], sine[l]);
    // The grid ends at 111; beyond it the channel is taken as flat.
    const std::complex<float> z1 = l + 1 < G ? std::complex<float>(cosine[l + 1], sine[l + 1]) : z;
    std::complex<float> d = z1 * std::conj(z);
    for (int k = 0; k < 3; ++k) {
      float hc, hs;
      half_angle(d.real(), d.imag(), hc, hs);
      d = {hc, hs};
    }
    std::complex<float> u = z;
    for (int j = 0; j < 8; ++j) {
      const float m = magnitude[l] + (magnitude[l + 1] - magnitude[l]) * static_cast<float>(j) / 8.0f;
      const int at = 8 * l + j;
      const float inv = 1.0f / (m + 1e-30f);
      coef_re[at] = u.real() * inv;
      coef_im[at] = -u.imag() * inv;
      if (weight) weight[at] = m * m;
      u *= d;
    }
  }
}

FrontEnd::Equalized FrontEnd::equalize_symbol(uint64_t s, std::complex<float> const* cells,
                                              float const* pilot_re, float const* pilot_im,
                                              float const* pilot_count, SecondIn const* second,
                                              float dc_bins) {
  const bool two = second != nullptr && antennas == 2;
  // 1. The channel changes slowly: renew it every fourth symbol and after
  // every event.
  const bool reuse = eq_ready && s % 4 != 0;
  eq_ready = 1;
  if (!reuse) {
    channel_gain(pilot_re, pilot_im, pilot_count, dc_bins, band, chan_a.magnitude, chan_a.cosine,
                 chan_a.sine, chan_a.coef_re, chan_a.coef_im, two ? chan_a.weight : nullptr);
    if (two) {
      channel_gain(second->pilot_b_re, second->pilot_b_im, pilot_count, dc_bins, band,
                   chan_b.magnitude, chan_b.cosine, chan_b.sine, chan_b.coef_re, chan_b.coef_im,
                   chan_b.weight);
    }
  }

  // 2-4. Equalize, and combine two antennas by maximum ratio.  Products are
  // written out: the complex operator's checks for infinities cost more
  // than the product.
  std::complex<float>* out = eq_cells.data();
  auto equalize_into = [](Channel const& ch, std::complex<float> const* c, float* re, float* im) {
    float const* x = reinterpret_cast<float const*>(c);
    for (int i = 0; i < kUsedCells; ++i) {
      const float xr = x[2 * i], xi = x[2 * i + 1];
      re[i] = xr * ch.coef_re[i] - xi * ch.coef_im[i];
      im[i] = xr * ch.coef_im[i] + xi * ch.coef_re[i];
    }
  };
  float ea_re[kUsedCells], ea_im[kUsedCells];
  equalize_into(chan_a, cells, ea_re, ea_im);
  float g_a = 1.0f, g_b = 1.0f, r_low = 1.0f, r_high = 1.0f;
  if (!two) {
    for (int i = 0; i < kUsedCells; ++i) out[kFirstUsedBin + i] = {ea_re[i], ea_im[i]};
  } else {
    float eb_re[kUsedCells], eb_im[kUsedCells];
    equalize_into(chan_b, second->cells_b, eb_re, eb_im);
    const float la = second->noise[0], lb = second->noise[1];
    const float big = 1e9f / (std::max(la, lb) + 1e-30f);
    g_a = la > 0.0f ? std::min(1.0f / la, big) : big;
    g_b = lb > 0.0f ? std::min(1.0f / lb, big) : big;
    constexpr int kLowCount = kCentreBin - kFirstUsedBin;  // bins 69..512
    float dot[2] = {0.0f, 0.0f};
    for (int h = 0; h < 2; ++h) {
      float sum = 0.0f;
      const int from = h == 0 ? 0 : kLowCount, to = h == 0 ? kLowCount : kUsedCells;
      for (int i = from; i < to; ++i) {
        sum += chan_a.weight[i] * chan_b.weight[i] * (ea_re[i] * eb_re[i] + ea_im[i] * eb_im[i]);
      }
      dot[h] = sum * g_a * g_b;
    }
    r_low = dot[0] >= 0.0f ? 1.0f : -1.0f;
    r_high = dot[1] >= 0.0f ? 1.0f : -1.0f;
    for (int i = 0; i < kUsedCells; ++i) {
      const float wa = g_a * chan_a.weight[i], wb = (i < kLowCount ? r_low : r_high) * g_b * chan_b.weight[i];
      const float inv = 1.0f / (wa + g_b * chan_b.weight[i] + 1e-30f);
      out[kFirstUsedBin + i] = {(wa * ea_re[i] + wb * eb_re[i]) * inv, (wa * ea_im[i] + wb * eb_im[i]) * inv};
    }
  }

  // 5. The mean data power sets the scale of the constellation.
  float p_sum = 0.0f;
  for (int i = kFirstUsedBin; i < kFirstUsedBin + kUsedCells; ++i) p_sum += LAY.data_weight[i] * std::norm(out[i]);
  const float p = p_sum / static_cast<float>(LAY.data_count);
  eq_power = s == 0 ? p : eq_power + (p - eq_power) / 64.0;

  // 6. Antenna power for the status.
  if (!reuse) {
    for (int a = 0; a < (two ? 2 : 1); ++a) {
      Channel const& ch = a == 0 ? chan_a : chan_b;
      float sum = 0.0f;
      for (int l = 0; l < kGridPositions; ++l) sum += ch.magnitude[l] * ch.magnitude[l];
      const float old = ant_power[a].load(std::memory_order_relaxed);
      ant_power[a].store(old > 0.0f ? old + (sum - old) / 64.0f : sum, std::memory_order_relaxed);
    }
  }

  // 7. The squared pilots lose the channel's sign; the continual pilots
  // give it back, for each half on its own.
  int votes[2] = {0, 0};
  for (int m = 0; m < 24; ++m) {
    const float re = out[LAY.pilot_bin[m]].real();
    const bool agrees = (re > 0.0f) == (PILOT_SIGNS[m] > 0);
    votes[m < 12 ? 0 : 1] += agrees ? 1 : -1;
  }
  const float norm = 1.0f / std::sqrt(static_cast<float>(eq_power));
  Equalized eq{};
  eq.scale_low = (votes[0] < 0 ? -1.0f : 1.0f) * norm;
  eq.scale_high = (votes[1] < 0 ? -1.0f : 1.0f) * norm;

  // 8. The data link sits in the centre gap, where the per-bin estimate is
  // least sure: use the grid estimate just below it (bin 501).
  {
    constexpr int kLinkGrid = 54;
    std::complex<float> link_cells[3];
    const std::complex<float> za(chan_a.cosine[kLinkGrid], chan_a.sine[kLinkGrid]);
    const float ma = chan_a.magnitude[kLinkGrid];
    for (int k = 0; k < 3; ++k) {
      const int idx = 504 - k - kFirstUsedBin;
      std::complex<float> v = cells[idx] * std::conj(za) / (ma + 1e-30f);
      if (two) {
        const std::complex<float> zb(chan_b.cosine[kLinkGrid], chan_b.sine[kLinkGrid]);
        const float mb = chan_b.magnitude[kLinkGrid];
        const float wa = g_a * ma * ma, wb = g_b * mb * mb;
        v = (wa * cells[idx] * std::conj(za) / (ma + 1e-30f) +
             r_low * wb * second->cells_b[idx] * std::conj(zb) / (mb + 1e-30f)) /
            (wa + wb + 1e-30f);
      }
      link_cells[k] = v * eq.scale_low;
    }
    link.push(link_cells);
  }

  // 9. How the common cells sit on the 16-QAM grid (weights instead of
  // branches, so that the loop vectorizes).
  const float own = 0.67f * std::sqrt(p / static_cast<float>(eq_power));
  float err = 0.0f, inner = 0.0f, own_inner = 0.0f, axis = 0.0f;
  {
    float const* xy = reinterpret_cast<float const*>(out);
    // One scale per half, and bitwise & for the inner square: no branch
    // that random cells would mispredict.
    auto sit = [&](int from, int to, float sc) {
      for (int i = from; i < to; ++i) {
        const float w = LAY.common_weight[i];
        const float re = xy[2 * i] * sc, im = xy[2 * i + 1] * sc;
        const float x = std::abs(re), y = std::abs(im);
        const float lx = x > 0.67f ? 0.894f : 0.447f, ly = y > 0.67f ? 0.894f : 0.447f;
        err += w * ((x - lx) * (x - lx) + (y - ly) * (y - ly));
        inner += ((re > -0.67f) & (re <= 0.67f) & (im > -0.67f) & (im <= 0.67f)) ? w : 0.0f;
        const float hi = x < y ? y : x, lo = y < x ? y : x;
        own_inner += hi <= own ? w : 0.0f;
        axis += lo < 0.41421357f * hi ? w : 0.0f;
      }
    };
    sit(kFirstUsedBin, kCentreBin, eq.scale_low);
    sit(kCentreBin, kFirstUsedBin + kUsedCells, eq.scale_high);
  }
  const float n = static_cast<float>(LAY.common_count);
  eq.error_sum = err;
  eq.shares.inner = inner / n;
  eq.shares.own_inner = own_inner / n;
  eq.shares.axis = 2.0f * (axis / n) - 1.0f;
  return eq;
}

float SymbolKinds::loudness(uint64_t s) const {
  if (s < 2) return -1.0f;
  const size_t n = powers.size();
  auto power_of = [&](uint64_t x) {
    Power const& p = powers[x % n];
    return p.symbol == x ? p.power : -1.0f;
  };
  const float own = power_of(s);
  float around[4] = {power_of(s - 2), power_of(s - 1), power_of(s + 1), power_of(s + 2)};
  std::sort(around, around + 4);
  const float o = (around[1] + around[2]) * 0.5f;
  if (own >= 0.0f && around[0] >= 0.0f && o > 0.0f) return own / o;
  return -1.0f;
}

bool ModeVote::told(Mode const& mode) {
  if (&mode == current) {
    for (int& v : votes) v = std::max(v, 1) - 1;
    if (!settled) {
      if (agree >= 2) settled = true;
      agree += 1;
    }
    return false;
  }
  agree = 0;
  for (int k = 0; k < 6; ++k) {
    if (kModes[k] != &mode) continue;
    votes[k] += 1;
    if (votes[k] >= (settled ? 60 : 3)) {
      current = &mode;
      settled = true;
      std::fill(std::begin(votes), std::end(votes), 0);
      return true;
    }
    return false;
  }
  return false;
}

void PictureStart::began(int offset) {
  hist[count % KEPT] = static_cast<int16_t>(offset);
  count += 1;
  if (count < 5) return;
  const int n = static_cast<int>(std::min<uint32_t>(count, KEPT));
  // At most fifteen values: an insertion sort.
  int sorted[KEPT];
  for (int k = 0; k < n; ++k) {
    int j = k;
    for (; j > 0 && sorted[j - 1] > hist[k]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = hist[k];
  }
  start = std::max(sorted[n / 2], floor);
}

bool whole_frames(uint64_t distance, Band band) {
  struct Length {
    int64_t n, k;
  };
  static constexpr Length kWide[4] = {{426, 7}, {284, 11}, {852, 4}, {426, 12}};
  static constexpr Length kNarrow[1] = {{268, 3}};
  Length const* list = nullptr;
  int count = 0;
  if (band == Band::wide) {
    list = kWide;
    count = 4;
  } else if (band == Band::narrow) {
    list = kNarrow;
    count = 1;
  }
  // Distances this far apart fit nothing of interest; keep the arithmetic
  // clear of overflow.
  if (distance > (uint64_t{1} << 40)) return false;
  const int64_t e = static_cast<int64_t>(distance);
  for (int i = 0; i < count; ++i) {
    const int64_t n = list[i].n, k = list[i].k;
    const int64_t c = k * e + k * n / 2;
    const int64_t m = k * n + 1;
    const int64_t frames = c / m;
    const int64_t r = e - frames * n;
    if (frames >= 1 && r >= 0 && r <= c / (k * m) + 1) return true;
  }
  return false;
}

void FrontEnd::mode_changed() {
  Mode const& m = mode_in_use();
  start_slots = (uint32_t{1} << (m.slots % 32)) - 1;
  mode_out.store(&m, std::memory_order_relaxed);
  picture_start.floor = m.first_data;
  picture_start.start = m.first_data;
  picture_start.measuring = m.fixed_start == 0;
  picture_start.count = 0;
}

bool FrontEnd::told_by_status() {
  if (link.osd.packets == status_seen) return false;
  status_seen = link.osd.packets;
  Mode const* r = told_mode(link.osd, band);
  if (!r) return false;
  Mode const* before = &mode_in_use();
  told = r;
  if (r == before) return false;
  spaced = nullptr;
  if (frame_open) {
    frame_open = 0;
    frames_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  mode_changed();
  return true;
}

void FrontEnd::take_cells(int kind, float const* scale) {
  Mode const& m = mode_in_use();
  const uint64_t total = static_cast<uint64_t>(frame_bytes(m));
  if (filled >= total) return;
  const uint64_t n = std::min<uint64_t>(total - filled, static_cast<uint64_t>(LAY.cell_count[kind]));
  // Decide every used bin first (branch-free, so it vectorizes), then
  // gather the kind's data cells in their order.
  // Bitwise | rather than ||, and one scale per half rather than a choice
  // per bin: short-circuits branch, and mispredict on random cells.
  uint8_t code[1024];
  float const* x = reinterpret_cast<float const*>(eq_cells.data());
  auto decide = [&](int from, int to, float sc) {
    for (int i = from; i < to; ++i) {
      const float re = x[2 * i] * sc, im = x[2 * i + 1] * sc;
      code[i] = static_cast<uint8_t>((re > 0.0f) | (im > 0.0f) << 1 | ((re > 0.67f) | (re <= -0.67f)) << 2 |
                                     ((im > 0.67f) | (im <= -0.67f)) << 3);
    }
  };
  decide(kFirstUsedBin, kCentreBin, scale[0]);
  decide(kCentreBin, kFirstUsedBin + kUsedCells, scale[1]);
  uint8_t* dst = frame.data() + filled;
  uint16_t const* bins = LAY.cells[kind];
  uint8_t const* descramble = LAY.xor_code[kind];
  for (uint64_t j = 0; j < n; ++j) dst[j] = static_cast<uint8_t>(code[bins[j]] ^ descramble[bins[j]]);
  filled += n;
}

void FrontEnd::start_frame(uint64_t s, bool data_like) {
  Mode const& m = mode_in_use();
  const int64_t k = m.slots, N = m.symbols, M = k * N + 1;
  plain_run = data_like ? 0 : plain_run + 1;
  const int64_t c = static_cast<int64_t>(s) - 15;
  const int64_t e = had_start ? c - static_cast<int64_t>(frame_start) : 0;
  auto fits = [&](int64_t d) { return d >= 0 && whole_frames(static_cast<uint64_t>(d), band); };

  bool accepted = false, confirmed = false, g = false;
  if (s > 14 && plain_run == 13) {
    // Thirteen quiet symbols in a row end a frame's gap: the frame began
    // two symbols after the gap's start.
    g = fits(e);
    if (!(had_start && e < 55)) {
      if (!free_start || g || e >= 64 * M || (predicted && e == 1)) {
        accepted = true;
      } else {
        confirmed = candidate_seen && fits(c - static_cast<int64_t>(candidate_at));
        candidate_seen = 1;
        candidate_at = static_cast<uint64_t>(c);
        g = false;
        accepted = confirmed;
      }
    }
  } else {
    g = fits(e);
  }
  const int64_t x = start_slots == (uint32_t{1} << (k - 1)) ? 1 : 0;
  const bool pred = std::popcount(start_slots) == 1 && spacing_fits == 1 && predicted_run <= 29 &&
                    static_cast<int64_t>(s) == static_cast<int64_t>(frame_start) + N + x + 15;
  if (!accepted && !pred) return;

  Mode const* r = spaced;
  short_gaps = 0;
  long_starts = 0;
  spaced = nullptr;
  bool switched = false;
  if (!told && accepted && r && (e == r->symbols || e == r->symbols + 1)) {
    switched = mode_vote.told(*r);
    if (switched) mode_changed();
  }
  if (!switched) {
    const int64_t w = (e * k + M / 2) / M;
    const int64_t extra = e - N * w;
    uint32_t next = 0;
    for (int64_t i = 0; i < k && i < 32; ++i) {
      if (!((start_slots >> i) & 1)) continue;
      if ((w + i) / k == extra) next |= uint32_t{1} << ((w + i) % k);
    }
    if (!had_start || e >= 64 * M || next == 0) next = (uint32_t{1} << (k % 32)) - 1;
    start_slots = next;
  }
  candidate_seen = 0;
  if (pred) {
    predicted_run += 1;
  } else {
    free_start = g || confirmed;
    predicted_run = 0;
  }
  predicted = pred;
  frame_quiet = frame_symbols = frame_noisy = 0;
  picture_start.run = 0;
  if (frame_open) frames_dropped.fetch_add(1, std::memory_order_relaxed);
  frame_open = 1;
  had_start = 1;
  frame_start = static_cast<uint64_t>(c);
  filled = 0;
  part_quiet = part_symbols = rows_done = 0;
}

uint64_t FrontEnd::frame_symbol(uint64_t s, int kind, Equalized const& eq) {
  auto rows = [](int from, int to) {
    return static_cast<uint64_t>(static_cast<uint32_t>(from)) | static_cast<uint64_t>(static_cast<uint32_t>(to)) << 32;
  };
  // 1-3. Is this a picture data symbol?
  kinds.quality[s % 128] = eq.shares.inner;
  if (s % 8 == 0) {
    float sorted[128];
    std::copy(std::begin(kinds.quality), std::end(kinds.quality), sorted);
    std::nth_element(sorted, sorted + 64, sorted + 128);
    kinds.median = sorted[64];
  }
  const float thr = std::max(std::min(1.5f * kinds.median - 0.258f, 0.3f), 0.1f);
  const bool data_like = eq.shares.axis < -0.15f || (eq.shares.axis <= 0.2f && eq.shares.inner >= thr);
  // 4. Error power of data symbols.
  if (data_like) {
    const double v = double{eq.error_sum} / 743.0;
    const double ep = error_power;
    error_power = ep < 0.0 ? v : ep + (v - ep) / 256.0;
  }
  // 5. Frame starts.
  start_frame(s, data_like);
  // 6. The pattern of quiet and data symbols after a found start tells
  // the frame length.
  if (frame_open && !predicted) {
    const uint32_t d = static_cast<uint32_t>(s - frame_start);
    Mode const* suggestion = nullptr;
    if (d >= 19 && d <= 26) {
      if (!data_like) short_gaps += 1;
      if (d == 26 && short_gaps < 5) suggestion = &k720p60;
    }
    if (d >= 43 && d <= 50) {
      if (data_like) long_starts += 1;
      if (d == 50 && short_gaps >= 5) suggestion = long_starts < 4 ? &k540p90crop : &k1080p30;
    }
    if (suggestion) {
      spaced = suggestion;
      if (!told) {
        spacing_fits = suggestion == mode_vote.current;
      } else {
        spacing_fits = suggestion == told ||
                       (told != &k720p60 && told != &k1080p30 && told != &k540p90crop);
      }
      if (!spacing_fits) {
        frame_open = 0;
        frames_dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  // 7-8.
  Mode const& m = mode_in_use();
  if (!frame_open || s < frame_start + static_cast<uint64_t>(m.first_data)) return 0;
  frame_symbols += 1;
  if (eq.error_sum > 0.016f * 743.0f) frame_noisy += 1;
  if (eq.shares.inner > 0.42f) {
    frame_quiet += 1;
    part_quiet += 1;
  }
  part_symbols += 1;
  // 9. Where the picture begins.
  if (picture_start.run <= 2) {
    picture_start.run = data_like ? picture_start.run + 1 : 0;
    if (picture_start.run == 3 && !predicted && picture_start.measuring) {
      picture_start.began(static_cast<int>(s - frame_start) - 2);
    }
  }
  const bool edge = picture_start.run < 3 || s + 2 >= frame_start + static_cast<uint64_t>(m.symbols);
  // 10. Take the symbol's cells?
  if (s >= frame_start + static_cast<uint64_t>(std::max(picture_start.start, 0))) {
    bool take;
    if (eq.shares.axis < -0.15f) {
      take = true;
    } else {
      const float loud = kinds.loudness(s);
      const float g = std::min(eq.shares.own_inner, eq.shares.inner) - thr;
      if (eq.shares.axis > 0.45f && (g < 0.03f || loud >= 1.1f)) {
        take = false;
      } else if (loud >= 1.15f && g < 0.1f) {
        take = false;
      } else if (edge || eq.shares.inner >= thr) {
        take = eq.shares.inner >= thr;
      } else {
        take = eq.shares.inner >= 0.1f && loud >= 0.0f && loud < 1.08f;
      }
    }
    if (take) {
      const float scale[2] = {eq.scale_low, eq.scale_high};
      take_cells(kind, scale);
    }
  }
  // 11. Frame end.
  const uint64_t row_bytes = static_cast<uint64_t>(m.units) * 2 * static_cast<uint64_t>(m.luma_cells + m.chroma_cells);
  if (filled >= static_cast<uint64_t>(m.block_rows) * row_bytes ||
      s == frame_start + static_cast<uint64_t>(m.symbols) + 3) {
    frame_open = 0;
    const bool bad = (predicted && 2 * frame_noisy > frame_symbols) || 2 * frame_quiet > frame_symbols;
    if (bad) {
      frames_dropped.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    frames_done.fetch_add(1, std::memory_order_relaxed);
    return rows(rows_done, m.block_rows);
  }
  // 12. Early parts for the watch.
  const int done = static_cast<int>(filled / row_bytes);
  if (part_rows <= 0 || !spaced || done - rows_done < part_rows) return 0;
  const int q = part_quiet, n = part_symbols;
  part_quiet = part_symbols = 0;
  const int from = rows_done;
  rows_done = done;
  if (2 * q > n) return 0;
  return rows(from, done);
}

FrontEnd::Status FrontEnd::status() const {
  Status s{};
  s.locked = locked != 0;
  s.carrier_hz = cfo_hz + offset_hz + spacing_hz;
  s.clock_ppm = drift * 946.969696969697;
  const double ep = error_power;
  s.evm_db = ep < 0.0 ? 0.0 : 10.0 * std::log10(ep);
  s.frames = frames_done.load(std::memory_order_relaxed);
  s.dropped = frames_dropped.load(std::memory_order_relaxed);
  s.held = frames_held.load(std::memory_order_relaxed);
  for (int a = 0; a < antennas && a < 2; ++a) {
    const float p = ant_power[a].load(std::memory_order_relaxed);
    const float n = noise_level[a];
    s.ant_snr_db[a] = s.locked && p > 0.0f && n > 0.0f ? 10.0f * std::log10(p / n) : 0.0f;
  }
  s.antennas = antennas;
  s.mode = mode_out.load(std::memory_order_relaxed);
  return s;
}

}  // namespace hdz
