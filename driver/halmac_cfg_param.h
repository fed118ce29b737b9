#pragma once
// Table writes replayed by the chip's firmware: many register writes packed
// into one reserved page and one host-to-chip command, instead of one USB
// control transfer per register. Knows nothing of USB or of a chip: the
// family supplies the callbacks.

#include "driver/logger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quarnell {

class HalmacCfgParam {
 public:
  struct Transport {
    std::function<bool(uint16_t page, const uint8_t* data, uint32_t length)> send_page;
    std::function<bool(const uint8_t* packet)> send_h2c;  // 32 bytes
    std::function<uint8_t()> next_seq;
    std::function<void()> wait_h2c_idle;                 // optional
    std::function<uint32_t(uint16_t address)> read_reg32;  // optional: read-back check
    uint16_t page = 0;
    uint16_t loc = 0;
    uint32_t max_cmds = 160;
  };

  static constexpr size_t kEntryBytes = 12;
  static constexpr size_t kH2cBytes = 32;

  HalmacCfgParam(Transport transport, std::shared_ptr<Logger> logger);

  void bb_write(uint16_t address, uint32_t value);
  void mac_write(uint16_t address, uint32_t value, uint8_t width);
  void rf_write(uint8_t path, uint8_t reg, uint32_t value);
  void push(uint8_t command, uint16_t address_field, uint32_t value);
  // Sends the queued batch; true when it was sent and confirmed, or when
  // nothing was queued and nothing failed before.
  bool flush();

  Transport transport;
  std::shared_ptr<Logger> logger;
  std::vector<uint8_t> batch;
  uint32_t count = 0;
  uint64_t total = 0;
  bool ok = true;
  bool pending_bb = false;
  uint16_t pending_bb_address = 0;
  uint32_t pending_bb_value = 0;
};

}  // namespace quarnell
