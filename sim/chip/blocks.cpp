// The emulated RTL8822B's measurement and capture blocks: the channel-load
// and noise-histogram block, the logic analyser at 0x07C0 with its
// recording in the packet buffer, the TSF counter at 0x0560, and the CSI
// tone table written through 0x1D94.

#include "sim/chip/rtl8822b.h"

#include <algorithm>

namespace sim::chip {

namespace {

constexpr uint16_t kTsf = 0x0560;         // 64 bits, microseconds
constexpr uint16_t kLaCtrl = 0x07C0;
constexpr uint16_t kPktBufPage = 0x0140;
constexpr uint16_t kToneAccess = 0x1EE8;  // bits 0-1 = 3 while the table is written
constexpr uint16_t kTonePort = 0x1D94;
constexpr uint32_t kDone = 1u << 16;
constexpr uint32_t kLaPageBase = 0x0780;

// True when the two byte ranges overlap, so a one-byte access at 0x07C2 touches the four-byte
// register at 0x07C0.
bool touches(uint32_t addr, uint16_t len, uint32_t reg, uint32_t width = 4) {
  return addr < reg + width && addr + len > reg;
}

}  // namespace

// Resets the running state but not the knobs in ccx_ and la_, which outlive a power cycle. As with
// the other _locked methods, the caller holds mutex_.
void Rtl8822b::blocks_power_on_locked() {
  ccx_state_ = CcxState{};
  // With no bits seen, the first write that sets a start bit counts as a rising edge.
  ccx_control_seen_ = 0;
  clm_running_ = nhm_running_ = false;
  clm_reads_ = nhm_reads_ = 0;
  la_arm_seen_ = 0;
  la_busy_ = false;
  la_polls_ = 0;
  tsf_base_us_ = 0;
  tsf_base_ns_ = quarnell::clock().now().time_since_epoch().count();
  tone_table_.clear();
}

uint64_t Rtl8822b::tsf_locked() const {
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  // Whole microseconds since the base was taken, so 2500 ns adds 2. A clock that stands before the
  // base adds nothing instead of wrapping round.
  return tsf_base_us_ + uint64_t(std::max<int64_t>(0, now - tsf_base_ns_) / 1000);
}

bool Rtl8822b::ccx_result_byte(uint32_t addr) const {
  const CcxRegs& r = ccx_.regs;
  for (const uint16_t reg : {r.nhm_status, r.nhm_counts[0], r.nhm_counts[1], r.nhm_counts[2], r.clm_result}) {
    if (addr >= reg && addr < uint32_t(reg) + 4) return true;
  }
  return false;
}

// Makes up the recording's bytes from their position: both 32-bit halves of an 8-byte word read as
// that word's number. On page 0x0781 at offset 0x010, the position is 4096 + 16 = 4112, so the
// word is 514 (0x0202) and its lowest byte is 0x02.
uint8_t Rtl8822b::la_window_byte_locked(uint32_t addr) const {
  const uint32_t page = uint32_t(reg_[kPktBufPage] | reg_[kPktBufPage + 1] << 8) - kLaPageBase;
  const uint32_t at = page * 4096 + (addr & 0xFFF);
  const uint32_t word = (at & ~3u) / 8;
  return uint8_t(word >> (8 * (at & 3)));
}

// Brings the registers up to date for a read that touches them. The read itself moves the
// measurements on, so the number of reads decides when they finish, not the time.
void Rtl8822b::blocks_read_locked(uint32_t addr, uint16_t len) {
  const CcxRegs& r = ccx_.regs;
  if (touches(addr, len, r.nhm_status)) {
    bool done = false;
    if (nhm_running_) {
      ++nhm_reads_;
      // With nhm_after_reads at 2, the third read shows the done bit, and so do later ones until a
      // new start. A negative value means it is never done.
      done = ccx_.nhm_after_reads >= 0 && nhm_reads_ > ccx_.nhm_after_reads;
    }
    set_reg32(r.nhm_status, (done ? kDone : 0) | ccx_.duration);
  }
  for (int k = 0; k < 3; ++k) {
    if (!touches(addr, len, r.nhm_counts[k])) continue;
    uint32_t v = 0;
    // Four bins to a register, the lowest in the low byte, so the second register holds bins 4 to
    // 7.
    for (int b = 0; b < 4; ++b) v |= uint32_t(ccx_.bins[size_t(4 * k + b)]) << (8 * b);
    set_reg32(r.nhm_counts[k], v);
  }
  if (touches(addr, len, r.clm_result)) {
    bool done = false;
    if (clm_running_) {
      ++clm_reads_;
      done = ccx_.clm_after_reads >= 0 && clm_reads_ > ccx_.clm_after_reads;
    }
    set_reg32(r.clm_result, (done ? kDone : 0) | ccx_.busy_ticks);
  }

  if (la_.enabled && touches(addr, len, kLaCtrl)) {
    // Only a one-byte read of the control byte counts as a poll; wider reads refresh the bytes
    // below without bringing the end nearer.
    if (la_busy_ && addr == kLaCtrl && len == 1) {
      ++la_polls_;
      // With busy_polls at 3, the fourth poll clears the arm bits. A negative value keeps the
      // analyser busy until it is disarmed.
      if (la_.busy_polls >= 0 && la_polls_ > la_.busy_polls) {
        la_busy_ = false;
        reg_[kLaCtrl] &= uint8_t(~0x06);
      }
    }
    if (la_busy_) reg_[kLaCtrl] |= uint8_t(la_arm_seen_ & 0x06);
    reg_[kLaCtrl + 2] = uint8_t(la_.write_pointer);
    // The pointer's upper seven bits share this byte with the wrapped flag: 0x1234 after a wrap
    // reads as 0x34 and then 0x92.
    reg_[kLaCtrl + 3] = uint8_t(((la_.write_pointer >> 8) & 0x7F) | (la_.wrapped ? 0x80 : 0));
  }
}

void Rtl8822b::blocks_before_write_locked(uint32_t addr, uint16_t len) {
  // A write of part of the TSF keeps the rest counting.
  if (touches(addr, len, kTsf, 8)) {
    // Has to run before the written bytes are stored, because blocks_write_locked() then takes all
    // eight bytes as the new count.
    const uint64_t now = tsf_locked();
    for (int i = 0; i < 8; ++i) reg_[kTsf + i] = uint8_t(now >> (8 * i));
  }
}

void Rtl8822b::blocks_write_locked(uint32_t addr, uint16_t len) {
  // touches() can be true for an empty range inside a register, so an empty write is dropped
  // first.
  if (len == 0) return;
  if (touches(addr, len, kTsf, 8)) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(reg_[kTsf + i]) << (8 * i);
    tsf_base_us_ = v;
    tsf_base_ns_ = quarnell::clock().now().time_since_epoch().count();
  }

