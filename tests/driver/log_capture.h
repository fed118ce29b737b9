/*
 * Points a Logger at two in-memory sinks, one for text lines and one for events, so a test can run
 * code with this logger and then query what it wrote.
 */
#pragma once
// A Logger whose lines and event records go to memory.

#include "driver/logger.h"
#include "tests/driver/event_sink.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_driver {

struct LogCapture {
  MemorySink lines_file;
  MemorySink events;
  // Declared after both sinks because make() reads them, and members are initialised in
  // declaration order.
  std::shared_ptr<Logger> logger = make();

  std::shared_ptr<Logger> make() {
    auto l = std::make_shared<Logger>();
    l->level = 1;
    l->log = lines_file.file;
    l->sink = events.sink;
    return l;
  }
  // Log lines without their "quarnell [X] " prefix.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // The prefix is 13 characters long; a line no longer than that is kept whole.
    for (auto& line : lines_file.lines()) out.push_back(line.size() > 13 ? line.substr(13) : line);
    return out;
  }
  std::vector<std::string> lines() { return lines_file.lines(); }
  bool has(const std::string& message) {
    for (auto& m : messages())
      if (m == message) return true;
    return false;
  }
  int count(const std::string& message) {
    int n = 0;
    for (auto& m : messages()) n += m == message;
    return n;
  }
};

}  // namespace testing_driver
