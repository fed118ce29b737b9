// Registers, memories, efuse, DMA, CPU, RF and the host-to-chip queues of
// the emulated RTL8822B.  The sample stream is in stream.cpp, the air it
// captures in render.cpp.

#include "sim/chip/rtl8822b.h"

#include "sim/chip/hooks.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::chip {

namespace {

constexpr size_t kWideLimit = 1 << 16;       // distinct addresses above 0xFFFF kept
constexpr size_t kEventLimit = 4096;
constexpr size_t kRecordLimit = 4096;
// bulk_out() drops its oldest records above this total, but keeps the newest one even when it
// alone is larger.
constexpr size_t kBulkOutBytesLimit = 4 << 20;
constexpr uint32_t kWindow = 0x8000;         // the SRAM window, 4 KiB
constexpr int kTxDesc = 48;

uint32_t le32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string hex(uint64_t v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return b;
}

// A held answer falls due through reads. count_reads_locked() counts a control read only when it
// overlaps the answer's range, so polling some other register does not bring it nearer.
struct AnswerRange {
  uint16_t from, to;  // registers whose reads count, [from, to]
};
// Indexed by the value of Answer, so the order has to match the enum and the names in
// answer_name(). The three RF answers share the read-back window.
constexpr AnswerRange kAnswerRange[kAnswers] = {
    {0x0030, 0x0033},  // efuse
    {0x0005, 0x0005},  // power
    {0x0204, 0x0205},  // beacon
    {0x0208, 0x0208},  // llt
    {0x1208, 0x120B},  // ddma
    {0x0080, 0x0081},  // boot
    {0x07C0, 0x07C0},  // stream_ready
    {0x1700, 0x170B},  // coex
    {0x2800, 0x2FFF},  // rf_write
    {0x2800, 0x2FFF},  // rf_lock
    {0x2800, 0x2FFF},  // iqk
    {0x0244, 0x024F},  // h2c
    {0x01CC, 0x01CC},  // mailbox
    {0x03F2, 0x03F2},  // dbi
};

}  // namespace

char const* answer_name(Answer a) {
  static constexpr char const* kNames[kAnswers] = {"efuse", "power", "beacon", "llt", "ddma", "boot", "stream_ready",
                                                   "coex", "rf_write", "rf_lock", "iqk", "h2c", "mailbox", "dbi"};
  return kNames[int(a)];
}

// Fills two tables looked up by register address: filter_ says which bits a host write may change,
// hook_ what the write sets off. Both, and the faults and the scene, are in place before the
// power-on at the end.
Rtl8822b::Rtl8822b(Options options, Link const& link, Profile const& profile)
    : profile_(profile), options_(std::move(options)), link_(link), mem_(profile) {
  auto hook = [&](uint32_t from, uint32_t n, Hook h) {
    for (uint32_t a = from; a < from + n; ++a) hook_[a] = h;
  };
  // The 'e' die hooks the whole efuse control word, the others only its top byte, where a write
  // with bit 7 clear starts a read.
  if (profile_.die == 'e') {
    hook(0x0030, 4, kEfuseEHook);
  } else {
    hook(0x0033, 1, kEfuseHook);
  }
  hook(0x0004, 1, kPulseHook);
  hook(0x0005, 1, kPowerHook);
  hook(0x0208, 1, kLltHook);
  hook(0x1208, 4, kDdmaHook);
  hook(0x0003, 1, kCpuHook);
  hook(0x001D, 1, kCpuHook);
  hook(0x1703, 1, kCoexHook);
  // The Jaguar3 profiles give 0 for both RF write ports. Hooking those would cover registers 0 to
  // 3 and replace the CPU hook on 0x0003.
  if (!jaguar3()) {
    hook(profile_.rf_write[0], 4, kRfAHook);
    hook(profile_.rf_write[1], 4, kRfBHook);
  }
  hook(0x1B00, 4, kIqkHook);
  // The four mailbox hooks must have consecutive values: run_hooks_locked() gets the box number by
  // subtracting the first. Box 2 sits at 0x01D8.
  for (uint32_t b = 0; b < 4; ++b) hook(0x01D0 + 4 * b, 4, Hook(kMailbox0Hook + b));
  hook(0x0100, 1, kCrHook);
  hook(0x0244, 4, kH2cHeadHook);
  hook(0x03F8, 1, kMdioHook);
  auto filter = [&](uint32_t from, uint32_t n, Filter f) {
    for (uint32_t a = from; a < from + n; ++a) filter_[a] = f;
  };
  filter(0x00F0, 4, kReadOnly);
  filter(0x00FC, 1, kReadOnly);
  filter(0x0205, 1, kBeaconFlag);
  filter(0x01CC, 1, kMailboxBusy);
  filter(0x1703, 1, kCoexReady);
  if (jaguar3()) {
    j3_setup();
  } else {
    filter(0x0568, 4, kReadOnly);
    filter(0x0F44, 4, kReadOnly);
    // Both paths' read-back registers. byte_locked() computes them from rf_, so a host write there
    // must not reach the RF state.
    filter(profile_.rf_read_base, 2u * profile_.rf_read_stride, kReadOnly);
    filter(0x0296, 1, kWedgeFlag);
    filter(0x1B0B, 1, kIqkFlag);
  }
  faults_ = options_.faults;

  if (char const* path = std::getenv("SIM_SCENE"); path != nullptr && *path != '\0') {
    scene_ = std::make_shared<Scene const>(Scene::load(path));
  } else {
    scene_ = std::make_shared<Scene const>(Scene::default_scene());
  }
  std::lock_guard lock(mutex_);
  created_ns_ = quarnell::clock().now().time_since_epoch().count();
  power_on_locked();
}

// The flag is set under the mutex the render thread waits with, so the thread cannot miss it
// between its check and its sleep. The join has to finish before the members that thread uses are
// destroyed.
Rtl8822b::~Rtl8822b() {
  {
    std::lock_guard lock(ahead_mutex_);
    ahead_stop_ = true;
  }
  ahead_cv_.notify_all();
  if (ahead_thread_.joinable()) ahead_thread_.join();
}

void Rtl8822b::log_locked(std::string text) {
  if (events_.size() >= kEventLimit) events_.pop_front();
  events_.push_back(std::move(text));
}

// Joins four bytes of the raw store, lowest first, without the values byte_locked() computes. The
// cast wraps the address at 16 bits, so 0xFFFE + 2 is register 0x0000.
uint32_t Rtl8822b::reg32(uint16_t addr) const {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(reg_[uint16_t(addr + i)]) << (8 * i);
  return v;
}

// Goes past filter_ and hook_: this is how the chip itself changes registers, such as the identity
// at 0x00F0, that a host write leaves alone. Code that needs the side effects of a write must run
// the hooks itself.
void Rtl8822b::set_reg32(uint16_t addr, uint32_t v) {
  for (int i = 0; i < 4; ++i) reg_[uint16_t(addr + i)] = uint8_t(v >> (8 * i));
}

// ---------------------------------------------------------------- power

void Rtl8822b::attach(Link const& link) {
  // A new link updates the registers that tell the speed; no power-on runs here, so the others
  // keep their state. The limit on control transfers follows link_.speed from the next transfer
  // on.
  std::lock_guard lock(mutex_);
  link_ = link;
  reg_[0x00FF] = link_.speed >= 4 ? 0x20 : 0x00;
  // Below USB 3 a Jaguar3 chip tells its USB 2 mode in 0xFE11 bits 0-1,
  // unless the bus record set that register.
  if (jaguar3() && link_.speed < 4 && options_.presets.count(0xFE11) == 0) {
    reg_[0xFE11] = uint8_t((reg_[0xFE11] & ~0x03) | 0x01);
  }
}

void Rtl8822b::power_on() {
  std::lock_guard lock(mutex_);
  power_on_locked();
}

