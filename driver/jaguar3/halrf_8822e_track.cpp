// RTL8822E runtime steps: thermal power tracking on 5 GHz channels with a
// synthesizer re-lock (LCK) when the temperature drifts, the thermal-meter
// reading for the device's thermal query, and the coexistence steps that
// hand the shared antenna to Wi-Fi.

#include "driver/jaguar3/halrf_8822e.h"

#include <algorithm>
#include <cstdlib>

namespace jaguar3 {

// Rows are the sub-bands chosen in thermal_track_8822e, columns the distance from the base
// temperature, 0 to 29. This table is for path A when warmer; entries are magnitudes and the
// caller adds the sign. On channel 36, 5 steps warmer gives 3.
const Halrf8822e::SwingTable Halrf8822e::k5ga_p = {{
    {0, 1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 13},
    {0, 1, 2, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 9, 10, 11, 12, 12, 13, 14, 14, 15, 16, 17, 17, 18, 19, 19, 20, 21},
    {0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12, 12, 13, 14, 15, 15, 16, 17, 18, 18, 19, 20, 21, 22, 22},
}};
const Halrf8822e::SwingTable Halrf8822e::k5gb_p = {{
    {0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 8, 8, 9, 9, 10, 11, 11, 12, 12, 13, 14, 14, 15, 15, 16, 16, 17},
    {0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 12, 13, 14, 15, 16, 16, 17, 18, 19, 20, 21, 21, 22, 23, 24},
    {0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 13, 14, 15, 15, 16, 17, 17, 18, 19, 19, 20},
}};
const Halrf8822e::SwingTable Halrf8822e::k5ga_n = {{
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 11, 11, 12, 12, 12, 13},
    {0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11},
}};
// The first row is all zero: on channels 15 to 64, path B gets no swing when it is colder than its
// base.
const Halrf8822e::SwingTable Halrf8822e::k5gb_n = {{
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14},
    {0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 10, 10, 10, 11, 11},
}};

namespace {
constexpr int kMaxDistance = 29;  // the last entry of a swing table
constexpr int kLckDrift = 4;      // thermal steps from the last re-lock
}  // namespace

// ---------------------------------------------------------------- power tracking

void Halrf8822e::set_pwr_track_ctx(uint8_t thermal_a, uint8_t thermal_b, uint8_t channel) {
  // A base of 0xFF marks a path as untracked: the tracking loop skips it, and returns early if
  // both are 0xFF.
  thermal_base = {thermal_a, thermal_b};
  pwr_track_channel = channel;
  // A new context starts the rings and the meters afresh; the samples,
  // the last swing and the re-lock baselines stay.
  thermal_armed = false;
  // With the counts at zero, only samples taken from now on enter the averages, though old values
  // still sit in the rings.
  thermal_index = {};
  thermal_count = {};
}

void Halrf8822e::pwr_track() { thermal_track_8822e(); }

// Sets, clears and sets bit 19 on both paths, then waits once for both. The flag keeps later
// readings from repeating the pulse and its delay until a new context clears it.
void Halrf8822e::thermal_arm() {
  for (uint8_t path = 0; path < 2; ++path) {
    rf_write(path, 0x42, 1u << 19, 1);
    rf_write(path, 0x42, 1u << 19, 0);
    rf_write(path, 0x42, 1u << 19, 1);
  }
  thermal_armed = true;
  delay_us(300);
}

// Reads path A only. Returns false when the meter gives zero; base is filled in either way and may
// be 0xFF.
bool Halrf8822e::read_thermal(uint8_t& thermal, uint8_t& base) {
  if (!thermal_armed) thermal_arm();
  thermal = uint8_t(rf_read(0, 0x42, 0x7E));
  base = thermal_base[0];
  return thermal != 0;
}

// Each call adds one sample per path and works from the average of up to four, both for the
// re-lock decision and for the swing, so a single odd reading has less effect.
void Halrf8822e::thermal_track_8822e() {
  // The context's channel is the bring-up's: 2.4 GHz bring-ups are not
  // tracked at all.
  const uint8_t channel = pwr_track_channel;
  if (channel < 15) return;
  if (thermal_base[0] == 0xFF && thermal_base[1] == 0xFF) return;
  // Row of the swing tables: channel 36 gives 0, 100 gives 1, 149 gives 2. Channels 65 to 99 use
  // row 1 too.
  const size_t sub_band = channel < 65 ? 0 : channel <= 144 ? 1 : 2;
  if (!thermal_armed) thermal_arm();

  for (uint8_t path = 0; path < 2; ++path) {
    const int base = thermal_base[path];
    if (base == 0xFF) continue;
    const uint8_t t = uint8_t(rf_read(path, 0x42, 0x7E));
    // Zero counts as no reading: the path keeps its present swing and the ring is not touched.
    if (t == 0) continue;

    auto& ring = thermal_samples[path];
    ring[thermal_index[path] & 3] = t;
    thermal_index[path] = uint8_t((thermal_index[path] + 1) & 3);
    if (thermal_count[path] < 4) ++thermal_count[path];
    int sum = 0;
    // The ring fills from slot 0, so its first thermal_count entries are the valid ones even
    // before it is full. Samples 30, 31 and 33 sum to 94 and average to 31. The count is at least
    // 1 here, so the division can't be by zero.
    for (size_t k = 0; k < thermal_count[path]; ++k) sum += ring[k];
    const int avg = uint8_t(sum / thermal_count[path]);

    // A negative baseline means none was taken yet: the first average becomes the baseline and
    // causes no re-lock.
    if (lck_base[path] < 0) {
      lck_base[path] = avg;
    } else if (std::abs(avg - lck_base[path]) >= kLckDrift) {
      logger->info("Jaguar3(8822e): LCK re-lock (path{} thermal avg={} lck_base={})", path, avg,
                   lck_base[path]);
      lck_trigger();
      // The re-lock runs on path A's RF registers for the whole chip, so both baselines move.
      // Otherwise path B would ask again for a drift already handled.
      lck_base = {avg, avg};
    }

    const int delta = std::min(std::abs(avg - base), kMaxDistance);
    const bool warmer = avg > base;
    const SwingTable& table = warmer ? (path ? k5gb_p : k5ga_p) : (path ? k5gb_n : k5ga_n);
    const int entry = table[sub_band][size_t(delta)];
    const int swing = warmer ? entry : -entry;
    // The swing goes in as a two's complement byte. Path A on channel 100 at 6 steps colder reads
    // 3 from the table, becomes -3 and is written as 0xFD. The write happens on every call;
    // last_swing only limits the log.
    bb_set(path ? 0x41A0 : 0x18A0, 0xFF, uint32_t(uint8_t(swing)));
    if (swing != last_swing[path]) {
      last_swing[path] = swing;
      logger->info("Jaguar3(8822e): pwr_track path{} thermal={} base={} delta={} swing={}", path,
                   avg, base, delta, swing);
    }
  }
}

