#pragma once
// A register-access value over a register file with faults, and the log
// lines written after it was made (its own start-up lines left out).

#include "driver/rtl_adapter.h"
#include "tests/driver/fault_transport.h"
#include "tests/driver/log_capture.h"

#include <memory>
#include <string>
#include <vector>

namespace test {

struct RegChip {
  testing_driver::LogCapture log;
  std::shared_ptr<FaultTransport> t = std::make_shared<FaultTransport>();
  RtlAdapter adapter{t, log.logger, {}};
  size_t startup_lines = log.messages().size();

  RegChip() { t->log.clear(); }
  std::vector<std::string> messages() {
    std::vector<std::string> m = log.messages();
    m.erase(m.begin(), m.begin() + long(startup_lines));
    return m;
  }
};

}  // namespace test