// The caller holds mutex_. Order matters: a running stream image is stopped first, reg_ is zeroed
// before the identity and status bytes go in, and the presets come last so that they win over the
// values set before them. The faults, the uses they have counted and the event log are not reset
// here.
void Rtl8822b::power_on_locked() {
  image_stop_locked();
  reg_.fill(0);
  wide_.clear();
  for (auto& path : rf_) path.fill(0);
  coex_.clear();
  mem_.clear();
  // Answers still on their way belong to the old power cycle. The count must be cleared with them,
  // as count_reads_locked() uses it to skip its search.
  pending_ = {};
  pending_count_ = 0;
  program_ = Program::none;
  cpu_enabled_ = false;
  boots_ = 0;
  h2c_start_ = 0;
  rx_pulse_armed_ = false;
  bulk_outs_.clear();
  bulk_out_bytes_ = 0;
  h2c_.clear();
  mailbox_.clear();
  mdio_.clear();

  set_reg32(0x00F0, profile_.sys_cfg1);
  reg_[0x00FC] = profile_.chip_id;
  for (int i = 0; i < profile_.power_on_word_count; ++i) {
    set_reg32(profile_.power_on_words[i].addr, profile_.power_on_words[i].value);
  }
  reg_[0x000A] = 0x20;   // booted from efuse, autoload done
  reg_[0x0006] = 0x02;   // power ready
  reg_[0x1703] = 0x20;   // indirect access ready
  reg_[0x00FF] = link_.speed >= 4 ? 0x20 : 0x00;
  if (jaguar3()) {
    j3_power_on_locked();
  } else {
    // Put into rf_ directly, because rf_store_locked() masks the meter's bits out of path 0's
    // register 0x42. A reading of 30 is 0x7800 here.
    rf_[0][0x42] = profile_.rf_thermal << 10;
  }

  if (!options_.efuse_image.empty()) {
    efuse_.physical = options_.efuse_image;
    // An image shorter than the die's efuse is filled up with 0xFF, the value
    // apply_answer_locked() also gives for addresses past the end; a longer one is cut.
    efuse_.physical.resize(profile_.efuse_bytes, 0xFF);
    efuse_.logical.fill(0xFF);
  } else {
    efuse_ = jaguar3() ? jaguar3_efuse_profile(profile_.die, options_.efuse)
                       : efuse_profile(options_.efuse, link_.vid, link_.pid, profile_.efuse_bytes);
  }

  power_ns_ = quarnell::clock().now().time_since_epoch().count();
  image_starts_ = 0;
  img_ = Image{};
  vclock_ = options_.pacing.clock_start;
  fifo_.clear();
  fifo_bytes_ = 0;
  frames_sent_ = 0;
  unplug_ = false;
  leftover_ = 0;
  told_none_ = true;
  no_post_since_ = -1;
  link_free_ns_ = 0;
  cap_anchor_ns_ = -1;
  cap_wait_ns_.reset();
  blocks_power_on_locked();
  models_power_on_locked();
  apply_presets_locked();
  log_locked("power on");
}

void Rtl8822b::apply_presets_locked() {
  // Stored without filter or hook: a preset may set a byte that is read-only to the host, and it
  // sets off no action.
  for (auto const& [addr, value] : options_.presets) reg_[addr] = value;
}

// ---------------------------------------------------------------- control transfers

int Rtl8822b::register_fault_locked(bool write, uint32_t addr, uint16_t len) {
  // Gives the result of the first fault that fires, or 0 when the transfer goes on as usual. A
  // fault that matches but is outside its counted span still counts the transfer, and the search
  // goes on to the next one.
  for (RegisterFault& f : faults_.registers) {
    // A fault with an after_write address sleeps until a write covers that address. Until then it
    // neither fires nor counts.
    if (f.after_write >= 0 && !f.armed) {
      // The arming write itself goes through.
      f.armed = write && uint64_t(f.after_write) >= addr && uint64_t(f.after_write) < uint64_t(addr) + len;
      continue;
    }
    if (f.dir == RegisterFault::Dir::read && write) continue;
    if (f.dir == RegisterFault::Dir::write && !write) continue;
    if (f.addr >= 0 && (uint64_t(f.addr) < addr || uint64_t(f.addr) >= uint64_t(addr) + len)) continue;
    const uint64_t i = ++f.seen;
    // Matches are numbered from 1: from = 3 with count = 2 fires on the third and fourth, while
    // count = 0 has no end.
    if (i < f.from || (f.count != 0 && i >= f.from + f.count)) continue;
    return f.result;
  }
  return 0;
}

