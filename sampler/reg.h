#pragma once
// The sampler's own register access to the adapter, beside the driver's:
// synchronous vendor control transfers on endpoint 0 sized for the link,
// the chip's internal memory through its 4 KiB SRAM window, and copies
// inside the chip by its DDMA channel 0.
//
// Not thread-safe: one thread at a time (the opening thread, then the
// receiver's worker).

#include "sampler/receiver.h"

#include <cstddef>
#include <cstdint>

struct libusb_device_handle;

namespace wsdr {

class Reg {
 public:
  // The largest payload of one control transfer the chip takes on each link.
  static constexpr size_t kUsb3Cap = 504;
  static constexpr size_t kUsb2Cap = 4096;

  Reg(libusb_device_handle* handle, bool usb3);

  // One register of 1, 2 or 4 bytes, little-endian; any other length is
  // refused before a transfer (std::invalid_argument).
  uint32_t rd(uint16_t addr, int len);
  void wr(uint16_t addr, uint32_t value, int len);

  // One transfer of len bytes from addr on; longer than the cap is refused
  // before a transfer.
  void block_read(uint16_t addr, void* dst, size_t len);
  void block_write(uint16_t addr, void const* src, size_t len);

  // Chip memory at a chip address, page by page through the window.
  void sram_read(uint32_t addr, void* dst, size_t len);
  void sram_write(uint32_t addr, void const* src, size_t len);

  // A copy inside the chip; waits up to timeout_ms for the channel.
  void ddma(uint32_t src, uint32_t dst, uint32_t len, uint32_t timeout_ms);

  // The adapter still answers: its system config register reads sanely.
  bool alive();

  libusb_device_handle* handle() const { return handle_; }
  size_t cap() const { return cap_; }
  // Jaguar3 adapters take no more than 4 bytes a transfer.
  void set_cap(size_t cap) { cap_ = cap; }
  // Control transfers issued, failed ones included.
  uint64_t transfers() const { return transfers_; }

 private:
  int transfer(uint8_t request_type, uint16_t addr, uint8_t* data, size_t len);

  libusb_device_handle* handle_;
  size_t cap_;
  uint64_t transfers_ = 0;
};

}  // namespace wsdr
