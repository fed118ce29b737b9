/*
 * Checks how the bounded queues behave at their limits: which item a full queue drops, what the
 * drop handler sees, when pop waits, gives up or is stopped, and that a waiting push loses
 * nothing. The pool that keeps spare sample buffers is checked as well. Many tests drive a queue
 * from one thread and read its items directly; where a producer thread is involved they take the
 * queue's mutex or join the thread before looking.
 */
#include "receiver/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the analog front end: the decode queue only holds references
// to it, so an aliasing pointer into an owner the test controls shows how many
// references the queue keeps.
std::shared_ptr<zk::FrontEnd> front_end_of(std::shared_ptr<int> const& owner) {
  // The aliasing constructor shares owner's control block, so each copy adds one to
  // owner.use_count(). The pointer itself addresses an int and must not be dereferenced as a
  // FrontEnd.
  return std::shared_ptr<zk::FrontEnd>(owner, reinterpret_cast<zk::FrontEnd*>(owner.get()));
}

struct DropCase {
  char const* name;
  uint64_t capacity;
  int blocks;              // pushed with no consumer, numbered from 0
  std::set<int> flagged;   // blocks pushed with the gap flag
  int first;               // block expected first in the queue afterwards
  std::set<int> gap_after; // queued blocks expected to carry the gap flag
};

// A gap flag on a dropped block has to move to the block that follows it, or the discontinuity
// would be lost. In chain_of_drops 200 blocks enter a queue of 128, so blocks 0 to 71 go; the flag
// of block 3 is handed to 4, then 5, and so on until it rests on 72. With capacity 1 the block
// that inherits the flag is the one being pushed.
TEST(DecodeQueue, FullQueueDropsOldestAndKeepsEveryDiscontinuity) {
  const std::vector<DropCase> cases = {
      {"129th_none_flagged", 128, 129, {}, 1, {}},
      {"129th_dropped_flagged", 128, 129, {0}, 1, {1}},
      {"129th_next_flagged", 128, 129, {1}, 1, {1}},
      {"129th_both_flagged", 128, 129, {0, 1}, 1, {1}},
      {"129th_later_flagged", 128, 129, {5}, 1, {5}},
      {"capacity_1_to_pushed", 1, 2, {0}, 1, {1}},
      {"capacity_1_pushed_flagged", 1, 2, {1}, 1, {1}},
      {"capacity_1_none", 1, 2, {}, 1, {}},
      {"chain_of_drops", 128, 200, {3}, 72, {72}},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    zk::DecodeQueue queue(c.capacity);
    auto owner = std::make_shared<int>(0);
    std::vector<float const*> storage;
    for (int i = 0; i < c.blocks; ++i) {
      zk::DemodBlock block;
      block.front_end = front_end_of(owner);
      block.samples.assign(64, static_cast<float>(i));
      block.gap = c.flagged.count(i) > 0;
      block.t = i;
      // Moving a vector keeps its heap buffer, so this address identifies the block later, both in
      // the queue and among the spares. It must be read before the move.
      storage.push_back(block.samples.data());
      queue.push(std::move(block));
    }

    // Blocks are numbered from 0, so the first survivor's number equals the count of those lost.
    const uint64_t dropped = static_cast<uint64_t>(c.first);
    EXPECT_EQ(queue.dropped.load(), dropped);
    ASSERT_EQ(queue.items.size(), static_cast<size_t>(c.blocks - c.first));
    for (size_t k = 0; k < queue.items.size(); ++k) {
      const int id = c.first + static_cast<int>(k);
      EXPECT_EQ(queue.items[k].t, id);
      EXPECT_EQ(queue.items[k].samples.data(), storage[id]);
      EXPECT_EQ(queue.items[k].gap, c.gap_after.count(id) > 0) << "block " << id;
    }
    // Dropped blocks leave their buffers in the pool, newest last, and keep
    // no reference to the front end.
    ASSERT_EQ(queue.pool.spares.size(), dropped);
    for (size_t k = 0; k < dropped; ++k) EXPECT_EQ(queue.pool.spares[k].data(), storage[k]);
    // The 1 is owner itself: with 128 blocks queued the count is 129, and a dropped block that
    // still held its reference would raise it.
    EXPECT_EQ(owner.use_count(), 1 + static_cast<long>(queue.items.size()));
  }
}

