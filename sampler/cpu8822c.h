#pragma once
// The RTL8822C/E's on-chip CPU as the sampler uses it: its own code
// spliced behind a 60-byte entry stub in instruction memory, the CPU held
// and released, and data moved to its data memory.

#include "sampler/cpu_memory.h"
#include "sampler/reg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wsdr {

class Cpu8822c {
 public:
  static constexpr uint32_t kImageStage = cpu::kImageStage;
  static constexpr uint32_t kReadBack = cpu::kReadBack;
  static constexpr uint32_t kDmemBounce = cpu::kDmemBounce;
  static constexpr uint32_t kImem = 0x30000;
  static constexpr uint32_t kDmemBase = cpu::kDmemBase;
  static constexpr size_t kStubBytes = 60;
  static constexpr size_t kImemLimit = 16384;

  explicit Cpu8822c(Reg& reg) : reg_(reg) {}

  // The entry stub, checked against the build the image was made for;
  // touches no register.
  std::vector<uint8_t> vendor_stub() const;

  void halt();
  void start();
  // Stub and image into IMEM; with `verify` read back and compared. The
  // CPU stays held; start() releases it.
  void load(uint8_t const* image, size_t len, bool verify);

  void dmem_write(uint32_t addr, void const* src, size_t len);
  void dmem_read(uint32_t addr, void* dst, size_t len);

 private:
  Reg& reg_;
};

namespace detail {

// The entry stub as the loader reads it. Tests point it at another buffer
// to see a changed stub refused; null puts the compiled-in one back.
uint8_t const* stub_8822c();
void set_stub_8822c_for_tests(uint8_t const* stub60);

}  // namespace detail

}  // namespace wsdr
