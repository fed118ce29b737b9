/*
 * Saves a fixed set of receive registers on construction, changes some of them in apply() and
 * writes the saved values back on restore() or destruction, so the object has to live as long as
 * its settings are needed.
 */
#include "sampler/c2h.h"

namespace wsdr {

// For example, 0x00123456 becomes 0x12013456.
uint32_t c2h_request(uint32_t x) { return (x & 0xFFFF) | 0x00010000u | ((x >> 16) & 0xFF) << 24; }

C2hRxPath::C2hRxPath(Reg& reg) : reg_(reg) {
  saved_.reserve(kRxTouched.size());
  for (auto const& [addr, width] : kRxTouched) {
    saved_.push_back({addr, width, reg_.rd(uint16_t(addr), int(width))});
  }
}

C2hRxPath::~C2hRxPath() { restore(); }

void C2hRxPath::apply(bool a, bool b) {
  const uint32_t cr = reg_.rd(0x0100, 2);
  if (a) {
    reg_.wr(0x0100, cr | 0x008A, 2);
    // Clears the low 16 bits, sets bit 19 and keeps the others.
    reg_.wr(0x0608, (reg_.rd(0x0608, 4) & 0xFFF70000u) | 0x00080000u, 4);
    reg_.wr(0x06A0, 0, 2);
    reg_.wr(0x06A2, 0, 2);
    reg_.wr(0x06A4, 0, 2);
  } else {
    reg_.wr(0x0100, cr & 0xFF3F, 2);
  }
  reg_.wr(0x0290, 0x0E, 1);
  reg_.wr(0x010C, reg_.rd(0x010C, 1) & 0xFB, 1);
  reg_.wr(0x07C0, 0x00, 1);
  if (b) {
    reg_.wr(0x0601, reg_.rd(0x0601, 1) & 0x7F, 1);
    reg_.wr(0x029C, reg_.rd(0x02A0, 2), 2);
  }
}

void C2hRxPath::restore() {
  if (restored_) return;
  // Set before the writes, so the destructor does nothing after an explicit restore().
  restored_ = true;
  for (Saved const& s : saved_) {
    try {
      reg_.wr(uint16_t(s.addr), s.value, int(s.width));
    } catch (std::exception const&) {
      // The rest still go back: a chip that answers again gets as much of
      // the driver's settings as it takes.
    }
  }
}

}  // namespace wsdr
