// The HDZero front end's search and lock: the cyclic-prefix correlation that
// finds the symbol timing and the fine carrier offset, the integer offset
// from the power of the band against its centre gap, and the moves of a
// locked window.  Runs on the front end's thread.
#include "hdz/frontend.h"

#include "hdz/fft.h"
#include "hdz/frontend_parts.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <cassert>

namespace hdz {

using namespace frontend_parts;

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

}  // namespace hdz
