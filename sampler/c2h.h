#pragma once
// The chip's receive path set for the sampler's chip-to-host (C2H) traffic
// on bulk-IN 0x84 for a stream run, and put back as the driver left it.

#include "sampler/reg.h"

#include <array>
#include <cstdint>
#include <vector>

namespace wsdr {

// The chip-side code's request word for a chip address: the low 16 address
// bits, bit 16 set, and address bits 16-23 moved to bits 24-31 (the top
// byte of the address is dropped).
uint32_t c2h_request(uint32_t x);

class C2hRxPath {
 public:
  struct Saved {
    uint32_t addr;
    uint32_t width;  // bytes
    uint32_t value;
  };
  // The registers apply() may touch, in the order they are saved and put
  // back.
  static constexpr std::array<std::array<uint32_t, 2>, 11> kRxTouched{{
      {0x0100, 2}, {0x0608, 4}, {0x06A0, 2}, {0x06A2, 2}, {0x06A4, 2}, {0x0290, 1},
      {0x010C, 1}, {0x07C0, 1}, {0x0601, 1}, {0x029C, 2}, {0x02A0, 2},
  }};

  // Reads and saves the registers; a failed read passes its UsbError on.
  explicit C2hRxPath(Reg& reg);
  ~C2hRxPath();
  C2hRxPath(C2hRxPath const&) = delete;
  C2hRxPath& operator=(C2hRxPath const&) = delete;

  // a: receive DMA and C2H packets on; b: the extra settings of the
  // second form. The streams call apply(true, false).
  void apply(bool a, bool b);
  // Writes every saved value back once; a failed write is skipped and the
  // others still go. Never throws.
  void restore();

  std::vector<Saved> const& saved() const { return saved_; }

 private:
  Reg& reg_;
  std::vector<Saved> saved_;
  bool restored_ = false;
};

}  // namespace wsdr
