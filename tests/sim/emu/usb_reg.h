#pragma once
// Register and memory access to the adapter over libusb, the way the host
// software reaches the chip: vendor control transfers (request 5; the
// sampler's form with the address in wValue and wIndex 0, or the driver's
// with address bits 16 and up in wIndex), each at most the link's EP0 size;
// chip memory through the 4 KiB window at 0x8000; DDMA copies inside the
// chip; synchronous bulk-OUT on the first OUT endpoint. Failures throw.
//
// No test framework here: the benchmarks run the same host.

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim::emu {

// A transfer that did not move what it should; the text names the
// register.
class UsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string hex32(uint32_t v);

class Reg {
 public:
  enum class Form {
    sampler,  // wValue = address, wIndex 0, 1000 ms
    driver,   // wValue = address bits 0-15, wIndex = bits 16 and up, 500 ms
  };
  Reg(libusb_device_handle* handle, bool usb3, Form form = Form::sampler);

  uint32_t rd(uint32_t addr, int len);
  void wr(uint32_t addr, uint32_t value, int len);
  void block_read(uint32_t addr, void* dst, size_t len);
  void block_write(uint32_t addr, void const* src, size_t len);

  // Chip memory through the window: page register 0x0140 written when the
  // page changes, chunks within a page and within the cap.
  void sram_read(uint32_t addr, void* dst, size_t len);
  void sram_write(uint32_t addr, void const* src, size_t len);

  // A DDMA copy on channel 0; busy past timeout_ms of the clock seam, or
  // past max_reads reads of the control word (a manual clock does not move
  // while the host polls), throws. Answers the reads of 0x1208 it took.
  int ddma(uint32_t src, uint32_t dst, uint32_t len, uint32_t timeout_ms, int max_reads = 100'000);

  // The adapter still answers: SYS_CFG1 reads neither 0 nor all ones.
  bool alive();

  // A synchronous bulk-OUT transfer; answers the bytes that went out, or
  // the libusb error.
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len, unsigned timeout_ms = 1000);

  size_t cap() const { return cap_; }
  void set_cap(size_t cap) { cap_ = cap; }
  uint64_t transfers() const { return transfers_; }
  libusb_device_handle* handle() const { return handle_; }

 private:
  int control(bool in, uint32_t addr, uint8_t* data, uint16_t len);

  libusb_device_handle* handle_;
  size_t cap_;
  Form form_;
  uint64_t transfers_ = 0;
};

// The bounded polls of the host: reads a register until (value & mask) ==
// want, at most `tries` reads, sleeping gap_us on the clock seam between
// reads; answers the reads it took, 0 when the value never came.
int poll(Reg& reg, uint32_t addr, int len, uint32_t mask, uint32_t want, int tries, unsigned gap_us = 0);

uint32_t le32(uint8_t const* p);
void put32(uint8_t* p, uint32_t v);

}  // namespace sim::emu
