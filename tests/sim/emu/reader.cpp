/*
 * Keeps a set of bulk-IN transfers posted on endpoint 0x84 and hands them out in the order they
 * were submitted. Completions only clear a slot's busy flag, and they run inside events(), so
 * nothing moves unless a caller pumps it. next() waits for the oldest slot and shows its data;
 * consume() then takes it off the queue and either posts it again at the back or holds it for
 * repost_held(). stop() cancels everything and leaves transfers that will not end to free
 * themselves later.
 */
#include "tests/sim/emu/reader.h"

#include "driver/clock.h"

#include <stdexcept>
#include <string>

namespace sim::emu {

namespace {

// A transfer the bus still holds when its reader goes: its buffer lives
// until the completion, which frees both.
struct Orphan {
  std::vector<uint8_t> buffer;
};

// Touches nothing of the reader, which may be long gone when this runs.
void LIBUSB_CALL orphan_done(libusb_transfer* t) {
  delete static_cast<Orphan*>(t->user_data);
  libusb_free_transfer(t);
}

}  // namespace

InOrderReader::InOrderReader(libusb_device_handle* handle, libusb_context* ctx, size_t count)
    : handle_(handle), ctx_(ctx), count_(count < 1 ? 1 : count) {}

InOrderReader::~InOrderReader() { stop(); }

void LIBUSB_CALL InOrderReader::callback(libusb_transfer* t) { static_cast<Slot*>(t->user_data)->busy = false; }

void InOrderReader::start() {
  stop();
  for (size_t i = 0; i < count_; ++i) {
    // On the heap, because libusb keeps the slot's address as user data and the slot must not move
    // when the list grows.
    auto slot = std::make_unique<Slot>();
    slot->buffer.assign(kBytes, 0);
    slot->transfer = libusb_alloc_transfer(0);
    if (slot->transfer == nullptr) throw std::runtime_error("libusb_alloc_transfer");
    libusb_fill_bulk_transfer(slot->transfer, handle_, 0x84, slot->buffer.data(), kBytes, callback, slot.get(), 0);
    // Set before the submit, so that it cannot overwrite the flag a completion clears.
    slot->busy = true;
    const int r = libusb_submit_transfer(slot->transfer);
    if (r != 0) {
      libusb_free_transfer(slot->transfer);
      // Once 64 transfers are posted, running out of memory is accepted and the reader works with
      // those it has.
      if (r == LIBUSB_ERROR_NO_MEM && slots_.size() >= 64) return;
      throw std::runtime_error(std::string("bulk-IN submit: ") + libusb_error_name(r));
    }
    slots_.push_back(std::move(slot));
    order_.push_back(slots_.size() - 1);
  }
}

void InOrderReader::events(unsigned timeout_ms) {
  // The whole timeout goes into the microseconds field, so it must stay below 1000 ms; the calls
  // in this file pass 0 or 2.
  timeval tv{0, long(timeout_ms) * 1000};
  const int r = libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
  if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) throw std::runtime_error(std::string("libusb events: ") + libusb_error_name(r));
}

bool InOrderReader::next(Done& done, unsigned timeout_ms) {
  if (order_.empty()) {
    events(0);
    return false;
  }
  Slot& head = *slots_[order_.front()];
  const auto deadline = quarnell::clock().now() + std::chrono::milliseconds(timeout_ms);
  while (head.busy) {
    // The clock is read before the events are handled, so one last pass without waiting is made
    // after the deadline. A timeout of 0 thus still collects what is ready.
    const bool ahead = quarnell::clock().now() < deadline;
    events(ahead ? 2 : 0);
    if (head.busy && !ahead) return false;
  }
  // Points into the slot's own buffer, so the data is good only until that slot is posted again.
  done.data = head.buffer.data();
  done.length = head.transfer->actual_length;
  done.status = head.transfer->status;
  return true;
}

void InOrderReader::submit(size_t index) {
  Slot& s = *slots_[index];
  s.busy = true;
  const int r = libusb_submit_transfer(s.transfer);
  if (r != 0) {
    // The transfer is not in flight, so stop() must not wait for it.
    s.busy = false;
    throw std::runtime_error(std::string("bulk-IN submit: ") + libusb_error_name(r));
  }
  order_.push_back(index);
}

void InOrderReader::consume(bool repost) {
  // Needs a next() that returned true before it: the queue must not be empty and its front must
  // have completed.
  const size_t index = order_.front();
  order_.pop_front();
  if (repost) {
    submit(index);
  } else {
    held_.push_back(index);
  }
}

void InOrderReader::repost_held() {
  while (!held_.empty()) {
    const size_t index = held_.front();
    held_.pop_front();
    submit(index);
  }
}

void InOrderReader::drain(unsigned ms) {
  const auto until = quarnell::clock().now() + std::chrono::milliseconds(ms);
  Done d;
  while (quarnell::clock().now() < until) {
    if (next(d, 1)) consume();
  }
}

void InOrderReader::stop() {
  for (auto& s : slots_) {
    if (s->busy) libusb_cancel_transfer(s->transfer);
  }
  // At most 500 rounds of up to 2 ms, about a second, for the cancellations to come back.
  for (int round = 0; round < 500; ++round) {
    bool busy = false;
    for (auto const& s : slots_) busy = busy || s->busy;
    if (!busy) break;
    events(2);
  }
  for (auto& s : slots_) {
    if (s->busy) {
      // Moving the vector keeps its storage where it is, so the address the transfer writes to
      // stays valid after the slot is destroyed.
      auto* orphan = new Orphan{std::move(s->buffer)};
      s->transfer->user_data = orphan;
      s->transfer->callback = orphan_done;
    } else {
      libusb_free_transfer(s->transfer);
    }
  }
  slots_.clear();
  order_.clear();
  held_.clear();
}

}  // namespace sim::emu
