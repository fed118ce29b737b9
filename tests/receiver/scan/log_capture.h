/*
 * Collects log lines in one list shared by the whole process, for tests to count and compare. A
 * Capture empties the list and installs the sink, and removes the sink when it ends.
 */
#pragma once
// Captures the receiver core's log lines for a test's lifetime.

#include <mutex>
#include <string>
#include <vector>

#include "receiver/log.h"

namespace zk::test_log {

struct Line {
  LogLevel level;
  std::string text;
};

inline std::mutex& lines_mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<Line>& lines() {
  static std::vector<Line> v;
  return v;
}

inline void sink(LogLevel level, char const* text) {
  std::lock_guard lock(lines_mutex());
  lines().push_back({level, text});
}

// Use one at a time: a second would empty the first one's lines, and its end would stop the
// logging for both.
class Capture {
 public:
  Capture() {
    lines().clear();
    set_log_sink(&sink);
  }
  ~Capture() { set_log_sink(nullptr); }
  Capture(Capture const&) = delete;
  Capture& operator=(Capture const&) = delete;

  std::vector<std::string> at(LogLevel level) const {
    std::lock_guard lock(lines_mutex());
    std::vector<std::string> out;
    for (auto const& l : lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
};

}  // namespace zk::test_log
