/*
 * Checks the logger at its two outputs: standard error, read through a capture, and an optional
 * sink that records its calls. Table tests compare exact text case by case, first for levels and
 * length, then for the thread scheduling helpers, whose choices show up as log lines. Further
 * tests hold the millisecond clock against the steady clock and log from eight threads while
 * another swaps the sink. The sink, the debug switch and the forced refusal outlive a single call,
 * so the fixture resets them after each of its tests.
 */
#include "receiver/log.h"

#include "receiver/platform_testing.h"
#include "receiver/threads.h"
#include "tests/receiver/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zk::test::StderrCapture;

// Keeps its own copy of the text, so a later comparison does not depend on how long the logger's
// pointer stays valid.
struct SinkCall {
  zk::LogLevel level;
  std::string text;
};

std::mutex g_calls_mutex;
std::vector<SinkCall> g_calls;

void recording_sink(zk::LogLevel level, char const* text) {
  std::lock_guard lock(g_calls_mutex);
  g_calls.push_back({level, text});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override {
    zk::set_log_sink(nullptr);
    zk::set_log_debug(false);
    zk::platform::testing::force_qos_refusal(false);
  }
};

struct LineCase {
  char const* name;
  zk::LogLevel level;
  bool debug;
  std::string text;
  std::string expected_stderr;
  std::vector<SinkCall> expected_calls;
};

std::vector<LineCase> line_cases() {
  // 2000 characters go in and 1023 come out, on standard error and in the sink alike. The prefix
  // and the newline do not count towards that limit.
  const std::string long_text(2000, 'x');
  const std::string cut(1023, 'x');
  return {
      {"debug_off", zk::kDebug, false, "dropped", "", {}},
      {"debug_on", zk::kDebug, true, "kept", "[mellicor D] kept\n", {{zk::kDebug, "kept"}}},
      {"info", zk::kInfo, false, "radio: closed", "[mellicor I] radio: closed\n",
       {{zk::kInfo, "radio: closed"}}},
      {"long_warning", zk::kWarning, false, long_text, "[mellicor W] " + cut + "\n",
       {{zk::kWarning, cut}}},
      {"error", zk::kError, false, "e", "[mellicor E] e\n", {{zk::kError, "e"}}},
  };
}

TEST_F(LogTest, LinesReachStandardErrorAndSink) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    zk::set_log_sink(recording_sink);
    zk::set_log_debug(c.debug);
    StderrCapture capture;
    zk::logf(c.level, "%s", c.text.c_str());
    EXPECT_EQ(capture.text(), c.expected_stderr);
    // The sizes must agree first, because the loop indexes both lists.
    ASSERT_EQ(g_calls.size(), c.expected_calls.size());
    for (size_t i = 0; i < g_calls.size(); ++i) {
      EXPECT_EQ(g_calls[i].level, c.expected_calls[i].level);
      EXPECT_EQ(g_calls[i].text, c.expected_calls[i].text);
    }
  }
}

TEST_F(LogTest, WithoutSinkLinesStillReachStandardError) {
  StderrCapture capture;
  zk::logf(zk::kInfo, "radio: %s %d", "gain", 15);
  EXPECT_EQ(capture.text(), "[mellicor I] radio: gain 15\n");
}

TEST_F(LogTest, RemovedSinkIsNotCalled) {
  zk::set_log_sink(recording_sink);
  zk::set_log_sink(nullptr);
  StderrCapture capture;
  zk::logf(zk::kInfo, "x");
  capture.text();
  EXPECT_TRUE(g_calls.empty());
}

struct ThreadLineCase {
  char const* name;
  bool refuse;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*call)();
  std::string expected;
};

TEST_F(LogTest, SchedulingHelpersLogTheirChoiceOnce) {
  const std::vector<ThreadLineCase> cases = {
      {"slow_cores_left", false, [] { zk::keep_off_slow_cores("dsp", false); },
       "[mellicor I] radio: dsp thread on performance cores (QoS): left to the OS\n"},
      {"slow_cores_on", false, [] { zk::keep_off_slow_cores("dsp", true); },
       "[mellicor I] radio: dsp thread on performance cores (QoS): on\n"},
      // The outcome of the request made for "on" is not reported.
      {"slow_cores_on_refused", true, [] { zk::keep_off_slow_cores("dsp", true); },
       "[mellicor I] radio: dsp thread on performance cores (QoS): on\n"},
      {"boost_ok", false, [] { zk::boost_thread("decode"); },
       "[mellicor I] radio: decode thread QoS user-interactive: ok\n"},
      {"boost_refused", true, [] { zk::boost_thread("decode"); },
       "[mellicor I] radio: decode thread QoS user-interactive: refused\n"},
  };
  for (const ThreadLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so a refusal does not carry over into the next row.
    zk::platform::testing::force_qos_refusal(c.refuse);
    StderrCapture capture;
    c.call();
    EXPECT_EQ(capture.text(), c.expected);
  }
}

TEST(CorePinning, IsNeverAvailable) {
  EXPECT_EQ(zk::fastest_core(nullptr), -1);
  // Starts as true so that the false expected below proves the call wrote to it.
  bool advised = true;
  EXPECT_EQ(zk::fastest_core(&advised), -1);
  EXPECT_FALSE(advised);
  EXPECT_FALSE(zk::keep_on_core(3));
  zk::any_core();
}

TEST(NowMs, LiesBetweenSteadyClockReadingsTakenAroundIt) {
  auto steady_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  for (int i = 0; i < 1000; ++i) {
    // All three readings are whole milliseconds and often equal, so the bounds must be inclusive.
    const int64_t before = steady_ms();
    const int64_t now = zk::now_ms();
    const int64_t after = steady_ms();
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
  }
}

// Concurrent logging against sink swaps: every sink call must see one whole
// line text, whichever sink a thread happened to load.
std::atomic<int> g_whole{0};
std::atomic<int> g_torn{0};

void check_line(char const* text) {
  int thread = -1, line = -1;
  char tail = 0;
  if (std::sscanf(text, "worker %d line %d%c", &thread, &line, &tail) == 2 && thread >= 0 &&
      thread < 8 && line >= 0) {
    g_whole.fetch_add(1);
  } else {
    g_torn.fetch_add(1);
  }
}
void sink_one(zk::LogLevel, char const* text) { check_line(text); }
void sink_two(zk::LogLevel, char const* text) { check_line(text); }

TEST_F(LogTest, ConcurrentLoggingWhileTheSinkIsSwapped) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  g_whole = 0;
  g_torn = 0;
  StderrCapture capture;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // With null in the rotation, lines logged during that phase reach no sink, which is why the
    // whole count is checked as an upper bound.
    zk::LogSink sinks[] = {sink_one, nullptr, sink_two};
    for (unsigned i = 0; !done.load(); ++i) zk::set_log_sink(sinks[i % 3]);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) zk::logf(zk::kWarning, "worker %d line %d", t, i);
    });
  }
  // The workers are joined before the swapper is told to stop, so swapping goes on for as long as
  // lines are being written. Joining the swapper next ensures it cannot set a sink again after the
  // fixture has removed it.
  for (auto& w : workers) w.join();
  done = true;
  swapper.join();
  const std::string written = capture.text();

  EXPECT_EQ(g_torn.load(), 0);
  EXPECT_LE(g_whole.load(), kThreads * kLines);
  size_t lines = 0;
  for (char ch : written) lines += ch == '\n';
  // Standard error does not depend on the sink, so here the count is exact: 8 threads times 2000
  // lines give 16000 newlines.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
