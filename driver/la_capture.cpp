/*
 * Runs one logic-analyser capture: saves the registers it will change, programs trigger and signal
 * source, arms, waits for the trigger, reads the recorded 64-bit words from the packet buffer and
 * puts the registers back. run drives the steps in that order, with regs_ choosing the register
 * set. saved_ carries the old values from snapshot to restore, and wedged_ latches a chip that
 * stopped answering, after which later runs touch no register. Once snapshot has begun, each way
 * out goes through restore, exceptions included.
 */
#include "driver/la_capture.h"

#include "driver/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace quarnell {

namespace {

constexpr uint16_t kSysCfg = 0x00F0;
constexpr uint16_t kLaCtrl = 0x07C0;   // enable, arm/busy bits, trigger time, write pointer, wrap
constexpr uint16_t kMacMask = 0x07C4;
constexpr uint16_t kMacValue = 0x07C8;
constexpr uint16_t kLaCfg = 0x07CC;    // trigger-time unit, full buffer (bit 30)
constexpr uint16_t kPktBufPage = 0x0140;
constexpr uint16_t kPktBufMode = 0x0106;  // 0x69 while the analyser's words are read
constexpr uint16_t kWindow = 0x8000;      // 4 KiB of the packet buffer
constexpr uint16_t kPageBase = 0x0780;

constexpr uint8_t kModeMac = 4;

}  // namespace

bool LaCapture::is_chip_alive() {
  const uint32_t v = adapter_.transport->read32(kSysCfg);
  if (v != 0 && v != 0xFFFFFFFFu) return true;
  logger_->error(
      "LaCapture: SYS_CFG read 0x{:08x} — chip wedged. Recovery: libusb_reset_device, usbreset, "
      "power-cycle.",
      v);
  return false;
}

void LaCapture::set_reg(uint16_t address, uint32_t mask, uint32_t value) {
  adapter_.phy_set_bb_reg(address, mask, value);
}

// Must run before the setup steps and list every register they write; one added to a setup method
// but not here would keep its capture value. kPktBufMode is not saved: restore sets it to 0.
void LaCapture::snapshot() {
  saved_.clear();
  std::vector<uint16_t> regs = {kLaCtrl, kMacMask, kMacValue, kLaCfg, kPktBufPage, 0x00F4, 0x0038};
  if (regs_.jaguar3) {
    regs.insert(regs.end(), {0x1CE4, 0x1CF4, 0x1EB4, 0x1C3C, 0x1CE8, 0x1CF0});
  } else {
    regs.insert(regs.end(), {0x095C, 0x08B4, 0x08FC, 0x08F8});
    if (regs_.dbg_port_regs) regs.push_back(0x198C);
  }
  for (const uint16_t r : regs) saved_.emplace_back(r, adapter_.transport->read32(r));
}

void LaCapture::restore() {
  // Clears the enable and arm bits before the trigger settings change. The reverse walk then
  // writes kLaCtrl, saved first, last of all.
  adapter_.rtw_write<uint8_t>(kLaCtrl, 0);
  adapter_.rtw_write<uint8_t>(kPktBufMode, 0);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    adapter_.rtw_write<uint32_t>(it->first, it->second);
  }
}

void LaCapture::setup_trigger_time(const LaParams& p) {
  // Picks the smallest unit that fits, for the finest resolution: 300 is below 512, so shift is 2
  // and the field 75; 1001 takes shift 3 and 125, which stands for 1000. Times from 4096 to 8191
  // keep shift 6.
  const uint32_t t = p.trig_time;
  // The 7-bit time field counts in units of 2^shift.
  uint32_t shift = 6;
  const uint32_t limits[] = {128, 256, 512, 1024, 2048, 4096};
  for (uint32_t i = 0; i < 6; ++i) {
    if (t < limits[i]) {
      shift = i;
      break;
    }
  }
  set_reg(kLaCfg, 0x7u << (regs_.trig_unit_pos & 31), shift);
  set_reg(kLaCtrl, 0x00007F00, (t >> shift) & 0x7F);
}

