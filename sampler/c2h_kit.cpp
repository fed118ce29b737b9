/*
 * Builds a frame whose payload can be made again from its seed, writes it to chip SRAM and watches
 * a bulk-IN endpoint for it. start() posts one transfer per slot and has to come before wait(),
 * which with no slots just runs out its time. The callback only records the outcome in the slot,
 * while libusb events are being handled; wait() and drain() then pick up finished slots, count
 * them and post them again. stop() takes back whatever is still posted.
 */
#include "sampler/c2h_kit.h"

#include "driver/clock.h"
#include "sampler/orphan.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace wsdr {

namespace {

constexpr unsigned char kEndpoint = 0x84;
constexpr unsigned kTransferTimeoutMs = 500;
constexpr size_t kHeaderCompared = 12;
constexpr int kStopRounds = 200;

int handle_events_ms(libusb_context* ctx, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return libusb_handle_events_timeout(ctx, &tv);
}

}  // namespace

C2hPacket C2hPacket::make(size_t n, uint32_t seed) {
  if (n < 1 || n > kMaxPayload) throw std::invalid_argument("C2H payload out of range");
  C2hPacket p;
  p.bytes_.assign(kDescriptorBytes + n, 0);
  // The length goes in low byte first: 300 bytes give 0x2C, then 0x01.
  p.bytes_[0] = uint8_t(n);
  p.bytes_[1] = uint8_t(n >> 8);
  p.bytes_[3] = 0x80;
  p.bytes_[11] = 0x10;  // a chip-to-host packet of the sampler
  uint32_t s = seed;
  for (size_t k = 0; k < n; ++k) {
    // A seed of 0 stays 0 through every step, so its payload is all zero bytes.
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    p.bytes_[kDescriptorBytes + k] = uint8_t(s);
  }
  return p;
}

bool C2hPacket::verify(uint8_t const* data, size_t len, bool payload) const {
  // The exact length match comes first, so neither comparison below can read past data.
  if (data == nullptr || len != bytes_.size()) return false;
  if (std::memcmp(data, bytes_.data(), kHeaderCompared) != 0) return false;
  if (!payload) return true;
  return std::memcmp(data + kDescriptorBytes, bytes_.data() + kDescriptorBytes, len - kDescriptorBytes) == 0;
}

void c2h_stage(Reg& reg, uint32_t sram_addr, C2hPacket const& packet) {
  reg.sram_write(sram_addr, packet.bytes().data(), packet.size());
}

std::atomic<uint32_t> C2hReader::g_callbacks{0};
std::atomic<uint32_t> C2hReader::g_cb_completed{0};

C2hReader::C2hReader(libusb_device_handle* device, libusb_context* context, size_t buffer_size, int count)
    : device_(device), context_(context), buffer_size_(buffer_size), count_(size_t(std::clamp(count, 1, 64))) {}

C2hReader::~C2hReader() { stop(); }

// Posts nothing itself, so a transfer cancelled by stop() is not sent out again from here.
void C2hReader::cb(libusb_transfer* t) {
  auto* s = static_cast<Slot*>(t->user_data);
  s->status = t->status;
  s->actual = t->actual_length;
  s->done = true;
  s->flying = false;
  g_callbacks.fetch_add(1);
  if (t->status == LIBUSB_TRANSFER_COMPLETED) g_cb_completed.fetch_add(1);
}

bool C2hReader::start() {
  if (running_) return true;
  stop();  // what a failed start left behind
  // Each transfer keeps a pointer to its Slot, so slots_ must not be resized while one is in
  // flight.
  slots_.resize(count_);
  for (Slot& s : slots_) {
    s.buffer.assign(buffer_size_, 0);
    s.done = false;
    s.transfer = libusb_alloc_transfer(0);
    if (s.transfer == nullptr) return false;
    libusb_fill_bulk_transfer(s.transfer, device_, kEndpoint, s.buffer.data(), int(s.buffer.size()), cb, &s,
                              kTransferTimeoutMs);
    // After a failure the slots already submitted stay in flight until stop() or the next start()
    // collects them.
    if (libusb_submit_transfer(s.transfer) != 0) {
      s.done = true;
      ++errors_;
      return false;
    }
    s.flying = true;
  }
  running_ = true;
  return true;
}

