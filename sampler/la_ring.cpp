/*
 * Saves the registers that sampling changes, writes the capture settings over them and later puts
 * the saved values back. On both chips configure() takes the snapshot itself when none is held, so
 * that restore() has values to write. La8822b::snap() writes only the control register, so the
 * settings must be in place before it runs; it reads the whole ring through SRAM and puts the
 * words in time order.
 */
#include "sampler/la_ring.h"

#include "driver/clock.h"

#include <chrono>
#include <cstring>

namespace wsdr {

namespace {

constexpr uint16_t kLaCtrl = 0x07C0;
// 0xCB arms the one-shot capture, 0xEB starts it; bit 1 reads busy until
// the capture stopped; bits 16-30 of the status hold the write pointer,
// bit 31 that the ring wrapped.
constexpr uint8_t kLaArm = 0xCB;
constexpr uint8_t kLaGo = 0xEB;
constexpr int kLaPolls = 200;

// The MAC-side set-up for C2H traffic, shared by both chips.
void mac_setup(Reg& reg) {
  reg.wr(0x0100, reg.rd(0x0100, 2) | 0x008A, 2);
  // Clears bits 0-15 and sets bit 19; the other bits stay as read.
  reg.wr(0x0608, (reg.rd(0x0608, 4) & 0xFFF70000u) | 0x00080000u, 4);
  reg.wr(0x06A0, 0, 2);
  reg.wr(0x06A2, 0, 2);
  reg.wr(0x06A4, 0, 2);
  reg.wr(0x0290, 0x0E, 1);
  reg.wr(0x010C, reg.rd(0x010C, 1) & 0xFB, 1);
}

}  // namespace

uint32_t La8822b::rmw(uint16_t addr, int width, uint32_t keep, uint32_t set) {
  const uint32_t v = (reg_.rd(addr, width) & keep) | set;
  reg_.wr(addr, v, width);
  return v;
}

void La8822b::snapshot() {
  saved_.clear();
  for (auto const& [addr, width] : kTouched) saved_.push_back({addr, width, reg_.rd(addr, width)});
}

void La8822b::configure(LaRingCfg const& cfg) {
  if (saved_.empty()) snapshot();
  reg_.wr(kLaCtrl, 0, 1);
  if (cfg.mac_setup) mac_setup(reg_);
  if (cfg.clear_808_b28) rmw(0x0808, 4, 0xEFFFFFFFu, 0);
  if (cfg.clear_808_b29) rmw(0x0808, 4, 0xDFFFFFFFu, 0);
  if (cfg.set_838) rmw(0x0838, 4, 0xFFFFFFFFu, 0x2);
  if (cfg.set_198c) rmw(0x198C, 4, 0xFFFFFFFFu, 0x7);
  if (cfg.igi >= 0) {
    const uint32_t igi = uint32_t(cfg.igi) & 0x7F;
    rmw(0x0C50, 4, 0xFFFFFF80u, igi);
    rmw(0x0E50, 4, 0xFFFFFF80u, igi);
  }
  if (cfg.bw_mhz == 20 || cfg.bw_mhz == 40 || cfg.bw_mhz == 80) {
    // Bits 28-29 of 0x0948 and 0x094C select the capture bandwidth; bit 31
    // of 0x0C20 / 0x0E20 is set at 20 MHz only.
    const uint32_t b948 = cfg.bw_mhz == 40 ? 0x10000000u : 0x20000000u;
    const uint32_t b94c = cfg.bw_mhz == 20 ? 0x20000000u : cfg.bw_mhz == 80 ? 0x10000000u : 0u;
    // The mask has cleared bits 28-29, so the addition cannot carry and acts as an OR.
    reg_.wr(0x0948, (reg_.rd(0x0948, 4) & 0xCFFFFFFFu) + b948, 4);
    rmw(0x094C, 4, 0xCFFFFFFFu, b94c);
    const uint32_t b31 = cfg.bw_mhz == 20 ? 0x80000000u : 0u;
    rmw(0x0C20, 4, 0x7FFFFFFFu, b31);
    rmw(0x0E20, 4, 0x7FFFFFFFu, b31);
  }
  rmw(0x08F8, 4, 0xFC3FFFFFu, 0);
  rmw(0x08B4, 4, 0xFFFFFFFFu, 0x80);
  reg_.wr(0x08FC, cfg.bb_8fc, 4);
  // Rate shift 1 and sub-mode 4 give 0x20 + 0x400 + 3 = 0x423. The write below also clears bit 31
  // of 0x095C.
  const uint32_t mode = ((uint32_t(cfg.rate_sel) << 5) & 0xFF) + ((uint32_t(cfg.sub_mode) & 0xF) << 8) + 3;
  reg_.wr(0x095C, (reg_.rd(0x095C, 4) & 0x7FFFF000u) + mode, 4);
}

void La8822b::restore() {
  try {
    reg_.wr(kLaCtrl, 0, 1);
  } catch (std::exception const&) {
  }
  for (Saved const& s : saved_) {
    try {
      reg_.wr(s.addr, s.value, s.width);
    } catch (std::exception const&) {
      // Each register is tried: the chip gets back what it still takes.
    }
  }
}

LaSnap La8822b::snap(std::vector<uint64_t>& out, unsigned delay_us, std::vector<uint64_t>* raw) {
  std::vector<uint64_t> local;
  // The words in ring order go to the caller's vector when one is given, otherwise to a local one;
  // `out` gets them in time order.
  std::vector<uint64_t>& ring = raw != nullptr ? *raw : local;
  ring.assign(kRingWords, 0);
  out.assign(kRingWords, 0);
  LaSnap r;
  quarnell::Clock& clock = quarnell::clock();

  reg_.wr(kLaCtrl, kLaArm, 1);
  if (delay_us > 0) clock.sleep_for(std::chrono::microseconds(delay_us));
  reg_.wr(kLaCtrl, kLaGo, 1);
  uint32_t ctrl = 0;
  // At most 200 reads with no sleep between them. If the busy bit never clears, `done` stays false
  // and the ring is read all the same.
  for (int i = 0; i < kLaPolls; ++i) {
    ctrl = reg_.rd(kLaCtrl, 1);
    if ((ctrl & 0x02) == 0) break;
  }
  r.done = (ctrl & 0x02) == 0;

  r.status = reg_.rd(kLaCtrl, 4);
  std::vector<uint8_t> bytes(kRingWords * 8);
  const auto read_from = clock.now();
  reg_.sram_read(kRings, bytes.data(), bytes.size());
  r.read_ms = std::chrono::duration<double, std::milli>(clock.now() - read_from).count();
  for (size_t j = 0; j < kRingWords; ++j) {
    uint64_t w = 0;
    // Little-endian bytes, taken from the highest down: 01 02 followed by zeros gives 0x0201.
    for (int b = 7; b >= 0; --b) w = w << 8 | bytes[8 * j + size_t(b)];
    ring[j] = w;
  }
  reg_.wr(kLaCtrl, 0, 1);

  r.wrapped = (r.status & 0x80000000u) != 0;
  const uint32_t pointer = (r.status >> 16) & 0x7FFF;
  if (r.wrapped) {
    // With the pointer at 100, out[0] is ring[102] and out[16383] is ring[101]. The mask can wrap
    // the index because 16,384 is a power of two.
    r.words = kRingWords;
    // The oldest word sits two past the write pointer.
    for (size_t j = 0; j < kRingWords; ++j) out[j] = ring[(j + pointer + 2) & (kRingWords - 1)];
  } else {
    // A pointer of 20,000 gives 3,616 words. Its 15 bits allow at most 32,767 - 16,384 = 16,383,
    // so the copy stays inside the ring.
    r.words = pointer > kRingWords ? pointer - kRingWords : 0;
    for (size_t j = 0; j < r.words; ++j) out[j] = ring[j];
  }
  out.resize(r.words);
  return r;
}

void La8822c::snapshot() {
  saved_.clear();
  // 0x06A2, which mac_setup() clears, needs no entry of its own: the 4-byte access at 0x06A0
  // covers it.
  for (uint16_t addr : kTouchedJ3) saved_.push_back({addr, reg_.rd(addr, 4)});
}

void La8822c::configure(LaRingCfg const& cfg) {
  if (saved_.empty()) snapshot();
  auto rmw = [&](uint16_t addr, uint32_t keep, uint32_t set) { reg_.wr(addr, (reg_.rd(addr, 4) & keep) | set, 4); };
  reg_.wr(kLaCtrl, 0, 1);
  if (cfg.mac_setup) mac_setup(reg_);
  // Multiplying by 257 repeats the index in two bytes, 0x20 becoming 0x2020, for the two 7-bit
  // fields.
  if (cfg.igi >= 0) rmw(0x1D70, 0xFFFF8080u, (uint32_t(cfg.igi) * 257u) & 0x7F7Fu);
  if (cfg.set_838) rmw(0x1D58, 0xFFFFFFFFu, 0xFF8);
  if (cfg.clear_808_b28) rmw(0x1A14, 0xFFFFFFFFu, 0x300);
  rmw(0x07CC, 0xBFFFFFFFu, 0);
  rmw(0x1EB4, 0xFFFFFFFFu, 0x00800000u);
  rmw(0x1CF4, 0xFFFFFFFFu, 0x00800000u);
  rmw(0x1CE8, 0xF9F07C1Fu, 0);
  reg_.wr(0x1CF0, 0, 4);
  rmw(0x1C3C, 0xFFF000FFu, (cfg.bb_8fc << 8) & 0xFFF00u);
  // Rate shift 1 and sub-mode 0 give 0x6100. The bits kept below, 11-12 and 18-25, do not overlap
  // these, so the addition cannot carry.
  const uint32_t mode = ((uint32_t(cfg.rate_sel) & 7) << 8) + (uint32_t(cfg.sub_mode) & 0x3F) + 0x6000;
  reg_.wr(0x1CE4, (reg_.rd(0x1CE4, 4) & 0x03FC1800u) + mode, 4);
}

void La8822c::restore() {
  try {
    reg_.wr(kLaCtrl, 0, 1);
  } catch (std::exception const&) {
  }
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    try {
      reg_.wr(it->addr, it->value, 4);
    } catch (std::exception const&) {
    }
  }
}

}  // namespace wsdr
