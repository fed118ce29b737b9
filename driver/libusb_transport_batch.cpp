// Pipelined register access inside write batches: up to eight vendor
// control transfers in flight from a pool of slots allocated once.
//
// Every wait here is bounded by the clock: an adapter that stops answering
// costs at most 2 s without progress plus 2 s after cancelling, and then its
// slots are retired and everything goes synchronous.

#include "driver/clock.h"
#include "driver/libusb_transport.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace quarnell {

namespace {
// Keeps register transfers in flight during a write batch and collects their failures into one
// verdict. Opening the outermost batch allocates slots if needed and turns pipelining on; a
// transfer takes a slot from the free stack, and its completion callback records the outcome and
// puts the slot back. Callbacks run while libusb events are pumped, so waiting for a slot, a read
// or a drain means pumping until the completion counter moves. If that stalls, the transfers are
// cancelled, and any that still don't return retire the slots. On destruction, a slot still in
// flight is handed over to its callback, which frees it.
constexpr auto kNoProgressLimit = std::chrono::seconds(2);
constexpr auto kCancelLimit = std::chrono::seconds(2);
// A single pump is kept short so the deadline is checked again between pumps; a wait can overrun
// its limit by about one pump.
constexpr int kPumpMs = 250;
constexpr int kCancelPumpMs = 100;
}  // namespace

// Either a full set of slots is made or none: a failure part way frees those already built and
// leaves slots_ empty, so the next outermost batch tries again.
bool UsbTransport::make_slots() {
  std::vector<AsyncWrite*> made;
  for (int i = 0; i < kSlots; ++i) {
    auto* slot = new (std::nothrow) AsyncWrite;
    libusb_transfer* t = slot ? libusb_alloc_transfer(0) : nullptr;
    if (!t) {
      delete slot;
      for (AsyncWrite* s : made) {
        libusb_free_transfer(s->transfer);
        delete s;
      }
      logger_->error(
          "USB: libusb_alloc_transfer failed; register writes stay synchronous (the batch "
          "verdict still applies)");
      return false;
    }
    slot->transfer = t;
    slot->pool = pool_;
    made.push_back(slot);
  }
  // slots_ lists every slot for cancelling and release, while the free stack holds just those
  // ready for use.
  slots_ = made;
  std::lock_guard lock(pool_->mutex);
  pool_->free = made;
  return true;
}

// Nested batches share the outermost one's counters and verdict. The new generation number keeps a
// late completion from an earlier batch from being charged to this one.
void UsbTransport::write_batch_begin() {
  if (batch_depth_++ > 0) return;
  batch_open_ = true;
  pool_->failed_in_batch.store(0);
  pool_->generation.fetch_add(1);
  // From here on an early return leaves the batch open but synchronous, and failures are still
  // counted.
  if (slots_retired_) return;
  if (slots_.empty() && !make_slots()) return;
  pipelining_.store(true, std::memory_order_release);
}

// An inner end returns true without a verdict; with two begins, the first end lowers the depth to
// 1 and the second one drains and reports.
bool UsbTransport::write_batch_end() {
  if (!batch_open_) return true;
  if (batch_depth_-- > 1) return true;
  // The drain must precede the load, because writes still in flight can add failures.
  flush_writes();
  const int failed = pool_->failed_in_batch.load();
  if (failed != 0) logger_->error("USB: {} pipelined register write(s) failed in this batch", failed);
  pipelining_.store(false, std::memory_order_release);
  batch_open_ = false;
  return failed == 0;
}

bool UsbTransport::pump_once(int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int rc = libusb_handle_events_timeout_completed(context_, &tv, nullptr);
  // An interrupted wait isn't an error: callers loop and check their own condition again.
  if (rc >= 0 || rc == LIBUSB_ERROR_INTERRUPTED) return true;
  logger_->error("USB: event loop error {} while draining pipelined writes", rc);
  return false;
}

// Any completion counts as progress, not a particular transfer's, and the two-second limit starts
// afresh with each call. The caller must read the counter before testing its own condition;
// otherwise a completion in between would go unnoticed and the wait could run to its limit.
bool UsbTransport::async_wait_progress(uint64_t seen) {
  const auto start = clock().now();
  while (pool_->completions.load() == seen) {
    if (clock().now() - start >= kNoProgressLimit) return false;
    if (!pump_once(kPumpMs)) return pool_->completions.load() != seen;
  }
  return true;
}

