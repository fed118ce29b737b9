#include "sampler/inorder_reader.h"

#include "driver/clock.h"
#include "sampler/orphan.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace wsdr {

namespace {

// Out of transfer memory after this many are posted, the reader goes on
// with what it has (usbfs caps the memory a process may pin).
constexpr size_t kEnoughPosted = 64;
constexpr int kStopRounds = 500;  // of 2 ms each: about a second
constexpr int kSliceUs = 2000;

int handle_events(libusb_context* ctx, int us) {
  timeval tv{us / 1'000'000, us % 1'000'000};
  return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

}  // namespace

InOrderReader::InOrderReader(libusb_device_handle* device, libusb_context* context, size_t count)
    : device_(device), context_(context), count_(count) {}

InOrderReader::~InOrderReader() { stop(); }

void InOrderReader::cb(libusb_transfer* t) { static_cast<Slot*>(t->user_data)->busy = false; }

void InOrderReader::start() {
  stop();
  slots_.resize(count_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    s.buffer.resize(kTransferBytes, 0);
    s.transfer = libusb_alloc_transfer(0);
    if (s.transfer == nullptr) throw std::runtime_error("libusb_alloc_transfer");
    libusb_fill_bulk_transfer(s.transfer, device_, kEndpoint, s.buffer.data(), kTransferBytes, cb, &s, 0);
    s.busy = true;
    const int r = libusb_submit_transfer(s.transfer);
    if (r != 0) {
      s.busy = false;
      if (r == LIBUSB_ERROR_NO_MEM && i >= kEnoughPosted) {
        libusb_free_transfer(s.transfer);
        s.transfer = nullptr;
        // Shrinking keeps the posted slots where their transfers point.
        slots_.resize(i);
        return;
      }
      throw std::runtime_error(std::string("bulk-IN submit: ") + libusb_error_name(r));
    }
    order_.push_back(i);
  }
}

bool InOrderReader::next(Done& out, unsigned timeout_ms) {
  if (order_.empty()) return false;
  Slot& s = slots_[order_.front()];
  quarnell::Clock& clock = quarnell::clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(timeout_ms);
  while (s.busy) {
    const bool ahead = clock.now() < deadline;
    const int r = handle_events(context_, ahead ? kSliceUs : 0);
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
      throw std::runtime_error(std::string("libusb events: ") + libusb_error_name(r));
    }
    if (!ahead && s.busy) return false;
  }
  out.data = s.buffer.data();
  out.length = s.transfer->actual_length;
  out.status = s.transfer->status;
  return true;
}

void InOrderReader::submit(size_t index) {
  Slot& s = slots_[index];
  s.busy = true;
  const int r = libusb_submit_transfer(s.transfer);
  if (r != 0) {
    s.busy = false;
    throw std::runtime_error(std::string("bulk-IN submit: ") + libusb_error_name(r));
  }
  order_.push_back(index);
}

void InOrderReader::drain(unsigned ms) {
  quarnell::Clock& clock = quarnell::clock();
  const auto until = clock.now() + std::chrono::milliseconds(ms);
  Done d;
  // In passes of 1 ms that end by a sleep on the clock: a device that keeps
  // sending would otherwise keep every wait short, and a clock that moves
  // only while someone sleeps on it (a test's) would never reach the end.
  // One round of the transfers a pass is more than arrives in 1 ms.
  for (auto pass = clock.now(); pass < until && !order_.empty(); pass = clock.now()) {
    const auto pass_end = std::min(until, pass + std::chrono::milliseconds(1));
    for (size_t left = slots_.size(); left > 0 && next(d, 1); --left) {
      const size_t i = order_.front();
      order_.pop_front();
      submit(i);
    }
    clock.sleep_until(pass_end);
  }
}

size_t InOrderReader::completed_at_head() const {
  size_t n = 0;
  for (size_t i : order_) {
    if (slots_[i].busy) break;
    ++n;
  }
  return n;
}

void InOrderReader::stop() {
  bool any = false;
  for (Slot& s : slots_) {
    if (s.transfer != nullptr && s.busy) {
      libusb_cancel_transfer(s.transfer);
      any = true;
    }
  }
  for (int round = 0; any && round < kStopRounds; ++round) {
    handle_events(context_, kSliceUs);
    any = false;
    for (Slot const& s : slots_) any = any || (s.transfer != nullptr && s.busy);
  }
  for (Slot& s : slots_) {
    if (s.transfer == nullptr) continue;
    if (s.busy) {
      orphan_transfer(s.transfer, std::move(s.buffer));
    } else {
      libusb_free_transfer(s.transfer);
    }
    s.transfer = nullptr;
    s.busy = false;
  }
  order_.clear();
}

}  // namespace wsdr
