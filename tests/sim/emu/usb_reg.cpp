/*
 * Carries register, block and chip-memory access over vendor control transfers, and turns a
 * transfer that fails or comes up short into an exception. Register and block calls pass through
 * one control routine, which counts transfers and picks the address form and timeout. Chip memory
 * is reached by block transfers through a paged window, and in-chip copies are started by register
 * writes and then polled. Bulk-OUT goes straight to libusb and reports errors by its return value
 * instead. Waiting uses the replaceable clock, so loops are also bounded by a read count.
 */
#include "tests/sim/emu/usb_reg.h"

#include "driver/clock.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sim::emu {

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", unsigned(v));
  return b;
}

uint32_t le32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

Reg::Reg(libusb_device_handle* handle, bool usb3, Form form) : handle_(handle), cap_(usb3 ? 504 : 4096), form_(form) {}

int Reg::control(bool in, uint32_t addr, uint8_t* data, uint16_t len) {
  ++transfers_;
  const bool driver = form_ == Form::driver;
  // The sampler form sends address bits 0 to 15 alone; bits above that are dropped, not rejected.
  return libusb_control_transfer(handle_, in ? 0xC0 : 0x40, 5, uint16_t(addr), driver ? uint16_t(addr >> 16) : 0, data,
                                 len, driver ? 500 : 1000);
}

uint32_t Reg::rd(uint32_t addr, int len) {
  // Zeroed first so that a one or two byte read comes back zero-extended from le32.
  uint8_t b[4] = {0, 0, 0, 0};
  const int r = control(true, addr, b, uint16_t(len));
  if (r != len) throw UsbError("read " + hex32(addr) + " failed: " + libusb_error_name(r));
  return le32(b);
}

void Reg::wr(uint32_t addr, uint32_t value, int len) {
  uint8_t b[4];
  // Little-endian order means a short write sends the low bytes of value, as in the one-byte
  // writes of 0x0106.
  put32(b, value);
  const int r = control(false, addr, b, uint16_t(len));
  if (r != len) throw UsbError("write " + hex32(addr) + " failed: " + libusb_error_name(r));
}

void Reg::block_read(uint32_t addr, void* dst, size_t len) {
  // Checked before the length is narrowed to 16 bits. Exceeding the cap is a caller's mistake and
  // so is not a UsbError, which alive() would swallow.
  if (len > cap_) throw std::invalid_argument("block_read beyond EP0 cap");
  const int r = control(true, addr, static_cast<uint8_t*>(dst), uint16_t(len));
  if (r != int(len)) throw UsbError("block read " + hex32(addr) + " failed: " + libusb_error_name(r));
}

void Reg::block_write(uint32_t addr, void const* src, size_t len) {
  if (len > cap_) throw std::invalid_argument("block_write beyond EP0 cap");
  // libusb takes a writable buffer even for OUT transfers.
  std::vector<uint8_t> copy(static_cast<uint8_t const*>(src), static_cast<uint8_t const*>(src) + len);
  const int r = control(false, addr, copy.data(), uint16_t(len));
  if (r != int(len)) throw UsbError("block write " + hex32(addr) + " failed: " + libusb_error_name(r));
}

namespace {

// Splits a range so that no chunk crosses a 4 KiB page or exceeds the cap. With a cap of 504, 0x30
// bytes at 0x1FF0 become 16 bytes at 0x8FF0 on page 1, then 32 bytes at 0x8000 on page 2.
template <typename Chunk>
void windowed(Reg& reg, uint32_t addr, size_t len, Chunk const& chunk) {
  reg.wr(0x0106, 0x69, 1);
  // No page number is negative, so the first chunk writes the page register whatever an earlier
  // call left there.
  int last_page = -1;
  size_t done = 0;
  while (done < len) {
    const int page = int((addr >> 12) & 0xFFF);
    const size_t n = std::min({len - done, size_t(4096 - (addr & 0xFFF)), reg.cap()});
    if (page != last_page) reg.wr(0x0140, uint32_t(page), 2);
    last_page = page;
    chunk((addr & 0xFFF) | 0x8000, done, n);
    addr += uint32_t(n);
    done += n;
  }
}

}  // namespace

void Reg::sram_read(uint32_t addr, void* dst, size_t len) {
  auto* p = static_cast<uint8_t*>(dst);
  windowed(*this, addr, len, [&](uint32_t at, size_t done, size_t n) { block_read(at, p + done, n); });
}

void Reg::sram_write(uint32_t addr, void const* src, size_t len) {
  auto const* p = static_cast<uint8_t const*>(src);
  windowed(*this, addr, len, [&](uint32_t at, size_t done, size_t n) { block_write(at, p + done, n); });
}

int Reg::ddma(uint32_t src, uint32_t dst, uint32_t len, uint32_t timeout_ms, int max_reads) {
  // The length must be a multiple of 4 and below 16 MiB, since it shares the control word with bit
  // 31, which starts the copy and reads as busy.
  if ((len & 0xFF000003u) != 0) throw std::invalid_argument("ddma length");
  const uint32_t ctrl = len | 0x80000000u;
  if (cap_ >= 12) {
    uint8_t words[12];
    put32(words, src);
    put32(words + 4, dst);
    put32(words + 8, ctrl);
    block_write(0x1200, words, 12);
  } else {
    // The control word goes last because it starts the copy, so source and destination must
    // already be in place.
    wr(0x1200, src, 4);
    wr(0x1204, dst, 4);
    wr(0x1208, ctrl, 4);
  }
  const auto start = quarnell::clock().now();
  uint32_t last = ctrl;
  for (int reads = 1; reads <= max_reads; ++reads) {
    last = rd(0x1208, 4);
    if ((last & 0x80000000u) == 0) return reads;
    // Tested after the read, so a copy seen to be finished counts as done even when the time is
    // already up.
    if (quarnell::clock().now() - start > std::chrono::milliseconds(timeout_ms)) break;
  }
  throw UsbError("DDMA ch0 stuck busy, ctrl=" + hex32(last) + " src=" + hex32(src) + " dst=" + hex32(dst));
}

bool Reg::alive() {
  try {
    const uint32_t v = rd(0x00F0, 4);
    return v != 0 && v != 0xFFFFFFFFu;
  } catch (UsbError const&) {
    return false;
  }
}

int Reg::bulk_out(uint8_t endpoint, uint8_t const* data, size_t len, unsigned timeout_ms) {
  std::vector<uint8_t> copy(data, data + len);
  int moved = 0;
  const int r = libusb_bulk_transfer(handle_, endpoint, copy.data(), int(len), &moved, timeout_ms);
  // A negative libusb code wins over the byte count, so bytes moved before a timeout are not
  // reported.
  return r < 0 ? r : moved;
}

int poll(Reg& reg, uint32_t addr, int len, uint32_t mask, uint32_t want, int tries, unsigned gap_us) {
  for (int reads = 1; reads <= tries; ++reads) {
    if ((reg.rd(addr, len) & mask) == want) return reads;
    // No sleep follows the last read, since nothing would look at the register afterwards.
    if (gap_us > 0 && reads < tries) quarnell::clock().sleep_for(std::chrono::microseconds(gap_us));
  }
  return 0;
}

}  // namespace sim::emu
