// Records must not allocate in the common case.  This program replaces the
// global operator new to count allocations while a record is built.

#include "driver/events.h"
#include "tests/driver/event_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted_alloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quarnell::Ev;
using testing_driver::MemorySink;
using testing_driver::parse;

// Counts the allocations of body, run on the calling thread.
template <typename F>
long allocations_in(F&& body) {
  allocations = 0;
  counting = true;
  body();
  counting = false;
  return allocations.load();
}

// A record of one text field and `numbers` fields of 12 bytes each.
void build(quarnell::EventSink& sink, const std::string& text, int numbers) {
  Ev ev(sink, "alloc");
  ev.f("text", text.c_str());
  for (int i = 0; i < numbers; ++i) ev.f("n", static_cast<long long>(1000000 + i));
  ev.emit();
}

TEST(EvAllocation, NoneUpToTheInlineSize) {
  MemorySink mem;
  const std::string text(503, 'q');
  // Run on a fresh thread, whose scratch has never grown.
  long count = -1;
  std::thread([&] { count = allocations_in([&] { build(mem.sink, text, 20); }); }).join();
  EXPECT_EQ(count, 0);
  const std::string line = mem.text();
  EXPECT_EQ(line.size(), Ev::kInline);
  EXPECT_NO_THROW(parse(line.substr(0, line.size() - 1)));
}

TEST(EvAllocation, NoneForALongRecordOnceTheScratchHasGrown) {
  MemorySink mem;
  const std::string text(3000, 'w');
  long first = -1, second = -1;
  std::thread([&] {
    first = allocations_in([&] { build(mem.sink, text, 200); });
    second = allocations_in([&] { build(mem.sink, text, 200); });
  }).join();
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, 0);
  const auto lines = mem.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GT(lines[0].size(), 5000u);
  EXPECT_EQ(lines[0], lines[1]);
}

TEST(EvAllocation, NestedRecordUsesItsOwnBuffer) {
  MemorySink mem;
  const std::string outer_text(2000, 'o');
  const std::string inner_text(3000, 'i');
  long after = -1;
  std::thread([&] {
    {
      Ev outer(mem.sink, "outer");
      outer.f("text", outer_text.c_str());  // outer now holds the scratch
      {
        Ev inner(mem.sink, "inner");
        inner.f("text", inner_text.c_str());
      }
      outer.f("after", true);
    }
    // The scratch is free again and big enough.
    after = allocations_in([&] { build(mem.sink, outer_text, 10); });
  }).join();
  EXPECT_EQ(after, 0);
  const auto lines = mem.lines();
  ASSERT_EQ(lines.size(), 3u);
  const auto inner = parse(lines[0]);
  const auto outer = parse(lines[1]);
  EXPECT_EQ(inner["ev"], "inner");
  EXPECT_EQ(inner["text"], inner_text);
  EXPECT_EQ(outer["ev"], "outer");
  EXPECT_EQ(outer["text"], outer_text);
  EXPECT_EQ(outer["after"], true);
}

}  // namespace
