/*
 * Recognises Wi-Fi by traffic that comes and goes. measure_bursts reduces one step's grid to peaks
 * and busy shares per cell, and to burst and quiet counts for the channels the step covers well.
 * WifiWatch::add folds these into a fading band picture, picks candidate channels, drops those a
 * stronger neighbour explains and remembers the rest; networks() joins the remembered channels
 * into wider networks. Inside add the order matters: the picture must be updated before the
 * threshold and the shadow tests read it.
 */
#include "receiver/scan/wifi.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "receiver/scan/index.h"
#include "receiver/scan/psd.h"

namespace zk {

namespace {

struct Range {
  int first, last;
};
// 20 MHz channel numbers, stepped by 4; channel c is centred at 5000 + 5c MHz.
constexpr std::array<Range, 3> kWifiChannels = {{{36, 64}, {100, 144}, {149, 177}}};
constexpr std::array<Range, 7> kBlocks80 = {
    {{36, 48}, {52, 64}, {100, 112}, {116, 128}, {132, 144}, {149, 161}, {165, 177}}};

// Half a Wi-Fi channel's occupied width (16.6 MHz).
constexpr double kHalfChannelHz = 8.3e6;
// A steady carrier this wide inside a channel is no Wi-Fi burst.
constexpr double kSteadyHz = 1.5e6;
constexpr float kBusy = 4.0f;      // x noise: a busy cell
constexpr float kFilled = 0.9f;    // share of the channel busy at once
constexpr float kFlat = 31.622776f;  // 15 dB
constexpr float kDecay = 0.7943282f; // -1 dB per update
constexpr int64_t kRecentMs = 10000;
constexpr int64_t kMemoryMs = 300000;

int block80(int channel) {
  for (size_t i = 0; i < kBlocks80.size(); ++i) {
    if (channel >= kBlocks80[i].first && channel <= kBlocks80[i].last) return static_cast<int>(i);
  }
  return -1;
}

// Blocks that can pair up to 160 MHz share a number; 132 to 144 has no partner and gives -1.
int group160(int channel) {
  if (channel >= 36 && channel <= 64) return 0;
  if (channel >= 100 && channel <= 128) return 1;
  if (channel >= 149 && channel <= 177) return 2;
  return -1;
}

double channel_mhz(int c) { return 5000.0 + 5.0 * c; }

struct BurstBin {
  double mhz;
  float db;
  float share;
  float top_share;
};

// A burst bin near the midpoint of two channels busy all the time at their
// level: one wide signal spilling over both, not two networks.
bool busy_between(std::vector<BurstBin> const& bins, double a_mhz, double b_mhz, float level) {
  const double mid = (a_mhz + b_mhz) / 2;
  for (auto const& b : bins) {
    if (std::fabs(b.mhz - mid) <= 2.0 && b.top_share >= kFilled && b.db >= level + 3.0f) return true;
  }
  return false;
}

}  // namespace

// Needs at least 8 blocks and a positive noise and rate, otherwise the result is empty. One pass
// over the blocks finds peaks and busy counts per cell; a second, per channel, looks for bursts in
// the cells that are not steadily busy.
BurstStep measure_bursts(StepGrid const& grid, double centre_hz, double half_hz) {
  BurstStep out;
  if (grid.blocks <= 7 || !(grid.noise > 0) || !(grid.rate > 0) || !std::isfinite(grid.rate)) return out;
  constexpr int kSize = StepGrid::kSize;
  const float noise = grid.noise;
  const float busy = kBusy * noise;
  std::array<float, kSize> peak{};
  std::array<float, kSize> share{};
  std::array<bool, kSize> usable{};
  std::array<int, kSize> busy_blocks{};
  for (int k = 0; k < kSize; ++k) usable[static_cast<size_t>(k)] = grid.in_span(k);
  for (size_t b = 0; b < grid.blocks; ++b) {
    float const* m = grid.block(b);
    for (size_t k = 0; k < kSize; ++k) {
      peak[k] = std::max(peak[k], m[k]);
      busy_blocks[k] += m[k] > busy ? 1 : 0;
    }
  }
  const float blocks = static_cast<float>(grid.blocks);
  auto offset = [&](int k) { return static_cast<double>(k - kSize / 2) / kSize * grid.rate; };
  for (int k = 0; k < kSize; ++k) {
    const size_t i = static_cast<size_t>(k);
    if (!usable[i]) {
      peak[i] = 0;
      share[i] = 0;
      continue;
    }
    peak[i] /= noise;
    share[i] = static_cast<float>(busy_blocks[i]) / blocks;
    const double off = offset(k);
    // Half open, so steps 30 MHz apart with a half width of 15 MHz meet without sharing a cell.
    if (off >= -half_hz && off < half_hz) out.bins.push_back({centre_hz + off, peak[i], share[i]});
  }

  // Cells within 8.3 MHz of a channel centre; the constant is 8.3 MHz x 256, so 40 MS/s gives
  // floor(53.12) = 53 and 107 cells.
  const int64_t expected = 2 * clamp_index(std::floor(2'124'800'000.0 / grid.rate), 0, kSize, 0) + 1;
  for (auto const& range : kWifiChannels) {
    for (int c = range.first; c <= range.last; c += 4) {
      const double fc = channel_mhz(c) * 1e6;
      if (!(std::fabs(fc - centre_hz) < grid.rate / 2)) continue;
      std::vector<int> q;
      size_t n = 0, run = 0, longest = 0;
      int prev = -2;
      for (int k = 0; k < kSize; ++k) {
        const size_t i = static_cast<size_t>(k);
        if (!usable[i] || !(std::fabs(centre_hz + offset(k) - fc) <= kHalfChannelHz)) continue;
        ++n;
        // Cells busy in 90% of the blocks or more hold something steady. They stay out of q, so a
        // carrier inside the channel does not hide its quiet blocks.
        if (share[i] < kFilled) {
          q.push_back(k);
          run = 0;
        } else {
          // A gap in the usable cells restarts the run, so steady cells on both sides of the
          // centre notch are not added up.
          run = (k == prev + 1 && run > 0) ? run + 1 : 1;
          longest = std::max(longest, run);
        }
        prev = k;
      }
      const double nq = static_cast<double>(q.size());
      // At 40 MS/s a channel needs 91 of its 107 cells in view, 54 of them not steady, and no
      // steady run longer than 9 cells (1.41 MHz).
      if (static_cast<double>(n) < 0.85 * static_cast<double>(expected) ||
          nq < 0.5 * static_cast<double>(expected) ||
          !(static_cast<double>(longest) * grid.rate / kSize < kSteadyHz)) {
        continue;
      }
      BurstStep::Channel ch{c, 0, 0, 0};
      std::vector<float> vals(q.size());
      for (size_t b = 0; b < grid.blocks; ++b) {
        float const* m = grid.block(b);
        size_t g = 0;
        for (int k : q) g += m[k] > busy ? 1 : 0;
        const double gd = static_cast<double>(g);
        // Counted before the skip below, because quiet blocks are wanted over the whole step while
        // bursts stop at 2.
        if (gd <= 0.1 * nq) ++ch.quiet;
        if (ch.bursts >= 2 || !(gd >= 0.9 * nq)) continue;
        for (size_t j = 0; j < q.size(); ++j) vals[j] = m[q[j]];
        std::vector<float> sorted = vals;
        std::sort(sorted.begin(), sorted.end());
        const float hi = sorted[9 * q.size() / 10];
        const float lo = sorted[q.size() / 10];
        // The 90th percentile may be at most 15 dB above the 10th: 5 x noise at the low end allows
        // about 158 x at the high end.
        if (!(lo * kFlat >= hi)) continue;
        // A Wi-Fi frame fills its channel edge to edge in every row it spans.
        int rows = 0;
        // Looks at rows 0, 4, 8 and 12 of the block. Three of them must have half the cells above
        // twice the noise, so a short pulse that merely lifts the 16-row mean does not count.
        for (size_t r = 16 * b; r < 16 * b + 16; r += 4) {
          float const* p = grid.row(r);
          size_t over = 0;
          for (int k : q) over += p[k] > 2 * noise ? 1 : 0;
          rows += static_cast<double>(over) >= 0.5 * nq ? 1 : 0;
        }
        if (rows >= 3) ++ch.bursts;
      }
      std::vector<float> db;
      db.reserve(q.size());
      for (int k : q) db.push_back(static_cast<float>(10.0 * std::log10(peak[static_cast<size_t>(k)])));
      ch.level = median_of(std::move(db));
      out.channels.push_back(ch);
    }
  }
  return out;
}

std::string WifiNet::label() const {
  std::string s = "Wi-Fi " + std::to_string(first);
  if (last != first) s += "\xE2\x80\x93" + std::to_string(last);  // en dash
  return s;
}

// Joins neighbours inside an 80 MHz block first, then pairs of full blocks. Channels 36, 40 and 48
// give 36 to 40 and a separate 48, because the gap at 44 breaks the chain.
std::vector<WifiNet> group_wifi(std::vector<Wifi> const& list) {
  std::vector<Wifi> sorted = list;
  std::sort(sorted.begin(), sorted.end(), [](Wifi const& a, Wifi const& b) { return a.channel < b.channel; });
  std::vector<WifiNet> nets;
  for (auto const& w : sorted) {
    if (!nets.empty()) {
      WifiNet& n = nets.back();
      if (w.channel > 35 && w.channel == n.last + 4 && block80(w.channel) == block80(n.last) &&
          block80(w.channel) >= 0) {
        n.last = w.channel;
        n.active = n.active || w.active;
        continue;
      }
    }
    nets.push_back({w.channel, w.channel, 0, 0, w.active});
  }
  auto whole_block = [](WifiNet const& n) {
    const int b = block80(n.first);
    return b >= 0 && kBlocks80[static_cast<size_t>(b)].first == n.first &&
           kBlocks80[static_cast<size_t>(b)].last == n.last;
  };
  // 36 to 48 and 52 to 64 become 36 to 64. The joined entry no longer matches one whole block, so
  // it cannot take in a third.
  for (size_t i = 0; nets.size() >= 2 && i + 1 < nets.size(); ++i) {
    WifiNet& a = nets[i];
    WifiNet const& b = nets[i + 1];
    if (whole_block(a) && whole_block(b) && block80(b.first) == block80(a.first) + 1 &&
        group160(a.first) >= 0 && group160(a.first) == group160(b.first) && b.first == a.last + 4) {
      a.last = b.last;
      a.active = a.active || b.active;
      nets.erase(nets.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
  }
  for (auto& n : nets) {
    // The edges lie 10 MHz outside the end channels' centres: 36 to 48 spans 5170 to 5250 MHz.
    n.lo_mhz = 5.0 * n.first + 4990;
    n.hi_mhz = 5.0 * n.last + 5010;
  }
  return nets;
}

// The pointer refers into nets and lasts only as long as that vector stays unchanged; null means
// no network holds the carrier.
WifiNet const* wifi_for(std::vector<WifiNet> const& nets, Carrier const& c) {
  for (auto const& n : nets) {
    if (n.lo_mhz <= c.centre && c.centre <= n.hi_mhz && c.width <= n.hi_mhz - n.lo_mhz) return &n;
  }
  return nullptr;
}

// The grid is declared first in State, so its bin count is ready when the three arrays are sized
// to match.
WifiWatch::State::State(double start_hz, double stop_hz, double step_hz)
    : grid(start_hz, stop_hz, step_hz),
      peak(grid.times.size(), 0.0f),
      share(grid.times.size(), 0.0f),
      top_share(grid.times.size(), 0.0f) {}

WifiWatch::WifiWatch(double start_hz, double stop_hz, double step_hz) : state(start_hz, stop_hz, step_hz) {}

WifiWatch::~WifiWatch() = default;

// Reaches the grid only; remembered channels stay until they age out or are shadowed.
void WifiWatch::forget(double lo_hz, double hi_hz, int64_t before_ms) {
  state.grid.forget(lo_hz, hi_hz, before_ms);
}

void WifiWatch::add(BurstStep const& step, double lo_hz, double hi_hz, std::vector<Carrier> const& carriers,
                    int64_t t_ms) {
  State& s = state;
  TimedBins& g = s.grid;
  s.last_add_ms = t_ms;
  // A stamp of 0 marks a bin without data, so time 0 is stored as 1.
  const int64_t stamp = std::max<int64_t>(t_ms, 1);
  const int64_t count = g.count();

  // 1. The per-bin picture: consecutive burst bins falling into one grid bin
  // form a group.
  for (size_t i = 0; i < step.bins.size();) {
    const double x = std::round((step.bins[i].hz - g.start) / g.step);
    if (!(x >= 0 && x < static_cast<double>(count))) {
      ++i;
      continue;
    }
    const int64_t j = static_cast<int64_t>(x);
    double sum_peak = 0, sum_share = 0;
    float top = 0;
    size_t e = i;
    while (e < step.bins.size() && std::round((step.bins[e].hz - g.start) / g.step) == x) {
      sum_peak += step.bins[e].peak;
      sum_share += step.bins[e].share;
      top = std::max(top, step.bins[e].share);
      ++e;
    }
    const float n = static_cast<float>(e - i);
    const size_t b = static_cast<size_t>(j);
    float decayed = 0;
    // A held peak of 20 dB counts as 19 dB at the next update. Without a stamp the old peak and
    // share are ignored.
    if (g.times[b] > 0) {
      decayed = kDecay * s.peak[b];
    } else {
      s.share[b] = 0;
    }
    s.peak[b] = std::max(static_cast<float>(sum_peak) / n, decayed);
    // Closes a tenth of the gap: starting from 0, a steady share of 0.5 gives 0.05, then 0.095.
    s.share[b] += (static_cast<float>(sum_share) / n - s.share[b]) * 0.1f;
    s.top_share[b] = top;
    g.times[b] = stamp;
    i = e;
  }

  // 2. The burst bins of the sweep range.
  std::vector<BurstBin> bins;
  int first = 0, last = -1;
  g.inside(lo_hz, hi_hz, &first, &last);
  for (int j = first; j <= last; ++j) {
    const size_t b = static_cast<size_t>(j);
    if (g.times[b] <= 0) continue;
    bins.push_back({g.freq_of(j) / 1e6, static_cast<float>(10.0 * std::log10(std::max(s.peak[b], 1e-6f))),
                    s.share[b], s.top_share[b]});
  }
  float threshold = 6.0f;
  if (!bins.empty()) {
    std::vector<float> db;
    for (auto const& b : bins) db.push_back(b.db);
    auto at = db.begin() + static_cast<std::ptrdiff_t>(db.size() / 4);
    std::nth_element(db.begin(), at, db.end());
    // A lower quartile of 2 dB gives a threshold of 9 dB; one of -3 dB leaves it at 6 dB.
    threshold = std::max(6.0f, *at + 7.0f);
  }

  // 3. Candidates.
  std::vector<Wifi> cands;
  for (auto const& ch : step.channels) {
    // Traffic must both come and go within the step, so a steady signal fails for want of quiet
    // blocks.
    if (ch.bursts < 2 || ch.quiet < 2 || !(ch.level >= threshold)) continue;
    const double mhz = channel_mhz(ch.channel);
    std::vector<float> shares;
    for (auto const& b : bins) {
      if (std::fabs(b.mhz - mhz) <= kHalfChannelHz / 1e6) shares.push_back(b.share);
    }
    cands.push_back({ch.channel, mhz, ch.level, median_of(std::move(shares)) >= 0.05f});
  }
  std::vector<Wifi> recent;
  for (auto const& m : s.memory) {
    if (t_ms - m.seen_ms <= kRecentMs) recent.push_back(m.wifi);
  }
  std::sort(recent.begin(), recent.end(), [](Wifi const& a, Wifi const& b) { return a.channel < b.channel; });

  std::vector<Carrier> others;
  for (auto const& c : carriers) {
    bool near = false;
    // A carrier this close to a candidate or recent channel is taken as that network's own energy;
    // left in, it could shadow the very channel it belongs to.
    for (auto const& w : cands) near = near || !(std::fabs(c.centre - w.mhz) > kHalfChannelHz / 1e6);
    for (auto const& w : recent) near = near || !(std::fabs(c.centre - w.mhz) > kHalfChannelHz / 1e6);
    if (!near) others.push_back(c);
  }

  // 4. Drop shadows: a channel that a strong carrier or a stronger network
  // nearby explains.
  auto shadowed_by = [&](Wifi const& x, Wifi const& o) {
    if (o.channel == x.channel) return false;
    // Within 40 MHz, 10 dB more is enough. Across a block border 3 dB will do if the midpoint is
    // busy, such as 5250 MHz between channels 48 and 52.
    if (std::fabs(o.mhz - x.mhz) <= 40.0 && o.level >= x.level + 10.0f) return true;
    return block80(o.channel) != block80(x.channel) && o.level >= x.level + 3.0f &&
           busy_between(bins, x.mhz, o.mhz, x.level);
  };
  std::vector<Wifi> kept;
  for (auto const& x : cands) {
    bool drop = false;
    for (auto const& o : others) {
      // The reach beyond the carrier's edge grows by 1.5 MHz per dB: a 20 dB peak reaches 15 MHz,
      // with limits of 6 and 40 MHz.
      const double reach = std::min(40.0, std::max(6.0, 1.5 * (static_cast<double>(o.peak) - 10.0)));
      if (o.peak >= x.level + 10.0f && std::fabs(x.mhz - o.centre) < o.width / 2 + reach) drop = true;
    }
    // Dropped candidates still cast shadows, so the outcome does not depend on their order.
    for (auto const& o : cands) drop = drop || shadowed_by(x, o);
    for (auto const& o : recent) drop = drop || shadowed_by(x, o);
    if (!drop) kept.push_back(x);
  }

  // 5. The memory.
  std::erase_if(s.memory, [&](Memory const& e) {
    if (t_ms - e.seen_ms > kMemoryMs) return true;
    for (auto const& p : kept) {
      // A network kept now also removes older entries it explains.
      if (shadowed_by(e.wifi, p)) return true;
    }
    return false;
  });
  for (auto const& p : kept) {
    auto e = std::find_if(s.memory.begin(), s.memory.end(), [&](Memory const& m) { return m.wifi.channel == p.channel; });
    if (e == s.memory.end()) {
      s.memory.push_back({p, t_ms});
    } else {
      // Level and activity can only rise while the entry lives; both start afresh once it has been
      // erased.
      e->wifi.level = std::max(e->wifi.level, p.level);
      e->wifi.active = e->wifi.active || p.active;
      e->seen_ms = t_ms;
    }
  }
}

std::vector<WifiNet> WifiWatch::networks(double lo_hz, double hi_hz) const {
  std::vector<Wifi> live;
  for (auto const& m : state.memory) {
    // Age is measured from the last add, not from a clock, so the list stands still while no steps
    // arrive.
    if (state.last_add_ms - m.seen_ms <= kMemoryMs) live.push_back(m.wifi);
  }
  std::vector<WifiNet> out;
  for (auto const& n : group_wifi(live)) {
    // Filtering after the grouping lets a network that crosses the range's edge keep its full
    // width.
    if (n.hi_mhz > lo_hz / 1e6 && n.lo_mhz < hi_hz / 1e6) out.push_back(n);
  }
  return out;
}

}  // namespace zk