TEST(ThreadQueue, DropHandlerSeesDroppedAndNextItem) {
  struct Case {
    uint64_t capacity;
    std::vector<int> pushes;
    // With capacity 1 the next item is the one being pushed: pushing 2 onto a queue holding 1
    // reports (1, 2).
    std::vector<std::pair<int, int>> calls;  // (dropped, next)
    std::vector<int> left;
  };
  const std::vector<Case> cases = {
      {2, {1, 2}, {}, {1, 2}},
      {2, {1, 2, 3}, {{1, 2}}, {2, 3}},
      {1, {1, 2, 3}, {{1, 2}, {2, 3}}, {3}},
  };
  for (const Case& c : cases) {
    zk::ThreadQueue<int> queue(c.capacity);
    std::vector<std::pair<int, int>> calls;
    for (int v : c.pushes) {
      queue.push(v, [&](int& lost, int& next) { calls.emplace_back(lost, next); });
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(std::vector<int>(queue.items.begin(), queue.items.end()), c.left);
    EXPECT_EQ(queue.dropped.load(), c.calls.size());
  }
}

TEST(ThreadQueue, ZeroCapacityIsRefused) {
  EXPECT_THROW(zk::ThreadQueue<int>(0), std::invalid_argument);
}

struct PopCase {
  char const* name;
  std::vector<int> queued;
  bool stop;
  int timeout_ms;
  bool result;
  int out;              // expected out after the call (starts at -1)
  bool waits_timeout;   // true: returns no earlier than the time-out; false: before it
};

TEST(ThreadQueue, PopHonoursStopOnlyWhenEmpty) {
  const std::vector<PopCase> cases = {
      // A time-out of a minute: a pop that waited it out instead of
      // returning at once fails the check on the time waited.
      {"empty_stopped_returns_at_once", {}, true, 60'000, false, -1, false},
      {"empty_times_out", {}, false, 30, false, -1, true},
      {"queued_despite_stop", {7, 8}, true, 60'000, true, 7, false},
      {"queued", {7, 8}, false, 60'000, true, 7, false},
  };
  for (const PopCase& c : cases) {
    SCOPED_TRACE(c.name);
    zk::ThreadQueue<int> queue(4);
    // At most two items go into four places, so the waiting push cannot block this single thread.
    for (int v : c.queued) queue.push_waiting(v);
    std::atomic<bool> stop{c.stop};
    // A pop that returns false must leave this value untouched.
    int out = -1;
    const auto start = Clock::now();
    EXPECT_EQ(queue.pop(out, c.timeout_ms, stop), c.result);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(out, c.out);
    if (c.waits_timeout) {
      EXPECT_GE(waited, std::chrono::milliseconds(c.timeout_ms));
    } else {
      EXPECT_LT(waited, std::chrono::milliseconds(c.timeout_ms));
    }
    // A successful pop removes exactly one item. The empty case is split off because 0 - 1 would
    // wrap around in size_t.
    EXPECT_EQ(queue.items.size(), c.queued.empty() ? 0 : c.queued.size() - 1);
  }
}

// Either order of the two threads passes: the pop finds 42 already queued or is woken by its
// arrival.
TEST(ThreadQueue, PopWakesForAPushFromAnotherThread) {
  zk::ThreadQueue<int> queue(4);
  std::atomic<bool> stop{false};
  std::thread producer([&] { queue.push(42, [](int&, int&) {}); });
  int out = 0;
  EXPECT_TRUE(queue.pop(out, 60'000, stop));
  EXPECT_EQ(out, 42);
  // The lambda refers to queue, so the thread has to end before the locals go out of scope.
  producer.join();
}

TEST(ThreadQueue, PushWaitingOnFullQueueReturnsAfterOnePop) {
  zk::ThreadQueue<int> queue(16);
  for (int i = 0; i < 16; ++i) queue.push_waiting(i);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    queue.push_waiting(16);
    // Set after push_waiting returns, so it tells the main thread whether the 17th push is still
    // blocked.
    returned = true;
  });
  // Nothing can signal "still waiting"; give the producer ample time to
  // (wrongly) get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard lock(queue.mutex);
    EXPECT_EQ(queue.items.size(), 16u);
  }
  std::atomic<bool> stop{false};
  int out = -1;
  ASSERT_TRUE(queue.pop(out, 60'000, stop));
  EXPECT_EQ(out, 0);
  // After the join nothing else touches the queue, so the checks below read items without the
  // mutex. One of 16 items was popped and number 16 took its place, hence 16 again.
  producer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(queue.items.size(), 16u);
  EXPECT_EQ(queue.items.back(), 16);
  EXPECT_EQ(queue.dropped.load(), 0u);
}

TEST(ThreadQueue, TwoThreadsDeliverInOrderAndCountEveryDrop) {
  constexpr int kItems = 20000;
  zk::ThreadQueue<int> queue(8);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) queue.push(i, [](int&, int&) {});
    stop = true;
    {
      // Taking and releasing the mutex between setting stop and notifying closes a gap: a consumer
      // that tested stop under this mutex just before it was set is asleep by the time the
      // notification goes out, so it cannot miss it.
      std::lock_guard lock(queue.mutex);
    }
    queue.not_empty.notify_all();
  });
  std::vector<int> received;
  int out;
  while (queue.pop(out, 200, stop)) received.push_back(out);
  // The loop above can also end on its 200 ms time-out while the producer is still running, so the
  // rest is drained once no more pushes can come.
  producer.join();
  while (queue.pop(out, 0, stop)) received.push_back(out);

  // Strictly rising values allow for dropped items but not for repeated or reordered ones.
  for (size_t k = 1; k < received.size(); ++k) ASSERT_LT(received[k - 1], received[k]);
  ASSERT_FALSE(received.empty());
  // Drops take the oldest item and nothing is pushed after the last one, so the last one must
  // arrive.
  EXPECT_EQ(received.back(), kItems - 1);
  EXPECT_EQ(received.size() + queue.dropped.load(), static_cast<size_t>(kItems));
}

// Counts live allocations so that a test can see a buffer being freed.
std::atomic<long> g_live{0};

// Minimal allocator that counts allocations, not bytes or elements; a vector that holds no storage
// adds nothing.
template <typename T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  // Containers may rebind the allocator to another element type, which needs this conversion.
  template <typename U>
  CountingAlloc(CountingAlloc<U> const&) {}
  T* allocate(size_t n) {
    g_live.fetch_add(1);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) {
    g_live.fetch_sub(1);
    ::operator delete(p);
  }
  // There is no state per object, so memory from one instance may be released through another.
  friend bool operator==(CountingAlloc const&, CountingAlloc const&) { return true; }
};

using CountedBuffer = std::vector<float, CountingAlloc<float>>;

TEST(Pool, GivingBeyondCapacityFreesTheBuffer) {
  // The counter is global, so it is reset before the pool makes its first allocation.
  g_live = 0;
  {
    zk::Pool<CountedBuffer> pool(256);
    for (int i = 0; i < 257; ++i) {
      CountedBuffer buffer(4096);
      pool.give(std::move(buffer));
    }
    EXPECT_EQ(pool.spares.size(), 256u);
    // The 257th buffer must already be freed here, while the pool is still alive; the end of the
    // scope then frees the other 256.
    EXPECT_EQ(g_live.load(), 256);
  }
  EXPECT_EQ(g_live.load(), 0);
}

// The pool works as a stack and hands buffers back with their old size, 20 and then 10, so a taker
// cannot assume an empty vector. Once the pool has run out, the result has no storage at all.
TEST(Pool, TakeReturnsTheLastGivenBufferThenAnEmptyOne) {
  zk::Pool<std::vector<float>> pool(4);
  std::vector<float> first(10), second(20);
  float const* second_storage = second.data();
  pool.give(std::move(first));
  pool.give(std::move(second));

  std::vector<float> taken = pool.take();
  EXPECT_EQ(taken.data(), second_storage);
  EXPECT_EQ(taken.size(), 20u);
  EXPECT_EQ(pool.take().size(), 10u);
  std::vector<float> none = pool.take();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.capacity(), 0u);
}

}  // namespace
