#pragma once
// Process-wide services of the receiver core: the logger and the clock.
// Safe to call from any thread, before a controller exists and after it is gone.

#include <atomic>
#include <cstdint>

namespace zk {

// Levels index the one-letter tags "D", "I", "W", "E"; no other value is passed.
enum LogLevel : int {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
};

// Receives each line's bare text (no tag, no newline), valid only during the
// call. A plain function so that swapping it never has to wait for callers
// still inside the old one.
using LogSink = void (*)(LogLevel level, char const* text);

namespace detail {
extern std::atomic<bool> log_debug;
// Unchecked here: logf has checked the format against its arguments.
void log_line(LogLevel level, char const* format, ...);
}  // namespace detail

// Formats one line (cut at 1023 characters), writes "[mellicor X] text\n" to
// standard error and hands the text to the sink.
//
// Debug lines sit on the per-bank paths and must cost no more than one atomic
// load while debug is off, call included, so with GCC the test is inlined into
// the caller and the arguments are forwarded untouched. Never take logf's
// address.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::always_inline, gnu::artificial]] inline void logf(LogLevel level, char const* format, ...)
    __attribute__((format(printf, 2, 3)));
inline void logf(LogLevel level, char const* format, ...) {
  if (level == kDebug && !detail::log_debug.load()) return;
  detail::log_line(level, format, __builtin_va_arg_pack());
}
#else
void logf(LogLevel level, char const* format, ...) __attribute__((format(printf, 2, 3)));
#endif

// Null removes the sink; lines still reach standard error.
void set_log_sink(LogSink sink);
void set_log_debug(bool on);

// Steady-clock milliseconds, the time base of every controller timer; only
// meaningful compared with other values of it.
int64_t now_ms();

// Tests that play recorded or simulated air at another pace than real time
// hand the controller the air's own time here; null restores the steady
// clock.
using ClockMs = int64_t (*)();
void set_clock_ms(ClockMs clock);

}  // namespace zk