// Takes a host write through fixed stages: length limit, register faults, a look at the old
// values, the store, the hooks, a look at the new values. The first look must come before the
// store, since models_before_write_locked() notes the old state of a bit in 0x09A6 so that
// models_write_locked() can see it fall. The result is the byte count told to the host or a
// negative libusb error.
int Rtl8822b::control_write(uint32_t addr, uint8_t const* data, uint16_t len, unsigned) {
  std::lock_guard lock(mutex_);
  ++transfers_;
  const uint16_t limit = link_.speed >= 4 ? profile_.ctrl_limit_usb3 : profile_.ctrl_limit_usb2;
  if (len > limit) {
    log_locked("control write of " + std::to_string(len) + " bytes at " + hex(addr, 4) + ": over " +
               std::to_string(limit) + ", stalled");
    return LIBUSB_ERROR_PIPE;
  }
  if (len == 0) return 0;
  if (data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  // taken is what the host is told, stored what the registers get. Of 4 bytes, kShort stores 3 and
  // reports 3, while kDropByte stores 3 and reports 4. kNotHeld stores nothing, runs no hook and
  // still reports 4.
  uint16_t taken = len;
  uint16_t stored = len;
  switch (const int r = register_fault_locked(true, addr, len)) {
    case 0: break;
    case RegisterFault::kNotHeld: return len;
    case RegisterFault::kShort: taken = stored = len > 0 ? uint16_t(len - 1) : 0; break;
    case RegisterFault::kDropByte: stored = len > 0 ? uint16_t(len - 1) : 0; break;
    default: return r;
  }
  blocks_before_write_locked(addr, stored);
  models_before_write_locked(addr, stored);
  store_locked(addr, data, stored);
  run_hooks_locked(addr, stored);
  blocks_write_locked(addr, stored);
  models_write_locked(addr, stored);
  return taken;
}

int Rtl8822b::control_read(uint32_t addr, uint8_t* data, uint16_t len, unsigned) {
  std::lock_guard lock(mutex_);
  ++transfers_;
  const uint16_t limit = link_.speed >= 4 ? profile_.ctrl_limit_usb3 : profile_.ctrl_limit_usb2;
  if (len > limit) {
    log_locked("control read of " + std::to_string(len) + " bytes at " + hex(addr, 4) + ": over " +
               std::to_string(limit) + ", stalled");
    return LIBUSB_ERROR_PIPE;
  }
  if (len == 0) return 0;
  if (data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  uint16_t given = len;
  // kNotHeld has no effect on a read, and kShort shortens the reply by one byte. Other results go
  // back as they are, before this read can count towards a held answer.
  switch (const int r = register_fault_locked(false, addr, len)) {
    case 0:
    case RegisterFault::kNotHeld: break;
    case RegisterFault::kShort: given = len > 0 ? uint16_t(len - 1) : 0; break;
    default: return r;
  }
  // Must run before the load: an answer that falls due with this read then already shows in the
  // bytes it returns.
  count_reads_locked(addr, len);
  blocks_read_locked(addr, len);
  models_read_locked(addr, len);
  if (jaguar3() && j3_viewed(addr, len)) {
    j3_read_locked(addr, data, given);
    return given;
  }
  // Done before the load, so that this very read returns the outcome of the update.
  if (options_.pacing.mode == Pacing::realtime && addr <= 0x0297 && addr + len > 0x0294) {
    update_wedge_locked(quarnell::clock().now().time_since_epoch().count());
  }
  load_locked(addr, data, given);
  // A one-time fault for hosts that read the 64-bit timer in two halves. This read still gives the
  // old high word; then the timer restarts at the next high word with 0x10 in the low one. A host
  // that read high word 5 here next finds a low word that belongs to 6.
  if (faults_.chip.tsf_wrap && addr <= 0x0564 && addr + given > 0x0564) {
    faults_.chip.tsf_wrap = false;
    tsf_base_us_ = ((tsf_locked() >> 32) + 1) << 32 | 0x10;
    tsf_base_ns_ = quarnell::clock().now().time_since_epoch().count();
  }
  return given;
}

// Sorts the bytes of one write by where they fall: the map above 0xFFFF, the SRAM window, a
// Jaguar3 RF window, or a register under its filter. A single write may cross from one into the
// next. No hook runs here, so the callers follow up with run_hooks_locked().
void Rtl8822b::store_locked(uint32_t addr, uint8_t const* data, uint16_t len) {
  uint32_t i = 0;
  while (i < len) {
    const uint32_t a = addr + i;
    if (a >= 0x10000) {
      // Above the register space: kept as written, up to a bound.
      bool dropped = false;
      for (; i < len; ++i) {
        const uint32_t w = addr + i;
        auto it = wide_.find(w);
        // An address already held can be updated even when the map is full; new addresses are the
        // ones dropped.
        if (it != wide_.end()) {
          it->second = data[i];
        } else if (wide_.size() < kWideLimit) {
          wide_.emplace(w, data[i]);
        } else {
          dropped = true;
        }
      }
      if (dropped) log_locked("write at " + hex(addr, 5) + ": the store above 0xffff is full, bytes dropped");
      return;
    }
    if (a >= kWindow && a < kWindow + 0x1000) {
      const uint32_t n = std::min<uint32_t>(len - i, kWindow + 0x1000 - a);
      // 0x0140 names the 4 KiB page the window shows. With page 0x780, address 0x8010 is SRAM
      // offset 0x780010. Twelve bits of page number reach up to offset 0xFFFFFF, the last byte of
      // the 16 MiB.
      const uint32_t page = uint32_t(reg_[0x0140] | reg_[0x0141] << 8) & 0x0FFF;
      std::memcpy(mem_.sram() + (page << 12 | (a & 0xFFF)), data + i, n);
      i += n;
      continue;
    }
    if (jaguar3() && j3_store_window_locked(a, data + i, len - i)) {
      // An RF window register: the bytes of this register are taken.
      i += std::min<uint32_t>(len - i, 4 - (a & 3));
      continue;
    }
    const uint8_t old = reg_[a];
    const uint8_t w = data[i];
    switch (filter_[a]) {
      case kPlain: reg_[a] = w; break;
      case kReadOnly: break;
      // Bit 7 is cleared by writing 1 to it: with 0x80 held, a write of 0x80 leaves 0x00, and a
      // write of 0x00 leaves 0x80.
      case kBeaconFlag: reg_[a] = uint8_t((w & 0x7F) | (old & 0x80 & ~w)); break;
      // In this case and those below, the chip's own status bits keep their old value and the
      // write reaches the other bits only. A host that writes back what it read can neither raise
      // nor lose them.
      case kMailboxBusy: reg_[a] = uint8_t((w & 0xF0) | (old & 0x0F)); break;
      case kCoexReady: reg_[a] = uint8_t((w & ~0x20) | (old & 0x20)); break;
      case kWedgeFlag: reg_[a] = uint8_t((w & ~0x01) | (old & 0x01)); break;
      case kIqkFlag: reg_[a] = uint8_t((w & ~0x04) | (old & 0x04)); break;
    }
    ++i;
  }
}

// One byte as the host would read it. Ranges computed at the moment of the read are tried first,
// and reg_ answers for the rest. It changes no state, so peek() can call it without moving a held
// answer along.
uint8_t Rtl8822b::byte_locked(uint32_t a) const {
  if (a >= 0x10000) {
    auto it = wide_.find(a);
    return it == wide_.end() ? 0 : it->second;
  }
  if (a >= kWindow && a < kWindow + 0x1000) {
    // Only reads are redirected here; a write to the window still lands in the SRAM page.
    if (la_.enabled && reg_[0x0106] == 0x69) return la_window_byte_locked(a);
    const uint32_t page = uint32_t(reg_[0x0140] | reg_[0x0141] << 8) & 0x0FFF;
    return mem_.sram()[page << 12 | (a & 0xFFF)];
  }
  if (a >= 0x0560 && a < 0x0568) return uint8_t(tsf_locked() >> (8 * (a - 0x0560)));
  // The measurement block's results, wherever it sits (the Jaguar3 layout
  // lies inside this chip's RF window).
  if (ccx_result_byte(a)) return reg_[a];
  if (view_[a]) return uint8_t(j3_word_locked(a & ~3u, 0, 0) >> (8 * (a & 3)));
  // The ranges below belong to the other family's layout, so a Jaguar3 register must leave here
  // with its stored byte.
  if (jaguar3()) return reg_[a];
  if (a >= profile_.rf_read_base && a < profile_.rf_read_base + 2u * profile_.rf_read_stride) {
    // For example 0x2C62 is offset 0x462: path 1, register 0x62 / 4 = 0x18, and byte 2 of it,
    // which is bits 16-23.
    const uint32_t off = a - profile_.rf_read_base;
    const int path = int(off / profile_.rf_read_stride);
    const uint8_t reg = uint8_t((off % profile_.rf_read_stride) >> 2);
    return uint8_t(rf_locked(path, reg) >> (8 * (a & 3)));
  }
  if (a >= 0x0568 && a < 0x056C) return uint8_t(clock_fifths_locked() >> (8 * (a - 0x0568)));
  if (a >= 0x0F44 && a < 0x0F48) {
    // The host picks the point in 0x0910 and the path in bit 0 of 0x0912. A level set for that
    // pair replaces the quiet default.
    const uint32_t point = uint32_t(reg_[0x0910] | reg_[0x0911] << 8);
    const int path = reg_[0x0912] & 1;
    uint32_t psd = 60;  // a quiet channel, below the notch threshold of 140
    if (auto it = faults_.chip.psd.find({uint16_t(point), path}); it != faults_.chip.psd.end()) psd = it->second;
    return uint8_t(psd >> (8 * (a - 0x0F44)));
  }
  return reg_[a];
}

void Rtl8822b::load_locked(uint32_t addr, uint8_t* data, uint16_t len) const {
  // The common case: registers that read back as stored.
  auto meets = [&](uint32_t from, uint32_t to) { return addr < to && addr + len > from; };
  const uint32_t rf_end = profile_.rf_read_base + 2u * profile_.rf_read_stride;
  // A range that byte_locked() computes has to be excluded here too, or the direct copy would
  // return the raw bytes stored under it. A read that merely touches such a range goes byte by
  // byte.
  if (addr + len <= 0x10000 && !meets(0x0560, 0x056C) && !meets(0x0F44, 0x0F48) &&
      !meets(profile_.rf_read_base, rf_end) && !meets(kWindow, kWindow + 0x1000)) {
    std::memcpy(data, reg_.data() + addr, len);
  } else {
    for (uint16_t i = 0; i < len; ++i) data[i] = byte_locked(addr + i);
  }
  // The stuck bit is laid over the reply only; reg_ keeps its own value, so the bit is gone once
  // the fault is cleared.
  if (faults_.chip.bb_reset_stuck && meets(0x0FA0, 0x0FA1)) data[0x0FA0 - addr] |= 0x08;
}

// Counts in steps of 200 ns: one millisecond after power-on adds 5000. Under consumed pacing the
// count is vclock_, and host time has no part in it. The cast lets the 32-bit value wrap, after
// about 859 seconds in real time.
uint32_t Rtl8822b::clock_fifths_locked() const {
  if (options_.pacing.mode == Pacing::consumed) return uint32_t(vclock_);
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  return uint32_t(options_.pacing.clock_start + uint64_t((now - power_ns_) / 200));
}

// Runs after the store, so each action sees the register's new bytes. Addresses from 0x10000 on
// have no hooks.
void Rtl8822b::run_hooks_locked(uint32_t addr, uint16_t len) {
  const uint32_t end = std::min<uint32_t>(addr + len, 0x10000);
  // The bytes of one register share a hook, and remembering the last one run keeps a 4-byte write
  // to 0x1208 from starting four copies. Neighbours with different hooks, such as 0x0004 and
  // 0x0005, each run, in address order.
  uint8_t last = kNoHook;
  uint8_t old_cr = reg_[0x0100];
  for (uint32_t a = addr; a < end; ++a) {
    const uint8_t h = hook_[a];
    if (h == kNoHook || h == last) continue;
    last = h;
    switch (h) {
      case kEfuseHook:
        if ((reg_[0x0033] & 0x80) == 0) efuse_start_locked();
        break;
      case kPulseHook: {
        // A pulse of bit 3 (set, then clear) lets answers held for it come.
        const bool bit = reg_[0x0004] & 0x08;
        if (j3_.pulse_bit && !bit) {
          // This only lifts the hold. The answer itself lands with the next read of its range, in
          // count_reads_locked().
          for (Pending& p : pending_) {
            if (p.active && p.pulse) {
              p.pulse = false;
              p.never = false;
              p.reads_left = 0;
            }
          }
        }
        j3_.pulse_bit = bit;
        break;
      }
      case kPowerHook:
        // The requested bits stay set until the power answer clears them, which is what the host
        // polls for. Bit 1 also stops the CPU's program at once, without waiting for the answer.
        if (const uint8_t bits = reg_[0x0005] & 0x03) {
          if (bits & 0x02) halt_locked("card disable");
          answer_locked(Answer::power, bits);
        }
        break;
      case kLltHook:
        if (reg_[0x0208] & 0x01) answer_locked(Answer::llt, 0);
        break;
      case kDdmaHook:
        if (reg32(0x1208) & 0x80000000u) ddma_start_locked();
        break;
      case kCpuHook: cpu_write_locked(); break;
      case kCoexHook: coex_locked(); break;
      case kRfAHook: rf_write_locked(0, reg32(profile_.rf_write[0])); break;
      case kRfBHook: rf_write_locked(1, reg32(profile_.rf_write[1])); break;
      case kIqkHook:
        if (jaguar3()) {
          j3_one_shot_locked();
        } else {
          iqk_locked();
        }
        break;
      case kMailbox0Hook:
      case kMailbox1Hook:
      case kMailbox2Hook:
      case kMailbox3Hook: mailbox_locked(h - kMailbox0Hook); break;
      case kCrHook: cr_write_locked(old_cr); break;
      // A host write to the head also fixes where the queue starts. h2c_queue_locked() moves the
      // head with set_reg32(), which runs no hook, so the start stays put while the head advances.
      case kH2cHeadHook: h2c_start_ = reg32(0x0244) & 0x3FFFF; break;
      case kMdioHook: mdio_locked(); break;
      default: j3_hook_locked(h, a); break;
    }
  }
}

// ---------------------------------------------------------------- answers and their delays

bool Rtl8822b::delayed_locked(Answer a, uint32_t arg) {
  // Tells whether a fault holds this answer back; the first one that applies fills the pending
  // slot. An efuse fault may cover only addresses from from_addr on. There is one slot for each
  // kind of answer, so a new request replaces the argument of one still waiting.
  for (size_t k = 0; k < faults_.delays.size(); ++k) {
    DelayFault const& f = faults_.delays[k];
    if (f.answer != a) continue;
    if (a == Answer::efuse && f.from_addr >= 0 && int(arg) < f.from_addr) continue;
    if (f.times > 0) {
      // Count this fault's uses by its answer slot and position.
      if (delay_used_[size_t(a)] >= f.times) continue;
      ++delay_used_[size_t(a)];
    }
    Pending& p = pending_[size_t(a)];
    // A slot that already waits must not be counted again, or the count would never return to 0
    // and each later read would search the slots in vain.
    if (!p.active) ++pending_count_;
    p.active = true;
    p.never = f.never;
    p.pulse = f.until_pulse;
    p.reads_left = f.after_reads;
    p.arg = arg;
    return true;
  }
  return false;
}

// Actions that a fault may delay end here. With no matching fault the result lands within the
// host's own write, so its first poll already finds the action done.
void Rtl8822b::answer_locked(Answer a, uint32_t arg) {
  if (!faults_.delays.empty() && delayed_locked(a, arg)) {
    // Until the answer comes, the registers show the action as pending.
    switch (a) {
      // These two flags must be turned to busy by the chip. For others, such as power and llt, the
      // bit the host wrote stays up until the answer clears it.
      case Answer::coex: reg_[0x1703] &= uint8_t(~0x20); break;
      case Answer::mailbox: reg_[0x01CC] |= uint8_t(1u << (arg & 3)); break;
      default: break;
    }
    return;
  }
  apply_answer_locked(a, arg);
}

void Rtl8822b::count_reads_locked(uint32_t addr, uint16_t len) {
  if (pending_count_ == 0) return;
  for (int k = 0; k < kAnswers; ++k) {
    Pending& p = pending_[size_t(k)];
    if (!p.active || p.never || p.pulse) continue;
    if (addr > kAnswerRange[k].to || addr + len <= kAnswerRange[k].from) continue;
    // With reads_left = 2 the first two reads still show the action as pending, and the third
    // applies the answer before its bytes are loaded.
    if (p.reads_left > 0) {
      --p.reads_left;
      continue;
    }
    // The slot is freed before the answer is applied, because applying may raise another one: a
    // write to RF register 0x18 can ask for rf_lock. Going straight to apply_answer_locked() keeps
    // the fault from delaying the same answer twice.
    p.active = false;
    --pending_count_;
    apply_answer_locked(Answer(k), p.arg);
  }
}

void Rtl8822b::apply_answer_locked(Answer a, uint32_t arg) {
  switch (a) {
    case Answer::efuse:
      reg_[0x0030] = arg < efuse_.physical.size() ? efuse_.physical[arg] : 0xFF;
      // Only the read whose number is efuse_flip_read comes back inverted. A host that reads the
      // address again gets the true byte.
      if (int(arg) == faults_.chip.efuse_flip_addr && ++efuse_flip_seen_ == uint32_t(faults_.chip.efuse_flip_read)) {
        reg_[0x0030] = uint8_t(~reg_[0x0030]);
      }
      // The RTL8822E's engine says so in bit 29, the others in bit 31.
      reg_[0x0033] |= profile_.die == 'e' ? 0x20 : 0x80;
      break;
    // arg carries the bits that were requested, so bits of 0x0005 that were not part of the action
    // stay as they are.
    case Answer::power: reg_[0x0005] &= uint8_t(~arg); break;
    case Answer::beacon: reg_[0x0205] |= 0x80; break;
    case Answer::llt: reg_[0x0208] &= 0xFE; break;
    case Answer::ddma: ddma_run_locked(arg); break;
    case Answer::boot:
      if (jaguar3()) {
        j3_.fw_ready = true;
      } else {
        reg_[0x0081] |= 0x80;
      }
      break;
    case Answer::stream_ready: reg_[0x07C0] = 0xCB; break;
    case Answer::coex: {
      // The low half of the command word is the indirect address, the high half the operation. A
      // read puts the value, or 0 for an address never written, into 0x1708. A write takes its
      // data from 0x1704 as it stands when the answer comes, not when the command was given.
      const uint16_t at = uint16_t(arg);
      if ((arg & 0xFFFF0000u) == 0x800F0000u) {
        auto it = coex_.find(at);
        set_reg32(0x1708, it == coex_.end() ? 0 : it->second);
      } else {
        coex_[at] = reg32(0x1704);
      }
      reg_[0x1703] |= 0x20;
      break;
    }
    case Answer::rf_write: rf_store_locked(int(arg >> 28) & 1, uint8_t(arg >> 20), arg & 0xFFFFF); break;
    case Answer::rf_lock: rf_[arg & 1][0x18] &= ~0x8000u; break;
    case Answer::iqk:
      // The calibration engine's done marker, on each path the one-shot named.
      if (arg & 1) rf_[0][0x08] = 0x12345;
      if (arg & 2) rf_[1][0x08] = 0x12345;
      break;
    case Answer::h2c: set_reg32(0x024C, (reg32(0x024C) & ~0x3FFFFu) | (arg & 0x3FFFF)); break;
    case Answer::dbi: reg_[0x03F2] = 0; break;
    case Answer::mailbox: {
      const int box = int(arg & 3);
      if (jaguar3()) {
        j3_mailbox_answer_locked(box);
        break;
      }
      reg_[0x01CC] &= uint8_t(~(1u << box));
      // Command 0x1D carries the channel in its second byte: the word 0x0000241D puts 0x24,
      // channel 36, into the low byte of path 0's register 0x18 and leaves the band and width bits
      // above it alone.
      const uint32_t word = reg32(uint16_t(0x01D0 + 4 * box));
      if ((word & 0xFF) == 0x1D && !faults_.chip.mailbox_not_landing) {
        // The firmware's channel switch: the central channel into RF 0x18.
        rf_store_locked(0, 0x18, (rf_[0][0x18] & ~0xFFu) | ((word >> 8) & 0xFF));
      }
      break;
    }
  }
}

// ---------------------------------------------------------------- efuse, DMA, CPU

void Rtl8822b::efuse_start_locked() {
  // The address has ten bits, split over two registers: 0x01 in 0x0032 and 0x20 in 0x0031 give
  // 0x120. That reaches all of a 1024-byte efuse.
  const uint32_t addr = uint32_t(reg_[0x0032] & 0x03) << 8 | reg_[0x0031];
  answer_locked(Answer::efuse, addr);
}

void Rtl8822b::ddma_start_locked() {
  // The copy happens when the answer comes; the addresses are those of the
  // start.  A start while busy replaces the copy that waits.
  const uint32_t ctrl = reg32(0x1208);
  ddma_src_ = reg32(0x1200);
  ddma_dst_ = reg32(0x1204);
  answer_locked(Answer::ddma, ctrl);
}

void Rtl8822b::ddma_run_locked(uint32_t ctrl) {
  // Bits 24-30 clear: the sampler's form, 24 bits of length; otherwise the
  // firmware loader's, 18 bits (with checksum and continuation flags).
  const bool plain = (ctrl & 0x7F000000u) == 0;
  const uint32_t len = plain ? ctrl & 0xFFFFFF : ctrl & 0x3FFFF;
  const uint32_t src = ddma_src_, dst = ddma_dst_;
  const Memories::Space from = mem_.space_of(src, len);
  const Memories::Space to = mem_.space_of(dst, len);
  const bool running = program_ != Program::none;
  const char* refusal = nullptr;
  if (from == Memories::Space::none || to == Memories::Space::none) {
    refusal = jaguar3() ? "outside SRAM, IMEM, DMEM and EMEM" : "outside SRAM, IMEM and DMEM";
  } else if (options_.strict && running && (from == Memories::Space::imem || to == Memories::Space::imem)) {
    refusal = "IMEM while the CPU runs";
  }
  // Returning with 0x1208 untouched leaves its busy bit set, so a host that polls for the end sees
  // none. Nothing is copied, not even the part of a range that would fit.
  if (refusal != nullptr) {
    log_locked("DDMA " + hex(src, 8) + " -> " + hex(dst, 8) + " len " + std::to_string(len) + ": " + refusal +
               ", left busy");
    return;
  }
  if (len > 0) {
    // Both ranges were found to lie inside a memory, so at() gives no null here. Source and target
    // may overlap within one memory, which memcpy would not allow.
    std::memmove(mem_.at(dst, len), mem_.at(src, len), len);
    if (from == Memories::Space::imem && faults_.chip.imem_flip >= 0) {
      // The byte is inverted in the copy, not in IMEM, so the next copy of the same range comes
      // out right.
      if (uint32_t(faults_.chip.imem_flip) < len) mem_.at(dst, len)[faults_.chip.imem_flip] ^= 0xFF;
      faults_.chip.imem_flip = -1;
    }
  }
  // Clearing bit 31 tells the host that the copy is done. Bit 27 is dropped as well and set again
  // only when the request had bit 29 and iddma_checksum holds: 0xA0001000 then reads back as
  // 0x28001000.
  uint32_t done = ctrl & ~0x80000000u & ~0x08000000u;
  if (!plain && (ctrl & 0x20000000u) && faults_.chip.iddma_checksum) done |= 0x08000000u;
  set_reg32(0x1208, done);
}

// The CPU starts on the step to both enable bits being set, so repeating the same write does not
// boot it again. Clearing bit 2 of 0x0003 halts the program. Clearing only bit 0 of 0x001D leaves
// it running, but the next time the bit is set counts as a new boot.
void Rtl8822b::cpu_write_locked() {
  const bool both = (reg_[0x0003] & 0x04) && (reg_[0x001D] & 0x01);
  if (!(reg_[0x0003] & 0x04) && program_ != Program::none) halt_locked("CPU held");
  if (both && !cpu_enabled_) {
    cpu_enabled_ = true;
    boot_locked();
  }
  cpu_enabled_ = both;
}

// Tells what the CPU will run from the bytes in its memories, comparing digests with the images
// the profile names. The sampler's entry code and image are tried first, then the maker's IMEM and
// DMEM, which must both match. Other contents still count as a running program, so the CPU can be
// halted and the strict IMEM rule applies.
void Rtl8822b::boot_locked() {
  ++boots_;
  if (jaguar3()) {
    j3_boot_locked();
    return;
  }
  auto digest_is = [&](uint8_t const* p, size_t room, standin::Blob const& b) {
    // A blob of size 0 must match nothing: a digest over no bytes does not depend on what the
    // memory holds.
    return b.size != 0 && b.size <= room && standin::fnv1a(p, b.size) == b.fnv1a;
  };
  const size_t prologue = profile_.prologue->size;
  if (digest_is(mem_.imem(), profile_.imem_size, *profile_.prologue) &&
      digest_is(mem_.imem() + prologue, profile_.imem_size - prologue, *profile_.stream_image)) {
    program_ = Program::stream;
    log_locked("CPU enabled: the stream image runs");
    image_start_locked();
    return;
  }
  if (digest_is(mem_.imem(), profile_.imem_size, *profile_.fw_imem) &&
      digest_is(mem_.dmem(), profile_.dmem_size, *profile_.fw_dmem)) {
    if (faults_.chip.illegal_key) {
      set_reg32(0x10FC, 0xFAAAAA00u);
      program_ = Program::other;
      log_locked("CPU enabled: the maker's firmware refuses its key");
      return;
    }
    // boots_ was raised on entry and so counts from 1: with fw_ready_from = 3 the first two
    // downloads stay silent and the third comes up.
    if (boots_ < uint32_t(faults_.chip.fw_ready_from)) {
      program_ = Program::other;
      log_locked("CPU enabled: the maker's firmware does not come up at download " + std::to_string(boots_) +
                 " (fault)");
      return;
    }
    program_ = Program::maker;
    log_locked("CPU enabled: the maker's firmware runs");
    answer_locked(Answer::boot, 0);
    return;
  }
  program_ = Program::other;
  log_locked("CPU enabled: IMEM holds nothing known; the CPU runs and sends nothing");
}

// Does nothing when no program runs, so the power and CPU hooks can both call it and the log gets
// a single line for each halt.
void Rtl8822b::halt_locked(char const* why) {
  if (program_ == Program::none) return;
  if (program_ == Program::stream) image_stop_locked();
  program_ = Program::none;
  j3_.fw_ready = false;
  log_locked(std::string("CPU halted (") + why + ")");
}

// ---------------------------------------------------------------- indirect, RF, calibration, mailbox

void Rtl8822b::coex_locked() {
  const uint32_t word = reg32(0x1700) & ~0x20000000u;  // bit 29 is the ready flag
  const uint32_t op = word & 0xFFFF0000u;
  // The two operations are the indirect read and write. Another word gets no answer and leaves the
  // ready flag as it is.
  if (op == 0x800F0000u || op == 0xC00F0000u) answer_locked(Answer::coex, word);
}

// Packs path, register and value into one word, so that a delayed write needs nothing but its
// pending argument: 0x01803400 on path 1 becomes 0x11803400, which apply_answer_locked() takes
// apart again.
void Rtl8822b::rf_write_locked(int path, uint32_t v) {
  const uint32_t reg = (v >> 20) & 0xFF;
  const uint32_t value = v & 0xFFFFF;
  const uint32_t arg = uint32_t(path) << 28 | reg << 20 | value;
  answer_locked(Answer::rf_write, arg);
}

void Rtl8822b::rf_store_locked(int path, uint8_t reg, uint32_t value) {
  value &= 0xFFFFF;
  if (path == 0 && reg == 0x42) value &= ~0xFC00u;  // the thermal meter is the chip's
  rf_[size_t(path)][reg] = value;
  // The value is stored with bit 15 set, and the rf_lock answer clears it. Without a delay that
  // happens before this call returns, so a set bit is visible to the host only while a fault holds
  // the answer.
  if (reg == 0x18 && (value & 0x8000)) answer_locked(Answer::rf_lock, uint32_t(path));
}

uint32_t Rtl8822b::rf(int path, uint8_t reg) const {
  std::lock_guard lock(mutex_);
  return rf_locked(path, reg);
}

// The meter's reading is laid over bits 10-15 at each read, so what rf_ holds there never shows: a
// reading of 30 appears as 0x7800.
uint32_t Rtl8822b::rf_locked(int path, uint8_t reg) const {
  uint32_t v = rf_[size_t(path & 1)][reg];
  if (path == 0 && reg == 0x42) {
    // The RTL8822B's meter follows path A's thermal script, when one is given.
    const int thermal = jaguar3() ? (faults_.chip.thermal >= 0 ? faults_.chip.thermal : int(profile_.rf_thermal))
                                  : j3_thermal_locked(0);
    v = (v & ~0xFC00u) | (uint32_t(thermal & 0x3F) << 10);
  }
  return v;
}

void Rtl8822b::iqk_locked() {
  const uint32_t v = reg32(0x1B00);
  // The failure flag is renewed by each write to 0x1B00, also by one that starts nothing.
  reg_[0x1B0B] = uint8_t((reg_[0x1B0B] & ~0x04) | (faults_.chip.iqk_fail ? 0x04 : 0));
  if ((v & 0x80000001u) != 0x80000001u) return;
  // Bits 4 and 5 pick the paths, while bits 31 and 0 together start the one-shot: 0x80000331 runs
  // command 3 on both paths.
  const uint32_t paths = ((v & 0x10) ? 1u : 0u) | ((v & 0x20) ? 2u : 0u);
  // The command in bits 8-11 names the one-shot's kind.
  const uint32_t command = (v >> 8) & 0x0F;
  const uint8_t kind = command == 0                      ? kIqkLok
                       : command == 2 || command == 3    ? kIqkGainSearch
                       : command >= 4 && command <= 6    ? kIqkTxk
                       : command == 7 || command == 8    ? kIqkRxk1
                       : command >= 9 && command <= 11   ? kIqkRxk2
                                                         : 0;
  if (command == 3) {
    // The stage-2 gain search reports its reading in RF 0x00 bits 5-9 and
    // the gain index it ran with (0x1B24 bits 10-12) in bits 10-12.
    for (int p = 0; p < 2; ++p) {
      // A negative reading means that none is scripted, and the register is left alone. A reading
      // of 5 with gain index 2 gives 0x0A0 | 0x800 = 0x8A0.
      const int m = faults_.chip.gain_search_m[size_t(p)];
      if (m < 0 || !(paths & (1u << p))) continue;
      const uint32_t index = (reg32(0x1B24) >> 10) & 7;
      rf_[size_t(p)][0x00] = (rf_[size_t(p)][0x00] & ~0x1FE0u) | uint32_t(m & 0x1F) << 5 | index << 10;
    }
  }
  // A kind listed in iqk_missing gets no done marker, so the host waits for it in vain. A command
  // outside the known ones has kind 0, which no mask can match, and is answered.
  if (kind & faults_.chip.iqk_missing) return;
  if (paths != 0) answer_locked(Answer::iqk, paths);
}

// A write to the message word sends the mailbox. The extension word is read at that moment, so the
// host has to write it first.
void Rtl8822b::mailbox_locked(int box) {
  MailboxRecord r;
  r.box = box;
  r.word = reg32(uint16_t(0x01D0 + 4 * box));
  r.ext = reg32(uint16_t(0x01F0 + 4 * box));
  if (mailbox_.size() >= kRecordLimit) mailbox_.pop_front();
  mailbox_.push_back(r);
  answer_locked(Answer::mailbox, uint32_t(box));
}

void Rtl8822b::mdio_locked() {
  // A write to the PCIe PHY: address in 0x03F8 bits 0-4 and 0x03FB bit 0,
  // generation in 0x03FB bit 1, data in 0x03F4; bit 5 of 0x03F8 starts it
  // and clears when it is done.
  if ((reg_[0x03F8] & 0x20) == 0) return;
  MdioRecord r;
  // Bit 5 of the address comes from the other register because bit 5 of 0x03F8 is the start bit.
  // With 0x24 in 0x03F8, a 0x03FB of 0x02 means address 4 and generation 2, and 0x03 means address
  // 36.
  r.address = uint8_t((reg_[0x03F8] & 0x1F) | (reg_[0x03FB] & 0x01) << 5);
  r.data = uint16_t(reg_[0x03F4] | reg_[0x03F5] << 8);
  r.gen = (reg_[0x03FB] & 0x02) ? 2 : 1;
  if (mdio_.size() >= kRecordLimit) mdio_.pop_front();
  mdio_.push_back(r);
  if (!faults_.chip.mdio_stuck) reg_[0x03F8] &= uint8_t(~0x20);
}

void Rtl8822b::cr_write_locked(uint8_t) {
  // The host pulses the receive DMA by clearing bits 1 and 3, then setting
  // them again.
  const uint8_t cr = reg_[0x0100];
  // The flag remembers the first half of the pulse across any writes in between. A value with just
  // one of the two bits set neither arms nor completes it.
  if ((cr & 0x0A) == 0) {
    rx_pulse_armed_ = true;
  } else if (rx_pulse_armed_ && (cr & 0x0A) == 0x0A) {
    rx_pulse_armed_ = false;
    pulse_locked(true);
  }
}

// ---------------------------------------------------------------- bulk OUT

int Rtl8822b::bulk_out(uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet) {
  // The transfer is recorded before it is judged, so bulk_outs() also shows those that are refused
  // or dropped. A transfer whose content the chip throws away still returns its full length, as
  // the USB side went well; the host has to notice from the registers.
  std::lock_guard lock(mutex_);
  if (data == nullptr && len > 0) return LIBUSB_ERROR_INVALID_PARAM;
  BulkOutRecord rec;
  rec.endpoint = endpoint;
  rec.length = len;
  rec.zero_packet = zero_packet;
  rec.bytes.assign(data, data + len);
  // A length that fills its last packet exactly needs an empty packet to mark its end: 1024 bytes
  // in packets of 512 do, 1000 do not. zlp is set only when the caller asked for one and the
  // length calls for it.
  rec.packet_multiple = len > 0 && link_.max_packet > 0 && len % size_t(link_.max_packet) == 0;
  rec.zlp = zero_packet && rec.packet_multiple;
  if (jaguar3()) {
    rec.desc = decode_tx_desc_j3(data, len);
    rec.block = decode_tx_block_j3(data, len);
  }
  bulk_out_bytes_ += len;
  bulk_outs_.push_back(std::move(rec));
  // The newest record has to survive this loop, because the Jaguar3 branch below takes it with
  // back().
  while (bulk_outs_.size() > kRecordLimit || (bulk_out_bytes_ > kBulkOutBytesLimit && bulk_outs_.size() > 1)) {
    bulk_out_bytes_ -= bulk_outs_.front().length;
    bulk_outs_.pop_front();
  }
  if (len < size_t(kTxDesc)) {
    log_locked("bulk-OUT of " + std::to_string(len) + " bytes on " + hex(endpoint, 2) +
               ": shorter than a TX descriptor, dropped");
    return int(len);
  }
  if (jaguar3()) return j3_bulk_out_locked(bulk_outs_.back(), data, len);
  // The queue number decides the path: reserved pages, host-to-chip packets, or a frame to send,
  // for which tx_report_locked() may queue a report.
  const int queue = data[5] & 0x1F;  // descriptor word 1 bits 8-12
  if (queue == 0x10) return beacon_queue_locked(data, len);
  if (queue == 0x13) return h2c_queue_locked(data, len);
  tx_report_locked(data, len);
  return int(len);
}

int Rtl8822b::beacon_queue_locked(uint8_t const* data, size_t len) {
  if (faults_.chip.page_refused) {
    log_locked("beacon-queue transfer refused (fault)");
    return LIBUSB_ERROR_PIPE;
  }
  // The checksum is the XOR of the first 32 descriptor bytes, taken as 16 little-endian
  // half-words.
  uint16_t sum = 0;
  for (int k = 0; k < 16; ++k) {
    if (k == 14) continue;  // the checksum's own half-word counts as 0
    sum ^= uint16_t(data[2 * k] | data[2 * k + 1] << 8);
  }
  const uint16_t given = uint16_t(data[28] | data[29] << 8);
  // A mismatch is no USB error. The host can tell only because the beacon flag in 0x0205 does not
  // rise.
  if (sum != given) {
    log_locked("beacon-queue transfer: descriptor checksum " + hex(given, 4) + " != " + hex(sum, 4) +
               ", nothing stored");
    return int(len);
  }
  return store_reserved_page_locked(data, len, "beacon-queue");
}

// A checked transfer to the reserved pages: stored from the page that
// 0x0204 names, unless it would run past the TX buffer.
int Rtl8822b::store_reserved_page_locked(uint8_t const* data, size_t len, char const* what) {
  const uint32_t page = uint32_t(reg_[0x0204] | reg_[0x0205] << 8) & 0x0FFF;
  // For page 1938 of 128 bytes this is offset 248064 in a buffer of 262144, which leaves room for
  // 14080 bytes, descriptor included.
  const uint64_t at = uint64_t(page) * profile_.txbuf_page_bytes;
  const uint64_t room = uint64_t(profile_.txbuf_pages) * profile_.txbuf_page_bytes;
  if (at + len > room) {
    log_locked(std::string(what) + " transfer of " + std::to_string(len) + " bytes at page " + std::to_string(page) +
               ": runs past the TX buffer, nothing stored");
    return int(len);
  }
  std::memcpy(mem_.at(profile_.txbuf_base, room) + at, data, len);
  // Asked for only after the bytes are stored: the flag this raises tells the host that its page
  // is in place.
  answer_locked(Answer::beacon, 0);
  return int(len);
}

int Rtl8822b::h2c_queue_locked(uint8_t const* data, size_t len) {
  if (faults_.chip.h2c_refused) {
    log_locked("H2C transfer refused (fault)");
    return LIBUSB_ERROR_PIPE;
  }
  // 48 bytes of descriptor and one packet of 32 make 80 the shortest transfer. Bytes beyond that
  // first packet are not used.
  if (len < size_t(kTxDesc) + 32) {
    log_locked("H2C transfer of " + std::to_string(len) + " bytes: no whole packet, dropped");
    return int(len);
  }
  H2cRecord rec;
  std::memcpy(rec.packet.data(), data + kTxDesc, 32);
  // The queue's head moves one packet on, wrapping at its end.
  uint32_t head = (reg32(0x0244) & 0x3FFFF) + 32;
  const uint32_t end = reg32(0x0248) & 0x3FFFF;
  // With a queue from 0x3E100 to 0x3E500, a head at 0x3E4E0 moves to 0x3E500 and so back to
  // 0x3E100. When the end does not lie above the start, no wrap is made.
  if (end > h2c_start_ && head >= end) head = h2c_start_;
  set_reg32(0x0244, (reg32(0x0244) & ~0x3FFFFu) | (head & 0x3FFFF));
  // The head in 0x0244 has moved either way. Only the maker's firmware, when it runs, makes 0x024C
  // follow through the h2c answer; otherwise the two stay apart and the host sees a packet that
  // nobody took.
  rec.consumed = program_ == Program::maker && !faults_.chip.h2c_ignored;
  if (h2c_.size() >= kRecordLimit) h2c_.pop_front();
  h2c_.push_back(rec);
  if (!rec.consumed) return int(len);
  answer_locked(Answer::h2c, head);
  auto const& p = rec.packet;
  const uint16_t sub = uint16_t(p[2] | p[3] << 8);
  if (p[0] == 0x01 && p[1] == 0xFF && sub == 0x000D) {
    log_locked("H2C GENERAL_INFO seq " + std::to_string(p[6]));
  } else if (p[0] == 0x01 && p[1] == 0xFF && sub == 0x0011) {
    log_locked("H2C PHYDM_INFO seq " + std::to_string(p[6]) + " rfe " + std::to_string(p[8]) + " cut " +
               std::to_string(p[10]));
  } else if (p[0] == 0x01 && p[1] == 0xFF && sub == 0x0008 && p[4] == 0x0C && p[5] == 0x00) {
    if (faults_.chip.offload_not_replayed) {
      log_locked("H2C table batch not replayed (fault)");
    } else {
      offload_locked(p);
    }
  }
  return int(len);
}

// Replays register writes from a table the host stored in the TX buffer beforehand. Each entry has
// 12 bytes: its length 0x0C, a command, an address, or an RF register and path, and a 32-bit
// value. The first bad entry ends the batch, while the writes before it stay in effect.
void Rtl8822b::offload_locked(std::array<uint8_t, 32> const& packet) {
  const uint32_t count = uint32_t(packet[8] | packet[9] << 8);
  const uint32_t page = (uint32_t(reg_[0x0424] | reg_[0x0425] << 8) & 0x0FFF) + packet[11];
  const uint64_t room = uint64_t(profile_.txbuf_pages) * profile_.txbuf_page_bytes;
  uint8_t* buf = mem_.at(profile_.txbuf_base, room);
  const uint64_t base = uint64_t(page) * profile_.txbuf_page_bytes;
  // The whole descriptor must lie in the buffer before its data offset is read below.
  if (base + kTxDesc > room) {
    log_locked("table batch at page " + std::to_string(page) + ": past the TX buffer, not replayed");
    return;
  }
  uint64_t at = base + buf[base + 2];  // the page's data offset, descriptor word 0 bits 16-23
  uint32_t applied = 0;
  // One round more than count, to reach the end entry behind the last write: with count = 2,
  // entries 0 and 1 are writes and entry 2 is the end.
  for (uint32_t i = 0; i <= count; ++i, at += 12) {
    if (at + 12 > room) {
      log_locked("table batch: entry " + std::to_string(i) + " runs past the TX buffer; stopped");
      return;
    }
    uint8_t const* e = buf + at;
    if (e[0] != 0x0C) {
      log_locked("table batch: entry " + std::to_string(i) + " has length " + std::to_string(e[0]) + "; stopped");
      return;
    }
    const uint16_t addr = uint16_t(e[2] | e[3] << 8);
    const uint32_t value = le32(e + 4) ^ (faults_.chip.offload_wrong_value ? 1u : 0u);
    uint8_t bytes[4];
    for (int k = 0; k < 4; ++k) bytes[k] = uint8_t(value >> (8 * k));
    int width = 0;
    switch (e[1]) {
      case 0xFF:
        log_locked("table batch: " + std::to_string(applied) + " entries replayed");
        return;
      case 0x04: width = 1; break;
      case 0x05: width = 2; break;
      case 0x06:
      case 0x0A: width = 4; break;
      case 0x07:
        if (e[3] > 1) {
          log_locked("table batch: entry " + std::to_string(i) + " names RF path " + std::to_string(e[3]) +
                     "; stopped");
          return;
        }
        // Builds the same word a host would write to the path's RF port: register in bits 20-27,
        // value in bits 0-19.
        rf_write_locked(e[3], uint32_t(e[2]) << 20 | (value & 0xFFFFF));
        ++applied;
        continue;
      default:
        log_locked("table batch: entry " + std::to_string(i) + " has command " + hex(e[1], 2) + "; stopped");
        return;
    }
    // The store and the hooks are those of a host write, so filters and actions apply. Register
    // faults do not, the transfer count stays as it is, and the width comes from the command.
    store_locked(addr, bytes, uint16_t(width));
    run_hooks_locked(addr, uint16_t(width));
    ++applied;
  }
  log_locked("table batch: " + std::to_string(applied) + " entries replayed without an end entry");
}

// ---------------------------------------------------------------- knobs

void Rtl8822b::add_fault(DelayFault const& f) {
  std::lock_guard lock(mutex_);
  // Affects answers asked for from now on; one that is already waiting keeps its own terms.
  faults_.delays.push_back(f);
}
void Rtl8822b::add_fault(RegisterFault const& f) {
  std::lock_guard lock(mutex_);
  faults_.registers.push_back(f);
}
void Rtl8822b::add_fault(StreamFault const& f) {
  std::lock_guard lock(mutex_);
  faults_.stream.push_back(f);
}
void Rtl8822b::set_chip_faults(ChipFaults const& f) {
  std::lock_guard lock(mutex_);
  faults_.chip = f;
  efuse_flip_seen_ = 0;  // an efuse_flip set now counts its reads from now
}
void Rtl8822b::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_ = Faults{};
  delay_used_ = {};
  // The slots stay active, and each answer lands at the next read of its range.
  for (Pending& p : pending_) {
    // What was held back by a fault comes now.
    p.never = false;
    p.pulse = false;
    p.reads_left = 0;
  }
}

void Rtl8822b::script_in(uint32_t start, std::vector<std::vector<uint8_t>> frames) {
  std::lock_guard lock(mutex_);
  // Replaces the frames set earlier for the same start.
  scripts_[start] = std::move(frames);
}

void Rtl8822b::preset_brought_up(int channel, int width_mhz) {
  // Puts the chip into the state a finished bring-up leaves, without its steps. The registers are
  // set directly, so no hook runs and no firmware has to be in memory.
  std::lock_guard lock(mutex_);
  if (jaguar3()) {
    j3_preset_locked(channel, width_mhz);
    return;
  }
  program_ = Program::maker;
  // Has to agree with the two enable bits set below, or the next write to either register would
  // look like a fresh start and boot whatever IMEM holds.
  cpu_enabled_ = true;
  ++boots_;
  reg_[0x0003] |= 0xDC;
  reg_[0x001D] |= 0x01;
  reg_[0x0081] = 0xC0;
  reg_[0x0080] = 0x78;
  reg_[0x0002] |= 0x03;
  reg_[0x001F] |= 0x07;
  // MAC: queues and boundary, the H2C queue, receive enabled.
  const uint16_t boundary = 1938;
  // 1938 is 0x792, so each pair of registers gets 0x92 and then 0x07.
  for (uint16_t at : {uint16_t(0x0204), uint16_t(0x0424), uint16_t(0x0206), uint16_t(0x0456)}) {
    reg_[at] = uint8_t(boundary);
    reg_[at + 1] = uint8_t(boundary >> 8);
  }
  // Equal head and read positions mean an empty queue. Its 0x400 bytes hold 32 packets of 32
  // bytes. h2c_start_ is set by hand below because set_reg32() runs no hook.
  set_reg32(0x0244, 0x3E100);
  set_reg32(0x024C, 0x3E100);
  set_reg32(0x0248, 0x3E100 + 0x400);
  h2c_start_ = 0x3E100;
  reg_[0x0100] = 0xFF;
  reg_[0x0101] = 0x06;
  set_reg32(0x0608, 0xF000002F);
  reg_[0x0290] = link_.speed >= 4 ? 0x0E : 0x2E;
  // The channel as a full channel set leaves RF 0x18: channel, band bits,
  // the width field.
  uint32_t rf18 = uint32_t(channel) & 0xFF;
  // Channel 36 at 80 MHz gives 0x24 | 0x10100 | 0x400 = 0x10524. Channel 100 at 20 MHz also gets
  // bit 17 and ends as 0x30D64.
  if (channel > 14) rf18 |= 0x10100;
  if (channel >= 80 && channel <= 143) rf18 |= 1u << 17;
  if (channel == 144) rf18 |= 1u << 17;
  if (channel > 144) rf18 |= 1u << 18;
  rf18 |= width_mhz == 80 ? 0x400u : width_mhz == 40 ? 0x800u : 0xC00u;
  rf_[0][0x18] = rf18;
  rf_[1][0x18] = rf18;
  reg_[0x0C50] = uint8_t((reg_[0x0C50] & 0x80) | 0x40);
  reg_[0x0E50] = uint8_t((reg_[0x0E50] & 0x80) | 0x40);
  log_locked("preset: brought up at channel " + std::to_string(channel) + ", " + std::to_string(width_mhz) +
             " MHz");
}

// ---------------------------------------------------------------- inspection

uint32_t Rtl8822b::peek(uint32_t addr, int len) const {
  // Looks at registers without being a transfer: no held answer comes nearer, no script advances
  // and no fault applies. len is brought into 1 to 4, and the bytes not asked for are 0 in the
  // result.
  std::lock_guard lock(mutex_);
  uint8_t b[4] = {0, 0, 0, 0};
  len = std::clamp(len, 1, 4);
  for (int i = 0; i < len; ++i) b[i] = byte_locked(addr + uint32_t(i));
  return le32(b);
}

uint32_t Rtl8822b::coex(uint16_t addr) const {
  std::lock_guard lock(mutex_);
  auto it = coex_.find(addr);
  return it == coex_.end() ? 0 : it->second;
}

std::vector<uint8_t> Rtl8822b::efuse() const {
  std::lock_guard lock(mutex_);
  return efuse_.physical;
}

std::vector<uint8_t> Rtl8822b::memory(uint32_t addr, size_t n) const {
  std::lock_guard lock(mutex_);
  // A range that does not lie wholly in one memory gives an empty vector, never a part of it.
  uint8_t const* p = mem_.at(addr, n);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

std::vector<BulkOutRecord> Rtl8822b::bulk_outs() const {
  // A copy made under the lock, so the caller can go through it while the chip keeps recording.
  // The other record getters do the same.
  std::lock_guard lock(mutex_);
  return {bulk_outs_.begin(), bulk_outs_.end()};
}

std::vector<H2cRecord> Rtl8822b::h2c() const {
  std::lock_guard lock(mutex_);
  return {h2c_.begin(), h2c_.end()};
}

std::vector<MdioRecord> Rtl8822b::mdio() const {
  std::lock_guard lock(mutex_);
  return {mdio_.begin(), mdio_.end()};
}

std::vector<MailboxRecord> Rtl8822b::mailbox() const {
  std::lock_guard lock(mutex_);
  return {mailbox_.begin(), mailbox_.end()};
}

FirmwareState Rtl8822b::firmware() const {
  std::lock_guard lock(mutex_);
  return {program_, boots_};
}

std::vector<std::string> Rtl8822b::events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

uint64_t Rtl8822b::control_transfers() const {
  std::lock_guard lock(mutex_);
  // Includes transfers that stalled or met a fault, as the count is raised before those checks.
  return transfers_;
}

Link Rtl8822b::link() const {
  std::lock_guard lock(mutex_);
  return link_;
}

}  // namespace sim::chip
