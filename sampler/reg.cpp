#include "sampler/reg.h"

#include "driver/clock.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace wsdr {

namespace {

constexpr uint8_t kRead = 0xC0;
constexpr uint8_t kWrite = 0x40;
constexpr uint8_t kRequest = 5;
constexpr unsigned kTimeoutMs = 1000;

// The SRAM window: register addresses 0x8000-0x8FFF show the 4 KiB page
// of chip memory selected in 0x0140, once 0x0106 has opened it.
constexpr uint16_t kWindowOpen = 0x0106;
constexpr uint8_t kWindowKey = 0x69;
constexpr uint16_t kWindowPage = 0x0140;
constexpr uint16_t kWindow = 0x8000;

constexpr uint16_t kDdmaSrc = 0x1200;
constexpr uint16_t kDdmaDst = 0x1204;
constexpr uint16_t kDdmaCtrl = 0x1208;
constexpr uint32_t kDdmaBusy = 0x80000000u;

// A time-bounded poll gives the clock a moment between reads, so that it
// ends under a test's manual clock as well; on the machine's clock this is
// a spin far shorter than one USB round trip.
constexpr auto kPollPause = std::chrono::microseconds(10);

void check_width(int len) {
  if (len != 1 && len != 2 && len != 4) throw std::invalid_argument("register width must be 1, 2 or 4 bytes");
}

}  // namespace

Reg::Reg(libusb_device_handle* handle, bool usb3) : handle_(handle), cap_(usb3 ? kUsb3Cap : kUsb2Cap) {}

int Reg::transfer(uint8_t request_type, uint16_t addr, uint8_t* data, size_t len) {
  ++transfers_;
  return libusb_control_transfer(handle_, request_type, kRequest, addr, 0, data, uint16_t(len), kTimeoutMs);
}

uint32_t Reg::rd(uint16_t addr, int len) {
  check_width(len);
  uint8_t b[4] = {0, 0, 0, 0};
  const int r = transfer(kRead, addr, b, size_t(len));
  if (r != len) throw UsbError("read " + hex32(addr) + " failed: " + libusb_error_name(r));
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void Reg::wr(uint16_t addr, uint32_t value, int len) {
  check_width(len);
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
  const int r = transfer(kWrite, addr, b, size_t(len));
  if (r != len) throw UsbError("write " + hex32(addr) + " failed: " + libusb_error_name(r));
}

void Reg::block_read(uint16_t addr, void* dst, size_t len) {
  if (len > cap_) throw std::invalid_argument("block_read beyond EP0 cap");
  const int r = transfer(kRead, addr, static_cast<uint8_t*>(dst), len);
  if (r != int(len)) throw UsbError("block read " + hex32(addr) + " failed: " + libusb_error_name(r));
}

void Reg::block_write(uint16_t addr, void const* src, size_t len) {
  if (len > cap_) throw std::invalid_argument("block_write beyond EP0 cap");
  // libusb takes a mutable buffer for both directions; a write only reads it.
  const int r = transfer(kWrite, addr, static_cast<uint8_t*>(const_cast<void*>(src)), len);
  if (r != int(len)) throw UsbError("block write " + hex32(addr) + " failed: " + libusb_error_name(r));
}

namespace {

// Walks [addr, addr + len) in chunks that stay inside one 4 KiB page and
// within the cap, selecting each page once.
template <typename Chunk>
void through_window(Reg& reg, uint32_t addr, size_t len, Chunk chunk) {
  reg.wr(kWindowOpen, kWindowKey, 1);
  uint32_t page = 0;
  bool first = true;
  size_t done = 0;
  while (done < len) {
    const uint32_t this_page = (addr >> 12) & 0xFFF;
    const size_t n = std::min({len - done, size_t(4096 - (addr & 0xFFF)), reg.cap()});
    if (first || this_page != page) {
      reg.wr(kWindowPage, this_page, 2);
      page = this_page;
      first = false;
    }
    chunk(uint16_t((addr & 0xFFF) | kWindow), done, n);
    addr += uint32_t(n);
    done += n;
  }
}

}  // namespace

void Reg::sram_read(uint32_t addr, void* dst, size_t len) {
  auto* out = static_cast<uint8_t*>(dst);
  through_window(*this, addr, len, [&](uint16_t reg, size_t at, size_t n) { block_read(reg, out + at, n); });
}

void Reg::sram_write(uint32_t addr, void const* src, size_t len) {
  auto const* in = static_cast<uint8_t const*>(src);
  through_window(*this, addr, len, [&](uint16_t reg, size_t at, size_t n) { block_write(reg, in + at, n); });
}

void Reg::ddma(uint32_t src, uint32_t dst, uint32_t len, uint32_t timeout_ms) {
  // The channel copies whole words, and its length field has 24 bits.
  if ((len & 0xFF000003u) != 0) throw std::invalid_argument("ddma length");
  const uint32_t ctrl = len | kDdmaBusy;
  if (cap_ >= 12) {
    uint8_t block[12];
    const uint32_t words[3] = {src, dst, ctrl};
    for (int w = 0; w < 3; ++w) {
      for (int i = 0; i < 4; ++i) block[4 * w + i] = uint8_t(words[w] >> (8 * i));
    }
    block_write(kDdmaSrc, block, sizeof block);
  } else {
    wr(kDdmaSrc, src, 4);
    wr(kDdmaDst, dst, 4);
    wr(kDdmaCtrl, ctrl, 4);
  }
  quarnell::Clock& clock = quarnell::clock();
  const auto started = clock.now();
  const auto limit = std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const uint32_t v = rd(kDdmaCtrl, 4);
    if ((v & kDdmaBusy) == 0) return;
    if (clock.now() - started > limit) {
      throw UsbError("DDMA ch0 stuck busy, ctrl=" + hex32(v) + " src=" + hex32(src) + " dst=" + hex32(dst));
    }
    clock.sleep_for(kPollPause);
  }
}

bool Reg::alive() {
  try {
    const uint32_t v = rd(0x00F0, 4);
    // A chip that dropped off the bus reads all ones through some hubs.
    return v != 0 && v != 0xFFFFFFFFu;
  } catch (UsbError const&) {
    return false;
  }
}

}  // namespace wsdr
