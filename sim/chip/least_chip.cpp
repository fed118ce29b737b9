// The least chip behind the fake bus: a plain register file with the
// RTL8822B's power-on values and its vendor-transfer size limit, and no
// stream of its own (bulk IN comes from what a test feeds the bus). It keeps
// the fake bus testable on its own; the emulated RTL8822B takes its place.

#include "sim/chip/function.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace sim::chip {
namespace {

constexpr uint32_t kRegisterSpace = 0x10000;

class LeastChip final : public Function {
 public:
  explicit LeastChip(Link const& link) : link_(link) { reset(); }

  void attach(Link const& link) override {
    std::lock_guard lock(mutex_);
    link_ = link;
  }
  void power_on() override {
    std::lock_guard lock(mutex_);
    reset();
  }

  int control_read(uint32_t addr, uint8_t* data, uint16_t len, unsigned) override {
    std::lock_guard lock(mutex_);
    if (len > limit()) return LIBUSB_ERROR_PIPE;
    for (uint32_t i = 0; i < len; ++i) data[i] = byte(addr + i);
    return len;
  }

  int control_write(uint32_t addr, uint8_t const* data, uint16_t len, unsigned) override {
    std::lock_guard lock(mutex_);
    if (len > limit()) return LIBUSB_ERROR_PIPE;
    for (uint32_t i = 0; i < len; ++i) store(addr + i, data[i]);
    return len;
  }

  int bulk_out(uint8_t, uint8_t const*, size_t len, bool) override { return int(len); }
  void pull_in(int, std::vector<std::vector<uint8_t>>&) override {}
  std::optional<quarnell::Clock::time_point> next_in_due() override { return std::nullopt; }
  bool wants_unplug() const override { return false; }

 private:
  // One vendor transfer carries at most one EP0 buffer's worth: 504 bytes
  // on USB 3, 4096 below; longer ones stall.
  uint16_t limit() const { return link_.speed >= LIBUSB_SPEED_SUPER ? 504 : 4096; }

  uint8_t byte(uint32_t addr) const {
    if (addr < kRegisterSpace) return regs_[addr];
    const auto it = high_.find(addr);
    return it == high_.end() ? 0 : it->second;
  }

  void store(uint32_t addr, uint8_t value) {
    // SYS_CFG1 (0x00F0) and the chip-id byte (0x00FC) are read-only.
    if ((addr >= 0x00F0 && addr < 0x00F4) || addr == 0x00FC) return;
    if (addr < kRegisterSpace) {
      regs_[addr] = value;
    } else {
      high_[addr] = value;
    }
  }

  void reset() {
    regs_.fill(0);
    high_.clear();
    const uint32_t sys_cfg1 = 0x08002000;  // 2T2R, cut 2
    std::memcpy(&regs_[0x00F0], &sys_cfg1, 4);
    regs_[0x00FC] = 0x0A;  // RTL8822B
    regs_[0x000A] = 0x20;  // booted from efuse, autoload OK
    regs_[0x0006] = 0x02;
    regs_[0x1703] = 0x20;
  }

  std::mutex mutex_;
  Link link_;
  std::array<uint8_t, kRegisterSpace> regs_{};
  std::map<uint32_t, uint8_t> high_;
};

// The keys a chip block may carry; the least chip reads none but the model
// and refuses what no chip knows.
const std::set<std::string>& known_keys() {
  static const std::set<std::string> keys = {"model",  "efuse", "registers", "preset", "pacing", "strict",
                                             "fifo_bytes", "faults", "seed", "scene", "wedge_us"};
  return keys;
}

}  // namespace

std::unique_ptr<Function> make_chip(nlohmann::json const& chip_block, Link const& link) {
  if (!chip_block.is_object()) throw std::invalid_argument("chip: not an object");
  for (auto const& [key, value] : chip_block.items()) {
    if (known_keys().count(key) == 0) throw std::invalid_argument("chip." + key + ": unknown key");
  }
  const auto model = chip_block.find("model");
  if (model != chip_block.end()) {
    if (!model->is_string()) throw std::invalid_argument("chip.model: not a string");
    if (model->get<std::string>() != "rtl8822b") throw std::invalid_argument("chip.model: unknown model");
  }
  return std::make_unique<LeastChip>(link);
}

}  // namespace sim::chip