void LaCapture::setup_bb(const LaParams& p) {
  if (regs_.jaguar3) {
    set_reg(0x1EB4, 1u << 23, 1);
    set_reg(0x1CE4, 0x000000C0, 0);
    set_reg(0x1CF4, 1u << 23, 1);
    set_reg(0x1CE4, 0x0000003F, p.bb_field_b);
    set_reg(0x1CE4, 1u << 26, p.edge);
    set_reg(0x1CE4, 0x00000700, p.bb_field_a);
    set_reg(0x1CE4, 1u << 27, 0);
    set_reg(0x1CE4, 0xF0000000, 0);
    set_reg(0x1CE8, 1u << 5, 0);
    set_reg(0x1CE8, 0x000003C0, 0);
    set_reg(0x1CE8, 1u << 15, 0);
    set_reg(0x1CE8, 0x000F0000, 0);
    set_reg(0x1CE8, 1u << 25, 0);
    set_reg(0x1CF0, 0xFFFFFFFF, 0);
    set_reg(0x1CE8, 1u << 26, 0);
  } else {
    set_reg(0x08F8, 0x03C00000, p.src_11ac);
    set_reg(0x08B4, 1u << 7, 1);
    set_reg(0x095C, 0x00000F00, p.bb_field_b);
    set_reg(0x095C, 1u << 31, p.edge);
    set_reg(0x095C, 0x000000E0, p.bb_field_a);
    if (regs_.clock_bit) set_reg(0x095C, 1u << 23, 1);
  }
}

void LaCapture::setup_dbg_port(const LaParams& p) {
  if (regs_.jaguar3) {
    set_reg(0x1C3C, 0x000FFF00, p.dbg_port);
  } else if (regs_.dbg_port_regs) {
    adapter_.rtw_write<uint32_t>(0x08FC, p.dbg_port);
  }
  // MAC mode gets its trigger from setup_mac, so the baseband signal select is zeroed.
  const uint32_t signal = p.mode == kModeMac ? 0 : p.trig_signal;
  if (regs_.jaguar3) {
    set_reg(0x1CE4, 0x0003E000, signal);
  } else {
    set_reg(0x095C, 0x0000001F, signal);
  }
}

void LaCapture::setup_mac(const LaParams& p) {
  adapter_.rtw_write<uint8_t>(kLaCtrl, 0);
  set_reg(kLaCtrl, 1u << 0, 1);
  if (p.mode == 1) {
    set_reg(kLaCtrl, 1u << 3, 1);
    set_reg(kLaCtrl, 0x000000C0, p.trig_option);
  } else if (p.mode == kModeMac) {
    set_reg(kLaCtrl, 1u << 2, 1);
    set_reg(kLaCtrl, 0x00000018, p.edge);
    set_reg(0x00F4, 1u << 16, 1);
    set_reg(0x0038, 0x00FF0000, p.dbg_port);
    set_reg(kMacMask, 0xFFFFFFFF, 0xFFFFFFFF);
    set_reg(kMacValue, 0xFFFFFFFF, 0);
    return;
  }
  // Armed after the mode bits; poll waits for this bit to drop. MAC mode has returned already,
  // with bit 2 in this role.
  set_reg(kLaCtrl, 1u << 1, 1);
  if (p.mode == 1 && p.trig_option == 3) {
    // Written low then high, so the bit goes from 0 to 1 whatever it held before.
    set_reg(kLaCtrl, 1u << 5, 0);
    set_reg(kLaCtrl, 1u << 5, 1);
  }
}

bool LaCapture::poll(const LaParams& p) {
  // Must match the bit that setup_mac armed for the mode.
  const uint8_t busy = p.mode == kModeMac ? 0x04 : 0x02;
  for (int i = 0; i < p.poll_count; ++i) {
    if (!(adapter_.transport->read8(kLaCtrl) & busy)) return true;
    if (p.poll_interval_ms != 0) clock().sleep_for(std::chrono::milliseconds(p.poll_interval_ms));
  }
  return false;
}

