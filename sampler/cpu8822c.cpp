/*
 * Puts the sampler's own code behind a digest-checked entry stub in the RTL8822C/E's instruction
 * memory and controls that CPU. load() checks and joins everything in host memory before it
 * touches a register, then holds the CPU and copies through SRAM by DDMA. start() has to follow,
 * since load() leaves the CPU held.
 */
#include "sampler/cpu8822c.h"

#include "sampler/chip_images.h"
#include "sampler/cpu8822b.h"

#include <atomic>
#include <stdexcept>

namespace wsdr {

namespace detail {

namespace {
std::atomic<uint8_t const*> g_stub{nullptr};
}  // namespace

uint8_t const* stub_8822c() {
  if (uint8_t const* s = g_stub.load()) return s;
  return kStub8822c;
}

void set_stub_8822c_for_tests(uint8_t const* stub60) { g_stub.store(stub60); }

}  // namespace detail

namespace {
using cpu::kDdmaTimeoutMs;
}  // namespace

std::vector<uint8_t> Cpu8822c::vendor_stub() const {
  uint8_t const* s = detail::stub_8822c();
  std::vector<uint8_t> stub(s, s + kStubBytes);
  // The image jumps into exactly these bytes.
  if (detail::fnv1a64(stub.data(), stub.size()) != kStub8822cFnv1a) {
    throw std::runtime_error("8822C IMEM entry stub differs from the validated build; refusing to splice");
  }
  return stub;
}

void Cpu8822c::halt() { cpu::halt(reg_); }

void Cpu8822c::start() {
  reg_.wr(0x0080, (reg_.rd(0x0080, 2) & 0x3800) + 0x4078, 2);
  reg_.wr(0x001D, reg_.rd(0x001D, 1) | 0x01, 1);
  reg_.wr(0x0003, reg_.rd(0x0003, 1) | 0x04, 1);
}

void Cpu8822c::load(uint8_t const* image, size_t len, bool verify) {
  // Bounds the copy before it is made; the second check counts stub and padding too. An image of
  // 16,324 bytes just fits: 60 + 16,324 = 16,384.
  if (len > kImemLimit) throw std::runtime_error("custom image too large");
  std::vector<uint8_t> joined = vendor_stub();
  joined.insert(joined.end(), image, image + len);
  // Zero padding to whole 8-byte units: 60 + 10 = 70 bytes become 72.
  joined.resize((joined.size() + 7) / 8 * 8, 0);
  if (joined.size() > kImemLimit) throw std::runtime_error("custom image too large");

  cpu::halt(reg_);
  reg_.wr(0x1082, reg_.rd(0x1082, 1) & 0xFE, 1);
  reg_.wr(0x1082, reg_.rd(0x1082, 1) | 0x01, 1);
  reg_.wr(0x1080, reg_.rd(0x1080, 4) | 0x100u, 4);
  reg_.wr(0x0080, (reg_.rd(0x0080, 2) & 0x3800) + 1, 2);

  const auto size = uint32_t(joined.size());
  reg_.sram_write(kImageStage, joined.data(), joined.size());
  reg_.ddma(kImageStage, kImem, size, kDdmaTimeoutMs);
  // The way back uses a separate SRAM area, so the comparison sees what IMEM returned and not the
  // staged copy.
  if (verify) {
    std::vector<uint8_t> back(joined.size());
    reg_.ddma(kImem, kReadBack, size, kDdmaTimeoutMs);
    reg_.sram_read(kReadBack, back.data(), back.size());
    if (back != joined) throw std::runtime_error("IMEM read-back mismatch after DDMA load");
  }
}

void Cpu8822c::dmem_write(uint32_t addr, void const* src, size_t len) {
  cpu::dmem_write(reg_, addr, src, len);
}

void Cpu8822c::dmem_read(uint32_t addr, void* dst, size_t len) { cpu::dmem_read(reg_, addr, dst, len); }

}  // namespace wsdr