// Two stages, each started by a 0-to-1 edge and followed by a wait for a busy bit to clear. Each
// wait is capped at 100 rounds of 1 ms, so the tracking call can block for about 200 ms. A timeout
// is not reported and the sequence goes on.
void Halrf8822e::lck_trigger() {
  rf_write(0, 0xCA, 0x1, 0);
  rf_write(0, 0xCA, 0x1, 1);
  for (int k = 0; k < 100; ++k) {
    delay_ms(1);
    if (!(rf_read(0, 0xC9, 0xFFFFF) & (1u << 5))) break;
  }
  rf_write(0, 0xCC, 1u << 18, 0);
  rf_write(0, 0xCC, 1u << 18, 1);
  for (int k = 0; k < 100; ++k) {
    delay_ms(1);
    if (!(rf_read(0, 0xCE, 0xFFFFF) & (1u << 11))) break;
  }
  rf_write(0, 0xCC, 1u << 18, 0);
}

// ---------------------------------------------------------------- coexistence

void Halrf8822e::force_wl_antenna() {
  adapter.rtw_write<uint16_t>(0x00AA, 0x8003);
  btc_write_indirect(0x38, 0xFF00, 0x77);
  adapter.rtw_write<uint8_t>(0x0073, uint8_t(adapter.transport->read8(0x0073) | 0x04));
}

void Halrf8822e::coex_wlan_only_init() {
  auto& t = *adapter.transport;
  auto or8 = [&](uint16_t a, uint8_t bits) { adapter.rtw_write<uint8_t>(a, uint8_t(t.read8(a) | bits)); };
  // Takes the bits to clear, not the mask to keep: and8(0x04C6, 0x20) clears bit 5 and leaves the
  // others.
  auto and8 = [&](uint16_t a, uint8_t bits) { adapter.rtw_write<uint8_t>(a, uint8_t(t.read8(a) & ~bits)); };

  or8(0x0550, 0x08);
  adapter.rtw_write<uint8_t>(0x0790, uint8_t((t.read8(0x0790) & 0xC0) | 0x05));
  adapter.rtw_write<uint8_t>(0x0778, 0x01);
  write32(0x0040, read32(0x0040) | 0x220);
  or8(0x04C6, 0x10);
  and8(0x04C6, 0x20);
  adapter.rtw_write<uint16_t>(0x0762, uint16_t(t.read16(0x0762) | 0x1000));
  and8(0x04FC, 0x03);
  btc_write_indirect(0x38, 1u << 7, 0);
  btc_write_indirect(0xA0, 0xFFFF, 0xFFFF);
  btc_write_indirect(0xA4, 0xFFFF, 0xFFFF);
  rf_write(1, 0x01, 0xFFFFF, 0x42000);
  or8(0x1C32, 0x40);
  and8(0x1C39, 0x10);
  or8(0x1C3B, 0x10);
  // Bit 3 is set for path B here and cleared for path A below. It lies in the low 12 bits that
  // iqk_afe_setting preserves, so that rewrite does not lose it.
  or8(0x4160, 0x08);
  and8(0x1860, 0x08);
  or8(0x1CA7, 0x08);
  force_wl_antenna();
  logger->info("Jaguar3(8822e): coex WiFi-only init applied (antenna -> WL)");
}

// The first four writes together put 0x33 into bits 8-15 of indirect register 0x38, the byte that
// force_wl_antenna sets to 0x77.
void Halrf8822e::coex_run_5g() {
  btc_write_indirect(0x38, 0xC000, 0);
  btc_write_indirect(0x38, 0x0C00, 0);
  btc_write_indirect(0x38, 0x3000, 3);
  btc_write_indirect(0x38, 0x0300, 3);
  adapter.rtw_write<uint8_t>(0x0073, uint8_t(adapter.transport->read8(0x0073) | 0x04));
  write32(0x06C0, 0xFFFFFFFF);
  write32(0x06C4, 0xFFFFFFFF);
  write32(0x06C8, 0xF0FFFFFF);
  adapter.rtw_write<uint16_t>(0x00AA, 0x8003);
}

// Repeats only the indirect register writes of coex_wlan_only_init and the antenna step, so it can
// be called again without redoing the whole setup.
void Halrf8822e::coex_keepalive() {
  btc_write_indirect(0x38, 1u << 7, 0);
  btc_write_indirect(0xA0, 0xFFFF, 0xFFFF);
  btc_write_indirect(0xA4, 0xFFFF, 0xFFFF);
  force_wl_antenna();
}

}  // namespace jaguar3