  const CcxRegs& r = ccx_.regs;
  if (touches(addr, len, r.control)) {
    const uint32_t control = reg32(r.control);
    // Only a bit going from 0 to 1 starts a measurement, so a driver has to clear it before it can
    // start another.
    const uint32_t rising = control & ~ccx_control_seen_;
    ccx_control_seen_ = control;
    if (rising & 0x1) {
      clm_running_ = true;
      clm_reads_ = 0;
      ++ccx_state_.clm_starts;
      // The period register serves both measurements: channel load in the low half, the histogram
      // in the high half.
      ccx_state_.clm_period = uint16_t(reg32(r.period));
    }
    if (rising & 0x2) {
      nhm_running_ = true;
      nhm_reads_ = 0;
      ++ccx_state_.nhm_starts;
      ccx_state_.nhm_period = uint16_t(reg32(r.period) >> 16);
      // The thresholds are taken at the start, so they must be written no later than the start
      // bit. The last two come from the upper bytes of the control word itself.
      auto& th = ccx_state_.thresholds;
      const uint32_t lo = reg32(r.th0_3), hi = reg32(r.th4_7);
      for (int i = 0; i < 4; ++i) {
        th[size_t(i)] = uint8_t(lo >> (8 * i));
        th[size_t(4 + i)] = uint8_t(hi >> (8 * i));
      }
      // The mask keeps the shift below 32, where it is defined.
      th[8] = uint8_t(reg32(r.th8) >> (r.th8_shift & 31));
      th[9] = uint8_t(control >> 16);
      th[10] = uint8_t(control >> 24);
    }
  }

  if (la_.enabled && touches(addr, len, kLaCtrl, 1)) {
    // Without latching the bits do not stick, so the arm bits read as 0 just below and the
    // analyser does not start.
    if (!la_.latches) reg_[kLaCtrl] &= uint8_t(~0x07);
    const uint8_t arm = reg_[kLaCtrl] & 0x06;
    // Arming counts only from the disarmed state; going from one arm bit to the other leaves the
    // poll count as it is.
    if (arm != 0 && (la_arm_seen_ & 0x06) == 0) {
      la_busy_ = true;
      la_polls_ = 0;
    }
    if (arm == 0) la_busy_ = false;
    la_arm_seen_ = arm;
  }

  if (touches(addr, len, kTonePort) && (reg_[kToneAccess] & 0x03) == 0x03) {
    // Byte 2 of the port is the table index and byte 0 the value: 0x00120005 stores 0x05 at 0x12.
    // A repeated index replaces the earlier value.
    tone_table_[reg_[kTonePort + 2]] = reg_[kTonePort];
  }
}

void Rtl8822b::set_ccx(CcxKnobs const& k) {
  std::lock_guard lock(mutex_);
  ccx_ = k;
}

void Rtl8822b::set_la(LaKnobs const& k) {
  std::lock_guard lock(mutex_);
  la_ = k;
}

void Rtl8822b::set_sys_cfg(uint32_t value) {
  std::lock_guard lock(mutex_);
  set_reg32(0x00F0, value);
}

CcxState Rtl8822b::ccx() const {
  std::lock_guard lock(mutex_);
  return ccx_state_;
}

uint64_t Rtl8822b::tsf() const {
  std::lock_guard lock(mutex_);
  return tsf_locked();
}

std::map<int, uint8_t> Rtl8822b::tone_table() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can go through it after the lock is released.
  return tone_table_;
}

}  // namespace sim::chip
