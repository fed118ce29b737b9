/*
 * Runs the IQ calibration of both RF paths as a numbered step machine. iqk_trigger saves lists of
 * MAC, baseband and RF registers, sets the chip up for calibration, runs the steps and writes the
 * saved values back. iqk_step_ goes through 1-2 (LOK), 3-4 (TXK) and 5-6 (RXK), path 0 before path
 * 1, and stops at 7; inside an RXK step, rxk_step_ goes from 1 to 5. A step writes its settings,
 * fires a command through 0x1B00 and polls RF 0x08 for the marker. The RX gain search leaves its
 * result in rxk_gain_ and rxk_gain_index_ for the later RXK steps, so their order matters.
 */
#include "driver/jaguar2/halrf_8822b.h"

#include "driver/clock.h"

#include <bit>
#include <chrono>
#include <utility>

namespace jaguar2 {

namespace {

// The lengths of these three lists must match mac_backup_, bb_backup_ and rf_backup_ in the class,
// because saving and restoring pair them by index.
constexpr uint16_t kMacBackup[2] = {0x0520, 0x0550};
constexpr uint16_t kBbBackup[21] = {0x0808, 0x090C, 0x0C00, 0x0CB0, 0x0CB4, 0x0CBC, 0x0E00,
                                    0x0EB0, 0x0EB4, 0x0EBC, 0x1990, 0x09A4, 0x0A04, 0x0B00,
                                    0x0838, 0x0C58, 0x0C5C, 0x0C6C, 0x0E58, 0x0E5C, 0x0E6C};
// 0xDF has to stay first: restore_rf treats entry 0 separately and loops over the rest from entry
// 1.
constexpr uint8_t kRfBackup[5] = {0xDF, 0x8F, 0x65, 0x00, 0x01};
// Ascending order matters, since the gain search moves one position up or down this list. Any
// start gain set in rxk2_setting must appear here.
constexpr uint8_t kRxkGains[4] = {9, 18, 27, 36};
// These two are not in kBbBackup, so the correction bits the calibration leaves in them outlive
// restore_mac_bb.
constexpr uint16_t kIqCorrection[2] = {0x0C94, 0x0E94};

constexpr int kMarkerPolls = 20000;  // 10 us apart: 200 ms
constexpr int kClearPolls = 30000;
constexpr int kCoexPolls = 30000;
constexpr int kVerifyTries = 100;  // 10 us apart
constexpr uint32_t kMarker = 0x12345;

}  // namespace

Halrf8822b::Halrf8822b(RtlAdapter adapter, std::shared_ptr<Logger> logger, uint8_t cut, bool path_b)
    : adapter_(std::move(adapter)), logger_(std::move(logger)), cut_(cut), path_b_(path_b) {}

std::unique_ptr<Jaguar2Calibration> make_jaguar2_calibration(ChipVariant, RtlAdapter adapter,
                                                             std::shared_ptr<Logger> logger,
                                                             uint8_t cut, bool path_b) {
  // The RTL8821C calibrates through the same engine.
  return std::make_unique<Halrf8822b>(std::move(adapter), std::move(logger), cut, path_b);
}

// ---------------------------------------------------------------- register access

void Halrf8822b::wait_us(int us) { quarnell::clock().sleep_for(std::chrono::microseconds(us)); }

// The mask must not be 0, because the shift count would then be 32, which is undefined for a
// 32-bit value. With mask 0xFFE00000 the shift is 21, so a register holding 0x40000000 reads as
// 512.
uint32_t Halrf8822b::bb_get(uint16_t a, uint32_t mask) {
  return (r32(a) & mask) >> std::countr_zero(mask);
}

uint32_t Halrf8822b::rf_get(int path, uint8_t reg) {
  // Path 1, register 0x08 is read at 0x2800 + 0x400 + 0x20 = 0x2C20.
  return r32(uint16_t(0x2800 + 0x400 * path + 4 * reg)) & 0xFFFFF;
}

void Halrf8822b::rf_write(int path, uint8_t reg, uint32_t v) {
  // Register number and data share one word: register 0x8F with 0xA9C00 goes out as 0x08FA9C00.
  // Trimming v to 20 bits keeps a large value from changing the register number.
  w32(path == 0 ? 0x0C90 : 0x0E90, uint32_t(reg) << 20 | (v & 0xFFFFF));
}

void Halrf8822b::rf_set(int path, uint8_t reg, uint32_t mask, uint32_t v) {
  if (mask == 0) return;
  // A full-width mask replaces every bit, so the read can be skipped.
  if (mask == 0xFFFFF) {
    rf_write(path, reg, v);
    return;
  }
  const int shift = std::countr_zero(mask);
  rf_write(path, reg, (rf_get(path, reg) & ~mask) | ((v << shift) & mask));
}

void Halrf8822b::rf_set_check(int path, uint8_t reg, uint32_t v) {
  // The read back returns 20 bits only; without this trim a wider value would never compare equal
  // and the loop would use up all its tries.
  v &= 0xFFFFF;
  // Gives up silently after 100 tries, so a caller cannot tell whether the value was taken.
  for (int i = 0; i < kVerifyTries; ++i) {
    rf_write(path, reg, v);
    if (rf_get(path, reg) == v) return;
    wait_us(10);
  }
}

bool Halrf8822b::ltec_ready() {
  // Polls without a pause. Both callers ignore the result and carry on after a timeout.
  for (int i = 0; i < kCoexPolls; ++i) {
    if (r8(0x1703) & 0x20) return true;
  }
  return false;
}

uint32_t Halrf8822b::ltec_read(uint16_t reg) {
  // The command word carries the register number and must go out first; the data is fetched from
  // 0x1708 once the block reports ready.
  w32(0x1700, 0x800F0000u | reg);
  ltec_ready();
  return r32(0x1708);
}

void Halrf8822b::ltec_write(uint16_t reg, uint32_t value, uint32_t mask) {
  if (mask == 0) return;
  if (mask != 0xFFFFFFFFu) {
    const int shift = std::countr_zero(mask);
    // The read goes through the same indirect block, so it has to be finished before 0x1704 is
    // loaded. For coex_grab, a register holding 0x12345678 becomes 0x12347700.
    value = (ltec_read(reg) & ~mask) | ((value << shift) & mask);
  }
  // Data first, then the command word that names the target register; the other order would send
  // whatever 0x1704 held before.
  w32(0x1704, value);
  ltec_ready();
  w32(0x1700, 0xC00F0000u | reg);
}

// The calibration must not be disturbed by the Bluetooth/LTE side: the
// one-shot runs with the WLAN side holding the grant.
void Halrf8822b::coex_grab() { ltec_write(0x38, 0x7700, 0xFFFF); }
// The full mask writes the whole saved word without reading first, so coex_saved_ must have been
// filled before the first one-shot.
void Halrf8822b::coex_restore() { ltec_write(0x38, coex_saved_, 0xFFFFFFFFu); }

// ---------------------------------------------------------------- save and restore

void Halrf8822b::backup_mac_bb() {
  for (size_t i = 0; i < std::size(kMacBackup); ++i) mac_backup_[i] = r32(kMacBackup[i]);
  for (size_t i = 0; i < std::size(kBbBackup); ++i) bb_backup_[i] = r32(kBbBackup[i]);
}

void Halrf8822b::backup_rf() {
  for (size_t i = 0; i < std::size(kRfBackup); ++i) {
    for (int p = 0; p < 2; ++p) rf_backup_[i][size_t(p)] = rf_get(p, kRfBackup[i]);
  }
}

void Halrf8822b::restore_mac_bb() {
  for (size_t i = 0; i < std::size(kMacBackup); ++i) w32(kMacBackup[i], mac_backup_[i]);
  for (size_t i = 0; i < std::size(kBbBackup); ++i) w32(kBbBackup[i], bb_backup_[i]);
}

void Halrf8822b::restore_rf() {
  for (int p = 0; p < 2; ++p) rf_write(p, 0xEF, 0);
  // 0xDF comes back with bit 4 forced to 0, whatever was saved: 0x00812 is restored as 0x00802.
  // This write is read back, unlike those of the other entries.
  for (int p = 0; p < 2; ++p) rf_set_check(p, 0xDF, rf_backup_[0][size_t(p)] & ~0x10u);
  for (size_t i = 1; i < std::size(kRfBackup); ++i) {
    for (int p = 0; p < 2; ++p) rf_write(p, kRfBackup[i], rf_backup_[i][size_t(p)]);
  }
}

// ---------------------------------------------------------------- settings

void Halrf8822b::configure_macbb() {
  // This byte belongs to the 32-bit register 0x0520, so restore_mac_bb puts it back through the
  // first kMacBackup entry.
  w8(0x0522, 0x7F);
  bb_set(0x0550, (1u << 3) | (1u << 11), 0);
  bb_set(0x090C, 1u << 15, 1);
  for (uint16_t r : kIqCorrection) {
    bb_set(r, 1u << 0, 1);
    bb_set(r, 0x0C00, 1);
  }
  w32(0x0C00, 4);
  w32(0x0E00, 4);
  bb_set(0x0B00, 1u << 8, 0);
  bb_set(0x0808, 1u << 28, 0);
  bb_set(0x0838, 0x0E, 7);
}

// The 0x58, 0x5C and 0x6C registers of both paths are in kBbBackup and come back with
// restore_mac_bb. 0x0C60 and 0x0E60 are not, which is why the off branch has to write them itself.
void Halrf8822b::afe_setting(bool on) {
  w32(0x0C60, 0x50000000);
  if (on) {
    w32(0x0C60, 0x70070040);
    w32(0x0E60, 0x50000000);
    w32(0x0E60, 0x70070040);
    for (uint16_t base : {0x0C00, 0x0E00}) {
      w32(uint16_t(base + 0x58), 0xD8000402);
      w32(uint16_t(base + 0x5C), 0xD1000120);
      w32(uint16_t(base + 0x6C), 0x00000A15);
    }
    bb_reset();
  } else {
    w32(0x0C60, 0x70038040);
    w32(0x0E60, 0x50000000);
    w32(0x0E60, 0x70038040);
  }
  bb_set(0x09A4, 1u << 31, 0);
}

void Halrf8822b::bb_reset() {
  // RF 0x00 stays at this value on both paths until restore_rf writes the saved one.
  rf_write(0, 0x00, 0x10000);
  rf_write(1, 0x00, 0x10000);
  bb_set(0x08F8, 0x0FF00000, 0);
  // The baseband must be idle (0x0FA0 bit 3 clear) before its reset.
  for (int i = 0; i < kMarkerPolls; ++i) {
    w32(0x08FC, 0);
    bb_set(0x198C, 0x7, 7);
    // If the bit never clears, the loop ends after its 20000 polls and the reset goes ahead
    // regardless.
    if ((r32(0x0FA0) & 0x08) == 0) break;
    wait_us(10);
  }
  w8(0x0808, 0);
  bb_set(0x0A04, 0x0F000000, 0);
  // The reset is a pulse on bit 16: low, then high again.
  bb_set(0x0000, 1u << 16, 0);
  bb_set(0x0000, 1u << 16, 1);
  if (r32(0x0660) & (1u << 16)) w32(0x06B4, 0x89000006);
}

void Halrf8822b::rfe_setting(bool on) {
  for (uint16_t base : {0x0C00, 0x0E00}) {
    w32(uint16_t(base + 0xB0), 0x77777777);
    w32(uint16_t(base + 0xB4), 0x7777);
    w32(uint16_t(base + 0xBC), on ? 0x83B : 0x100);
  }
}

void Halrf8822b::agc_bnd_int() {
  // Four words go to the same register, so their order is the whole content of this step.
  for (uint32_t v : {0xF8000008u, 0xF80A7008u, 0xF8015008u, 0xF8000008u}) w32(0x1B00, v);
}

void Halrf8822b::rf_setting() {
  w32(0x1B00, 0xF8000008);
  w32(0x1BB8, 0);
  for (int p = 0; p < 2; ++p) {
    // The mask clears bits 1, 4 and 11, then 0x802 sets 1 and 11 again; in effect bit 4 goes off
    // and the other two on. A value of 0x00010 becomes 0x00802.
    rf_set_check(p, 0xDF, (rf_get(p, 0xDF) & 0xFF7ED) | 0x802);
    rf_write(p, 0x65, 0x09000);
    // The writes to 0x33, 0x3E and 0x3F belong between setting and clearing bit 19 of 0xEF; keep
    // them inside this bracket.
    rf_set(p, 0xEF, 1u << 19, 1);
    rf_write(p, 0x33, 0x00026);
    rf_write(p, 0x3E, 0x00037);
    rf_write(p, 0x3F, is_2g_ ? 0x5EFCE : 0xDEFCE);
    rf_set(p, 0xEF, 1u << 19, 0);
  }
}

void Halrf8822b::lok_setting(int path) {
  // The 0x1Bxx addresses below are the same for both paths, so this word has to pick the path
  // before they are written.
  w32(0x1B00, path_select(path));
  w32(0x1BCC, 9);
  w8(0x1B23, 0);
  w8(0x1B2B, is_2g_ ? 0x00 : 0x80);
  rf_write(path, 0x56, is_2g_ ? 0x50DF2 : 0x5086C);
  rf_write(path, 0x8F, is_2g_ ? 0xADC00 : 0xA9C00);
  // Bit 4 stays set during the LOK one-shot; set_rf0x8 writes 0xEF back to 0 once the polling is
  // over.
  rf_set(path, 0xEF, 1u << 4, 1);
  rf_set(path, 0x33, 0x3, is_2g_ ? 0 : 1);
}

void Halrf8822b::txk_setting(int path) {
  w32(0x1B00, path_select(path));
  w32(0x1BCC, 9);
  w32(0x1B20, 0x01440008);
  // Switches to the other path, so 0x3F lands in its 0x1BCC while the path being calibrated keeps
  // 9. The TXK command names its path itself and does not depend on this selection.
  w32(0x1B00, path_select(1 - path));
  w32(0x1BCC, 0x3F);
  rf_write(path, 0x56, is_2g_ ? 0x50DF2 : 0x500EF);
  rf_write(path, 0x8F, is_2g_ ? 0xADC00 : 0xA9C00);
  w8(0x1B2B, is_2g_ ? 0x00 : 0x80);
}

void Halrf8822b::rxk1_setting(int path) {
  w32(0x1B00, path_select(path));
  w8(0x1BCC, 9);
  w8(0x1B2B, is_2g_ ? 0x00 : 0x80);
  w32(0x1B20, is_2g_ ? 0x01450008 : 0x00850008);
  w32(0x1B24, is_2g_ ? 0x01460C88 : 0x00460048);
  rf_write(path, 0x56, 0x510E0);
  rf_write(path, 0x8F, is_2g_ ? 0xACC00 : 0xADC00);
}

void Halrf8822b::rxk2_setting(int path, bool init) {
  w32(0x1B00, path_select(path));
  // With init the search starts from a fixed gain: 18, or 9 for path 1 on 5 GHz. Without it the
  // gain found by the search is kept, which step 4 of the RXK sequence relies on.
  if (init) rxk_gain_ = is_2g_ ? 18 : (path == 0 ? 18 : 9);
  w8(0x1BCC, rxk_gain_);
  if (is_2g_) {
    w8(0x1B2B, 0x00);
    w32(0x1B20, 0x01450008);
    w32(0x1B24, 0x01460848);
    rf_write(path, 0x56, 0x510E0);
  } else {
    w8(0x1B2B, 0x80);
    w32(0x1B20, 0x00850008);
    w32(0x1B24, 0x00460848);
    rf_write(path, 0x56, 0x51060);
  }
  rf_write(path, 0x8F, 0xA9C00);
}

// ---------------------------------------------------------------- one-shots

void Halrf8822b::set_rf0x8(int path) {
  // Removes the marker so that the next poll cannot take an old one for its own. The write is
  // repeated until RF 0x08 reads 0, or until the tries run out.
  for (int i = 0; i < kClearPolls; ++i) {
    rf_write(path, 0xEF, 0);
    rf_write(path, 0x08, 0);
    if (rf_get(path, 0x08) == 0) return;
  }
}

bool Halrf8822b::poll_marker(int path) {
  for (int i = 0; i < kMarkerPolls; ++i) {
    if (rf_get(path, 0x08) == kMarker) return true;
    wait_us(10);
  }
  return false;
}

bool Halrf8822b::check_cal(int path, bool use_fail_bit) {
  bool failed = true;
  // A missing marker leaves the result at failed. With the marker present, bit 26 of 0x1B08
  // decides, provided the caller asked for it.
  if (poll_marker(path)) failed = use_fail_bit && (r32(0x1B08) & (1u << 26)) != 0;
  set_rf0x8(path);
  return failed;
}

void Halrf8822b::lok_one_shot(int path) {
  coex_grab();
  // The same word is sent twice, first with bit 0 clear and then with it set; for path 0 that is
  // 0xF8000018 and 0xF8000019.
  w32(0x1B00, 0xF8000008u | path_bit(path));
  w32(0x1B00, 0xF8000009u | path_bit(path));
  wait_us(10);
  const bool found = poll_marker(path);
  set_rf0x8(path);
  coex_restore();
  // Only the marker counts here, not the fail bit. A failure is recorded but neither retried nor
  // allowed to stop the later steps.
  iqk_[size_t(path)].lok_failed = found ? 0 : 1;
}

bool Halrf8822b::one_shot(int path, Kind kind) {
  const uint32_t p = path_bit(path);
  uint32_t word = 0;
  switch (kind) {
    // The command number grows with bw_: path 0 with bw_ 0 gives 0xF8000418, path 1 with bw_ 2
    // gives 0xF8000628.
    case Kind::txk: word = 0xF8000008u | p | (0x400u + (uint32_t(bw_) << 8)); break;
    case Kind::rxk1: word = (bw_ == 2 ? 0xF8000808u : 0xF8000708u) | p; break;
    case Kind::rxk2:
      w32(0x1B00, path_select(path));
      // The attenuation index found by the gain search has to be in place before the RXK2 command
      // is fired.
      bb_set(0x1B24, 0x1C00, rxk_gain_index_);
      word = 0xF8000008u | p | (0x900u + (uint32_t(bw_) << 8));
      break;
  }
  coex_grab();
  w32(0x1B00, word);
  // Every word built above ends in 8, so adding 1 sets bit 0 and changes nothing else.
  w32(0x1B00, word + 1);
  wait_us(10);
  const bool failed = check_cal(path, true);
  coex_restore();
  w32(0x1B00, path_select(path));
  if (kind == Kind::txk && failed) bb_set(kIqCorrection[path], 1u << 0, 0);
  if (kind == Kind::rxk2) {
    w32(0x1B38, 0x20000000);
    if (failed) bb_set(kIqCorrection[path], 0x0C00, 0);
  }
  return failed;
}

bool Halrf8822b::rxk_gsearch(int path, int stage) {
  const uint32_t p = path_bit(path);
  // Stage 1 just fires a command and reports failure. Stage 2 takes one reading, adjusts gain or
  // index by one step and returns true while another round is wanted.
  if (stage == 1) {
    coex_grab();
    w32(0x1B00, 0xF8000208u | p);
    w32(0x1B00, 0xF8000209u | p);
    wait_us(10);
    const bool failed = check_cal(path, true);
    coex_restore();
    return failed;
  }
  int pos = -1;
  for (int i = 0; i < 4; ++i) {
    if (kRxkGains[i] == rxk_gain_) pos = i;
  }
  if (pos < 0) return true;
  w32(0x1B00, path_select(path));
  w32(0x1BCC, rxk_gain_);
  coex_grab();
  w32(0x1B00, 0xF8000308u | p);
  w32(0x1B00, 0xF8000309u | p);
  wait_us(10);
  check_cal(path, true);  // the reading below is what counts
  coex_restore();
  const uint32_t v = rf_get(path, 0x00);
  w32(0x1B00, path_select(path));
  // Bits 10-12 hold the index and bits 5-9 the level. A reading of 0x00C20 gives index 3 and level
  // 1, so the next round uses index 2 at the same gain.
  uint8_t index = uint8_t((v >> 10) & 7);
  const uint32_t m = (v >> 5) & 0x1F;
  if (m == 1) {
    // Too little signal: less attenuation first, then more gain.
    if (index != 0) {
      --index;
    } else if (pos == 3) {
      // Highest gain and lowest index: nothing is left to raise, so the search ends with these
      // values.
      gs_settled_ = true;
    } else {
      ++pos;
    }
  } else if (m == 10) {
    // Too much: the other way round, down to the lowest gain.
    if (pos == 0) {
      if (index != 7) {
        ++index;
      } else {
        gs_settled_ = true;
      }
    } else {
      // A gain of 27 drops to 18 here, with the index kept as read.
      --pos;
    }
  } else {
    // Any other level is accepted: the gain stays and the index is the one just read.
    rxk_gain_index_ = index;
    return false;
  }
  rxk_gain_ = kRxkGains[pos];
  rxk_gain_index_ = index;
  if (gs_settled_) return false;
  w32(0x1B00, path_select(path));
  // Only the index is written now; the new gain reaches 0x1BCC at the start of the next round.
  bb_set(0x1B24, 0x1C00, index);
  return true;
}

// ---------------------------------------------------------------- the step machine

bool Halrf8822b::rx_iqk_by_path(int path) {
  PathIqk& r = iqk_[size_t(path)];
  // One call runs one step and sets rxk_step_ for the next. The caller ignores the returned value
  // and goes by rxk_step_, so each branch must move it on or the caller loops forever.
  switch (rxk_step_) {
    case 1: {
      rxk1_setting(path);
      bool failed = rxk_gsearch(path, 1);
      // Two retries allowed, so at most three shots.
      while (failed && r.gs1_retry < 2) {
        ++r.gs1_retry;
        failed = rxk_gsearch(path, 1);
      }
      if (failed) {
        r.fail_code = 0;
        // Step 5 ends the sequence, so a failed first stage skips the gain search and both RXK
        // shots.
        rxk_step_ = 5;
        return true;
      }
      rxk_step_ = 2;
      return false;
    }
    case 2: {
      rxk2_setting(path, true);
      gs_settled_ = false;
      bool another = rxk_gsearch(path, 2);
      // At most seven rounds. Step 3 follows even if the search still wanted another one, using
      // the last gain and index it chose.
      while (another && r.gs2_retry < 6) {
        ++r.gs2_retry;
        another = rxk_gsearch(path, 2);
      }
      rxk_step_ = 3;
      return another;
    }
    case 3: {
      rxk1_setting(path);
      bool failed = one_shot(path, Kind::rxk1);
      while (failed && r.rxk1_retry < 2) {
        ++r.rxk1_retry;
        failed = one_shot(path, Kind::rxk1);
      }
      if (failed) {
        r.fail_code = 1;
        rxk_step_ = 5;
        return true;
      }
      rxk_step_ = 4;
      return false;
    }
    case 4: {
      // Step 3 has overwritten 0x1BCC and 0x1B24, so the RXK2 settings are written again, this
      // time with the gain that was found.
      rxk2_setting(path, false);
      bool failed = one_shot(path, Kind::rxk2);
      while (failed && r.rxk2_retry < 2) {
        ++r.rxk2_retry;
        failed = one_shot(path, Kind::rxk2);
      }
      if (failed) r.fail_code = 2;
      rxk_step_ = 5;
      return failed;
    }
    default:
      return true;
  }
}

void Halrf8822b::iqk_by_path_subfunction(int path) {
  while (rxk_step_ != 5) rx_iqk_by_path(path);
  // Back to the first step, or the second path would find the sequence already finished.
  rxk_step_ = 1;
  ++iqk_step_;
  ++step_count_;
}

void Halrf8822b::iqk_by_path() {
  while (iqk_step_ != 7) {
    switch (iqk_step_) {
      case 1:
      case 2: {
        const int path = iqk_step_ - 1;
        lok_setting(path);
        lok_one_shot(path);
        ++iqk_step_;
        break;
      }
      case 3:
      case 4: {
        const int path = iqk_step_ - 3;
        PathIqk& r = iqk_[size_t(path)];
        txk_setting(path);
        const bool failed = one_shot(path, Kind::txk);
        ++step_count_;
        // The counter is tested before it is raised, so 0, 1 and 2 each allow a retry: up to four
        // shots. As iqk_step_ stays put, txk_setting runs again before each.
        if (failed && r.txk_retry <= 2) {
          ++r.txk_retry;
        } else {
          ++iqk_step_;
        }
        break;
      }
      case 5:
      case 6:
        // This call raises iqk_step_ itself, so it is not raised here.
        iqk_by_path_subfunction(iqk_step_ - 5);
        break;
      default:
        iqk_step_ = 7;
        break;
    }
  }
  for (int p = 0; p < 2; ++p) {
    w32(0x1B00, path_select(p));
    w32(0x1B2C, 7);
    w32(0x1BCC, 0);
    w32(0x1B38, 0x20000000);
  }
}

void Halrf8822b::start_iqk() {
  // Sets bits 0 and 5 of RF 0x01 on both paths; restore_rf takes them back, as 0x01 is in
  // kRfBackup.
  for (int p = 0; p < 2; ++p) rf_write(p, 0x01, (rf_get(p, 0x01) & 0xFFFDE) | 0x21);
  iqk_by_path();
}

void Halrf8822b::iqk_init() { w32(0x1B10, 0x88011C00); }

void Halrf8822b::iqk_trigger(bool is_2g) {
  is_2g_ = is_2g;
  bw_ = 0;
  iqk_init();
  step_count_ = 0;
  iqk_step_ = 1;
  rxk_step_ = 1;
  // Clears the previous run's retry counters, which would otherwise use up this run's retries.
  // lok_failed starts at 1.
  iqk_ = {};
  // Must come before the first one-shot, since coex_grab overwrites the low half of this register.
  coex_saved_ = ltec_read(0x38);
  // Both backups have to precede configure_macbb and the settings after it, or the calibration's
  // own values would be restored at the end.
  backup_mac_bb();
  backup_rf();
  configure_macbb();
  afe_setting(true);
  rfe_setting(false);
  agc_bnd_int();
  rf_setting();
  start_iqk();
  // Runs before restore_mac_bb because it also clears bit 31 of 0x09A4, which the restore then
  // returns to its saved state.
  afe_setting(false);
  restore_mac_bb();
  restore_rf();
  rf_write(0, 0xB8, 0x00A00);
  rf_write(0, 0xB8, 0x80A00);
  const PathIqk& a = iqk_[0];
  const PathIqk& b = iqk_[1];
  logger_->info(
      "Jaguar2 IQK done: LOK A/B fail={}/{} | TXK retry A/B={}/{} | RXK gs_retry A(g1={} g2={}) "
      "B(g1={} g2={}) 1shot_retry A(k1={} k2={}) B(k1={} k2={}) | RXK failcode A/B={}/{} "
      "(0=gs1,1=rxk1,2=rxk2; only meaningful if that step ran)",
      a.lok_failed, b.lok_failed, a.txk_retry, b.txk_retry, a.gs1_retry, a.gs2_retry, b.gs1_retry,
      b.gs2_retry, a.rxk1_retry, a.rxk2_retry, b.rxk1_retry, b.rxk2_retry, a.fail_code,
      b.fail_code);
}

}  // namespace jaguar2
