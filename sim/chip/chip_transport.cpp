/*
 * Turns the driver's register accesses and bulk transfers into direct calls on the chip, with time
 * spent only on the shared clock. A control transfer first pays its time, through charge() or the
 * pipelined branch of write(), and only then reaches the chip, so trace times include the wait.
 * Write batches share a queue of completion times that later writes, reads, flushes and batch ends
 * wait on.
 */
#include "sim/chip/chip_transport.h"

#include "driver/clock.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sim::chip {

namespace {
constexpr unsigned kTimeoutMs = 500;
}

ChipTransport::ChipTransport(Function& chip, bool usb, int speed) : chip_(chip), usb_(usb) {
  info_.valid = true;
  info_.speed = speed;
  info_.vid = 0x0BDA;
  info_.pid = 0xB812;
  info_.bulk_in = 0x84;
  info_.bulk_out = {0x05, 0x06, 0x07};
}

void ChipTransport::set_tracing(bool on) {
  tracing_ = on;
  trace_.clear();
}

// With a latency of 100 us and 4 in flight the gap is 25 us: four writes sent at 0 on an idle link
// complete at 100, 125, 150 and 175. A fifth waits for the first slot at 100 and completes at 200.
// Results never go backwards, which drain() relies on.
quarnell::Clock::time_point ChipTransport::pipelined_done() {
  const auto now = quarnell::clock().now();
  const auto latency = std::chrono::microseconds(latency_us_);
  const auto gap = std::chrono::nanoseconds(uint64_t(latency_us_) * 1000 / in_flight_);
  last_done_ = std::max(now + latency, last_done_ + gap);
  return last_done_;
}

void ChipTransport::charge() {
  ++ctrl_xfers_;
  if (batch_depth_ > 0 && in_flight_ > 1) {
    // Behind the writes in flight: done when the link gets to it.
    const auto done = pipelined_done();
    // This transfer completes no earlier than any queued write, so waiting for it covers them all.
    in_flight_done_.clear();
    quarnell::clock().sleep_until(done);
    return;
  }
  if (latency_us_ != 0) quarnell::clock().sleep_for(std::chrono::microseconds(latency_us_));
}

void ChipTransport::drain() {
  if (in_flight_done_.empty()) return;
  const auto done = in_flight_done_.back();
  in_flight_done_.clear();
  quarnell::clock().sleep_until(done);
}

void ChipTransport::write_batch_begin() {
  // Only the outermost begin clears the failure mark, so a failed write survives a nested batch.
  if (batch_depth_++ == 0) batch_failed_ = false;
}

bool ChipTransport::write_batch_end() {
  if (batch_depth_ == 0) return true;
  if (--batch_depth_ > 0) return true;
  drain();
  return !batch_failed_;
}

void ChipTransport::flush_writes() { drain(); }

uint32_t ChipTransport::read(uint32_t address, int width) {
  charge();
  uint8_t b[4] = {0, 0, 0, 0};
  const int n = chip_.control_read(address, b, uint16_t(width), kTimeoutMs);
  // The USB transport retries and then gives up with this failure; here
  // the chip's answer is final at once.
  if (n != width) throw quarnell::RegisterReadError(quarnell::RegisterReadError::kFailed);
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t(b[i]) << (8 * i);
  if (tracing_) trace_.push_back({'r', address, width, v, quarnell::clock().now()});
  return v;
}

bool ChipTransport::write(uint32_t address, uint32_t value, int width) {
  if (batch_depth_ > 0 && in_flight_ > 1) {
    ++ctrl_xfers_;
    // A free slot first: with all of them in flight, wait for the oldest.
    if (in_flight_done_.size() >= in_flight_) {
      quarnell::clock().sleep_until(in_flight_done_.front());
      in_flight_done_.pop_front();
    }
    // Only the completion time is queued; the chip gets the bytes below at once, so the trace
    // shows the sending time.
    in_flight_done_.push_back(pipelined_done());
  } else {
    charge();
  }
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
  if (tracing_) trace_.push_back({'w', address, width, value, quarnell::clock().now()});
  const bool ok = chip_.control_write(address, b, uint16_t(width), kTimeoutMs) == width;
  if (!ok && batch_depth_ > 0) batch_failed_ = true;
  return ok;
}

bool ChipTransport::write_bytes(uint16_t address, const uint8_t* data, size_t length) {
  charge();
  // The chip takes a 16-bit length, which the cast below would otherwise cut short.
  if (length > 0xFFFF) return false;
  return chip_.control_write(address, data, uint16_t(length), kTimeoutMs) == int(length);
}

uint32_t ChipTransport::read32_wide(uint32_t address) {
  charge();
  uint8_t b[4] = {0, 0, 0, 0};
  // Failure comes back as all ones here, not as the exception read() throws.
  if (chip_.control_read(address, b, 4, kTimeoutMs) != 4) return 0xFFFFFFFFu;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int ChipTransport::tx_sync(uint8_t endpoint, const uint8_t* data, size_t length, int) {
  ++bulk_outs_;
  if (latency_us_ != 0) quarnell::clock().sleep_for(std::chrono::microseconds(latency_us_));
  return chip_.bulk_out(endpoint, data, length, false);
}

void ChipTransport::rx_loop(int, int transfers, RxData data, RxStop stop) {
  // stop is asked only between pulls, so frames already pulled are all delivered first.
  while (!stop()) {
    frames_.clear();
    chip_.pull_in(std::max(transfers, 1), frames_);
    for (auto const& f : frames_) data(f.data(), int(f.size()));
    if (frames_.empty()) quarnell::clock().sleep_for(std::chrono::milliseconds(1));
  }
}

int ChipTransport::rx_raw(uint8_t* buffer, int length, int) {
  frames_.clear();
  chip_.pull_in(1, frames_);
  if (frames_.empty()) return LIBUSB_ERROR_TIMEOUT;
  const auto& f = frames_.front();
  // A frame longer than the buffer is cut: 300 bytes into 256 gives 256. A negative length counts
  // as 0.
  const size_t n = std::min(f.size(), size_t(std::max(length, 0)));
  if (n > 0) std::memcpy(buffer, f.data(), n);
  return int(n);
}

}  // namespace sim::chip