UsbTransport::AsyncWrite* UsbTransport::async_take_slot() {
  for (;;) {
    const uint64_t seen = pool_->completions.load();
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->free.empty()) {
        AsyncWrite* slot = pool_->free.back();
        pool_->free.pop_back();
        slot->done.store(false);
        slot->in_flight.store(false);
        slot->status = -1;
        slot->actual_length = 0;
        return slot;
      }
    }
    if (async_wait_progress(seen)) continue;
    // No completion for two seconds: the flush either recovers the slots by cancelling, and the
    // loop tries again, or retires them, and the caller gets null and goes synchronous.
    flush_writes();
    if (slots_retired_ || !pipelining_.load(std::memory_order_acquire)) return nullptr;
  }
}

bool UsbTransport::async_submit(AsyncWrite* slot) {
  slot->generation = pool_->generation.load();
  // Marked and counted before submission, because another thread handling events may run the
  // callback before the submit call returns. A refused submission gets no callback, so the code
  // below undoes both and returns the slot itself.
  slot->in_flight.store(true);
  pool_->in_flight.fetch_add(1);
  const int rc = libusb_submit_transfer(slot->transfer);
  if (rc == 0) {
    ctrl_xfers_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  pool_->in_flight.fetch_sub(1);
  slot->in_flight.store(false);
  {
    std::lock_guard lock(pool_->mutex);
    pool_->free.push_back(slot);
  }
  logger_->error("USB: libusb_submit_transfer rc={}", rc);
  return false;
}

bool UsbTransport::async_write(uint16_t value, uint16_t index, const uint8_t* data, int length) {
  // The slot's buffer has room for four data bytes after the setup packet.
  if (length < 0 || length > 4) return false;
  AsyncWrite* slot = async_take_slot();
  if (!slot) return false;
  slot->is_read.store(false);
  // The setup packet has to be filled first: libusb_fill_control_transfer takes the transfer
  // length from it.
  libusb_fill_control_setup(slot->buffer, 0x40, 5, value, index, uint16_t(length));
  std::memcpy(slot->buffer + LIBUSB_CONTROL_SETUP_SIZE, data, size_t(length));
  libusb_fill_control_transfer(slot->transfer, handle_, slot->buffer, &async_write_cb, slot,
                               kCtrlTimeoutMs);
  if (!async_submit(slot)) {
    logger_->error("USB: pipelined write submit failed");
    return false;
  }
  return true;
}

// Waits for its own slot, though completions of other transfers keep the wait alive. A false
// return makes the caller read synchronously.
bool UsbTransport::async_read(uint16_t value, uint16_t index, uint8_t* out, int length) {
  if (length < 0 || length > 4) return false;
  AsyncWrite* slot = async_take_slot();
  if (!slot) return false;
  slot->is_read.store(true);
  libusb_fill_control_setup(slot->buffer, 0xC0, 5, value, index, uint16_t(length));
  libusb_fill_control_transfer(slot->transfer, handle_, slot->buffer, &async_write_cb, slot,
                               kCtrlTimeoutMs);
  if (!async_submit(slot)) {
    logger_->error("USB: pipelined read submit failed");
    return false;
  }
  while (!slot->done.load()) {
    const uint64_t seen = pool_->completions.load();
    if (!async_wait_progress(seen)) {
      flush_writes();
      break;
    }
  }
  // A cancelled transfer is also marked done, so its status and length must be checked too.
  if (!slot->done.load() || slot->status != LIBUSB_TRANSFER_COMPLETED ||
      slot->actual_length != length)
    return false;
  // The callback has already put the slot back on the free stack, so the bytes must be copied out
  // before another access takes it.
  std::memcpy(out, slot->buffer + LIBUSB_CONTROL_SETUP_SIZE, size_t(length));
  return true;
}

void LIBUSB_CALL UsbTransport::async_write_cb(libusb_transfer* transfer) {
  auto* slot = static_cast<AsyncWrite*>(transfer->user_data);
  // A local reference keeps the pool and its mutex alive to the end of the callback, even if the
  // transport or the slot goes meanwhile.
  std::shared_ptr<AsyncPool> pool = slot->pool;
  slot->in_handler.store(true);
  slot->status = transfer->status;
  slot->actual_length = transfer->actual_length;
  // Failed reads aren't counted, since their caller repeats them synchronously. The transfer
  // length includes the 8-byte setup packet but the actual length doesn't: a complete four-byte
  // write has 12 and 4.
  if (!slot->is_read.load() && slot->generation == pool->generation.load() &&
      (transfer->status != LIBUSB_TRANSFER_COMPLETED ||
       transfer->length != transfer->actual_length + int(LIBUSB_CONTROL_SETUP_SIZE))) {
    pool->failed_in_batch.fetch_add(1);
  }
  slot->in_flight.store(false);
  // Set after status and length, which async_read looks at once it sees done.
  slot->done.store(true);
  pool->in_flight.fetch_sub(1);
  pool->completions.fetch_add(1);
  bool orphaned = false;
  {
    std::lock_guard lock(pool->mutex);
    // Cleared under the mutex together with the return to the free stack, so release_slots sees
    // the slot either still in the handler or fully handed back.
    slot->in_handler.store(false);
    orphaned = slot->orphaned;
    if (!orphaned) pool->free.push_back(slot);
  }
  if (orphaned) {
    // The transport is gone; nothing else will ever free this slot.
    libusb_free_transfer(transfer);
    delete slot;
  }
}

void UsbTransport::cancel_and_pump() {
  // Cancelling is asynchronous: a transfer counts as finished once its callback has run, hence the
  // pumping below.
  for (AsyncWrite* slot : slots_)
    if (slot->in_flight.load()) libusb_cancel_transfer(slot->transfer);
  const auto start = clock().now();
  while (pool_->in_flight.load() > 0 && clock().now() - start < kCancelLimit) {
    if (!pump_once(kCancelPumpMs)) break;
  }
}

void UsbTransport::flush_writes() {
  if (slots_retired_ || pool_->in_flight.load() == 0) return;
  while (pool_->in_flight.load() > 0) {
    const uint64_t seen = pool_->completions.load();
    if (async_wait_progress(seen)) continue;
    logger_->error("USB: pipelined write drain timed out ({} in flight)", pool_->in_flight.load());
    cancel_and_pump();
    // Cancelling brought everything back. The callbacks have counted the cancelled writes as
    // failures, and pipelining stays on.
    if (pool_->in_flight.load() == 0) return;
    int stuck = 0;
    int stuck_writes = 0;
    for (AsyncWrite* slot : slots_) {
      if (!slot->in_flight.load()) continue;
      ++stuck;
      if (!slot->is_read.load()) ++stuck_writes;
    }
    // Stuck writes have had no callback to count them. With three stuck transfers, one of them a
    // read, this adds 2.
    pool_->failed_in_batch.fetch_add(stuck_writes);
    slots_retired_ = true;
    pipelining_.store(false, std::memory_order_release);
    logger_->error(
        "USB: {} pipelined transfer(s) could not be reaped; their slots are retired for this "
        "session",
        stuck);
    return;
  }
}

void UsbTransport::release_slots() {
  if (!slots_retired_) flush_writes();
  if (pool_->in_flight.load() > 0) cancel_and_pump();
  int leaked = 0;
  for (AsyncWrite* slot : slots_) {
    for (;;) {
      std::unique_lock lock(pool_->mutex);
      // Ownership is decided under the mutex: if the transfer is still in flight, the callback
      // will later take the same mutex, see orphaned and free the slot.
      if (slot->in_flight.load()) {
        slot->orphaned = true;
        ++leaked;
        break;
      }
      // The callback has cleared in_flight but not finished with the slot. The mutex is released
      // so that it can get through, then the slot is examined again.
      if (slot->in_handler.load()) {
        lock.unlock();
        std::this_thread::yield();
        continue;
      }
      std::erase(pool_->free, slot);
      lock.unlock();
      libusb_free_transfer(slot->transfer);
      delete slot;
      break;
    }
  }
  slots_.clear();
  if (leaked) logger_->error("USB: leaked {} unreaped pipelined transfer slot(s)", leaked);
}

}  // namespace quarnell
