#pragma once
// What the RTL8822B's and the RTL8822C/E's on-chip CPUs share as the
// sampler drives them: the hold bits, and data memory reached through a
// bounce area in SRAM by DDMA.

#include "sampler/reg.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace wsdr::cpu {

// Chip addresses of the loaders' staging areas in SRAM.
inline constexpr uint32_t kImageStage = 0x18781000;
inline constexpr uint32_t kReadBack = 0x18788000;
inline constexpr uint32_t kDmemBounce = 0x1878F000;
// DMEM address a is reached by DDMA at a + kDmemBase.
inline constexpr uint32_t kDmemBase = 0x200000;
inline constexpr uint32_t kDdmaTimeoutMs = 20;

// Holds the CPU.
inline void halt(Reg& reg) {
  reg.wr(0x0003, reg.rd(0x0003, 1) & 0xFB, 1);
  reg.wr(0x001D, reg.rd(0x001D, 1) & 0xFE, 1);
}

// Whole 32-bit words only.
inline void dmem_write(Reg& reg, uint32_t addr, void const* src, size_t len) {
  if ((addr % 4) != 0 || (len % 4) != 0) throw std::invalid_argument("dmem_write alignment");
  reg.sram_write(kDmemBounce, src, len);
  reg.ddma(kDmemBounce, addr + kDmemBase, uint32_t(len), kDdmaTimeoutMs);
}

inline void dmem_read(Reg& reg, uint32_t addr, void* dst, size_t len) {
  if ((addr % 4) != 0 || (len % 4) != 0) throw std::invalid_argument("dmem_read alignment");
  reg.ddma(addr + kDmemBase, kDmemBounce, uint32_t(len), kDdmaTimeoutMs);
  reg.sram_read(kDmemBounce, dst, len);
}

}  // namespace wsdr::cpu
