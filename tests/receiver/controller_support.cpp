/*
 * Gathers the controller's log lines in one recorder and brings the simulated receiver into a
 * known state around each test. Lines arrive through the sink that SetUp installs and are stored
 * under a mutex, as the controller logs from its own threads too; the searches work on a copy, so
 * they never hold up logging. Waiting is done by polling: wait_for and step_until both rest on
 * eventually, which ends at a deadline, so a broken test fails and does not hang.
 */
#include "tests/receiver/controller_support.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace zk::test {

LogRecorder& LogRecorder::instance() {
  static LogRecorder recorder;
  return recorder;
}

void LogRecorder::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogRecorder::texts() const {
  std::vector<std::string> out;
  for (LogLine const& l : lines()) out.push_back(l.text);
  return out;
}

std::vector<std::string> LogRecorder::starting(std::string const& prefix) const {
  std::vector<std::string> out;
  for (LogLine const& l : lines()) {
    // rfind from position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest.
    if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
  }
  return out;
}

size_t LogRecorder::count(std::string const& text) const {
  size_t n = 0;
  for (LogLine const& l : lines()) n += l.text == text;
  return n;
}

long LogRecorder::find(std::string const& text, size_t from) const {
  const std::vector<LogLine> all = lines();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].text == text) return static_cast<long>(i);
  }
  return -1;
}

bool LogRecorder::wait_for(std::string const& prefix, std::chrono::milliseconds limit) const {
  return ControllerTest::eventually([&] { return !starting(prefix).empty(); }, limit);
}

void LogRecorder::add(LogLevel level, char const* text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({level, text});
}

namespace {

// A plain function, so that its address can serve as the log sink.
void record(LogLevel level, char const* text) { LogRecorder::instance().add(level, text); }

// Silent banks: the controller's spine never looks at the samples, and the
// synthetic air would only cost time.
class QuietSource final : public sim::BankSource {
 public:
  void begin_run(double, int) override {}
  void set_gain_db(double) override {}
  void render_bank(uint8_t* out) override { std::memset(out, 0, 65'536); }
  void skip_banks(uint64_t) override {}
};

}  // namespace

void ControllerTest::SetUp() {
  ::unsetenv("WSDR_URB_DEPTH");
  // Comes first, so that the pacing and source chosen below are not undone by it.
  control().reset();
  control().set_pacing(sim::Pacing::stepped);
  control().set_source([] { return std::make_unique<QuietSource>(); });
  log().clear();
  set_log_sink(&record);
}

void ControllerTest::TearDown() {
  // Takes away the clock that use_air_time may have set, so the next test does not inherit it.
  set_clock_ms(nullptr);
  control().reset();
  ::unsetenv("WSDR_URB_DEPTH");
}

wsdr::RxSettings ControllerTest::last_set() {
  const std::vector<sim::ReceiverCall> calls = control().calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->kind == sim::ReceiverCall::Kind::set) return it->settings;
  }
  ADD_FAILURE() << "the receiver was never set";
  return {};
}

bool ControllerTest::eventually(std::function<bool()> const& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look, for a condition that came true during the final sleep or when the limit is zero.
  return pred();
}

bool ControllerTest::step_until(std::function<bool()> const& pred, int max_banks) {
  for (int i = 0; i < max_banks; ++i) {
    // Gives the controller up to 50 ms to act on the banks already out before another is released,
    // so few more are used than needed.
    if (eventually(pred, std::chrono::milliseconds(50))) return true;
    if (!control().step(1)) break;
  }
  // After the last bank, or once step fails, the controller may still be working through what it
  // has.
  return eventually(pred, std::chrono::seconds(5));
}

}  // namespace zk::test
