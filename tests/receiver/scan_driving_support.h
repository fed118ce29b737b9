#pragma once
// What the scan and sweep tests share: the synthetic air at free pacing, the
// set calls the controller made, and a log sink that can act on a line the
// dsp thread writes, while that thread is still inside the step.

#include "sim/air/scene.h"
#include "tests/receiver/controller_support.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace zk::test {

class ScanDrivingTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    react_prefix().clear();
    react_radio().store(nullptr);
    set_log_sink(&record_and_react);
  }
  void TearDown() override {
    react_radio().store(nullptr);
    ControllerTest::TearDown();
  }

  // The air of the scene, delivered as fast as the controller takes it.
  void use_scene(char const* json) {
    control().set_source({});
    control().set_scene(sim::Scene::parse(nlohmann::json::parse(json)));
    control().set_pacing(sim::Pacing::free);
  }

  // The frequencies of the receiver's set calls from index from on.
  std::vector<double> tuned(size_t from = 0) {
    std::vector<double> out;
    const std::vector<sim::ReceiverCall> calls = control().calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].kind == sim::ReceiverCall::Kind::set) out.push_back(calls[i].settings.freq_hz);
    }
    return out;
  }
  size_t call_count() { return control().calls().size(); }

  nlohmann::json spectrum(Radio& radio, double lo_hz, double hi_hz) {
    return nlohmann::json::parse(radio.spectrum_json(lo_hz, hi_hz));
  }

  // The first line holding prefix gets the radio asked to go idle, from the
  // thread that logs it.
  static void idle_on_line(Radio& radio, std::string const& prefix) {
    react_prefix() = prefix;
    react_radio().store(&radio);
  }

  // A line's numbers in order, and its fixed text with each number as "#".
  struct Measured {
    std::string shape;
    std::vector<double> values;
  };
  static Measured measured(std::string const& line) {
    Measured m;
    char const* p = line.c_str();
    while (*p != '\0') {
      const bool sign = (*p == '-' || *p == '+') && std::isdigit(static_cast<unsigned char>(p[1]));
      if (sign || std::isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        m.values.push_back(std::strtod(p, &end));
        m.shape += '#';
        p = end;
      } else {
        m.shape += *p++;
      }
    }
    return m;
  }

 private:
  static std::string& react_prefix() {
    static std::string prefix;
    return prefix;
  }
  static std::atomic<Radio*>& react_radio() {
    static std::atomic<Radio*> radio{nullptr};
    return radio;
  }
  static void record_and_react(LogLevel level, char const* text) {
    LogRecorder::instance().add(level, text);
    if (Radio* radio = react_radio().load(); radio && std::string(text).rfind(react_prefix(), 0) == 0) {
      react_radio().store(nullptr);
      radio->idle();
    }
  }
};

}  // namespace zk::test
