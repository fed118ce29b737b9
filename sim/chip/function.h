#pragma once
// The chip side of a device on the fake USB bus: what the fake libusb
// (sim/usb) hands to an emulated chip and asks of it. The fake owns the
// bus, handles, transfers, framing into packets and event handling; the
// chip owns registers, memories, firmware and the sample stream. Times come
// from the clock seam (driver/clock.h).
//
// Calls arrive from whichever thread makes the libusb call; an
// implementation is thread-safe and holds no lock of its own while it
// renders samples that a register access would need.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "driver/clock.h"

namespace sim::chip {

// The facts of the device the chip sits behind, as the bus record gives
// them at plug-in (and again at each re-enumeration).
struct Link {
  uint16_t vid = 0;
  uint16_t pid = 0;
  int speed = 4;          // libusb speed code
  int max_packet = 1024;  // bulk wMaxPacketSize at this speed
};

class Function {
 public:
  virtual ~Function() = default;

  // The device (re)appeared on the bus at this link. A re-enumeration that
  // is a power cycle is announced by power_on() first.
  virtual void attach(Link const& link) = 0;
  virtual void power_on() = 0;

  // Vendor request 5, address = wValue | wIndex << 16 (the driver puts
  // address bits 16 and up in wIndex; the sampler sends wIndex 0). Answers
  // the bytes moved, or a negative libusb error code (LIBUSB_ERROR_PIPE for
  // a stall). timeout_ms is recorded, not enforced.
  virtual int control_read(uint32_t addr, uint8_t* data, uint16_t len, unsigned timeout_ms) = 0;
  virtual int control_write(uint32_t addr, uint8_t const* data, uint16_t len, unsigned timeout_ms) = 0;

  // A bulk-OUT transfer reaching the chip at submission. Answers the bytes
  // taken, or a negative libusb error code.
  virtual int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet) = 0;

  // Bulk IN (0x84). The fake calls this during event handling, once per
  // pass, with the number of IN transfers posted and waiting to be filled
  // (possibly 0: the chip notes that nothing is posted). The chip appends
  // the frames it sends now, in order, to `frames`; the fake cuts each into
  // packets of max_packet bytes and a short one. A frame is handed over
  // only when a posted transfer can take its first byte (posted > 0), so
  // "a bank is captured when its first frame enters a transfer" is decided
  // here. The chip may hand over several frames in one call.
  virtual void pull_in(int posted, std::vector<std::vector<uint8_t>>& frames) = 0;

  // When the chip will next have something for pull_in (realtime pacing),
  // so event handling can sleep on the clock seam until then; nullopt when
  // nothing is planned (consumed pacing answers "now" whenever it streams).
  virtual std::optional<quarnell::Clock::time_point> next_in_due() = 0;

  // The chip asks to leave the bus (an unplug fault at a bank): the fake
  // removes the device at its next look.
  virtual bool wants_unplug() const = 0;
};

// Makes the emulated chip named by a bus record's "chip" block (model
// "rtl8822b", the default, "rtl8822c" or "rtl8822e"). A block that does not
// parse, an unknown key, a wrong type or an out-of-range value throws
// std::invalid_argument naming the key.
std::unique_ptr<Function> make_chip(nlohmann::json const& chip_block, Link const& link);

// The USB ids a device of the block's model has when its record gives none
// (RTL8822B 0x0BDA:0xB812, RTL8822C 0x0BDA:0xC812, RTL8822E 0x0BDA:0xA81A).
std::optional<std::pair<uint16_t, uint16_t>> default_usb_ids(nlohmann::json const& chip_block);

}  // namespace sim::chip
