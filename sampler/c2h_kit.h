#pragma once
// A test kit for the chip-to-host path: a C2H frame with a known
// pseudo-random payload, placed in chip SRAM, and a reader that keeps
// bulk-IN transfers posted until that frame comes back. Nothing on the
// receiver's road uses it.

#include "sampler/reg.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace wsdr {

class C2hPacket {
 public:
  static constexpr size_t kDescriptorBytes = 24;
  static constexpr size_t kMaxPayload = 0x3FFF;

  // A 24-byte receive descriptor marked as a C2H packet of n payload bytes
  // (1..0x3FFF), then the payload: byte k is the low byte of the (k+1)-th
  // state of a 32-bit xorshift (13, 17, 5) started from the seed.
  static C2hPacket make(size_t n, uint32_t seed);

  // True when data is the packet: the same length and descriptor bytes
  // 0-11, and with `payload` the same payload too.
  bool verify(uint8_t const* data, size_t len, bool payload) const;

  std::vector<uint8_t> const& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Writes the whole packet to chip SRAM at sram_addr.
void c2h_stage(Reg& reg, uint32_t sram_addr, C2hPacket const& packet);

class C2hReader {
 public:
  struct Slot {
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    bool done = false;
    int status = 0;
    int actual = 0;
    bool flying = false;  // submitted and not yet called back
  };

  // Completions seen, and those with status "completed", by every reader.
  static std::atomic<uint32_t> g_callbacks;
  static std::atomic<uint32_t> g_cb_completed;

  // count is kept within 1..64.
  C2hReader(libusb_device_handle* device, libusb_context* context, size_t buffer_size, int count);
  ~C2hReader();
  C2hReader(C2hReader const&) = delete;
  C2hReader& operator=(C2hReader const&) = delete;

  bool start();
  // 1 when the packet came within timeout_ms, -1 otherwise.
  int wait(C2hPacket const& packet, bool payload, unsigned timeout_ms);
  void drain(unsigned ms);
  bool resubmit(Slot& slot);
  void stop();

  uint32_t matched() const { return matched_; }
  uint32_t other_frames() const { return other_; }
  uint32_t timed_out() const { return timed_out_; }
  uint32_t errors() const { return errors_; }
  size_t slot_count() const { return count_; }

 private:
  static void cb(libusb_transfer* t);

  libusb_device_handle* device_;
  libusb_context* context_;
  size_t buffer_size_;
  size_t count_;
  std::vector<Slot> slots_;
  bool running_ = false;
  uint32_t matched_ = 0;
  uint32_t other_ = 0;
  uint32_t timed_out_ = 0;
  uint32_t errors_ = 0;
};

}  // namespace wsdr
