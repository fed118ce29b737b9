// RTL8822E IQ calibration: per path the LO leakage (LOK), the TX IQ
// imbalance (TXK) and, when TXK passed, an RX gain search and the RX IQ
// imbalance (RXK), all run by the chip's IQK engine through 0x1B00. Every
// MAC, baseband and RF register the engine needs changed is saved first
// and put back at the end; the results of the run before stay in slot 1.

#include "driver/jaguar3/halrf_8822e.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

namespace jaguar3 {

namespace {

// Read and written back through mac_bb_backup.size(), so the two lengths must agree. The list
// includes 0x0520, whose third byte iqk_tx_pause writes as 0x0522, and 0x180C and 0x410C, which
// iqk_restore_mac_bb changes again after the write-back.
constexpr uint16_t kMacBbRegs[25] = {0x0520, 0x001C, 0x00EC, 0x0070, 0x0820, 0x0824, 0x1C38,
                                     0x1C68, 0x1D60, 0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58,
                                     0x1D70, 0x1864, 0x4164, 0x186C, 0x416C, 0x1A14, 0x1E70,
                                     0x080C, 0x1E7C, 0x18A4, 0x41A4};
// RF 0x19, 0x9E and 0x00, each of path A then B.
constexpr uint8_t kRfRegs[3] = {0x19, 0x9E, 0x00};

// What an IQ compensation word holds when its calibration failed: unity.
constexpr uint32_t kIqcUnity = 0x40000000;
// Bits 12-14 and 17-19, the two fields iqk_lok1_check judges, both read 4 here, the middle of
// their 0 to 7 range, so this word would pass that check itself.
constexpr uint32_t kLokWordFailed = 0x84220;

// The last-but-one index of cfir_re and cfir_im; it also picks the register settings in the tap
// readout and reload.
constexpr int kTx = 0;
constexpr int kRx = 1;

// One bit per path in the 0x1B00 command word: 0x10 for path A, 0x20 for path B. Other path
// numbers fold onto these two through the mask.
uint32_t command_base(uint8_t path) { return 0x10u << (path & 1); }

}  // namespace

// Saves and restores are nested around the calibration. If TXK failed on either path, one more
// pass recalibrates both paths, and what it leaves in slot 0 stands. iqk_fail_step is cleared once
// per call and only gains bits, so the logged value can show a failure that the second pass
// repaired.
void Halrf8822e::phy_iq_calibrate(ChannelWidth_t width, uint8_t channel) {
  // Has to come before the backups below: they overwrite the saved words, so a bracket still
  // marked pending from an earlier run must be dealt with first.
  restore_pending(kIqkBrackets);
  iqk_init();
  iqk_information(width);
  ++iqk_times;
  coex_gnt_backup = btc_read_indirect(0x38);
  iqk_backup_mac_bb();
  iqk_backup_rf();
  // Runs once per call, outside iqk_pass. Inside it, a second pass would copy the failed first
  // pass over the results of the run before.
  iqk_switch_table();
  iqk_pass();
  if (txk_fail[0][0] || txk_fail[0][1]) iqk_pass();
  iqk_restore_rf();
  iqk_restore_mac_bb();

  char text[80];
  std::snprintf(text, sizeof text, "Jaguar3(8822e): IQK done (times=%u fail_step=0x%02x)",
                unsigned(iqk_times), unsigned(iqk_fail_step));
  logger->info(text);

  if (skip_txgapk_) {
    logger->info("Jaguar3(8822e): TXGAPK SKIPPED (debug)");
  } else {
    // TXGAPK takes its own copies of 0x0520 and 0x1E70, so it starts only after the IQK backup has
    // put the normal values back in them.
    do_txgapk(channel);
  }
}

// The two restores write fixed values, not the saved ones, which leaves the chip fit for another
// pass. The saved register words return only at the end of phy_iq_calibrate.
void Halrf8822e::iqk_pass() {
  iqk_macbb_setting();
  iqk_afe_setting();
  iqk_start_iqk();
  iqk_afe_restore();
  iqk_macbb_restore();
}

// The counters restart on every call, but the result tables are filled only on the first one:
// later calls need slot 0 intact, because iqk_switch_table copies it to slot 1.
void Halrf8822e::iqk_init() {
  iqk_times = 0;
  iqk_nb = 0;
  iqk_fail_step = 0;
  if (iqk_inited) return;
  iqk_inited = true;
  // Everything starts as failed, so no path counts as calibrated before a pass has measured it.
  lok_fail = {true, true};
  for (auto& slot : txk_fail) slot = {true, true};
  for (auto& slot : rxk_fail) slot = {true, true};
  for (auto& slot : lok_word) slot = {kLokWordFailed, kLokWordFailed};
  cfir_re = {};
  cfir_im = {};
  rf18_at_result = {};
}

// Band and width come from path A's RF 0x18 as it stands now, not from the argument. The whole
// word is kept as well, as the tag stored with the results.
void Halrf8822e::iqk_information(ChannelWidth_t) {
  rf18_backup = rf_read(0, 0x18, 0xFFFFF);
  iqk_band = uint8_t((rf18_backup >> 16) & 1);
  // Indexed by RF 0x18 bits 12-13. A value of 1 there gives iqk_bw 2, and iqk_one_shot then turns
  // the 5 GHz TXK command 0x400 into 0x600.
  static constexpr uint8_t kBw[4] = {0, 2, 1, 0};
  iqk_bw = kBw[(rf18_backup >> 12) & 3];
}

void Halrf8822e::iqk_backup_mac_bb() {
  for (size_t i = 0; i < mac_bb_backup.size(); ++i) mac_bb_backup[i] = read32(kMacBbRegs[i]);
  // Marked only once the table is full, so a restore driven by this bit can't write back words
  // that were not read yet.
  pending |= kIqkMacBb;
}

void Halrf8822e::iqk_backup_rf() {
  for (size_t r = 0; r < 3; ++r) {
    // The layout is 0x19 of A and B at 0 and 1, 0x9E at 2 and 3, 0x00 at 4 and 5. iqk_restore_rf
    // uses these positions as plain numbers, so reordering kRfRegs means changing it too.
    for (uint8_t path = 0; path < 2; ++path) rf_backup[2 * r + path] = rf_read(path, kRfRegs[r], 0xFFFFF);
  }
  pending |= kIqkRf;
}

// Slot 0 is the current run and slot 1 the one before. A path that fails now leaves its words in
// slot 0 as they were, so the fail flags have to move along with the data.
void Halrf8822e::iqk_switch_table() {
  rf18_at_result[1] = rf18_at_result[0];
  lok_word[1] = lok_word[0];
  tx_iqc[1] = tx_iqc[0];
  rx_iqc[1] = rx_iqc[0];
  iqk_1b70[1] = iqk_1b70[0];
  txk_fail[1] = txk_fail[0];
  rxk_fail[1] = rxk_fail[0];
  cfir_re[1] = cfir_re[0];
  cfir_im[1] = cfir_im[0];
}

// Registers come in pairs, 0x18xx for path A and 0x41xx for path B, and both paths are prepared at
// once. iqk_macbb_restore flips the paired bits back after each pass; 0x0824 and 0x0070 return
// with the backup table.
void Halrf8822e::iqk_macbb_setting() {
  set_bits(0x0824, 0x30000);
  iqk_tx_pause();
  bb_set(0x0070, 0xFF000000, 0x06);
  set_bits(0x1E24, 1u << 17);
  set_bits(0x1CD0, 1u << 28);
  set_bits(0x1CD0, 1u << 29);
  set_bits(0x1CD0, 1u << 30);
  clear_bits(0x1CD0, 1u << 31);
  set_bits(0x1864, 1u << 31);
  set_bits(0x4164, 1u << 31);
  set_bits(0x180C, 1u << 27);
  set_bits(0x410C, 1u << 27);
  set_bits(0x186C, 1u << 7);
  set_bits(0x416C, 1u << 7);
  clear_bits(0x180C, 0x3);
  clear_bits(0x410C, 0x3);
  bb_set(0x1A00, 0x3, 2);
  write32(0x1B08, 0x80);
}

// Polls until RF 0x00 bits 16-19 read 3 on either path. The wait is bounded at 2500 rounds, at
// least 5 ms of delay, and the calibration goes on even when it runs out. Both registers written
// here are covered by the backup table.
void Halrf8822e::iqk_tx_pause() {
  adapter.rtw_write<uint8_t>(0x0522, 0xFF);
  bb_set(0x1E70, 0xF, 2);
  auto paused = [&] {
    const uint32_t a = rf_read(0, 0x00, 0xF0000);
    const uint32_t b = rf_read(1, 0x00, 0xF0000);
    return std::pair{a, b};
  };
  auto [a, b] = paused();
  if (a == 3 || b == 3) return;
  for (int k = 0; k < 2500; ++k) {
    std::tie(a, b) = paused();
    delay_us(2);
    if (a == 3 || b == 3) return;
  }
}

// Each register gets the word with bit 17 clear and then the same word with bit 17 set, so the
// order of the two calls matters. IQK and TXGAPK both end their AFE setup and their AFE restore
// with this.
void Halrf8822e::afe_check_all() {
  for (uint16_t reg : {uint16_t(0x3800), uint16_t(0x382C), uint16_t(0x3900), uint16_t(0x392C)}) {
    write_check_afe(reg, 0xEE30001F);
    write_check_afe(reg, 0xEE32001F);
  }
}

void Halrf8822e::iqk_afe_setting() {
  write32(0x1C38, 0);
  for (auto [ctrl, ctrl2] : {std::pair<uint16_t, uint16_t>{0x1830, 0x1860}, {0x4130, 0x4160}}) {
    clear_bits(ctrl, 1u << 30);
    // Keeps the low 12 bits and replaces the rest: 0x12345ABC becomes 0xF0001ABC. The added
    // constant has no low bits, so nothing can carry.
    write32(ctrl2, (read32(ctrl2) & 0xFFF) + 0xF0001000);
  }
  for (uint16_t ctrl : {uint16_t(0x1830), uint16_t(0x4130)}) {
    write32(ctrl, 0x700F0001);
    // Counts bits 20-23 through all sixteen values, 0x700F0001 up to 0x70FF0001, with the rest of
    // the word the same for each.
    for (uint32_t k = 0; k < 16; ++k) write32(ctrl, 0x700F0001 + k * 0x100000);
    write32(ctrl, 0x70FF0001);
  }
  write32(0x1C38, 0xFFFFFFFF);
  afe_check_all();
}

void Halrf8822e::iqk_afe_restore() {
  // Bits 20-23 number the entries 1 to 15, with the last one sent twice. Entry 0 is the 0x700F0001
  // written ahead of the list.
  static constexpr uint32_t kSettings[] = {
      0x70144001, 0x70244001, 0x70344001, 0x70444001, 0x705B0001, 0x70644001,
      0x707B0001, 0x708F0001, 0x709F0001, 0x70AF0001, 0x70BF0001, 0x70CB0001,
      0x70DB0001, 0x70EB0001, 0x70FB0001, 0x70FB0001};
  write32(0x1C38, 0);
  set_bits(0x1830, 1u << 30);
  set_bits(0x4130, 1u << 30);
  for (auto [ctrl, leading] : {std::pair<uint16_t, int>{0x1830, 3}, {0x4130, 2}}) {
    for (int k = 0; k < leading; ++k) write32(ctrl, 0x700F0001);
    for (uint32_t v : kSettings) write32(ctrl, v);
  }
  write32(0x1C38, 0xFFA1005E);
  afe_check_all();
}

// Undoes iqk_macbb_setting and the RF 0xDE bit that iqk_txk sets, using fixed values so that it
// can run after every pass.
void Halrf8822e::iqk_macbb_restore() {
  rf_write(0, 0xDE, 1u << 16, 0);
  rf_write(1, 0xDE, 1u << 16, 0);
  for (uint8_t path = 0; path < 2; ++path) {
    // 0x1BCC and 0x1B20 are cleared once under each path's selection; path A is selected again
    // afterwards.
    path_select(path);
    bb_set(0x1BCC, 0x3F, 0);
    clear_bits(0x1B20, 1u << 25);
  }
  path_select(0);
  write32(0x1B08, 0);
  // A pulse on bit 16: set, clear, set. The bit ends up set, so the three writes can't be merged.
  set_bits(0x1D0C, 1u << 16);
  clear_bits(0x1D0C, 1u << 16);
  set_bits(0x1D0C, 1u << 16);
  clear_bits(0x1864, 1u << 31);
  clear_bits(0x4164, 1u << 31);
  clear_bits(0x180C, 1u << 27);
  clear_bits(0x410C, 1u << 27);
  clear_bits(0x186C, 1u << 7);
  clear_bits(0x416C, 1u << 7);
  set_bits(0x180C, 0x3);
  set_bits(0x410C, 0x3);
  clear_bits(0x1A00, 0x3);
}

void Halrf8822e::iqk_restore_rf() {
  for (uint8_t path = 0; path < 2; ++path) rf_write(path, 0xEF, 0xFFFFF, 0);
  for (uint8_t path = 0; path < 2; ++path) rf_write(path, 0xDF, 1u << 4, 0);
  for (uint8_t path = 0; path < 2; ++path) rf_write(path, 0x19, 0xFFFFF, rf_backup[path]);
  for (uint8_t path = 0; path < 2; ++path) rf_write(path, 0x9E, 0xFFFFF, rf_backup[2 + path]);
  // RF 0x00 goes back through the baseband registers 0x1808 and 0x4108, the same two through which
  // iqk_by_path changed it, and not through rf_write.
  write32(0x1808, rf_backup[4]);
  write32(0x4108, rf_backup[5]);
  for (uint8_t path = 0; path < 2; ++path) rf_write(path, 0xDE, 1u << 16, 0);
  pending = uint16_t(pending & ~kIqkRf);
}

void Halrf8822e::iqk_write_back_mac_bb() {
  for (size_t i = 0; i < mac_bb_backup.size(); ++i) write32(kMacBbRegs[i], mac_bb_backup[i]);
  pending = uint16_t(pending & ~kIqkMacBb);
}

// Bit 31 of 0x180C and 0x410C ends up 1 where that path's RXK passed and 0 where it failed. Both
// registers are in the backup table, so these writes must follow the write-back or the old value
// would cover them.
void Halrf8822e::iqk_restore_mac_bb() {
  write32(0x1D70, 0x50505050);
  iqk_write_back_mac_bb();
  bb_set(0x180C, 1u << 31, rxk_fail[0][0] ? 0 : 1);
  bb_set(0x410C, 1u << 31, rxk_fail[0][1] ? 0 : 1);
}

// The grant bit is marked pending before the grant moves and cleared only after it is handed back,
// so a run that stops in between leaves it marked.
void Halrf8822e::iqk_start_iqk() {
  pending |= kCoexGrant;
  iqk_set_gnt_wl_high();
  iqk_by_path();
  iqk_set_gnt_wl_gnt_bt(false);
  pending = uint16_t(pending & ~kCoexGrant);
}

void Halrf8822e::iqk_by_path() {
  // Before path A is calibrated, path B's RF 0x00 is rewritten with its low 16 bits kept and 1 in
  // bits 16-19: a low half of 0x3C60 becomes 0x13C60. Path A gets the same treatment before path
  // B's turn.
  write32(0x4108, rf_read(1, 0x00, 0xFFFF) + 0x10000);
  iqk_path(0);
  write32(0x1808, rf_read(0, 0x00, 0xFFFF) + 0x10000);
  iqk_path(1);
  // Results are collected only after both paths have run.
  iqk_store_results(0);
  iqk_store_results(1);
}

void Halrf8822e::iqk_path(uint8_t path) {
  const bool g5 = iqk_band != 0;
  // iqk_nb picks the command type for iqk_one_shot. TXK uses 3 * iqk_nb, so 0 on 5 GHz and 3 on
  // 2.4 GHz; RXK uses 2 * iqk_nb + 2, so 2 and 4.
  iqk_nb = g5 ? 0 : 1;
  if (g5) {
    iqk_5g_txk(path);
  } else {
    iqk_2g_txk(path);
  }
  if (txk_fail[0][path]) {
    // No RXK runs after a failed TXK: a pass from an earlier call must not
    // stand as this pass's RX result.
    rxk_fail[0][path] = true;
  } else if (g5) {
    iqk_5g_rxk(path);
  } else {
    iqk_2g_rxk(path);
  }
}

// Copies what the engine left in the chip into slot 0, or writes unity to the chip for a failed
// part. The slot's compensation words are not touched on failure, so a reader must look at
// txk_fail and rxk_fail before using them.
void Halrf8822e::iqk_store_results(uint8_t path) {
  lok_word[0][path] = lok_fail[path] ? kLokWordFailed : rf_read(path, 0x58, 0xFFFFF);
  lok_setting[path] = lok_word[0][path];
  path_select(path);
  if (txk_fail[0][path]) {
    write32(0x1B38, kIqcUnity);
    // In 0x1B70, bit 8 goes with the TX word in 0x1B38 and bit 0 with the RX word in 0x1B3C. A
    // failed TXK clears both, since iqk_path has then marked RXK failed as well.
    clear_bits(0x1B70, 1u << 8);
    write32(0x1B3C, kIqcUnity);
    clear_bits(0x1B70, 1u << 0);
  } else {
    tx_iqc[0][path] = read32(0x1B38);
    iqk_backup_txcfir(path);
    path_select(path);
    iqk_1b70[0][path] = read32(0x1B70);
    rf18_at_result[0] = rf18_backup;
  }
  path_select(path);
  if (rxk_fail[0][path]) {
    write32(0x1B3C, kIqcUnity);
    clear_bits(0x1B70, 1u << 0);
  } else {
    rx_iqc[0][path] = read32(0x1B3C);
    iqk_backup_rxcfir(path);
    path_select(path);
    // Replaces the 0x1B70 value stored after TXK, so a path that passed both keeps the later
    // reading.
    iqk_1b70[0][path] = read32(0x1B70);
    rf18_at_result[0] = rf18_backup;
  }
}

void Halrf8822e::iqk_5g_txk(uint8_t path) { iqk_txk(path, true); }
void Halrf8822e::iqk_2g_txk(uint8_t path) { iqk_txk(path, false); }

// Runs two LOK stages, judges their result, then changes the RF gain settings and runs TXK. A bad
// LOK is only recorded in lok_fail; TXK runs regardless. RF 0xDE bit 16 stays set on return
// because RXK follows; iqk_macbb_restore clears it.
void Halrf8822e::iqk_txk(uint8_t path, bool g5) {
  path &= 1;
  const uint32_t base = command_base(path);
  rf_write(path, 0xDF, 1u << 4, 0);
  rf_write(path, 0xDE, 1u << 16, 1);
  rf_write(path, 0x56, 0xC00, 0);
  rf_write(path, 0x56, 0x3E0, g5 ? 0x07 : 0x0F);
  rf_write(path, 0x56, 0x1F, g5 ? 0x0C : 0x05);
  rf_write(path, 0x57, 1u << 15, 1);
  if (g5) {
    rf_write(path, 0x64, 0x7000, 0);
  } else {
    rf_write(path, 0x53, 0xE0, 0);
  }
  // Stays set for both LOK stages and must be cleared after them. iqk_reload_lok_setting puts the
  // same bit, and the same RF 0x33 index, around its own writes.
  rf_write(path, 0xEF, 1u << 4, 1);
  rf_write(path, 0x33, 0x7F, g5 ? 0x20 : 0x00);

  // The register differs by path, so its address is saved along with its value; both are in place
  // before the pending bit is set. Bits 30-31 are zero only while the LOK stages run.
  txk_word_addr = path ? 0x00EC : 0x001C;
  txk_word_saved = read32(txk_word_addr);
  pending |= kTxkWord;
  write32(txk_word_addr, txk_word_saved & ~0xC0000000u);

  path_select(path);
  bb_set(0x1B10, 0xFF, 0);
  bb_set(0x1BCC, 0x3F, 0);
  bb_set(0x1BCC, 0xFC0, 0x09);
  bb_set(0x1B2C, 0xFFF, 0x038);
  // The LOK stages answer done or not; their result word is judged below.
  write32(0x1B00, base + 8);
  // Each command is written twice, the second time with bit 0 set: 0x18 then 0x19 on path A, 0x28
  // then 0x29 on path B.
  write32(0x1B00, base + 9);
  // iqk_fail_step bits: 0x01 first LOK stage unanswered, 0x02 TXK, 0x04 RX gain search, 0x08 RXK.
  // They are shared by both paths, so the value does not tell which one failed.
  if (iqk_check_cal(path, 5)) iqk_fail_step |= 0x01;

  bb_set(0x1B10, 0xFF, 0);
  path_select(path);
  bb_set(0x1BCC, 0x3F, 0);
  bb_set(0x1BCC, 0xFC0, 0x09);
  bb_set(0x1B2C, 0xFFF, 0x038);
  write32(0x1B00, base | 0x108);
  write32(0x1B00, base | 0x109);
  iqk_check_cal(path, 6);

  write32(txk_word_addr, txk_word_saved);
  pending = uint16_t(pending & ~kTxkWord);
  rf_write(path, 0xEF, 1u << 4, 0);

  lok_fail[path] = iqk_lok1_check(path);

  if (g5) {
    rf_write(path, 0x56, 0x1F, 0x13);
    rf_write(path, 0x64, 0x7000, 1);
  } else {
    rf_write(path, 0x56, 0x3E0, 0x07);
    rf_write(path, 0x56, 0x1F, 0x0C);
    rf_write(path, 0x53, 0xE0, 1);
  }
  path_select(path);
  bb_set(0x1BCC, 0x3F, 0);
  bb_set(0x1BCC, 0xFC0, 0x12);
  txk_fail[0][path] = iqk_one_shot(path, uint8_t(3 * iqk_nb));
  if (txk_fail[0][path]) {
    iqk_fail_step |= 0x02;
    if (g5) path_select(path);
    write32(0x1B38, kIqcUnity);
    clear_bits(0x1B70, 1u << 8);
  }
}

// Returns true for a bad LOK, meaning either 3-bit field sits at an end of its range. 0x84220
// gives 4 and 4 and passes; 0x87220 gives 7 in bits 12-14 and fails.
bool Halrf8822e::iqk_lok1_check(uint8_t path) {
  const uint32_t word = rf_read(path, 0x58, 0xFFFFF);
  const uint32_t i = (word >> 12) & 7;
  const uint32_t q = (word >> 17) & 7;
  return i == 0 || i == 7 || q == 0 || q == 7;
}

bool Halrf8822e::iqk_5g_rx_gain_search1(uint8_t path, bool skip) {
  return iqk_rx_gain_search(path, skip, true);
}
bool Halrf8822e::iqk_2g_rx_gain_search1(uint8_t path, bool skip) {
  return iqk_rx_gain_search(path, skip, false);
}

// Returns true on failure. Each try lets the engine run, reads the gain fields back from RF 0x00,
// and moves bits 10-12 by one step until bits 5-9 land in 2 to 9. With skip set, only the starting
// gain is loaded and the search counts as passed.
bool Halrf8822e::iqk_rx_gain_search(uint8_t path, bool skip, bool g5) {
  path &= 1;
  const uint32_t base = command_base(path);
  path_select(path);
  set_bits(0x1B18, 1u << 1);
  bb_set(0x1B24, 0xFFFFF, 0x70408);
  if (skip) return false;
  const int tries = g5 ? 4 : 5;
  for (int i = 0; i < tries; ++i) {
    path_select(path);
    bb_set(0x1BCC, 0x3F, g5 ? 0x1B : 0x12);
    bb_set(0x1B2C, 0xFFF0000, 0x018);
    write32(0x1B00, base | 0xF08);
    write32(0x1B00, base | 0xF09);
    delay_us(20);
    const bool fail = iqk_check_cal(path, 1);
    path_select(path);
    const uint32_t rf0 = rf_read(path, 0x00, 0xFFFFF);
    const uint32_t g = (rf0 >> 5) & 0x1F;
    const uint32_t l = (rf0 >> 10) & 0x7;
    bool settled = false;
    uint32_t new_l = l;
    if (g >= 2 && g < 10) {
      settled = true;
    } else if (g < 2) {
      // One step down; below 0 the unsigned wrap lands on the top step.
      new_l = std::min<uint32_t>(uint8_t(l - 1), 7);
      delay_us(10);
    } else {
      // One step up, held at 7: both 6 and 7 give 7.
      new_l = std::min<uint32_t>(l, 6) + 1;
      delay_us(10);
    }
    path_select(path);
    // The two fields sit at the same bit positions in 0x1B24 as in RF 0x00. They are written even
    // when the gain has settled, so RXK starts from the value found.
    bb_set(0x1B24, 0x1C00, new_l);
    bb_set(0x1B24, 0x3E0, g);
    // Settling counts only before the last try and only if the engine reported no failure. On 5
    // GHz that means tries 0 to 2 can pass, while settling on try 3 returns failure.
    if (settled) return !(i < tries - 1 && !fail);
  }
  return true;
}

// A failed gain search ends RXK for this path without a measurement, and iqk_fail_step gets both
// 0x04 and 0x08. A pass returns early, so everything after the branches handles failure only.
void Halrf8822e::iqk_5g_rxk(uint8_t path) {
  path &= 1;
  rf_write(path, 0x9E, 1u << 5, 0);
  rf_write(path, 0x9E, 1u << 10, 0);
  rf_write(path, 0x56, 0x3E0, 0);
  if (iqk_5g_rx_gain_search1(path, false)) {
    iqk_fail_step |= 0x04;
    rxk_fail[0][path] = true;
  } else {
    path_select(path);
    bb_set(0x1BCC, 0x3F, 0x1B);
    rxk_fail[0][path] = iqk_one_shot(path, uint8_t(2 * iqk_nb + 2));
    if (!rxk_fail[0][path]) return;
  }
  write32(0x1B3C, kIqcUnity);
  iqk_fail_step |= 0x08;
  clear_bits(0x1B70, 1u << 0);
}

// Unlike on 5 GHz, a failed search does not end RXK: a fixed gain word is loaded and the
// measurement still runs. Bit 0x04 can therefore be set for a path whose RXK passed.
void Halrf8822e::iqk_2g_rxk(uint8_t path) {
  path &= 1;
  rf_write(path, 0x9E, 1u << 5, 0);
  rf_write(path, 0x9E, 1u << 10, 0);
  rf_write(path, 0x56, 0x3E0, 0x04);
  if (iqk_2g_rx_gain_search1(path, false)) {
    bb_set(0x1B24, 0xFFFFF, 0x70108);
    iqk_fail_step |= 0x04;
  }
  path_select(path);
  bb_set(0x1BCC, 0x3F, 0x12);
  rxk_fail[0][path] = iqk_one_shot(path, uint8_t(2 * iqk_nb + 2));
  if (rxk_fail[0][path]) {
    write32(0x1B3C, kIqcUnity);
    iqk_fail_step |= 0x08;
    clear_bits(0x1B70, 1u << 0);
  }
}

// Builds the command from path, type and bandwidth, then sends it twice, with bit 0 set the second
// time. Path B, type 2 and iqk_bw 1 give 0xB28, then 0xB29. The caller must have selected the
// path; this only encodes it in the command. Returns true on failure.
bool Halrf8822e::iqk_one_shot(uint8_t path, uint8_t type) {
  const uint32_t base = command_base(path);
  uint32_t command = 0;
  switch (type) {
    case 0: command = base | (0x400 + 0x100u * iqk_bw) | 8; break;
    case 1: command = base | 0xF08; break;
    case 2: command = base | (0xA00 + 0x100u * iqk_bw) | 8; break;
    case 3:
      bb_set(0x1B2C, 0xFFF, 0x00C);
      command = base | 0x208;
      break;
    case 4:
      bb_set(0x1B2C, 0xFFF0000, 0x018);
      command = base | 0x308;
      break;
    case 5: command = base | 8; break;
    case 6: command = base | 0x108; break;
    default: break;
  }
  write32(0x1B00, command);
  write32(0x1B00, command + 1);
  return iqk_check_cal(path, 1);
}

// Returns true on failure. Two waits must both succeed: 0x55 in the low byte of 0x2D9C, then
// 0x8000 in the low half of 0x1BFC. A timeout of either is a failure, for the LOK types too, and
// overrides a good verdict in bit 26 of 0x1B08.
bool Halrf8822e::iqk_check_cal(uint8_t, uint8_t type) {
  bool failed = true;
  delay_us(1);
  for (int k = 0; k < 3000; ++k) {
    if (k != 0) delay_us(1);
    if ((read32(0x2D9C) & 0xFF) == 0x55) {
      // The LOK stages count as done once the engine answers.
      failed = (type == 5 || type == 6) ? false : (read32(0x1B08) >> 26) & 1;
      break;
    }
  }
  delay_us(1);
  bool done = false;
  for (int k = 0; k < 500 && !done; ++k) {
    if (k != 0) delay_us(1);
    done = (read32(0x1BFC) & 0xFFFF) == 0x8000;
  }
  if (!done) failed = true;
  delay_us(50);
  // Clears the handshake and the verdict bit, so the next command can't be judged by this one's
  // result.
  bb_set(0x1B10, 0xFF, 0);
  clear_bits(0x1B08, 1u << 26);
  return failed;
}

// ---------------------------------------------------------------- CFIR taps

void Halrf8822e::iqk_backup_txcfir(uint8_t path) { iqk_backup_taps(path, kTx); }
void Halrf8822e::iqk_backup_rxcfir(uint8_t path) { iqk_backup_taps(path, kRx); }

// Reads 17 complex taps through an index in 0x1BD8 bits 20-24. The 12-bit halves are stored raw,
// without sign extension: 0xFFF is kept as 4095, not -1. That suits iqk_reload_taps, which masks
// them to 12 bits again.
void Halrf8822e::iqk_backup_taps(uint8_t path, int kind) {
  path &= 1;
  path_select(path);
  bb_set(0x1B20, 0xC0000000, kind == kTx ? 3 : 1);
  bb_set(0x1BD8, 0xFFFFFFFF, 0x71);
  set_bits(0x1BD4, 1u << 21);
  bb_set(0x1BD4, 0x1F0000, 0x10);
  for (uint32_t k = 0; k < 17; ++k) {
    bb_set(0x1BD8, 0x1F00000, k);
    const uint32_t w = read32(0x1BFC);
    cfir_re[0][path][size_t(kind)][k] = int16_t((w >> 16) & 0xFFF);
    cfir_im[0][path][size_t(kind)][k] = int16_t(w & 0xFFF);
  }
  clear_bits(0x1B20, 0xC0000000);
  bb_set(0x1BD8, 0xFFFFFFFF, 0x70);
}

// The type numbers are those of iqk_one_shot: 0 and 3 store the TX word and taps, 1, 2 and 4 the
// RX ones. 0x1B70 and the channel tag are stored for any type.
void Halrf8822e::iqk_backup_cfir(uint8_t path, uint8_t type) {
  path &= 1;
  path_select(path);
  if (type == 1 || type == 2 || type == 4) {
    rx_iqc[0][path] = read32(0x1B3C);
    iqk_backup_rxcfir(path);
  } else if (type == 0 || type == 3) {
    tx_iqc[0][path] = read32(0x1B38);
    iqk_backup_txcfir(path);
  }
  path_select(path);
  iqk_1b70[0][path] = read32(0x1B70);
  rf18_at_result[0] = rf18_backup;
}

// Slot 0 reloads the latest results, slot 1 those of the run before. rf18_at_result tells which RF
// 0x18 setting a slot was measured at, but it is not compared here, so the caller has to know that
// the slot fits.
void Halrf8822e::iqk_reload_cfir(uint8_t slot, uint8_t path, uint8_t type) {
  slot &= 1;
  path &= 1;
  path_select(path);
  if (type == 0 || type == 3) {
    iqk_reload_txcfir(slot, path);
    bb_set(0x1B38, 0xFFFFFFFF, tx_iqc[slot][path]);
  } else if (type == 1 || type == 4) {
    iqk_reload_rxcfir(slot, path);
    bb_set(0x1B3C, 0xFFFFFFFF, rx_iqc[slot][path]);
  }
  bb_set(0x1B70, 0xFFFFFFFF, iqk_1b70[slot][path]);
}

void Halrf8822e::iqk_reload_txcfir(uint8_t slot, uint8_t path) { iqk_reload_taps(slot, path, kTx); }
void Halrf8822e::iqk_reload_rxcfir(uint8_t slot, uint8_t path) { iqk_reload_taps(slot, path, kRx); }

// Writes all real parts first, then all imaginary parts under another low byte. For TX, tap 2 with
// a real part of 0x123 leaves 0x212363 in bits 0-24. The path argument only indexes the arrays;
// the caller must have selected the path.
void Halrf8822e::iqk_reload_taps(uint8_t slot, uint8_t path, int kind) {
  slot &= 1;
  path &= 1;
  auto const& re = cfir_re[slot][path][size_t(kind)];
  auto const& im = cfir_im[slot][path][size_t(kind)];
  bb_set(0x1BD8, 0xFF, kind == kTx ? 0x63 : 0x33);
  for (uint32_t k = 0; k < 17; ++k) {
    bb_set(0x1BD8, 0x1F00000, k);
    bb_set(0x1BD8, 0xFFF00, uint32_t(re[k]) & 0xFFF);
  }
  bb_set(0x1BD8, 0xFF, kind == kTx ? 0x61 : 0x31);
  for (uint32_t k = 0; k < 17; ++k) {
    bb_set(0x1BD8, 0x1F00000, k);
    bb_set(0x1BD8, 0xFFF00, uint32_t(im[k]) & 0xFFF);
  }
  clear_bits(0x1B20, 0xC0000000);
  bb_set(0x1BD8, 0xFFFFFFFF, 0x70);
}

// Splits the stored word into two 6-bit halves for RF 0x08: 0x84220 gives 0x21 from bits 14-19 and
// 0x02 from bits 8-13. The RF 0x33 index follows iqk_band, which is the band of the last
// calibration.
void Halrf8822e::iqk_reload_lok_setting(uint8_t path) {
  path &= 1;
  const uint32_t word = lok_setting[path];
  rf_write(path, 0xDF, 1u << 4, 0);
  rf_write(path, 0xEF, 1u << 4, 1);
  rf_write(path, 0x33, 0x7F, iqk_band ? 0x20 : 0x00);
  rf_write(path, 0x08, 0xFC000, (word >> 14) & 0x3F);
  rf_write(path, 0x08, 0x3F0, (word >> 8) & 0x3F);
  rf_write(path, 0xEF, 1u << 4, 0);
}

}  // namespace jaguar3
