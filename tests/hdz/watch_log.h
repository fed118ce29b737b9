#pragma once
// The warnings the HDZero watch logs while a test runs, and its stall lines
// read back: the gap before the block and the fill of the front end's queue.

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "receiver/log.h"

namespace zk::watch_log {

inline std::mutex log_mutex;
inline std::vector<std::string> log_lines;

inline void keep_line(LogLevel level, char const* text) {
  if (level != kWarning) return;
  std::lock_guard lock(log_mutex);
  log_lines.emplace_back(text);
}

// Keeps the warnings from construction on, forgetting those of earlier
// tests; the sink is removed again at the end of the scope.
struct LogCapture {
  LogCapture() {
    {
      std::lock_guard lock(log_mutex);
      log_lines.clear();
    }
    set_log_sink(keep_line);
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;
};

struct Stall {
  std::string line;
  double gap_ms = 0;
  unsigned fill = 0;
};

// Every stall line of the front end so far, in order; a line that does not
// read as gap and fill keeps 0 for both.
inline std::vector<Stall> stalls() {
  constexpr char kPrefix[] = "stall: HDZero front end: ";
  std::lock_guard lock(log_mutex);
  std::vector<Stall> out;
  for (auto const& line : log_lines) {
    const auto at = line.find(kPrefix);
    if (at == std::string::npos) continue;
    Stall s;
    s.line = line;
    if (std::sscanf(line.c_str() + at, "stall: HDZero front end: %lf ms since the block before, queue %u of 256",
                    &s.gap_ms, &s.fill) != 2) {
      s.gap_ms = 0;
      s.fill = 0;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zk::watch_log
