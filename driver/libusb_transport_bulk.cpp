// Bulk transfers of the USB transport: the bulk-IN receive loops and the
// synchronous read, and the bulk-OUT sends with their halts, counters and
// quiescing.

#include "driver/libusb_transport.h"

#include "driver/clock.h"
#include "driver/events.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnell {

namespace {

// Asynchronous sends in flight before a sender waits for room.
constexpr int kMaxTxInFlight = 256;
// Longest single pump, in microseconds, while tx_async waits for room; the in-flight count is
// looked at again after each one.
constexpr int kTxRoomWaitUs = 2000;
constexpr int kQuiescePumpUs = 20000;
// Bound on the wait for cancelled sends in quiesce_tx. The deadline is tested between pumps of up
// to 20 ms, so the wait can run over by about one pump.
constexpr auto kQuiesceLimit = std::chrono::seconds(2);
// Longest wait for USB events in rx_loop, 100 ms. It bounds how late the loop notices should_stop
// when no traffic arrives.
constexpr int kRxWaitUs = 100000;
constexpr int kSyncReadMs = 200;
// Stored in tx_last_error_ when a synchronous send moves fewer bytes than asked without a libusb
// error. It lies below libusb's own codes, which end at -99, so the two cannot be confused.
constexpr int kShortSendError = -1000;

// Splits microseconds into the seconds and remainder that timeval needs: 2500000 becomes 2 s and
// 500000 us.
timeval tv_us(int64_t us) {
  timeval tv{};
  tv.tv_sec = time_t(us / 1000000);
  tv.tv_usec = suseconds_t(us % 1000000);
  return tv;
}

// Handles libusb events for at most us microseconds. Completion callbacks run inside this call, on
// the calling thread, so a caller must not hold a mutex that a callback takes. A negative result
// is a libusb error; 0 for us polls without blocking.
int pump(libusb_context* ctx, int64_t us) {
  timeval tv = tv_us(us);
  return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

// Elapsed time since t0, clamped to 0 so that a zero or negative difference cannot wrap into a
// huge unsigned value.
uint64_t micros_since(Clock::time_point t0) {
  const auto d = clock().now() - t0;
  return d.count() <= 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Lock-free running maximum. A failed exchange reloads cur, so the loop ends either when v is
// stored or when another thread has already stored something at least as large.
void raise_max(std::atomic<uint64_t>& max, uint64_t v) {
  uint64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void lower_min(std::atomic<int>& min, int v) {
  int cur = min.load(std::memory_order_relaxed);
  while (v < cur && !min.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// How a completed transfer gets its data to on_data. async runs the callback first and then
// resubmits the same buffer. reorder_pool resubmits with a spare buffer first and then runs the
// callback on the old one. spsc_fat also swaps buffers, but queues the old one for a separate
// delivery thread, so a slow on_data does not hold up event handling.
enum class Ring { async, reorder_pool, spsc_fat };

const char* ring_text(Ring r) {
  switch (r) {
    case Ring::reorder_pool: return "reorder-pool";
    case Ring::spsc_fat: return "spsc-fat";
    default: return "async";
  }
}

// What the loop, the completion handler and the delivery thread share; it
// lives on the loop's stack, and every transfer's user data points at it.
struct AsyncRxShared {
  AsyncRxShared(const ITransport::RxData& data, const ITransport::RxStop& stop)
      : on_data(data), should_stop(stop) {}

  // References, not copies: both callables belong to the caller of rx_loop and must outlive the
  // ring.
  const ITransport::RxData& on_data;
  const ITransport::RxStop& should_stop;
  Ring ring = Ring::async;
  // What spsc-fat does with data when the transfer could not go out with a spare: true parks the
  // transfer until the delivery thread hands a buffer back, false drops the data and reuses the
  // buffer at once.
  bool park = true;
  int buffer_length = 0;

  std::atomic<int> armed{0};  // transfers alive: submitted or parked

  bool stats = false;
  // Transfers submitted at this moment, parked ones excluded, unlike armed. It is kept up only
  // while stats is on and has no part in deciding when the ring ends.
  std::atomic<int> armed_now{0};
  std::atomic<int> min_armed{0};
  std::atomic<uint64_t> cb_max_us{0};
  std::atomic<uint64_t> resubmit_fail{0};
  std::atomic<uint64_t> completions{0};
  // Completions that left no transfer submitted, the moments when the host had nothing waiting for
  // data.
  std::atomic<uint64_t> empties{0};
  std::atomic<uint64_t> pool_dropped{0};
  std::atomic<uint64_t> pool_stalls{0};

  std::mutex pool_mutex;
  std::vector<uint8_t*> pool;               // spare buffers, a stack
  std::vector<libusb_transfer*> parked;     // transfers waiting for a buffer
  std::atomic<bool> stopping{false};        // set under pool_mutex at teardown
  std::atomic<bool> device_gone{false};

  // Delivery thread of the spsc-fat ring.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::pair<uint8_t*, int>> queue;
  // Guarded by queue_mutex. The delivery thread still works through what is queued before it
  // obeys.
  bool quit = false;

  // Hands data to on_data and, with stats on, records the longest call. It runs on the
  // event-handling thread for async and reorder-pool, and on the delivery thread for spsc-fat.
  // Empty completions are swallowed here.
  void deliver(const uint8_t* data, int length) {
    if (length < 1) return;
    if (!stats) {
      on_data(data, length);
      return;
    }
    const auto t0 = clock().now();
    on_data(data, length);
    raise_max(cb_max_us, micros_since(t0));
  }

  // Takes a transfer out of the ring for good. Each transfer must be retired once: a missed one
  // leaves the teardown waiting forever, a doubled one lets it free a transfer libusb still holds.
  void retire() { armed.fetch_sub(1); }

  // Sends t out again with the buffer it has. A refused submission shrinks the ring by one for the
  // rest of the run, for example from 8 to 7; when it reaches 0, rx_loop ends.
  void resubmit(libusb_transfer* t) {
    if (libusb_submit_transfer(t) == 0) {
      if (stats) armed_now.fetch_add(1);
      return;
    }
    if (stats) resubmit_fail.fetch_add(1);
    retire();
  }

  uint8_t* pop_spare() {
    std::lock_guard lock(pool_mutex);
    if (pool.empty()) return nullptr;
    uint8_t* b = pool.back();
    pool.pop_back();
    return b;
  }
  void push_spare(uint8_t* b) {
    std::lock_guard lock(pool_mutex);
    pool.push_back(b);
  }

  // Puts a spare buffer into t and submits it; the old buffer comes back,
  // or null when the submission failed (t keeps its old buffer then).
  uint8_t* swap_and_submit(libusb_transfer* t) {
    // Null tells the caller that t is not submitted, whether the pool was empty or libusb refused.
    // In both cases t still has its completed data, so the caller must deal with the data and with
    // t.
    uint8_t* spare = pop_spare();
    if (spare == nullptr) return nullptr;
    uint8_t* old = t->buffer;
    // The buffer has to be exchanged before the submission, since libusb may start filling it at
    // once and old still holds data nobody has read.
    t->buffer = spare;
    t->length = buffer_length;
    if (libusb_submit_transfer(t) == 0) {
      if (stats) armed_now.fetch_add(1);
      return old;
    }
    push_spare(spare);
    t->buffer = old;
    if (stats) resubmit_fail.fetch_add(1);
    return nullptr;
  }

  void enqueue(uint8_t* buffer, int length) {
    {
      std::lock_guard lock(queue_mutex);
      queue.emplace_back(buffer, length);
    }
    queue_cv.notify_one();
  }

  // Body of the spsc-fat delivery thread: takes buffers in arrival order, runs on_data with no
  // lock held, then gives each buffer to a parked transfer or back to the pool.
  void delivery_loop() {
    for (;;) {
      std::pair<uint8_t*, int> item;
      {
        std::unique_lock lock(queue_mutex);
        queue_cv.wait(lock, [&] { return !queue.empty() || quit; });
        // Reached with an empty queue only once quit is set, so buffers queued before the teardown
        // are still delivered.
        if (queue.empty()) return;
        item = queue.front();
        queue.pop_front();
      }
      deliver(item.first, item.second);
      // Held across the submission below. The teardown sets stopping under the same mutex, so a
      // parked transfer is either submitted before that, and then cancelled with the others, or
      // not submitted at all.
      std::lock_guard lock(pool_mutex);
      if (park && !stopping.load() && !parked.empty()) {
        libusb_transfer* t = parked.back();
        parked.pop_back();
        t->buffer = item.first;
        t->length = buffer_length;
        const int rc = libusb_submit_transfer(t);
        if (rc == 0) {
          if (stats) armed_now.fetch_add(1);
          // The buffer now belongs to the transfer again, so it must not reach the pool as well;
          // otherwise two transfers could write into it.
          continue;
        }
        // The transfer goes back to waiting without a buffer, and the buffer falls through to the
        // pool. armed stays as it is, because parked transfers count as alive.
        t->buffer = nullptr;
        parked.push_back(t);
        if (rc == LIBUSB_ERROR_NO_DEVICE) device_gone.store(true);
        if (stats) resubmit_fail.fetch_add(1);
      }
      pool.push_back(item.first);
    }
  }
};

// Completion handler of each receive transfer, run by whichever thread is handling libusb events.
// It must end in one of four ways: t is submitted again, parked, retired, or retired because
// resubmitting failed. Otherwise armed no longer matches the ring.
void LIBUSB_CALL quarnell_rx_cb(libusb_transfer* t) {
  auto* s = static_cast<AsyncRxShared*>(t->user_data);
  if (t->status == LIBUSB_TRANSFER_NO_DEVICE) s->device_gone.store(true);
  if (s->stats) {
    // before still includes this transfer, so before - 1 is what remains submitted. With before at
    // 1 the ring has just run empty.
    const int before = s->armed_now.fetch_sub(1);
    lower_min(s->min_armed, before - 1);
    s->completions.fetch_add(1);
    if (before <= 1) s->empties.fetch_add(1);
  }
  const bool stop = s->should_stop();
  // A transfer completing while the ring is torn down is not put back: the
  // teardown waits for every transfer it cancelled.
  const bool again = !stop && !s->stopping.load() &&
                     (t->status == LIBUSB_TRANSFER_COMPLETED || t->status == LIBUSB_TRANSFER_TIMED_OUT);
  // Data counts only on a completed transfer. Other statuses give length 0, which deliver ignores,
  // so a timed-out transfer goes back out without a callback.
  const int length = t->status == LIBUSB_TRANSFER_COMPLETED ? t->actual_length : 0;

  switch (s->ring) {
    case Ring::async:
      // The callback must finish before the resubmission, because the transfer goes out with the
      // same buffer. The ring is one transfer short for as long as on_data runs.
      s->deliver(t->buffer, length);
      if (again) {
        s->resubmit(t);
      } else {
        s->retire();
      }
      return;

    case Ring::reorder_pool:
      if (again) {
        // The transfer goes back out with a spare before the callback runs,
        // so the ring stays full while the data is handled.
        if (uint8_t* old = s->swap_and_submit(t)) {
          s->deliver(old, length);
          // Returned only after the callback is done with it; earlier, another transfer could pick
          // it up and overwrite the data being read.
          s->push_spare(old);
          return;
        }
      }
      // Without a swap this works like the async ring: deliver from the transfer's own buffer,
      // then resubmit it. A stopping ring also comes here, so its last completed data is still
      // delivered.
      s->deliver(t->buffer, length);
      if (again) {
        s->resubmit(t);
      } else {
        s->retire();
      }
      return;

    case Ring::spsc_fat:
      // On stop the transfer is retired without queueing what it carried; only data queued earlier
      // still reaches on_data.
      if (!again) {
        s->retire();
        return;
      }
      if (uint8_t* old = s->swap_and_submit(t)) {
        if (length < 1) {
          // Nothing to deliver, so the buffer skips the queue and is at once a spare again.
          s->push_spare(old);
        } else {
          s->enqueue(old, length);
        }
        return;
      }
      if (length >= 1) {
        if (s->park) {
          uint8_t* data = t->buffer;
          // Ownership of the buffer moves to the queue. The transfer stays without one until
          // delivery_loop attaches the buffer it has just finished with.
          t->buffer = nullptr;
          s->enqueue(data, length);
          std::lock_guard lock(s->pool_mutex);
          // Tested under pool_mutex because the teardown empties the parked list and takes its
          // size off armed in one step. A transfer arriving after that would be missed, so it
          // retires itself; if it parked, the teardown would wait for it without end.
          if (s->stopping.load()) {
            s->retire();
          } else {
            s->pool_stalls.fetch_add(1);
            s->parked.push_back(t);
          }
          return;
        }
        s->pool_dropped.fetch_add(1);
      }
      // Reuses the transfer's own buffer, either because it held no data or because its data is
      // being dropped and may be overwritten.
      s->resubmit(t);
      return;
  }
}

}  // namespace

// ------------------------------------------------------------- receive

int UsbTransport::rx_raw(uint8_t* buffer, int length, int timeout_ms) {
  // One blocking bulk-IN read, independent of the ring. Returns the byte count or a negative
  // libusb code. A negative timeout is turned into 0, which libusb takes as no time limit.
  flush_writes();
  if (buffer == nullptr || length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  int got = 0;
  const int rc = libusb_bulk_transfer(handle_, bulk_in_, buffer, length, &got,
                                      unsigned(timeout_ms < 0 ? 0 : timeout_ms));
  return rc < 0 ? rc : got;
}

// Runs the receive loop on the calling thread and returns when should_stop says so, the device
// goes away or no transfer is left. For the ring modes it allocates buffers, submits the
// transfers, pumps events, and then takes everything down in the reverse dependency order:
// transfers, delivery thread, buffers.
void UsbTransport::rx_loop(int buffer_length, int transfers, RxData on_data, RxStop should_stop) {
  flush_writes();
  // Empty callables are refused here, before anything is allocated, since calling one inside a
  // libusb callback would throw through C code.
  if (!on_data || !should_stop) throw std::bad_function_call();
  const auto mode = static_cast<uint8_t>(rx_mode_);
  if (buffer_length < 1) return;
  if (mode == uint8_t(RxMode::kSync)) {
    rx_sync_loop(buffer_length, on_data, should_stop);
    return;
  }
  if (transfers < 1) return;
  if (mode >= uint8_t(RxMode::kUnimplemented)) {
    logger_->warn("RX: mode {} not yet implemented — falling back to async ring", mode);
  }

  AsyncRxShared s(on_data, should_stop);
  s.ring = mode == uint8_t(RxMode::kReorderPool) ? Ring::reorder_pool
           : mode == uint8_t(RxMode::kSpscFat)   ? Ring::spsc_fat
                                                 : Ring::async;
  s.park = pool_exhaust_ == PoolExhaust::kPark;
  s.buffer_length = buffer_length;
  s.stats = rx_stats_period_ms_ > 0;
  // The async ring does not swap buffers, so spares would lie idle there. A negative setting
  // counts as 0.
  const int spares = s.ring == Ring::async ? 0 : std::max(spare_buffers_, 0);

  struct Buffer {
    uint8_t* data;
    bool device_memory;
  };
  std::vector<Buffer> buffers;
  buffers.reserve(size_t(transfers) + size_t(spares));
  int dev_count = 0, heap_count = 0;
  for (int i = 0; i < transfers + spares; ++i) {
    uint8_t* p = nullptr;
    bool dev = false;
    if (zero_copy_rx_) {
      // Device memory can be refused or run out part way, so each buffer falls back to the heap on
      // its own and remembers its origin; the two kinds need different release calls.
      p = libusb_dev_mem_alloc(handle_, size_t(buffer_length));
      dev = p != nullptr;
    }
    if (p == nullptr) p = new (std::nothrow) uint8_t[size_t(buffer_length)];
    // A failed allocation makes the ring smaller instead of stopping reception.
    if (p == nullptr) continue;
    (dev ? dev_count : heap_count) += 1;
    buffers.push_back({p, dev});
  }
  // The ring is filled before the pool. With 8 transfers and 4 spares wanted but 10 buffers
  // obtained, 8 go to the ring and 2 become spares.
  const size_t ring_buffers = std::min(buffers.size(), size_t(transfers));
  for (size_t i = ring_buffers; i < buffers.size(); ++i) s.pool.push_back(buffers[i].data);

  std::vector<libusb_transfer*> list;
  list.reserve(ring_buffers);
  for (size_t i = 0; i < ring_buffers; ++i) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) continue;
    libusb_fill_bulk_transfer(t, handle_, bulk_in_, buffers[i].data, buffer_length, quarnell_rx_cb,
                              &s, 0);
    if (libusb_submit_transfer(t) != 0) {
      // The buffer needs no care here, as the buffers vector releases it at the end. If no
      // submission works, armed stays 0 and the loop below ends on its first check.
      libusb_free_transfer(t);
      continue;
    }
    list.push_back(t);
    s.armed.fetch_add(1);
  }
  logger_->info("RX: {} ring of {} URBs submitted (+{} spare, {} zerocopy DMA, {} heap)",
                ring_text(s.ring), s.armed.load(), s.pool.size(), dev_count, heap_count);

  std::thread delivery;
  if (s.ring == Ring::spsc_fat) delivery = std::thread([&s] { s.delivery_loop(); });
  if (s.stats) {
    s.armed_now.store(s.armed.load());
    s.min_armed.store(s.armed.load());
  }

  const auto period = std::chrono::milliseconds(rx_stats_period_ms_);
  auto last_record = clock().now();
  for (;;) {
    if (should_stop() || s.armed.load() < 1 || s.device_gone.load()) break;
    // Read on each round, so a change takes effect while the loop runs. 5000 waits up to 5 ms; 0,
    // or 100000 and above, gives the default 100 ms.
    const uint32_t wait = rx_max_wait_us_.load();
    pump(context_, wait >= 1 && wait < uint32_t(kRxWaitUs) ? wait : kRxWaitUs);
    if (s.stats && clock().now() - last_record >= period) {
      last_record = clock().now();
      // Also the starting value for the next period's minimum: the exchange below reports the
      // lowest count so far and begins again from the present one. The callback maximum restarts
      // at 0, while the other counters run on for the whole loop.
      const int armed_now = s.armed_now.load();
      long long pool_free = -1, qdepth = 0;
      if (s.ring != Ring::async) {
        std::lock_guard lock(s.pool_mutex);
        pool_free = static_cast<long long>(s.pool.size());
      }
      if (s.ring == Ring::spsc_fat) {
        std::lock_guard lock(s.queue_mutex);
        qdepth = static_cast<long long>(s.queue.size());
      }
      Ev(logger_->sink, "rx.ring")
          .f("t", static_cast<long long>(event_uptime_ms()))
          .f("mode", ring_text(s.ring))
          .f("n_urbs", static_cast<long long>(transfers))
          .f("armed", static_cast<long long>(armed_now))
          .f("min_armed", static_cast<long long>(s.min_armed.exchange(armed_now)))
          .f("cb_max_us", static_cast<unsigned long long>(s.cb_max_us.exchange(0)))
          .f("resubmit_fail", static_cast<unsigned long long>(s.resubmit_fail.load()))
          .f("completions", static_cast<unsigned long long>(s.completions.load()))
          .f("empties", static_cast<unsigned long long>(s.empties.load()))
          .f("pool_free", pool_free)
          .f("qdepth", qdepth)
          .f("pool_dropped", static_cast<unsigned long long>(s.pool_dropped.load()))
          .f("pool_stalls", static_cast<unsigned long long>(s.pool_stalls.load()))
          .emit();
    }
  }

  // Teardown.
  {
    // Parked transfers are not submitted, so no callback will ever retire them; their share is
    // taken off armed here. Setting stopping under the same lock keeps the delivery thread from
    // submitting one after the cancels below.
    std::lock_guard lock(s.pool_mutex);
    s.stopping.store(true);
    s.armed.fetch_sub(int(s.parked.size()));
    s.parked.clear();
  }
  // Cancelling only asks: each transfer still completes through quarnell_rx_cb, which retires it.
  // That is why events are pumped until armed is 0 before a transfer is freed.
  for (libusb_transfer* t : list) libusb_cancel_transfer(t);
  while (s.armed.load() > 0) pump(context_, kRxWaitUs);
  for (libusb_transfer* t : list) libusb_free_transfer(t);
  // Joined before the buffers are released, because the queue may still hold pointers into them
  // and the thread delivers those first.
  if (delivery.joinable()) {
    {
      std::lock_guard lock(s.queue_mutex);
      s.quit = true;
    }
    s.queue_cv.notify_all();
    delivery.join();
  }
  for (const Buffer& b : buffers) {
    if (b.device_memory) {
      libusb_dev_mem_free(handle_, b.data, size_t(buffer_length));
    } else {
      delete[] b.data;
    }
  }
}

// Receive loop without a ring: one blocking read at a time into a single buffer. The next read
// overwrites it, so on_data must copy whatever it wants to keep.
void UsbTransport::rx_sync_loop(int buffer_length, const RxData& on_data,
                                const RxStop& should_stop) {
  std::vector<uint8_t> buffer(size_t(buffer_length), 0);
  logger_->info("RX: synchronous blocking-read loop (buf {} B)", buffer_length);
  const bool stats = rx_stats_period_ms_ > 0;
  const auto period = std::chrono::milliseconds(rx_stats_period_ms_);
  auto last_record = clock().now();
  uint64_t cb_max_us = 0;
  for (;;) {
    if (should_stop()) break;
    const uint32_t wait = rx_max_wait_us_.load();
    // Converts microseconds to the whole milliseconds libusb takes: 2500 gives 2, and 0 or 200000
    // and above give 200. Anything under 1000 is raised to 1, because a timeout of 0 would block
    // without limit and should_stop would not be checked.
    const int timeout_ms = wait == 0 || wait >= 200000 ? kSyncReadMs
                           : wait < 1000              ? 1
                                                      : int(wait / 1000);
    flush_writes();
    int got = 0;
    const int rc = libusb_bulk_transfer(handle_, bulk_in_, buffer.data(), buffer_length, &got,
                                        unsigned(timeout_ms));
    // A time-out is the normal result of a quiet channel, so it does not end the loop; a missing
    // device does.
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
      logger_->error("RX: device gone (sync read) — stopping");
      break;
    }
    // Bytes that came with a time-out are data all the same.
    if (got >= 1) {
      if (stats) {
        const auto t0 = clock().now();
        on_data(buffer.data(), got);
        cb_max_us = std::max(cb_max_us, micros_since(t0));
      } else {
        on_data(buffer.data(), got);
      }
    }
    if (stats && clock().now() - last_record >= period) {
      last_record = clock().now();
      Ev(logger_->sink, "rx.ring")
          .f("t", static_cast<long long>(event_uptime_ms()))
          .f("mode", "sync")
          .f("n_urbs", 1LL)
          .f("armed", 0LL)
          .f("min_armed", 0LL)
          .f("cb_max_us", static_cast<unsigned long long>(cb_max_us))
          .f("resubmit_fail", 0ULL)
          .f("pool_free", -1LL)
          .emit();
      cb_max_us = 0;
    }
  }
}

// ------------------------------------------------------------ transmit

bool UsbTransport::tx_async(uint8_t endpoint, const uint8_t* data, size_t length, uint32_t) {
  flush_writes();
  if (tx_quiesced_.load()) return false;
  if (length > size_t(INT_MAX) || (data == nullptr && length != 0)) return false;

  pump(context_, 0);
  // Pumping is what lets the count fall, as completions are handled in it. A pump error ends the
  // wait and the send goes ahead.
  while (tx_in_flight_.load() >= kMaxTxInFlight) {
    if (pump(context_, kTxRoomWaitUs) < 0) break;
  }

  libusb_transfer* t = libusb_alloc_transfer(0);
  if (t == nullptr) {
    logger_->error("Failed to allocate transfer");
    return false;
  }
  auto* copy = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
  if (copy == nullptr) {
    logger_->error("Failed to allocate TX payload ({} bytes)", length);
    libusb_free_transfer(t);
    return false;
  }
  // libusb reads the payload after this function has returned, so it works on a private copy and
  // the caller's memory is free for reuse at once.
  if (length != 0) std::memcpy(copy, data, length);

  // Endpoints that stalled since the last send: their halts are cleared
  // before anything else goes out.
  const uint32_t wedged = tx_wedged_.exchange(0);
  for (uint8_t ep = 0; ep < 16; ++ep) {
    if (!(wedged & (1u << ep))) continue;
    const int rc = libusb_clear_halt(handle_, ep);
    logger_->info("TX EP 0x{:02X} re-clear_halt after wedge rc={}", ep, rc);
  }
  const uint32_t bit = 1u << (endpoint & 0xF);
  // The first send to an endpoint clears its halt. fetch_or lets just one of several concurrent
  // senders see the bit unset. The result is logged and does not stop the send.
  if (!(tx_cleared_.fetch_or(bit) & bit)) {
    const int rc = libusb_clear_halt(handle_, endpoint);
    logger_->info("libusb_clear_halt(EP 0x{:02X}) rc={}", endpoint, rc);
  }

  // What went out first, and the transmit registers before it, once for
  // the process: enough to tell a chip that never sends from one that does.
  static std::atomic<bool> dumped{false};
  if (!dumped.exchange(true)) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    const size_t shown = std::min<size_t>(length, 64);
    hex.reserve(shown * 2);
    for (size_t i = 0; i < shown; ++i) {
      hex += kHex[copy[i] >> 4];
      hex += kHex[copy[i] & 0xF];
    }
    logger_->info("first TX bulk-OUT len={} bytes: {}", length, hex);
  }
  static std::atomic<bool> snapped{false};
  if (!snapped.exchange(true)) {
    // Register reads may throw. A failure costs only the log lines, and the send continues; the
    // flag is already set, so the snapshot is not tried again.
    try {
      const uint16_t cr = read16(0x0100);
      const uint8_t txpause = read8(0x0522);
      const uint32_t txdma_offc = read32(0x020C);
      const uint32_t fwhw_txq = read32(0x0420);
      const uint32_t mcufwdl = read32(0x0080);
      const uint32_t hcipwr = read32(0xFE10);
      logger_->info("pre-1st-TX: CR=0x{:04x} TXPAUSE=0x{:02x} TXDMA_OFFC=0x{:08x}", cr, txpause,
                    txdma_offc);
      logger_->info("pre-1st-TX: FWHW_TXQ=0x{:08x} MCUFWDL=0x{:08x} HCIPWR=0x{:08x}", fwhw_txq,
                    mcufwdl, hcipwr);
    } catch (const std::exception& e) {
      logger_->warn("pre-1st-TX: register snapshot failed ({})", e.what());
    }
  }

  libusb_fill_bulk_transfer(t, handle_, endpoint, copy, int(length), &UsbTransport::transfer_callback,
                            this, 0);
  // A transfer that is a whole number of packets long needs a zero-length
  // packet to end it.
  t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;

  // Counted and listed before the submission, because another thread may handle the completion
  // before libusb_submit_transfer returns, and the callback then looks for t in the list and
  // lowers the count.
  tx_submitted_.fetch_add(1);
  {
    std::lock_guard lock(tx_mutex_);
    tx_inflight_.push_back(t);
  }
  tx_in_flight_.fetch_add(1);
  const int rc = libusb_submit_transfer(t);
  if (rc == 0) return true;

  {
    std::lock_guard lock(tx_mutex_);
    tx_inflight_.erase(std::find(tx_inflight_.begin(), tx_inflight_.end(), t));
  }
  tx_in_flight_.fetch_sub(1);
  tx_failed_.fetch_add(1);
  tx_last_error_.store(rc);
  tx_last_timeout_.store(rc == LIBUSB_ERROR_TIMEOUT);
  logger_->error("Failed to send packet, error code: {}", rc);
  Ev(logger_->sink, "tx.fail")
      .f("rc", static_cast<long long>(rc))
      .f("timeout", rc == LIBUSB_ERROR_TIMEOUT)
      .emit();
  delete[] copy;
  libusb_free_transfer(t);
  return false;
}

// Ends the life of an asynchronous send: notes a stall for the next tx_async, records a failure,
// unlists the transfer and frees it with its payload. The transfer is gone afterwards, so nothing
// outside the list may keep a pointer to it.
void LIBUSB_CALL UsbTransport::transfer_callback(libusb_transfer* t) {
  auto* self = static_cast<UsbTransport*>(t->user_data);
  if (t->status == LIBUSB_TRANSFER_STALL) self->tx_wedged_.fetch_or(1u << (t->endpoint & 0xF));
  // Cancelled transfers are not failures, as quiesce_tx produces them on purpose. A completed one
  // that moved fewer bytes than asked, say 500 of 512, is.
  const bool failed =
      (t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_CANCELLED) ||
      (t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length != t->length);
  if (failed) {
    const bool timed_out = t->status == LIBUSB_TRANSFER_TIMED_OUT;
    self->tx_failed_.fetch_add(1);
    // The negated transfer status, not a libusb return code: a timed-out transfer, status 2, is
    // stored as -2. tx_last_timeout_ tells time-outs apart for both kinds.
    self->tx_last_error_.store(-int(t->status));
    self->tx_last_timeout_.store(timed_out);
    self->logger_->error("Failed to send packet, status: {}, actual length: {}", t->status,
                         t->actual_length);
    Ev(self->logger_->sink, "tx.fail")
        .f("status", static_cast<long long>(t->status))
        .f("actual_len", static_cast<long long>(t->actual_length))
        .f("timeout", timed_out)
        .emit();
  }
  {
    // Unlisted before it is freed, so quiesce_tx, which cancels under the same mutex, cannot reach
    // a dead pointer. The last entry fills the gap, so the list keeps no order.
    std::lock_guard lock(self->tx_mutex_);
    auto& list = self->tx_inflight_;
    const auto it = std::find(list.begin(), list.end(), t);
    if (it != list.end()) {
      *it = list.back();
      list.pop_back();
    }
  }
  delete[] t->buffer;
  libusb_free_transfer(t);
  // Comes last: once quiesce_tx reads 0 here, each counted transfer has been freed and its
  // callback is done with this object.
  self->tx_in_flight_.fetch_sub(1);
}

// Blocking send. Returns the bytes sent, which may be fewer than length, or a negative libusb
// code; callers must compare the count to detect a short send. The timeout applies separately to
// the data and to the zero-length packet, and 0 or less means no limit.
int UsbTransport::tx_sync(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) {
  flush_writes();
  if (length > size_t(INT_MAX) || (data == nullptr && length != 0)) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const bool zlp = tx_sync_zlp_.load();
  // A frame and its zero-length packet go out together: no other frame of
  // this endpoint may come between them.
  std::unique_lock<std::mutex> ep_lock;
  if (zlp) ep_lock = std::unique_lock(tx_ep_mutex_[endpoint & 0xF]);
  const unsigned timeout = unsigned(timeout_ms < 0 ? 0 : timeout_ms);

  tx_submitted_.fetch_add(1);
  int sent = 0;
  int rc = libusb_bulk_transfer(handle_, endpoint, const_cast<uint8_t*>(data), int(length), &sent,
                                timeout);
  if (rc < 0) {
    tx_failed_.fetch_add(1);
    tx_last_error_.store(rc);
    tx_last_timeout_.store(rc == LIBUSB_ERROR_TIMEOUT);
    logger_->error("bulk_send EP {} FAIL rc={} got {}/{}", endpoint, rc, sent, length);
    return rc;
  }
  // The receiver sees the end of a transfer by a packet that is not full. With 512-byte packets,
  // 1024 bytes fill two exactly and need an empty third, while 1000 bytes end by themselves. An
  // unknown packet size, 0, skips this.
  if (size_t(sent) == length && length != 0 && zlp && min_out_packet_ != 0 &&
      length % min_out_packet_ == 0) {
    uint8_t none = 0;
    int zero = 0;
    rc = libusb_bulk_transfer(handle_, endpoint, &none, 0, &zero, timeout);
    if (rc < 0) {
      tx_failed_.fetch_add(1);
      tx_last_error_.store(rc);
      tx_last_timeout_.store(rc == LIBUSB_ERROR_TIMEOUT);
      logger_->error("bulk_send EP {} FAIL rc={} on the zero-length packet ending a {}-byte transfer",
                     endpoint, rc, length);
      // The data did go out, but the caller gets the error, since the receiver may still be
      // waiting for the transfer to end.
      return rc;
    }
  }
  if (size_t(sent) == length) {
    logger_->info("bulk_send EP {} OK {} bytes", endpoint, length);
    return sent;
  }
  tx_failed_.fetch_add(1);
  tx_last_error_.store(kShortSendError);
  tx_last_timeout_.store(false);
  logger_->error("bulk_send EP {} SHORT {}/{} bytes", endpoint, sent, length);
  return sent;
}

// Sends longer than one packet can be freed from the time limit. With a packet size of 512 and the
// option on, 512 bytes keep the caller's timeout and 513 wait without limit. 64 stands in for an
// unknown packet size.
int UsbTransport::tx_sync_data(uint8_t endpoint, const uint8_t* data, size_t length,
                               int timeout_ms) {
  const size_t packet = min_out_packet_ != 0 ? min_out_packet_ : 64;
  if (no_timeout_long_ && length > packet) timeout_ms = 0;
  return tx_sync(endpoint, data, length, timeout_ms);
}

int UsbTransport::clear_halt(uint8_t endpoint) { return libusb_clear_halt(handle_, endpoint); }

// Stops asynchronous sending for good: tx_async refuses from here on, the listed transfers are
// cancelled, and events are pumped until their callbacks have freed them. A second call returns at
// once, without waiting for the first to finish.
void UsbTransport::quiesce_tx() {
  if (tx_quiesced_.exchange(true)) return;
  {
    // Under the mutex: a completion reaped on another thread cannot free a
    // transfer between the look at the list and its cancel. Cancelling runs
    // no callback, so this cannot wait on itself.
    std::lock_guard lock(tx_mutex_);
    for (libusb_transfer* t : tx_inflight_) libusb_cancel_transfer(t);
  }
  const auto deadline = clock().now() + kQuiesceLimit;
  // Cancelled transfers are given back through transfer_callback, which needs events handled, so
  // the wait has to pump. The deadline keeps a device that does not answer from blocking the close
  // forever.
  while (tx_in_flight_.load() > 0 && clock().now() < deadline) {
    if (pump(context_, kQuiescePumpUs) < 0) break;
  }
  const int left = tx_in_flight_.load();
  if (left > 0) {
    logger_->error(
        "TX quiesce timed out with {} transfer(s) still in flight — the USB close that follows is "
        "unsafe",
        left);
    Ev(logger_->sink, "tx.quiesce_timeout").f("inflight", static_cast<long long>(left)).emit();
  }
}

}  // namespace quarnell
