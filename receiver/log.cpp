/*
 * Formats log lines and supplies the millisecond clock for the whole process. Both variadic entry
 * points, logf and log_line, funnel into emit, which writes to standard error first and then calls
 * the sink. Sink, clock and debug switch are separate atomics, replaceable while other threads
 * log.
 */
#include "receiver/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace zk {
namespace {

std::atomic<LogSink> g_sink{nullptr};

char const* const kLevelTag[4] = {"D", "I", "W", "E"};

__attribute__((format(printf, 2, 0))) void emit(LogLevel level, char const* format, va_list args) {
  // Needed for the logf defined below, which comes here without the inlined test.
  if (level == kDebug && !detail::log_debug.load()) return;

  // On the stack: the stream and dsp threads log faults and must not allocate.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);

  std::fprintf(stderr, "[mellicor %s] %s\n", kLevelTag[level], text);

  // Loaded once, so a sink removed meanwhile cannot become null between test and call.
  if (LogSink sink = g_sink.load()) sink(level, text);
}

}  // namespace

namespace detail {

std::atomic<bool> log_debug{false};

__attribute__((format(printf, 2, 3))) void log_line(LogLevel level, char const* format, ...) {
  va_list args;
  va_start(args, format);
  emit(level, format, args);
  va_end(args);
}

}  // namespace detail

#if !(defined(__GNUC__) && !defined(__clang__))
void logf(LogLevel level, char const* format, ...) {
  va_list args;
  va_start(args, format);
  emit(level, format, args);
  va_end(args);
}
#endif

void set_log_sink(LogSink sink) { g_sink.exchange(sink); }

void set_log_debug(bool on) { detail::log_debug.exchange(on); }

namespace {
std::atomic<ClockMs> g_clock{nullptr};
}  // namespace

void set_clock_ms(ClockMs clock) { g_clock.store(clock); }

int64_t now_ms() {
  if (const ClockMs clock = g_clock.load(std::memory_order_relaxed)) return clock();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Integer division drops the fraction: 1,999,999 ns gives 1 ms.
  return static_cast<int64_t>(ns.count() / 1'000'000);
}

}  // namespace zk
