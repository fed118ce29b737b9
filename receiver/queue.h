#pragma once
// Bounded hand-over between worker threads and capped recycling of sample
// buffers: a slow consumer never makes memory grow, and once the pools have
// filled a running pipeline allocates no sample storage.
//
// Lock order: a queue's mutex may be held while a pool's is taken, never the
// other way round.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zk {

class FrontEnd;

// Members are public and in this order because pipelines that need more
// than push and pop (merging into the newest element, for one) take the
// mutex themselves.
template <typename T>
class ThreadQueue {
 public:
  explicit ThreadQueue(uint64_t capacity_items) : capacity(capacity_items) {
    // With room for nothing a drop-oldest push would have no oldest to drop
    // and a waiting push would wait for ever.
    if (capacity == 0) throw std::invalid_argument("ThreadQueue: capacity must be at least 1");
  }

  ThreadQueue(ThreadQueue const&) = delete;
  ThreadQueue& operator=(ThreadQueue const&) = delete;

  // Drop-oldest push. When full, the oldest item is taken out, counted, and
  // handed to on_drop(dropped, next) under the lock, where next is the item
  // that now comes first: the new oldest, or the item being pushed when
  // nothing else is left.
  template <typename DropHandler>
  void push(T item, DropHandler&& on_drop) {
    {
      std::lock_guard lock(mutex);
      if (items.size() >= capacity) {
        T oldest = std::move(items.front());
        items.pop_front();
        dropped.fetch_add(1);
        on_drop(oldest, items.empty() ? item : items.front());
      }
      items.push_back(std::move(item));
    }
    not_empty.notify_one();
  }

  // Waits for room without a stop flag: only for producers that run on the
  // thread which also stops the consumer, so none can be left waiting.
  void push_waiting(T item) {
    {
      std::unique_lock lock(mutex);
      not_full.wait(lock, [this] { return items.size() < capacity; });
      items.push_back(std::move(item));
    }
    not_empty.notify_one();
  }

  // Moves the oldest item into out. Items still queued are handed out even
  // after stop was set; stop only ends waiting on an empty queue, and the
  // deadline bounds the wait when nobody wakes the consumer.
  bool pop(T& out, int timeout_ms, std::atomic<bool> const& stop) {
    {
      std::unique_lock lock(mutex);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (items.empty()) {
        if (stop.load()) return false;
        if (not_empty.wait_until(lock, deadline) == std::cv_status::timeout && items.empty()) {
          return false;
        }
      }
      out = std::move(items.front());
      items.pop_front();
    }
    not_full.notify_one();
    return true;
  }

  const uint64_t capacity;
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  // Read without the lock by status writers.
  std::atomic<uint64_t> dropped{0};
};

// Spare buffers of one vector type; the storage is what gets reused.
template <typename Vec>
class Pool {
 public:
  explicit Pool(uint64_t capacity_buffers) : capacity(capacity_buffers) {}

  Pool(Pool const&) = delete;
  Pool& operator=(Pool const&) = delete;

  // The most recently given spare (its storage is the likeliest to be warm
  // in cache), or an empty vector when none is held.
  Vec take() {
    std::lock_guard lock(mutex);
    if (spares.empty()) return Vec();
    Vec buffer = std::move(spares.back());
    spares.pop_back();
    return buffer;
  }

  // Keeps the buffer while fewer than capacity spares are held; otherwise
  // it is freed on return, outside the lock.
  void give(Vec buffer) {
    std::lock_guard lock(mutex);
    if (spares.size() < capacity) spares.push_back(std::move(buffer));
  }

  const uint64_t capacity;
  std::mutex mutex;
  std::vector<Vec> spares;
};

// One demodulated bank on its way from the dsp thread to the decode thread.
struct DemodBlock {
  // The front end that demodulated the samples must also decode them; the
  // block keeps it alive across a change of front end.
  std::shared_ptr<FrontEnd> front_end;
  std::vector<float> samples;  // instantaneous frequency, MHz
  bool gap = false;            // the stream was discontinuous just before this block
  double t = 0;                // steady-clock seconds at which the bank was captured
};

// The dsp thread's queue to the decode thread, with the pool its sample
// buffers cycle through. A stalled decoder loses its oldest blocks, never a
// discontinuity, and memory stays bounded.
class DecodeQueue : public ThreadQueue<DemodBlock> {
 public:
  explicit DecodeQueue(uint64_t capacity_blocks = 128, uint64_t spare_buffers = 256)
      : ThreadQueue<DemodBlock>(capacity_blocks), pool(spare_buffers) {}

  // Drop-oldest push. A dropped block passes its gap flag on to the block
  // that now comes first, returns its buffer to the pool and lets go of its
  // front end.
  void push(DemodBlock block) {
    ThreadQueue<DemodBlock>::push(std::move(block), [this](DemodBlock& lost, DemodBlock& next) {
      next.gap = next.gap || lost.gap;
      pool.give(std::move(lost.samples));
      lost.front_end.reset();
    });
  }

  Pool<std::vector<float>> pool;
};

}  // namespace zk
