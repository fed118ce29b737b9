/*
 * Packs MAC, BB and RF register writes as 12-byte entries into one batch for the firmware to
 * replay. The write methods go through push(), which flushes once the batch holds max_cmds
 * entries; a partly filled rest waits for the caller's own flush(). That sends the page, then the
 * H2C command, then reads back the latest BB write as a sample for the whole batch. A failure
 * clears ok, and nothing here sets it again.
 */
#include "driver/halmac_cfg_param.h"

#include "driver/clock.h"

#include <array>
#include <chrono>
#include <utility>

namespace quarnell {

namespace {
constexpr uint8_t kCmdMac8 = 0x04;
constexpr uint8_t kCmdMac16 = 0x05;
constexpr uint8_t kCmdMac32 = 0x06;
constexpr uint8_t kCmdRf = 0x07;
constexpr uint8_t kCmdBb = 0x0A;
constexpr uint8_t kCmdEnd = 0xFF;
constexpr int kReadbackTries = 40;

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
}  // namespace

HalmacCfgParam::HalmacCfgParam(Transport t, std::shared_ptr<Logger> log)
    : transport(std::move(t)), logger(std::move(log)) {
  // A full batch plus its end entry, so queueing never allocates.
  batch.reserve((size_t(transport.max_cmds) + 1) * kEntryBytes);
}

void HalmacCfgParam::bb_write(uint16_t address, uint32_t value) {
  // Kept before the push: the push may flush, and the flush must check this
  // write.
  pending_bb = true;
  pending_bb_address = address;
  pending_bb_value = value;
  push(kCmdBb, address, value);
}

void HalmacCfgParam::mac_write(uint16_t address, uint32_t value, uint8_t width) {
  const uint8_t cmd = width == 1 ? kCmdMac8 : width == 2 ? kCmdMac16 : kCmdMac32;
  push(cmd, address, value);
}

void HalmacCfgParam::rf_write(uint8_t path, uint8_t reg, uint32_t value) {
  // The path goes into the high byte: path 1 with reg 0x18 gives 0x0118, stored low byte first. Of
  // the value, the low 20 bits are kept.
  push(kCmdRf, uint16_t(reg | (uint16_t(path) << 8)), value & 0xFFFFF);
}

void HalmacCfgParam::push(uint8_t command, uint16_t address_field, uint32_t value) {
  uint8_t entry[kEntryBytes] = {};
  entry[0] = uint8_t(kEntryBytes);
  entry[1] = command;
  entry[2] = uint8_t(address_field);
  entry[3] = uint8_t(address_field >> 8);
  put_le32(entry + 4, value);
  batch.insert(batch.end(), entry, entry + kEntryBytes);
  ++count;
  // ">=": a limit of 0 must flush every command rather than grow for ever.
  if (count >= transport.max_cmds) flush();
}

bool HalmacCfgParam::flush() {
  // With nothing queued the answer is the sticky ok, so a closing flush() still tells of a batch
  // that failed inside push(), where the result is dropped.
  if (count == 0) return ok;
  bool result = false;
  const uint32_t cmds = count;
  do {
    uint8_t end[kEntryBytes] = {uint8_t(kEntryBytes), kCmdEnd};
    batch.insert(batch.end(), end, end + kEntryBytes);
    if (!transport.send_page(transport.page, batch.data(), uint32_t(batch.size()))) break;

    std::array<uint8_t, kH2cBytes> h2c{};
    h2c[0] = 0x01;
    h2c[1] = 0xFF;
    h2c[2] = 0x08;
    h2c[4] = 0x0C;
    h2c[6] = transport.next_seq();
    // The end entry is not counted: 160 commands give A0 00 here, though the page holds 161
    // entries, 1932 bytes.
    h2c[8] = uint8_t(cmds);
    h2c[9] = uint8_t(cmds >> 8);
    h2c[11] = uint8_t(transport.loc);
    if (!transport.send_h2c(h2c.data())) break;
    if (transport.wait_h2c_idle) transport.wait_h2c_idle();

    if (pending_bb && transport.read_reg32) {
      uint32_t seen = 0;
      bool matched = false;
      for (int i = 0; i < kReadbackTries; ++i) {
        seen = transport.read_reg32(pending_bb_address);
        if (seen == pending_bb_value) {
          matched = true;
          break;
        }
        clock().sleep_for(std::chrono::microseconds(200));
      }
      if (!matched) {
        logger->error(
            "HalMAC cfg_param: readback 0x{:04x}=0x{:08x} != sent 0x{:08x} — firmware did not "
            "replay the batch",
            pending_bb_address, seen, pending_bb_value);
        break;
      }
    } else {
      // Without a BB write or a read_reg32 callback there is nothing to compare, so a fixed wait
      // replaces the read-back.
      clock().sleep_for(std::chrono::milliseconds(2));
    }
    total += cmds;
    result = true;
  } while (false);

  if (!result) {
    ok = false;
    logger->error("HalMAC cfg_param: flush failed ({} cmds) — falling back", cmds);
  }
  // Emptied after a failure too: the failed commands are not kept for a retry, and no old end
  // entry reaches the next batch.
  batch.clear();
  count = 0;
  pending_bb = false;
  return result;
}

}  // namespace quarnell
