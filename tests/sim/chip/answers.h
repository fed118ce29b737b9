#pragma once
// The chip's answers a host waits for, each as the host's action and one
// read that shows whether the answer is there, and registers as a read
// shows them: shared by the chip's own tests and those of the whole
// adapter over libusb.

#include "host.h"

#include <functional>
#include <vector>

namespace sim::chip::testing {

struct AnswerCase {
  const char* what;
  Answer answer;
  std::function<void(Rtl8822b&, Host&)> act;
  std::function<bool(Host&)> seen;
  std::function<void(Rtl8822b&, Host&)> then;  // checks once the answer came
};

std::vector<AnswerCase> answer_cases();

// A register as a read shows it at power-on, or after the host's action.
struct RegisterRow {
  const char* what;
  std::function<void(Rtl8822b&, Host&)> act;
  uint32_t addr;
  int len;
  uint32_t expected;
};

std::vector<RegisterRow> register_rows();

}  // namespace sim::chip::testing
