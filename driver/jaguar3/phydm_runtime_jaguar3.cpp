/*
 * Retunes the receiver from its own error counts. A tick reads and resets the counters, then lets
 * dig move the gain, cck_pd move the CCK threshold, and edcca follow the gain that results. The
 * present gain is not cached but read back from the chip when needed; the object keeps the floor,
 * the running CCK average and the values last applied or logged.
 */
#include "driver/jaguar3/phydm_runtime_jaguar3.h"

#include "driver/jaguar3/bb_field_run.h"

#include <algorithm>

namespace jaguar3 {

namespace {

constexpr uint16_t kIgi = 0x1D70;  // bits 0-6 path A, bits 8-14 path B

uint32_t lo16(uint32_t v) { return v & 0xFFFF; }
uint32_t hi16(uint32_t v) { return v >> 16; }

// The IGI a cleared floor falls back to: lower on the DFS channels, where
// radar detection wants the receiver less sensitive to noise.
uint8_t default_igi(uint8_t channel) { return channel >= 52 && channel <= 144 ? 0x20 : 0x22; }

}  // namespace

PhydmRuntimeJaguar3::PhydmRuntimeJaguar3(RtlAdapter a, std::shared_ptr<Logger> l)
    : adapter(std::move(a)), logger(std::move(l)) {}

uint8_t PhydmRuntimeJaguar3::get_igi() { return uint8_t(adapter.transport->read32(kIgi) & 0x7F); }

void PhydmRuntimeJaguar3::set_igi(uint8_t igi) { BbFieldRun(adapter, kIgi).set(0x7F, igi).set(0x7F00, igi); }

// A new floor acts at once, but only raises the gain; clearing it only lowers the gain, to the
// channel's default. Later dig calls keep to the stored floor.
void PhydmRuntimeJaguar3::set_igi_floor(uint8_t floor, uint8_t channel) {
  const uint8_t previous = igi_floor;
  igi_floor = floor;
  if (floor != 0) {
    if (get_igi() < floor) set_igi(floor);
    return;
  }
  // Clearing a floor that was not set must leave the gain where dig put it.
  if (previous == 0) return;
  const uint8_t fallback = default_igi(channel);
  if (get_igi() > fallback) set_igi(fallback);
}

PhydmRuntimeJaguar3::FaStats PhydmRuntimeJaguar3::fa_statistics_and_reset() {
  auto& t = *adapter.transport;
  const uint32_t r2d04 = t.read32(0x2D04);
  const uint32_t r2d08 = t.read32(0x2D08);
  const uint32_t r2d10 = t.read32(0x2D10);
  const uint32_t r2d0c = t.read32(0x2D0C);
  const uint32_t r2d20 = t.read32(0x2D20);
  const uint32_t r1a5c = t.read32(0x1A5C);
  const uint32_t r2c08 = t.read32(0x2C08);
  const uint32_t r1a14 = t.read32(0x1A14);

  FaStats s;
  // Channel setting writes 0 to these two bits up to central channel 14 and 3 above it, so on 5
  // GHz the CCK counts stay out of both totals.
  s.cck_enabled = (r1a14 & 0x300) == 0;
  const uint32_t ofdm = hi16(r2d04) + lo16(r2d08) + hi16(r2d08) + lo16(r2d10) + hi16(r2d10) +
                        lo16(r2d0c) + lo16(r2d20) + hi16(r2d20);
  s.cck_fa = lo16(r1a5c);
  s.fa_total = ofdm + (s.cck_enabled ? s.cck_fa : 0);
  s.cca_total = hi16(r2c08) + (s.cck_enabled ? lo16(r2c08) : 0);

  // The tick runs every 2 s on a shared link: a run of fields of one
  // register reads it once.
  BbFieldRun(adapter, 0x1A2C).set(0xC000, 0).set(0xC000, 2).set(0x3000, 0).set(0x3000, 2);
  // Bit 31 stays 0 while bit 25 of 0x1EB4 is pulsed. All this follows the reads above, so the
  // counts are taken before they are reset.
  adapter.phy_set_bb_reg(0x1D2C, 0x80000000, 0);
  BbFieldRun(adapter, 0x1EB4).set(0x2000000, 1).set(0x2000000, 0);
  adapter.phy_set_bb_reg(0x1D2C, 0x80000000, 1);
  return s;
}

// Outside DFS, an IGI of 0x20 goes to 0x22 at 6000 false alarms, to 0x21 at 4500 and to 0x1E at
// 1000, and stays for 2000 to 4000.
void PhydmRuntimeJaguar3::dig(const FaStats& stats, bool dfs_band) {
  const int igi = get_igi();
  uint32_t high = 5000, middle = 4000, low = 2000;
  int lower = 0x1E, upper = 0x22;
  if (dfs_band) {
    high = 2000, middle = 1000, low = 250;
    lower = upper = 0x20;
  }
  // A floor above the upper bound lifts both bounds and so pins the gain: 0x30 gives 0x30 whatever
  // the count.
  lower = std::max<int>(lower, igi_floor);
  upper = std::max<int>(upper, igi_floor);

  int next = igi;
  if (stats.fa_total > high) {
    next = igi + 2;
  } else if (stats.fa_total > middle) {
    next = igi + 1;
  } else if (stats.fa_total < low) {
    next = igi - 2;
  }
  if (next < lower) next = lower;
  if (next > upper) next = upper;

  if (get_igi() != next) set_igi(uint8_t(next));
  if (next != dig_igi) {
    dig_igi = next;
    logger->info("Jaguar3 dig: IGI=0x{:02x} (fa={} cca={})", next, stats.fa_total,
                 stats.cca_total);
  }
}

void PhydmRuntimeJaguar3::cck_pd(const FaStats& stats) {
  auto& t = *adapter.transport;
  // The base values are read only once, because the writes below change these same registers:
  // reading them again would add the steps to an already raised threshold.
  if (!cck_pd_ready) {
    const uint32_t pd0 = t.read32(0x1AC8);
    const uint32_t pd1 = t.read32(0x1ACC);
    const uint32_t cs = t.read32(0x1AD0);
    const uint8_t pd[4] = {uint8_t(pd0), uint8_t(pd0 >> 8), uint8_t(pd1), uint8_t(pd1 >> 8)};
    const uint8_t cr[4] = {uint8_t(cs & 0x1F), uint8_t((cs >> 5) & 0x1F), uint8_t((cs >> 20) & 0x1F),
                           uint8_t((cs >> 25) & 0x1F)};
    static constexpr uint8_t kPdStep[5] = {0, 9, 12, 14, 17};
    static constexpr uint8_t kCsStep[5] = {0, 0, 1, 1, 1};
    for (int b = 0; b < 4; ++b) {
      for (int lv = 0; lv < 5; ++lv) {
        cck_pd_table[b].pd[lv] = uint8_t(pd[b] + kPdStep[lv]);
        cck_pd_table[b].cs[lv] = uint8_t(cr[b] + kCsStep[lv]);
      }
    }
    cck_pd_ready = true;
  }

  // The first sample starts the average; later ones weigh a quarter, so 1000 followed by 2000
  // gives 1250. The 64-bit factor keeps the tripled average from overflowing.
  cck_pd_fa_ma = cck_pd_fa_ma == 0xFFFFFFFF ? stats.cck_fa
                                            : uint32_t((3ull * cck_pd_fa_ma + stats.cck_fa) / 4);
  uint8_t level;
  if (cck_pd_fa_ma > 1000) {
    level = 1;
  } else if (cck_pd_fa_ma <= 499) {
    level = 0;
  } else {
    // Averages of 500 to 1000 keep the present level, so that it does not flip around a single
    // limit.
    return;
  }

  const uint32_t paths = (t.read32(0x1A2C) >> 17) & 0x3;
  const uint32_t bw = (t.read32(0x09B0) >> 2) & 0x3;
  // The table has blocks for two bandwidths and two path settings only. An 80 MHz channel reads as
  // 2 here, from the 0xA written to 0x09B0, and is left alone.
  if (paths > 1 || bw > 1) return;
  if (cck_pd_applied && cck_pd_lv == level && cck_pd_bw == bw && cck_pd_paths == paths + 1) return;

  const auto& block = cck_pd_table[2 * bw + paths];
  const uint8_t pd = block.pd[level];
  const uint8_t cs = block.cs[level];
  adapter.phy_set_bb_reg(bw == 0 ? 0x1AC8 : 0x1ACC, paths == 0 ? 0xFF : 0xFF00, pd);
  static constexpr uint32_t kCsMask[4] = {0x1F, 0x3E0, 0x1F00000, 0x3E000000};
  adapter.phy_set_bb_reg(0x1AD0, kCsMask[2 * bw + paths], cs);

  cck_pd_lv = level;
  cck_pd_bw = uint8_t(bw);
  cck_pd_paths = uint8_t(paths + 1);
  cck_pd_applied = true;
  // The old average was gathered under the old threshold, so the next sample starts afresh.
  cck_pd_fa_ma = 0xFFFFFFFF;
  logger->info("Jaguar3 cckpd: lv={} pd=0x{:02x} cs=0x{:02x} (fa_ma window)", level, pd, cs);
}

void PhydmRuntimeJaguar3::edcca(uint8_t igi) {
  // Both thresholds are written with 0x80 added modulo 256: an IGI of 40 or less gives H2L 40 as
  // 0xA8 and L2H 48 as 0xB0.
  const uint32_t v = igi >= 41 ? igi : 40;
  BbFieldRun(adapter, 0x084C).set(0x00FF0000, (v + 0x88) & 0xFF).set(0xFF000000, v ^ 0x80);
  if (int32_t(v + 8) != edcca_l2h) {
    edcca_l2h = int32_t(v + 8);
    logger->info("Jaguar3 edcca: L2H={} H2L={}", v + 8, v);
  }
}

void PhydmRuntimeJaguar3::tick(uint8_t channel, bool do_edcca, bool do_dig) {
  const FaStats stats = fa_statistics_and_reset();
  if (do_dig) dig(stats, channel >= 52 && channel <= 144);
  if (stats.cck_enabled) cck_pd(stats);
  // The gain is read again here because dig may just have changed it.
  if (do_edcca) edcca(get_igi());
}

}  // namespace jaguar3
