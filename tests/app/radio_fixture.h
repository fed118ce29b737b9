#pragma once
// The application on the real controller over the simulated receiver:
// silent banks that come only when the test releases them, and every log
// line kept with its steady-clock time.

#include "app/app.h"
#include "receiver/log.h"
#include "sim/receiver/bank_source.h"
#include "sim/receiver/control.h"
#include "tests/app/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovarin::test {

class QuietSource : public sim::BankSource {
 public:
  void begin_run(double, int) override {}
  void set_gain_db(double) override {}
  void render_bank(uint8_t* out) override { std::memset(out, 0, 65536); }
  void skip_banks(uint64_t) override {}
};

struct LogLine {
  double t;  // steady-clock seconds
  zk::LogLevel level;
  std::string text;
};

inline std::mutex g_lines_mutex;
inline std::vector<LogLine> g_lines;

inline double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void record_line(zk::LogLevel level, char const* text) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.push_back({steady_s(), level, text});
}

inline std::vector<LogLine> log_lines() {
  std::lock_guard lock(g_lines_mutex);
  return g_lines;
}

// Lines that begin with prefix, in order.
inline std::vector<std::string> lines_starting(std::string const& prefix) {
  std::vector<std::string> out;
  for (auto const& l : log_lines()) {
    if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
  }
  return out;
}

// Waits (bounded) until pred holds: a safety net for a broken test, not a
// timing check.
inline bool eventually(std::function<bool()> const& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    control().reset();
    control().set_pacing(sim::Pacing::stepped);
    control().set_source([] { return std::make_unique<QuietSource>(); });
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    zk::set_log_sink(record_line);
    app_.radio = std::make_unique<zk::Radio>();
  }
  void TearDown() override {
    app_.quit.store(true);
    if (app_.adapter_thread.joinable()) app_.adapter_thread.join();
    app_.radio->close();
    zk::set_log_sink(nullptr);
    control().reset();
  }

  sim::ReceiverControl& control() { return sim::ReceiverControl::instance(); }
  nlohmann::json status() { return nlohmann::json::parse(app_.radio->status_json()); }

  TempHome home_;
  App app_;
};

}  // namespace tovarin::test
