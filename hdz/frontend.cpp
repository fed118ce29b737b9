#include "hdz/frontend.h"

#include "hdz/fft.h"

#include <algorithm>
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
  fft_re_in.assign(kFftSize, 0.0f);
  fft_im_in.assign(kFftSize, 0.0f);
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
    for (int n = 0; n < kFftSize; ++n) {
      const float c = ramp_cos[static_cast<size_t>(n)], s = ramp_sin[static_cast<size_t>(n)];
      fft_re_in[static_cast<size_t>(n)] = src[n].real() * c - src[n].imag() * s;
      fft_im_in[static_cast<size_t>(n)] = src[n].real() * s + src[n].imag() * c;
    }
    if (ant == 0) {
      fft1024(fft_re_in.data(), fft_im_in.data(), bins_re_a.data(), bins_im_a.data());
    } else {
      fft1024(fft_re_in.data(), fft_im_in.data(), bins_re_b.data(), bins_im_b.data());
    }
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
      for (int i = 0; i < kUsedCells; ++i) {
        const std::complex<float> x = bin(ant, i + kFirstUsedBin - 512);
        const std::complex<float> r(ramp_cos[static_cast<size_t>(i)], ramp_sin[static_cast<size_t>(i)]);
        cells[ant][i] = x * r;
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
  (void)batch;
  (void)callback;
  (void)spent;
}

void FrontEnd::equalize_in(EqIn const& record, Callback const& callback) {
  (void)record;
  (void)callback;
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
