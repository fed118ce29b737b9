// The HDZero equalizer: the channel from the scattered pilots, equalization
// and the combination of two antennas, the constellation's scale and sign,
// and how readable each symbol is.  Runs on the equalizer's thread ("hdz
// equalizer" in a watch; the front end's own on the single-thread path of
// push).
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

#include "hdz/equalizer_kernels.h"

#define ZK_KERNEL_NS base
#include "hdz/equalizer_kernel.h"
#undef ZK_KERNEL_NS

namespace hdz {

using namespace frontend_parts;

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
  // The front end summed the cells' power while they were fresh; read
  // again here they would come from another core's cache.
  const float raw = record.raw_power;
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
  const float a = (1.0f + c) * 0.5f, b = (1.0f - c) * 0.5f;
  hc = std::sqrt(a < 0.0f ? 0.0f : a);
  const float h = std::sqrt(b < 0.0f ? 0.0f : b);
  hs = s < 0.0f ? -h : h;
}

}  // namespace

void channel_gain(float const* pilot_re, float const* pilot_im, float const* pilot_count,
                  float dc_bins, Band band, float* magnitude, float* cosine, float* sine,
                  float* coef_re, float* coef_im, float* weight, Isa isa) {
  constexpr int G = kGridPositions;
  // 1-2. Magnitude and phase of the channel from the squared pilots: the
  // sign of each grid phasor is unknown here.
  // Every value formed and then chosen, in arrays of this function's own,
  // so that the positions share the lanes: a division under a branch, or
  // outputs that might overlap the inputs, would keep them apart.
  {
    float in_re[G], in_im[G], in_n[G], out_m[G], out_c[G], out_s[G];
    std::copy_n(pilot_re, G, in_re);
    std::copy_n(pilot_im, G, in_im);
    std::copy_n(pilot_count, G, in_n);
    for (int l = 0; l < G; ++l) {
      const bool counted = in_n[l] > 0.0f;
      const float n = counted ? in_n[l] : 1.0f;
      const float qr = in_re[l] / n, qi = in_im[l] / n;
      const float wr = counted ? qr : 1.0f, wi = counted ? qi : 0.0f;
      const float mag = std::sqrt(wr * wr + wi * wi);
      out_m[l] = std::sqrt(mag);
      const bool some = mag > 0.0f;
      float hc, hs;
      half_angle(wr / (some ? mag : 1.0f), wi, hc, hs);
      out_c[l] = some ? hc : 1.0f;
      out_s[l] = some ? hs : 0.0f;
    }
    std::copy_n(out_m, G, magnitude);
    std::copy_n(out_c, G, cosine);
    std::copy_n(out_s, G, sine);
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
  // 6. Interpolation to every bin.  Finite phasors (all but always) take
  // the kernels; the complex operator below recovers infinities, as the
  // kernels' plain products do not.
  bool finite = true;
  for (int l = 0; l < G; ++l) finite &= std::isfinite(cosine[l]) & std::isfinite(sine[l]);
  if (finite) {
    detail::EqCells const& cells_k = isa == Isa::avx2 && has_avx2() ? avx2::kEqCells : base::kEqCells;
    cells_k.interpolate(magnitude, cosine, sine, G, coef_re, coef_im, weight);
    return;
  }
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
                 chan_a.sine, chan_a.coef_re, chan_a.coef_im, two ? chan_a.weight : nullptr, isa);
    if (two) {
      channel_gain(second->pilot_b_re, second->pilot_b_im, pilot_count, dc_bins, band,
                   chan_b.magnitude, chan_b.cosine, chan_b.sine, chan_b.coef_re, chan_b.coef_im,
                   chan_b.weight, isa);
    }
  }

  // 2-4. Equalize, and combine two antennas by maximum ratio.  Products are
  // written out: the complex operator's checks for infinities cost more
  // than the product.
  detail::EqCells const& cells_k = isa == Isa::avx2 && has_avx2() ? avx2::kEqCells : base::kEqCells;
  std::complex<float>* out = eq_cells.data();
  float* const used = reinterpret_cast<float*>(out + kFirstUsedBin);
  float g_a = 1.0f, g_b = 1.0f, r_low = 1.0f, r_high = 1.0f;
  if (!two) {
    cells_k.equalize_into(chan_a.coef_re, chan_a.coef_im, reinterpret_cast<float const*>(cells), used,
                          kUsedCells);
  } else {
    float ea_re[kUsedCells], ea_im[kUsedCells];
    float eb_re[kUsedCells], eb_im[kUsedCells];
    cells_k.equalize(chan_a.coef_re, chan_a.coef_im, reinterpret_cast<float const*>(cells), ea_re, ea_im,
                     kUsedCells);
    cells_k.equalize(chan_b.coef_re, chan_b.coef_im, reinterpret_cast<float const*>(second->cells_b), eb_re, eb_im,
                     kUsedCells);
    const float la = second->noise[0], lb = second->noise[1];
    const float big = 1e9f / (std::max(la, lb) + 1e-30f);
    g_a = la > 0.0f ? std::min(1.0f / la, big) : big;
    g_b = lb > 0.0f ? std::min(1.0f / lb, big) : big;
    constexpr int kLowCount = kCentreBin - kFirstUsedBin;  // bins 69..512
    float dot[2] = {0.0f, 0.0f};
    for (int h = 0; h < 2; ++h) {
      const int from = h == 0 ? 0 : kLowCount, to = h == 0 ? kLowCount : kUsedCells;
      dot[h] = cells_k.agreement(chan_a.weight, chan_b.weight, ea_re, ea_im, eb_re, eb_im, from, to) * g_a * g_b;
    }
    r_low = dot[0] >= 0.0f ? 1.0f : -1.0f;
    r_high = dot[1] >= 0.0f ? 1.0f : -1.0f;
    // One sign per half rather than a choice per bin, so that the loop
    // vectorises.
    cells_k.combine(chan_a.weight, chan_b.weight, ea_re, ea_im, eb_re, eb_im, g_a, g_b, r_low, 0, kLowCount, used);
    cells_k.combine(chan_a.weight, chan_b.weight, ea_re, ea_im, eb_re, eb_im, g_a, g_b, r_high, kLowCount,
                    kUsedCells, used);
  }

  // 5. The mean data power sets the scale of the constellation.
  float const* oxy = reinterpret_cast<float const*>(out);
  const float p_sum = cells_k.power(LAY.data_weight, oxy, kFirstUsedBin, kFirstUsedBin + kUsedCells);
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
  // The error sums eight partial sums, which round differently from one
  // running sum, within float rounding; the shares count whole weights (0
  // or 1), exact in any order.
  float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  cells_k.sit(LAY.common_weight, oxy, kFirstUsedBin, kCentreBin, eq.scale_low, own, sums);
  cells_k.sit(LAY.common_weight, oxy, kCentreBin, kFirstUsedBin + kUsedCells, eq.scale_high, own, sums);
  const float err = sums[0], inner = sums[1], own_inner = sums[2], axis = sums[3];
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

}  // namespace hdz
