// The RTL8822C IQ calibration: LO leakage (LOK), TX IQ (TXK) and RX IQ
// (RXK, with an RX gain search) of both paths, run by the chip's
// calibration engine from the program the host loads first. The chip's
// MAC, BB and RF state is backed up once per run and put back after every
// attempt; the coexistence word 0x38 is put back after every one-shot.

#include "driver/jaguar3/halrf_8822c.h"

#include "driver/jaguar3/tables_jaguar3.h"

#include <algorithm>
#include <iterator>

namespace jaguar3 {

namespace {

constexpr int A = 0;
constexpr int B = 1;

// Backed up once per run, written back in this order after every attempt.
// 0x1A14 is listed twice, as the engine's set-up touches it twice.
constexpr std::array<uint16_t, 24> kMacBb{0x0520, 0x001C, 0x0070, 0x0820, 0x0824, 0x1C38,
                                          0x1C68, 0x1D60, 0x180C, 0x410C, 0x1C3C, 0x1A14,
                                          0x1D58, 0x1D70, 0x1864, 0x4164, 0x186C, 0x416C,
                                          0x1A14, 0x1E70, 0x080C, 0x1E7C, 0x18A4, 0x41A4};
// RF registers backed up, each for path A then path B.
constexpr std::array<uint8_t, 3> kRfBackup{0x19, 0xDF, 0x9E};

constexpr uint32_t kMaxStageCalls = 100;
constexpr uint32_t kMaxRxCalls = 61;
constexpr uint32_t kCheckCalReads = 30000;

// A LOK result sits at the rail when either code field is at an end of its
// range: (field - 4) in unsigned arithmetic leaves only 4-56 at or below 55.
bool lok_in_range(uint32_t rf58) {
  const uint32_t i = (rf58 >> 8) & 0x3C, q = (rf58 >> 14) & 0x3C;
  return i - 4u <= 55u && q - 4u <= 55u;
}

}  // namespace

// ---------------------------------------------------------------- the run

void Halrf8822c::phy_iq_calibrate(ChannelWidth_t width, uint8_t channel) {
  replay_iqk_restores();

  narrow = width == CHANNEL_WIDTH_5 || width == CHANNEL_WIDTH_10;
  // Any width the driver does not know calibrates as 20 MHz.
  bw_code = width == CHANNEL_WIDTH_40 ? 1 : width == CHANNEL_WIDTH_80 ? 2 : 0;
  band_5g = channel > 14;
  rf18_saved = rf_read(A, 0x18, 0xFFFFF);
  ++iqk_runs;
  iqk_steps = 0;
  iqk_stage = 0;
  rxk_stage = 0;

  btc_saved = btc_read_indirect(0x38);
  information();

  previous = result;
  for (PathResult& r : result) {
    r.txk_fail = true;
    r.rxk_fail = true;
    r.rx_gain_word = 0;
    r.rx_gain_search = 0;
    r.tx_comp = 0;
    r.rx_comp = 0;
  }

  for (size_t i = 0; i < kMacBb.size(); ++i) mac_bb_backup[i] = r32(kMacBb[i]);
  for (size_t i = 0; i < kRfBackup.size(); ++i) {
    rf_backup[2 * i] = rf_read(A, kRfBackup[i], 0xFFFFF);
    rf_backup[2 * i + 1] = rf_read(B, kRfBackup[i], 0xFFFFF);
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    mac_bb_pending = true;
    rf_pending = true;
    macbb();
    bb_for_dpk_setting();
    afe_setting(true);
    nctl();
    for (uint32_t calls = 0; calls < kMaxStageCalls && iqk_stage < 7; ++calls) iqk_by_path();
    afe_setting(false);
    restore_rf();
    rf_pending = false;
    restore_mac_bb();
    mac_bb_pending = false;
    if (iqk_stage >= 7) break;
    // The next attempt goes on from the stage this one stopped at.
    iqk_steps = 0;
    delay_ms(5);
  }

  fill_report(0);
  const PathResult& a = result[A];
  const PathResult& b = result[B];
  logger->info("Jaguar3: IQK done (LOK fail A/B={}/{}, TXK A/B={}/{}, RXK A/B={}/{})", a.lok_fail,
               b.lok_fail, a.txk_fail, b.txk_fail, a.rxk_fail, b.rxk_fail);
}

void Halrf8822c::information() {
  dpk_bypass = bb_get(0x1E7C, 1u << 30) != 0;
  rf18_bit16 = rf_read(A, 0x18, 1u << 16) != 0;
}

void Halrf8822c::start_iqk(bool segmented) {
  const uint8_t segment = bw_code == 2 ? 2 : 4;
  for (uint32_t calls = 0; calls < kMaxStageCalls && iqk_stage < 7; ++calls) {
    iqk_by_path();
    if (segmented && iqk_steps >= segment) break;
  }
}

void Halrf8822c::fill_report(uint8_t index) {
  if (index > 1) return;
  const auto& slot = index == 0 ? result : previous;
  const PathResult& a = slot[A];
  const PathResult& b = slot[B];
  w32(0x1B00, 0x00000008);
  bb(0x1BF0, 0xFFFF, uint32_t(a.txk_fail) | uint32_t(a.rxk_fail) << 4);
  w32(0x1BE8, a.rx_gain_word);
  w32(0x1B00, 0x0000000A);
  bb(0x1BF0, 0xFFFF, uint32_t(b.txk_fail) << 1 | uint32_t(b.rxk_fail) << 5);
  w32(0x1BE8, b.rx_gain_word);
}

void Halrf8822c::nctl() {
  // The count is of {address, mask, value} entries; never past the array.
  const uint32_t entries =
      std::min<uint32_t>(array_mp_8822c_iqk_nctl_len, uint32_t(std::size(array_mp_8822c_iqk_nctl) / 3));
  for (uint32_t i = 0; i < entries; ++i) {
    const uint16_t addr = uint16_t(array_mp_8822c_iqk_nctl[3 * i]);
    const uint32_t mask = array_mp_8822c_iqk_nctl[3 * i + 1];
    const uint32_t value = array_mp_8822c_iqk_nctl[3 * i + 2];
    if (mask == 0xFFFFFFFF) {
      w32(addr, value);
    } else {
      bb(addr, mask, value);
    }
  }
}

// ---------------------------------------------------------------- stages

void Halrf8822c::iqk_by_path() {
  switch (iqk_stage) {
    case 0: rx_iqk(A); break;
    case 1: lok_tune(A); break;
    case 2:
      txk_setting(A);
      one_shot(A, Shot::txk);
      rf_write(A, 0xEF, 0x10, 0);
      ++iqk_steps;
      break;
    case 3: rx_iqk(B); break;
    case 4: lok_tune(B); break;
    case 5:
      txk_setting(B);
      one_shot(B, Shot::txk);
      rf_write(B, 0xEF, 0x10, 0);
      ++iqk_steps;
      break;
    case 6: break;
    default: return;  // done
  }
  if (++iqk_stage == 7) close_engine();
}

void Halrf8822c::rx_iqk(int path) {
  // Every call moves rxk_stage on by one, a gain search that gave up
  // included; a path is done when a call leaves it at 6.
  for (uint32_t calls = 0; calls < kMaxRxCalls; ++calls) {
    const bool gave_up = rx_iqk_by_path(path);
    if (!gave_up && rxk_stage >= 6) break;
  }
  rxk_stage = 0;
  ++iqk_steps;
}

bool Halrf8822c::rx_iqk_by_path(int path) {
  bool gave_up = false;
  switch (rxk_stage) {
    case 0:
      lok_for_rxk_setting(path);
      lok_one_shot(path, true);
      break;
    case 2:
      rxk1_setting(path);
      one_shot(path, Shot::rxk1);
      break;
    case 3: {
      rxk2_setting(path, true);
      int searches = 0;
      bool moved = true;
      while (moved && searches < 6) {
        moved = gain_search_fail(path, 2);
        ++searches;
      }
      gave_up = searches > 5;
      break;
    }
    case 4:
      rxk2_setting(path, false);
      one_shot(path, Shot::rxk2);
      break;
    default: break;  // 1 and 5 wait a call; 6 is the end
  }
  if (rxk_stage < 6) ++rxk_stage;
  return gave_up;
}

void Halrf8822c::close_engine() {
  for (int path : {A, B}) {
    const PathResult& r = result[size_t(path)];
    select_path(path);
    bb(0x1BB8, 0x100000, 0);
    bb(0x1BCC, 0xFF, 0);
    if (narrow) {
      bb(0x1B20, 0x4000000, 0);
      w32(0x1B38, r.tx_comp);
      w32(0x1B3C, r.rx_comp);
    } else {
      bb(0x1B20, 0x4000000, 1);  // CFIR mode
      w32(0x1B38, 0x40000000);
      w32(0x1B3C, 0x40000000);
    }
    rf_write(path, 0x00, 0xF0000, 0x3);
  }
}

// ---------------------------------------------------------------- settings

void Halrf8822c::cal_path_off() {
  bb(0x1BB8, 0x100000, 0);
  bb(0x1B00, 0x6, 0);
  bb(0x1BCC, 0x3F, 0x3F);
  bb(0x1B00, 0x6, 1);
  bb(0x1BCC, 0x3F, 0x3F);
}

void Halrf8822c::select_path(int path) { w32(0x1B00, uint32_t(path) * 2 | 0x08); }

void Halrf8822c::nctl_rate() { bb(0x1B2C, 0xFFF, narrow ? 0x008 : 0x038); }

void Halrf8822c::lok_setting(int path, uint32_t gain) {
  cal_path_off();
  select_path(path);
  bb(0x1B20, 0xC0000000, 0);
  bb(0x1B20, 0x3E0, 0x12);
  rf_write(path, 0xDF, 1u << 4, 0);
  rf_write(path, 0x9E, 1u << 5 | 1u << 10, 0);
  rf_write(path, 0xDE, 1u << 16, 1);
  if (band_5g) {
    rf_write(path, 0x56, 0xFFF, 0x868);
    rf_write(path, 0xEF, 1u << 2, 1);
    rf_write(path, 0x33, 1u << 0, 0);
  } else {
    rf_write(path, 0x56, 0xFFF, 0x887);
    rf_write(path, 0xEF, 1u << 2, 1);
  }
  rf_write(path, 0x08, 0x70, gain);
  rf_write(path, 0xEF, 1u << 2, 0);
  rf_write(path, 0x57, 1u << 0, 0);
  rf_write(path, 0xEF, 1u << 4, 1);
  rf_write(path, 0x33, 0x7F, band_5g ? 0x20 : 0);
  w8(0x1BCC, 0x09);
  w8(0x1B10, 0x00);
  nctl_rate();
}

void Halrf8822c::txk_setting(int path) {
  select_path(path);
  bb(0x1BB8, 0x100000, 0);
  w32(0x1B20, 0x00040008);
  if (band_5g) {
    rf_write(path, 0xDF, 1u << 6, 1);
    rf_write(path, 0x64, 0xF0, 0x1);
    rf_write(path, 0x56, 0xFFF, 0x8C6);
  } else {
    rf_write(path, 0x56, 0xFFF, 0x887);
  }
  w8(0x1BCC, 0x09);
  nctl_rate();
}

void Halrf8822c::lok_for_rxk_setting(int path) {
  cal_path_off();
  select_path(path);
  bb(0x1BB8, 0x100000, 0);
  bb(0x1B20, 0xC0000000, 0);
  rf_write(path, 0x53, 1u << 0, 1);
  rf_write(path, 0x00, 0xF0000, 0x7);
  // Bits 5 and 10 in one write.
  rf_write(path, 0x9E, 1u << 5 | 1u << 10, 1u << 0 | 1u << 5);
  uint32_t rf56 = 0;
  uint32_t rf33_bit0 = 1;
  if (!band_5g) {
    bb(0x1B20, 0x3E0, 0x12);
    rf56 = 0x010;
    rf33_bit0 = 0;
  }
  rf_write(path, 0xDE, 1u << 16, 1);
  rf_write(path, 0x56, 0xFFF, rf56);
  rf_write(path, 0xEF, 1u << 2, 1);
  rf_write(path, 0x33, 1u << 0, rf33_bit0);
  rf_write(path, 0x08, 0x70, 4);
  rf_write(path, 0xEF, 1u << 2, 0);
  rf_write(path, 0x57, 1u << 0, 0);
  rf_write(path, 0xEF, 1u << 4, 1);
  rf_write(path, 0x33, 0x7F, band_5g ? 0x20 : 0);
  w8(0x1BCC, 0x09);
  rf_write(path, 0xEF, 1u << 4, 1);
  w8(0x1B10, 0x00);
  w8(0x1BCC, 0x12);
  nctl_rate();
}

void Halrf8822c::rxk1_setting(int path) {
  cal_path_off();
  select_path(path);
  bb(0x1BB8, 0x100000, 0);
  bb(0x1B20, 0xC0000000, 0);
  bb(0x1B20, 0x3E0, 0x12);
  rf_write(path, 0xDE, 1u << 16, 1);
  rf_write(path, 0x56, 0xFFF, band_5g ? 0x000 : 0x020);
  w8(0x1BCC, 0x12);
  nctl_rate();
}

void Halrf8822c::rxk2_setting(int path, bool first) {
  select_path(path);
  bb(0x1B20, 0xC0000000, 0);
  if (first) rx_gain_index = 18;
  uint32_t word;
  if (band_5g) {
    rf_write(path, 0xDE, 1u << 16, 1);
    rf_write(path, 0x56, 0xFFF, 0);
    w8(0x1BCC, uint8_t(rx_gain_index));
    word = 0x00070C08;
  } else {
    w8(0x1BCC, uint8_t(rx_gain_index));
    rf_write(path, 0xDE, 1u << 16, 1);
    rf_write(path, 0x56, 0xFFF, 0x020);
    word = 0x00071808;
  }
  bb(0x1B18, 0x2, 1);
  w32(0x1B24, word);
  w8(0x1B10, 0x00);
  nctl_rate();
}

// ---------------------------------------------------------------- one-shots

void Halrf8822c::grant_wl() {
  // Open before the first write: a throw from here on leaves the saved
  // word to be put back by the next run.
  grant_pending = true;
  set_gnt_wl_high();
}

void Halrf8822c::release_grant() {
  set_gnt_wl_gnt_bt(false);
  grant_pending = false;
}

void Halrf8822c::one_shot(int path, Shot kind) {
  grant_wl();
  uint32_t command = 0;
  switch (kind) {
    case Shot::txk: command = narrow ? 0x100 : 0x400 + bw_code * 0x100u; break;
    case Shot::rxk1: command = narrow ? 0x200 : 0x700 + bw_code * 0x100u; break;
    case Shot::rxk2: command = narrow ? 0x300 : 0xA00 + bw_code * 0x100u; break;
  }
  command |= 0x10u << path | uint32_t(path) * 2 | 0x08;
  delay_us(10);
  w32(0x1B00, command);
  w32(0x1B00, command + 1);
  const uint32_t verdict = check_cal(path, true);
  if (path == B) rf_write(B, 0x00, 0xF0000, 0x1);
  PathResult& r = result[size_t(path)];
  // A fail flag clears only on the engine's pass: a one-shot that timed out
  // or failed leaves its path marked, and its RX compensation off.
  const bool passed = verdict == 2;
  if (kind == Shot::rxk2) {
    select_path(path);
    const uint32_t rf0 = rf_read(path, 0x00, 0xFFFFF);
    r.rx_gain_word = uint16_t(rx_gain_index << 8 | ((rf0 >> 5) & 0xFF));
    if (passed) r.rxk_fail = false;
    if (narrow) {
      r.rx_comp = r32(0x1B3C);
    } else {
      get_cfir(false, path);
    }
  } else if (kind == Shot::txk) {
    select_path(path);
    if (passed) r.txk_fail = false;
    if (narrow) {
      r.tx_comp = r32(0x1B38);
    } else {
      get_cfir(true, path);
    }
  }
  release_grant();
}

void Halrf8822c::lok_one_shot(int path, bool /*for_rxk*/) {
  grant_wl();
  delay_us(10);
  rf_direct_access(path, false);
  const uint32_t command = 0x10u << path | uint32_t(path) * 2 | 0x08;
  w32(0x1B00, command);
  w32(0x1B00, command + 1);
  delay_ms(2);
  rf_direct_access(path, true);
  rf_write(path, 0xEF, 1u << 4, 0);
  const uint32_t verdict = check_cal(path, false);
  if (path == B) rf_write(B, 0x00, 0xF0000, 0x1);
  PathResult& r = result[size_t(path)];
  r.lok_word = rf_read(path, 0x58, 0xFFFFF);
  // Only a completed one-shot clears the flag.
  if (verdict != 0) r.lok_fail = false;
  release_grant();
}

uint32_t Halrf8822c::check_cal(int path, bool read_result) {
  bool done = false;
  for (uint32_t reads = 0; reads < kCheckCalReads; ++reads) {
    if (r8(0x2D9C) == 0x55) {
      done = true;
      break;
    }
    delay_us(10);
  }
  uint32_t verdict = 0;
  if (!done) {
    logger->error("Jaguar3 IQK: check_cal timeout");
  } else if (!read_result || bb_get(0x1B08, 1u << 26) == 0) {
    verdict = 2;
  }
  w8(0x1B10, 0x00);
  delay_us(10);
  select_path(path);
  bb(0x1B20, 0x6000000, verdict);
  return verdict;
}

void Halrf8822c::get_cfir(bool tx, int path) {
  select_path(path);
  bb(0x1B20, 0xC0000000, tx ? 3 : 1);
  bb(0x1BD4, 0x200000, 1);
  bb(0x1BD4, 0x1F0000, 0x10);
  Cfir& c = tx ? result[size_t(path)].tx_cfir : result[size_t(path)].rx_cfir;
  for (uint32_t i = 0; i < 17; ++i) {
    w32(0x1BD8, 0xE0000001 + 4 * i);
    const uint32_t v = r32(0x1BFC);
    c.i[i] = uint16_t((v >> 16) & 0xFFF);
    c.q[i] = uint16_t(v & 0xFFF);
  }
}

void Halrf8822c::lok_tune(int path) {
  for (uint32_t gain = 4; gain <= 6; ++gain) {
    lok_setting(path, gain);
    lok_one_shot(path, false);
    cal_path_off();
    select_path(path);
    if (lok_in_range(rf_read(path, 0x58, 0xFFFFF))) break;
  }
}

bool Halrf8822c::lok_check(int path) { return lok_in_range(rf_read(path, 0x58, 0xFFFFF)); }

bool Halrf8822c::gain_search_fail(int path, int step) {
  const uint32_t base = 0x10u << path | uint32_t(path) * 2;
  if (step == 1) {
    delay_us(10);
    w32(0x1B00, base | 0x208);
    w32(0x1B00, base | 0x209);
    check_cal(path, true);
    return false;
  }
  select_path(path);
  w8(0x1BCC, uint8_t(rx_gain_index));
  delay_us(10);
  w32(0x1B00, base | 0x308);
  w32(0x1B00, base | 0x309);
  delay_us(20);
  const uint32_t g = rf_read(path, 0x00, 0xFFFFF);
  check_cal(path, true);
  select_path(path);
  ++result[size_t(path)].rx_gain_search;
  rx_gain_code = uint8_t((g >> 10) & 7);
  const uint32_t h = (g >> 5) & 0x1F;
  auto report = [&] { w32(0x1BE8, uint32_t(rx_gain_index) << 8 | h); };
  if (h >= 2 && h <= 9) {
    rx_gain_limit = false;
    report();
    return false;
  }
  // Step along the scale; the limit is this search's own, so a search
  // that ended at an end of the scale before cannot stop this one early.
  const auto at = std::find(IQMUX.begin(), IQMUX.end(), rx_gain_index);
  const size_t k = at == IQMUX.end() ? 1 : size_t(at - IQMUX.begin());  // 18 if off the scale
  if (h <= 1) {
    rx_gain_limit = k + 1 >= IQMUX.size();
    rx_gain_index = IQMUX[rx_gain_limit ? IQMUX.size() - 1 : k + 1];
  } else {
    rx_gain_limit = k == 0;
    rx_gain_index = IQMUX[rx_gain_limit ? 0 : k - 1];
  }
  if (rx_gain_limit) {
    report();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- MAC, BB and AFE

void Halrf8822c::macbb() {
  if (dpk_bypass) {
    bb(0x1E7C, 0x40000000, 0);
    bb(0x18A4, 0x10000000, 0);
    bb(0x41A4, 0x10000000, 0);
  }
  w8(0x0522, 0xFF);
  bb(0x0070, 0xFF000000, 6);
  bb(0x1E24, 0x20000, 1);
  bb(0x1CD0, 0x70000000, 7);
  bb(0x1D60, 0x80000000, 1);
  w32(0x1C38, 0xFFFFFFFF);
  bb(0x1A14, 0x300, 3);
  bb(0x0824, 0x30000, 3);
}

void Halrf8822c::bb_for_dpk_setting() {
  bb(0x1E24, 0x20000, 1);
  bb(0x1CD0, 0xF0000000, 0x7);  // bits 28-30 set, 31 clear
  bb(0x1D58, 0xFF8, 0x1FF);
  bb(0x1864, 0x80000000, 1);
  bb(0x4164, 0x80000000, 1);
  bb(0x180C, 0x8000000, 1);
  bb(0x410C, 0x8000000, 1);
  bb(0x186C, 0x80, 1);
  bb(0x416C, 0x80, 1);
  bb(0x180C, 0x3, 0);
  bb(0x410C, 0x3, 0);
  bb(0x1A00, 0x3, 2);
}

void Halrf8822c::afe_setting(bool on) {
  if (on) {
    for (uint16_t reg : {uint16_t(0x1830), uint16_t(0x4130)}) {
      w32(reg, 0x700F0001);
      for (uint32_t i = 0; i < 16; ++i) w32(reg, 0x700F0001 + i * 0x100000);
      w32(reg, 0x70FF0001);
    }
    w32(0x1C38, 0);
    delay_us(10);
    w32(0x1C38, 0xFFFFFFFF);
    return;
  }
  if (dpk_bypass) {
    w32(0x1C38, 0xF7D5005E);
    const uint32_t s = 4u >> (rf18_bit16 ? 1 : 0);
    bb(0x1860, 0x7000, s);
    const uint32_t list[] = {0x700B8041,     0x701F0040 + s, 0x702F0040 + s, 0x703F0040 + s,
                             0x704F0040 + s, 0x705B8041,     0x706F0040 + s};
    for (uint32_t v : list) w32(0x1830, v);
    for (uint32_t v : list) w32(0x4130, v);
  } else {
    const uint32_t list[] = {0x700B8041, 0x70144041, 0x70244041, 0x70344041,
                             0x70444041, 0x705B8041, 0x70644041};
    for (uint16_t reg : {uint16_t(0x1830), uint16_t(0x4130)}) {
      for (uint32_t v : list) w32(reg, v);
      for (uint32_t i = 0; i <= 8; ++i) w32(reg, 0x707B8041 + i * 0x100000);
    }
  }
  bb(0x1BB8, 0x100000, 0);
  bb(0x1BCC, 0xFF, 0);
  bb(0x1D58, 0xFF8, 0);
  bb(0x1864, 0x80000000, 0);
  bb(0x4164, 0x80000000, 0);
  bb(0x180C, 0x8000000, 0);
  bb(0x410C, 0x8000000, 0);
  bb(0x186C, 0x80, 0);
  bb(0x416C, 0x80, 0);
  bb(0x180C, 0x3, 3);
  bb(0x410C, 0x3, 3);
  bb(0x1A00, 0x3, 0);
}

// ---------------------------------------------------------------- restores

void Halrf8822c::write_back_mac_bb() {
  w32(0x1D70, 0x50505050);
  for (size_t i = 0; i < kMacBb.size(); ++i) w32(kMacBb[i], mac_bb_backup[i]);
}

void Halrf8822c::restore_mac_bb() {
  write_back_mac_bb();
  // A path's RX compensation goes on only over taps its RXK measured.
  bb(0x180C, 0x80000000, result[A].rxk_fail ? 0 : 1);
  bb(0x410C, 0x80000000, result[B].rxk_fail ? 0 : 1);
}

void Halrf8822c::restore_rf() {
  rf_write(A, 0xEF, 0xFFFFF, 0);
  rf_write(B, 0xEF, 0xFFFFF, 0);
  for (size_t i = 0; i < kRfBackup.size(); ++i) {
    rf_write(A, kRfBackup[i], 0xFFFFF, rf_backup[2 * i]);
    rf_write(B, kRfBackup[i], 0xFFFFF, rf_backup[2 * i + 1]);
  }
  rf_write(A, 0xDE, 1u << 16, 0);
  rf_write(B, 0xDE, 1u << 16, 0);
}

void Halrf8822c::replay_iqk_restores() {
  // Innermost bracket first; each stays open until its writes went
  // through, so a throw here leaves it for the next call.
  if (grant_pending) release_grant();
  if (rf_pending) {
    restore_rf();
    rf_pending = false;
  }
  if (mac_bb_pending) {
    // The words alone: whether a path's RX compensation goes on is this
    // run's to say.
    write_back_mac_bb();
    mac_bb_pending = false;
  }
}

}  // namespace jaguar3
