#include "sampler/cpu8822b.h"

#include "driver/jaguar2/firmware_8822b.h"
#include "sampler/chip_images.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace wsdr {

namespace detail {

namespace {
std::atomic<uint8_t const*> g_fw_data{nullptr};
std::atomic<uint64_t> g_fw_len{0};
}  // namespace

FirmwareView maker_firmware_8822b() {
  if (uint8_t const* data = g_fw_data.load()) return {data, g_fw_len.load()};
  return {array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len};
}

void set_maker_firmware_8822b_for_tests(uint8_t const* data, uint64_t len) {
  g_fw_len.store(len);
  g_fw_data.store(data);
}

uint64_t fnv1a64(uint8_t const* data, size_t len) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < len; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace detail

namespace {

// Firmware header: the chip signature in the first word, the DMEM section
// size at byte 0x24; the DMEM section (size + 8) starts at byte 64, so the
// IMEM section starts at 72 + the DMEM size.
constexpr uint16_t kSignature = 0x8822;
constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kImemAt = 72;

uint32_t le32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

using cpu::kDdmaTimeoutMs;
constexpr uint32_t kImem = 0;

}  // namespace

std::vector<uint8_t> Cpu8822b::vendor_prologue() const {
  const detail::FirmwareView fw = detail::maker_firmware_8822b();
  if (fw.data == nullptr || fw.len < kHeaderBytes || (fw.data[0] | fw.data[1] << 8) != kSignature) {
    throw std::runtime_error("quarnell 8822B firmware array missing/invalid");
  }
  // In 64 bits, so that no size field wraps the test into reading past the
  // array.
  const uint64_t dmem = le32(fw.data + 0x24);
  if (dmem + kImemAt + kPrologueBytes > fw.len) throw std::runtime_error("8822B firmware image too short");
  std::vector<uint8_t> prologue(fw.data + kImemAt + dmem, fw.data + kImemAt + dmem + kPrologueBytes);
  // The image sits right behind these bytes and relies on exactly them.
  if (detail::fnv1a64(prologue.data(), prologue.size()) != kPrologue8822bFnv1a) {
    throw std::runtime_error("8822B IMEM prologue differs from the validated build; refusing to splice");
  }
  return prologue;
}

void Cpu8822b::halt() { cpu::halt(reg_); }

void Cpu8822b::start() {
  reg_.wr(0x0080, (reg_.rd(0x0080, 2) & 0x3800) | 0x4078, 2);
  reg_.wr(0x001D, reg_.rd(0x001D, 1) | 0x01, 1);
  reg_.wr(0x0003, reg_.rd(0x0003, 1) | 0x04, 1);
}

void Cpu8822b::load(uint8_t const* image, size_t len) {
  std::vector<uint8_t> joined = vendor_prologue();
  joined.insert(joined.end(), image, image + len);
  joined.resize((joined.size() + 7) / 8 * 8, 0);
  if (joined.size() > kImemLimit) throw std::runtime_error("custom image too large");

  // Hold the CPU and open IMEM for writing.
  cpu::halt(reg_);
  reg_.wr(0x1082, reg_.rd(0x1082, 1) & 0xFE, 1);
  reg_.wr(0x0009, reg_.rd(0x0009, 1) & 0xBF, 1);
  reg_.wr(0x1082, reg_.rd(0x1082, 1) | 0x01, 1);
  reg_.wr(0x0009, reg_.rd(0x0009, 1) | 0x40, 1);
  reg_.wr(0x1080, reg_.rd(0x1080, 4) | 0x00010100u, 4);
  reg_.wr(0x0080, (reg_.rd(0x0080, 2) & 0x3800) + 1, 2);

  const auto size = uint32_t(joined.size());
  reg_.sram_write(kImageStage, joined.data(), joined.size());
  reg_.ddma(kImageStage, kImem, size, kDdmaTimeoutMs);

  std::vector<uint8_t> back(joined.size());
  reg_.ddma(kImem, kReadBack, size, kDdmaTimeoutMs);
  reg_.sram_read(kReadBack, back.data(), back.size());
  if (back != joined) throw std::runtime_error("IMEM read-back mismatch after DDMA load");
  loaded_ = joined.size();
}

void Cpu8822b::dmem_write(uint32_t addr, void const* src, size_t len) {
  cpu::dmem_write(reg_, addr, src, len);
}

void Cpu8822b::dmem_read(uint32_t addr, void* dst, size_t len) { cpu::dmem_read(reg_, addr, dst, len); }

}  // namespace wsdr
