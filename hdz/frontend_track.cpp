// The HDZero front end's symbol tracking: each locked symbol turned by the
// carrier offset and transformed, its common phase and timing slope from the
// continual pilots, the carrier and timing loops, the scattered-pilot kind,
// and the record for the equalizer.  Runs on the front end's thread.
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

#define ZK_KERNEL_NS base
#include "hdz/track_kernel.h"
#undef ZK_KERNEL_NS

namespace hdz {

using namespace frontend_parts;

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

void FrontEnd::track(Callback const& callback) {
  while (locked) {
    // 1. Wait for the whole window of the next symbol.
    if (symbol_pos + 1049.0 > static_cast<double>(written)) return;
    const auto t0 = Clock::now();
    const bool two = antennas == 2;
    detail::TrackCells const& tk = isa == Isa::avx2 && has_avx2() ? avx2::kTrackCells : base::kTrackCells;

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
    float phi[24], wt[24], s_re[24], s_im[24], ref_power[24];
    for (int m = 0; m < 24; ++m) {
      const int k = PILOTS[m] + 1;
      std::complex<float> s{};
      float power = 0.0f;
      for (int ant = 0; ant < antennas; ++ant) {
        s += bin(ant, k) * std::conj(refs[ant][m]);
        power += std::norm(refs[ant][m]);
      }
      s_re[m] = s.real();
      s_im[m] = s.imag();
      ref_power[m] = power;
    }
    if (tk.weights(s_re, s_im, ref_power, wt, 24)) {
      for (int m = 0; m < 24; ++m) wt[m] = magnitude({s_re[m], s_im[m]}) / (ref_power[m] + 1e-30f);
    }
    tk.angles(s_im, s_re, phi, 24);
    for (int m = 0; m < 24; ++m) phi[m] += static_cast<float>((PILOTS[m] + 1) * slope_w);
    float steps[24];
    for (int m = 1; m < 24; ++m) steps[m - 1] = phi[m] - phi[m - 1];
    tk.wraps(steps, steps, 23);
    float mean_step = 0.0f;
    for (int m = 0; m < 23; ++m) mean_step += steps[m];
    const float s_bin = mean_step / static_cast<float>(PILOTS[23] - PILOTS[0]);
    float psi[24], half_sin[24], half_cos[24];
    for (int m = 0; m < 24; ++m) psi[m] = phi[m] - s_bin * PILOTS[m];
    tk.wraps(psi, psi, 24);
    tk.half_sincos(psi, half_sin, half_cos, 24);
    float kc = 0.0f, js = 0.0f, wsum = 0.0f;
    for (int m = 0; m < 24; ++m) {
      const float sh = half_sin[m], ch = half_cos[m];
      kc += wt[m] * (1.0f - 2.0f * sh * sh);
      js += wt[m] * (2.0f * sh * ch);
      wsum += wt[m];
    }
    float theta;
    tk.angles(&js, &kc, &theta, 1);
    const float rho = std::sqrt(kc * kc + js * js) / (wsum + 1e-30f);
    float sx = 0.0f, sy = 0.0f, sxy = 0.0f, sxx = 0.0f;
    float residual[24];
    for (int m = 0; m < 24; ++m) residual[m] = psi[m] - theta;
    tk.wraps(residual, residual, 24);
    for (int m = 0; m < 24; ++m) {
      const float x = PILOTS[m];
      const float y = residual[m];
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
    EqIn& rec = eq_out ? next_record(false)
                       : eq_ring[static_cast<size_t>(symbols % static_cast<uint64_t>(eq_delay + 1))];
    if (eq_out) {
      // A record of eq_out is new and not zeroed, or a spent one: clear what
      // this symbol leaves unwritten (the ring's records were zeroed once and
      // keep these zeros).
      if (symbols + 1 <= static_cast<uint64_t>(eq_delay)) {
        rec.eq_kind = 0;
        rec.dc_bins = 0.0f;
        std::fill_n(rec.pilot_re, kGridPositions, 0.0f);
        std::fill_n(rec.pilot_im, kGridPositions, 0.0f);
        std::fill_n(rec.pilot_count, kGridPositions, 0.0f);
      }
      if (!two || symbols + 1 <= static_cast<uint64_t>(eq_delay)) {
        rec.noise[0] = rec.noise[1] = 0.0f;
        std::fill_n(rec.pilot_b_re, kGridPositions, 0.0f);
        std::fill_n(rec.pilot_b_im, kGridPositions, 0.0f);
      }
      if (!two) std::fill_n(rec.cells_b, kUsedCells, std::complex<float>{});
    }
    rec.kind = EqIn::kSymbol;
    rec.symbol = symbols;
    rec.antennas = static_cast<uint8_t>(antennas);

    // 10. Cells with the phase line removed.  The ramp is made as the cells
    // are turned and their power summed on the way.
    const double alpha69 = slope_w * (kFirstUsedBin - 512) - slope * (kFirstUsedBin - kCentreBin) - phase0;
    float head_cos[32], head_sin[32], c32, s32;
    ramp_start(head_cos, head_sin, alpha69, slope_w - slope, c32, s32);
    std::complex<float>* cells[2] = {rec.cells_a, two ? rec.cells_b : nullptr};
    float lanes[32] = {};
    bool recovered = false;
    for (int ant = 0; ant < antennas; ++ant) {
      // Cell i is bin i + kFirstUsedBin - 512, taken modulo 1024: the cells
      // below the wrap come from the top of the transform.
      constexpr int kWrap = 512 - kFirstUsedBin;  // the first cell of bin 0
      // The product written out, so that it vectorises; where both parts
      // come out not a number, the library's product (which recovers
      // infinities) is taken instead, as before.
      float* out = reinterpret_cast<float*>(cells[ant]);
      if (tk.turn_ramp(bre[ant] + 1024 - kWrap, bim[ant] + 1024 - kWrap, kWrap, bre[ant], bim[ant], head_cos,
                       head_sin, c32, s32, out, kUsedCells, lanes)) {
        ramp(ramp_cos.data(), ramp_sin.data(), kUsedCells, alpha69, slope_w - slope);
        for (int i = 0; i < kUsedCells; ++i) {
          const std::complex<float> x = bin(ant, i + kFirstUsedBin - 512);
          const std::complex<float> r(ramp_cos[static_cast<size_t>(i)], ramp_sin[static_cast<size_t>(i)]);
          cells[ant][i] = x * r;
        }
        recovered = true;
      }
    }
    if (recovered) {
      rec.raw_power = tk.power(reinterpret_cast<float const*>(cells[0]),
                               two ? reinterpret_cast<float const*>(cells[1]) : nullptr, kUsedCells);
    } else {
      for (int w = 16; w >= 1; w /= 2)
        for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
      rec.raw_power = lanes[0];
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
      static_assert(kPilotsPerKind <= 32);
      for (int k = 0; k < 4; ++k) {
        float p[32] = {};
        for (int j = 0; j < kPilotsPerKind; ++j) {
          const int at = LAY.grid_bin[k + 4 * j] - kFirstUsedBin;
          p[j] = 0.0f;
          for (int ant = 0; ant < antennas; ++ant) p[j] += std::norm(cells[ant][at]);
        }
        int smaller[32];
        tk.ranks(p, smaller, kPilotsPerKind);
        float score = 0.0f;
        for (int j = 0; j < kPilotsPerKind; ++j) {
          if (smaller[j] == 13 || smaller[j] == 14) score += p[j];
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

}  // namespace hdz