bool C2hReader::resubmit(Slot& slot) {
  slot.done = false;
  slot.status = 0;
  slot.actual = 0;
  if (libusb_submit_transfer(slot.transfer) != 0) {
    slot.done = true;
    ++errors_;
    return false;
  }
  slot.flying = true;
  return true;
}

int C2hReader::wait(C2hPacket const& packet, bool payload, unsigned timeout_ms) {
  if (timeout_ms == 0) return -1;
  quarnell::Clock& clock = quarnell::clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(timeout_ms);
  while (clock.now() < deadline) {
    for (Slot& s : slots_) {
      if (!s.done || s.transfer == nullptr) continue;
      s.done = false;
      // A quiet endpoint is no error: with the 500 ms transfer limit, a 1200 ms wait sees a slot
      // time out about twice, and each time it is posted again.
      if (s.status == LIBUSB_TRANSFER_TIMED_OUT) {
        ++timed_out_;
        if (!resubmit(s)) return -1;
      } else if (s.status != LIBUSB_TRANSFER_COMPLETED) {
        ++errors_;
        return -1;
      } else if (packet.verify(s.buffer.data(), size_t(std::max(s.actual, 0)), payload)) {
        ++matched_;
        // Returns at once; other finished slots keep done set for the next wait() or drain().
        return resubmit(s) ? 1 : -1;
      } else {
        ++other_;
        if (!resubmit(s)) return -1;
      }
    }
    // The short event wait lets the deadline be checked about every 5 ms even when nothing
    // arrives.
    const int r = handle_events_ms(context_, 5);
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
      ++errors_;
      return -1;
    }
  }
  return -1;
}

void C2hReader::drain(unsigned ms) {
  quarnell::Clock& clock = quarnell::clock();
  const auto until = clock.now() + std::chrono::milliseconds(ms);
  // Each pass of 2 ms ends by a sleep on the clock: the event wait returns
  // early whenever a frame comes, and a device that keeps sending would
  // keep a clock that moves only while someone sleeps on it (a test's)
  // from ever reaching the end.
  for (auto pass = clock.now(); pass < until; pass = clock.now()) {
    handle_events_ms(context_, 2);
    for (Slot& s : slots_) {
      if (!s.done || s.transfer == nullptr) continue;
      // Counts every completion here, time-outs and matching frames included.
      ++other_;
      if (!resubmit(s)) return;
    }
    clock.sleep_until(std::min(until, pass + std::chrono::milliseconds(2)));
  }
}

void C2hReader::stop() {
  for (Slot& s : slots_) {
    // Cancelling is only a request; flying falls when the callback runs, which needs the event
    // rounds below, at most 200 of about 2 ms, or some 400 ms.
    if (s.flying) libusb_cancel_transfer(s.transfer);
  }
  auto pending = [&] { return std::any_of(slots_.begin(), slots_.end(), [](Slot const& s) { return s.flying; }); };
  for (int round = 0; round < kStopRounds && pending(); ++round) handle_events_ms(context_, 2);
  for (Slot& s : slots_) {
    if (s.transfer == nullptr) continue;
    if (s.flying) {
      // libusb may still write to a transfer in flight, so it is handed over together with its
      // buffer instead of being freed.
      orphan_transfer(s.transfer, std::move(s.buffer));
    } else {
      libusb_free_transfer(s.transfer);
    }
    // With the pointer cleared, a second stop(), such as the destructor's, finds nothing to free.
    s.transfer = nullptr;
    s.flying = false;
    s.done = false;
  }
  running_ = false;
}

}  // namespace wsdr