void LaCapture::readback(const LaParams& p, LaResult& r) {
  int64_t start = regs_.buf_start;
  const int64_t end = regs_.buf_end;
  // Doubles the buffer downward, but not below address 0: 65536-131072 becomes 0-131072.
  if (p.full_buffer && regs_.full_buffer_option) start = std::max<int64_t>(2 * start - end, 0);

  adapter_.rtw_write<uint8_t>(kPktBufMode, 0x69);
  const uint32_t ctrl = adapter_.transport->read32(kLaCtrl);
  r.wrapped = (ctrl >> 31) != 0;
  r.write_pointer = (ctrl >> 16) & 0x7FFF;

  const int64_t span = end - start;
  // Leaves words empty, and keeps a zero span from reaching the remainder below.
  if (span < 8) return;
  const int64_t capacity = span / 8;
  int64_t available = 0;
  int64_t pos = 0;
  if (r.wrapped) {
    // The oldest word sits just past the write pointer.
    available = capacity;
    pos = int64_t(r.write_pointer) * 8 + 16;
  } else {
    // The pointer counts 8-byte words from address 0: with start 65536, pointer 8292 means 8292 -
    // 8192 = 100 words.
    available = std::abs(int64_t(r.write_pointer) - start / 8);
    pos = start;
  }
  const int64_t n = std::min(available, capacity);
  int64_t count = n;
  if (p.max_words != 0 && int64_t(p.max_words) < n) {
    // Drops the oldest words: 100 available and a limit of 30 move pos on by 70 x 8 = 560 bytes.
    pos += (n - int64_t(p.max_words)) * 8;
    count = p.max_words;
  }
  // Whatever the pointer says, reading stays inside the buffer: a position
  // past the end goes on at the same distance past the start.
  int64_t off = (pos - start) % span;
  // The remainder takes the sign of pos - start, so a position before start comes out negative.
  if (off < 0) off += span;
  pos = start + off;

  r.words.reserve(size_t(count));
  int64_t page_shown = -1;
  for (int64_t i = 0; i < count; ++i) {
    if (pos >= end) pos -= span;
    const int64_t page = pos >> 12;
    // The window shows one 4 KiB page at a time. Position 0x11008 is on page 0x11, so 0x791 goes
    // to the page register and the read is at 0x8008.
    if (page != page_shown) {
      adapter_.rtw_write<uint16_t>(kPktBufPage, uint16_t(kPageBase + page));
      page_shown = page;
    }
    const uint16_t at = uint16_t(kWindow + (pos & 0xFFF));
    const uint64_t low = adapter_.transport->read32(at);
    const uint64_t high = adapter_.transport->read32(uint16_t(at + 4));
    r.words.push_back(high << 32 | low);
    pos += 8;
  }
}

LaResult LaCapture::run(const LaParams& p) {
  LaResult r;
  if (wedged_) {
    r.wedged = true;
    return r;
  }
  bool restored = false;
  auto restore_once = [&] {
    if (!restored) restore();
    restored = true;
  };
  try {
    snapshot();
    if (regs_.full_buffer_option) set_reg(kLaCfg, 1u << 30, p.full_buffer ? 1 : 0);
    setup_trigger_time(p);
    setup_bb(p);
    setup_dbg_port(p);
    setup_mac(p);

    if (!is_chip_alive()) {
      wedged_ = true;
      r.wedged = true;
      restore_once();
      return r;
    }

    std::vector<uint16_t> check = {kLaCtrl, kLaCfg};
    if (regs_.jaguar3) {
      check.insert(check.end(), {0x1CE4, 0x1CF4, 0x1EB4, 0x1C3C});
    } else {
      check.insert(check.end(), {0x095C, 0x08B4, 0x08FC, 0x08F8, 0x198C});
    }
    for (const uint16_t reg : check) adapter_.transport->read32(reg);
    // MAC mode leaves bit 1 clear, so there the enable bit 0 alone shows that the write held.
    if ((adapter_.transport->read32(kLaCtrl) & 0x3) == 0) {
      r.no_la_block = true;
      logger_->warn("LaCapture: 0x7c0 did not latch the arm bits — no LA capture block on this die");
      restore_once();
      return r;
    }

    if (poll(p)) {
      readback(p, r);
      r.captured = !r.words.empty();
    } else {
      r.poll_timeout = true;
      logger_->warn(
          "LaCapture: polling timeout after {} x {} ms — trigger never fired or no LA block on "
          "this die",
          p.poll_count, p.poll_interval_ms);
    }
    restore_once();
    // Asked again because the chip may have stopped answering during the capture; the words then
    // stay in r but do not count as captured.
    if (!is_chip_alive()) {
      wedged_ = true;
      r.wedged = true;
      r.captured = false;
    }
  } catch (...) {
    // The registers go back before the failure is told: restoring only
    // writes, and writes do not throw.
    restore_once();
    throw;
  }
  return r;
}

}  // namespace quarnell
