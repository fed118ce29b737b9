#pragma once
// The chip's internal memories as its DMA engines and CPU see them: 16 MiB
// of SRAM (4 KiB pages that appear zeroed when first touched, so only what
// the host uses costs memory), the CPU's instruction memory (IMEM), data
// memory (DMEM) and, on the Jaguar3 dies, its extension memory (EMEM).  Addresses are the chip's own; a range is served only when
// it lies wholly inside one memory, so nothing the host sends reaches past
// them.

#include "sim/chip/profile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::chip {

class Memories {
 public:
  explicit Memories(Profile const& profile);
  ~Memories();
  Memories(Memories const&) = delete;
  Memories& operator=(Memories const&) = delete;

  void clear();  // power-on: every byte 0 again

  enum class Space { none, sram, imem, dmem, emem };
  // The memory holding [addr, addr + len), or none (also for len beyond it).
  Space space_of(uint32_t addr, uint64_t len) const;
  // The bytes of [addr, addr + len) when the range lies in one memory, else
  // null.
  uint8_t* at(uint32_t addr, uint64_t len);
  uint8_t const* at(uint32_t addr, uint64_t len) const;

  // SRAM by its offset from the SRAM base (the register window and the TX
  // buffer address it so).
  uint8_t* sram() { return sram_; }
  uint8_t const* sram() const { return sram_; }
  uint8_t* imem() { return imem_.data(); }
  uint8_t const* imem() const { return imem_.data(); }
  uint8_t* dmem() { return dmem_.data(); }
  uint8_t const* dmem() const { return dmem_.data(); }
  uint8_t* emem() { return emem_.data(); }
  uint8_t const* emem() const { return emem_.data(); }

 private:
  Profile const& profile_;
  uint8_t* sram_ = nullptr;  // mapped on demand by the system
  std::vector<uint8_t> imem_;
  std::vector<uint8_t> dmem_;
  std::vector<uint8_t> emem_;
};

}  // namespace sim::chip
