#pragma once
// The RTL8822B's on-chip CPU as the sampler uses it after bring-up: its
// own code spliced behind the first 560 bytes of the maker's firmware (the
// start-up prologue) in instruction memory, the CPU held and released, and
// data moved to and from its data memory.

#include "sampler/cpu_memory.h"
#include "sampler/reg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wsdr {

class Cpu8822b {
 public:
  // Chip addresses of the loader's staging areas in SRAM.
  static constexpr uint32_t kImageStage = cpu::kImageStage;
  static constexpr uint32_t kReadBack = cpu::kReadBack;
  static constexpr uint32_t kDmemBounce = cpu::kDmemBounce;
  // DMEM address a is reached by DDMA at a + kDmemBase; IMEM at its own.
  static constexpr uint32_t kDmemBase = cpu::kDmemBase;
  static constexpr size_t kPrologueBytes = 560;
  static constexpr size_t kImemLimit = 0x7000;

  explicit Cpu8822b(Reg& reg) : reg_(reg) {}

  // The maker's prologue, checked against the build the image was made
  // for; touches no register.
  std::vector<uint8_t> vendor_prologue() const;

  void halt();
  void start();
  // Joins the prologue and the image, stages, copies into IMEM and reads
  // it back. The CPU stays held; start() releases it.
  void load(uint8_t const* image, size_t len);

  void dmem_write(uint32_t addr, void const* src, size_t len);
  void dmem_read(uint32_t addr, void* dst, size_t len);

  // Bytes of the joined image last loaded; 0 until a load succeeded.
  size_t loaded() const { return loaded_; }

 private:
  Reg& reg_;
  size_t loaded_ = 0;
};

namespace detail {

// The maker's firmware array as the loader reads it. Tests point it at
// another buffer to see the loader refuse a damaged one; null data puts
// the compiled-in array back.
struct FirmwareView {
  uint8_t const* data = nullptr;
  uint64_t len = 0;
};
FirmwareView maker_firmware_8822b();
void set_maker_firmware_8822b_for_tests(uint8_t const* data, uint64_t len);

// The 64-bit FNV-1a digest (offset basis 14695981039346656037, prime
// 1099511628211) that guards a splice.
uint64_t fnv1a64(uint8_t const* data, size_t len);

}  // namespace detail

}  // namespace wsdr
