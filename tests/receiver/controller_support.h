#pragma once
// What the controller's tests share: a log sink that keeps the bare texts,
// the one class that reaches the controller's internals, and a fixture that
// puts the simulated receiver into a known state.

#include "receiver/log.h"
#include "receiver/radio.h"
#include "sim/receiver/control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zk {

class RadioTestAccess {
 public:
  static void on_bank(Radio& r, uint8_t const* bytes, size_t length, wsdr::BankMeta const& meta) {
    r.on_bank(bytes, length, meta);
  }
  static std::deque<Radio::Bank>& banks(Radio& r) { return r.banks; }
  static std::vector<std::vector<uint8_t>>& byte_pool(Radio& r) { return r.byte_pool; }
  static std::mutex& bank_mutex(Radio& r) { return r.bank_mutex; }
  static size_t decode_backlog(Radio& r) {
    std::lock_guard lock(r.decode_queue.mutex);
    return r.decode_queue.items.size();
  }
  static bool threads_running(Radio& r) { return r.dsp_thread.joinable() || r.decode_thread.joinable(); }
  static double offset_centre(Radio const& r, double hz, double rate) { return r.offset_centre(hz, rate); }
  // Makes the dsp thread's next bank take a load measurement that is the
  // given count's successor.
  static void set_ticks(Radio& r, uint64_t ticks) {
    r.ticks.store(ticks);
    r.load_at_ms.store(now_ms() - 1000);
  }
  static wsdr::RxStatus receiver_status(Radio& r) { return r.receiver_status(); }
  static void log_watch(Radio& r, wsdr::RxStatus const& status) {
    std::lock_guard lock(r.state_mutex);
    r.log_watch(status);
  }
  // Runs body with the state lock held: for setting what the dsp thread
  // would have measured.
  static void with_state(Radio& r, std::function<void(Radio&)> const& body) {
    std::lock_guard lock(r.state_mutex);
    body(r);
  }
  static double& dsp_load(Radio& r) { return r.dsp_load; }
  static double& decode_load(Radio& r) { return r.decode_load; }
  static float& snr_db(Radio& r) { return r.snr_db; }
  static double& watch_hz(Radio& r) { return r.watch_hz; }
  static double& freq_hz(Radio& r) { return r.freq_hz; }
  static int& rate_shift(Radio& r) { return r.rate_shift; }
  static float& fps(Radio& r) { return r.fps; }
  static double& scan_hz(Radio& r) { return r.scan_hz; }
  static Kind& scan_kind(Radio& r) { return r.scan_kind; }
  static int& mode(Radio& r) { return r.mode; }
  static Kind& watch_kind(Radio& r) { return r.watch_kind; }
  static Decoder::Stats& video(Radio& r) { return r.video; }
  static Pilots& pilots(Radio& r) { return r.pilots; }
  static Sweep& sweep_plan(Radio& r) { return r.sweep_plan; }
  static std::vector<std::complex<float>>& iq_a(Radio& r) { return r.iq_a; }
  static void watch_gain(Radio& r, Radio::Bank const& bank, int64_t now) { r.watch_gain(bank, now); }
  static void hdz_gain(Radio& r, double level) { r.hdz_gain(level); }
  static void begin_test(Radio& r) { r.begin_test(); }
  static void handle_test(Radio& r, Radio::Bank const& bank) { r.handle_test(bank); }
  static void unpack_a(Radio& r, Radio::Bank const& bank) { r.unpack(bank, Radio::Path::A, r.iq_a); }

  // HDZero watch driving
  // Banks the controller has not yet taken, plus the blocks the running
  // pipeline's front end (and its antenna-B thread) have not yet taken.
  static size_t hdz_backlog(Radio& r) {
    size_t n = 0;
    {
      std::lock_guard lock(r.bank_mutex);
      n = r.banks.size();
    }
    std::lock_guard lock(r.state_mutex);
    if (r.hdz_watch) {
      HdzWatch& w = *r.hdz_watch;
      {
        std::lock_guard queue_lock(w.fe_queue.mutex);
        n += w.fe_queue.items.size();
      }
      std::lock_guard queue_lock(w.b_queue.mutex);
      n += w.b_queue.items.size();
    }
    return n;
  }
  static bool has_hdz_watch(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    return r.hdz_watch != nullptr;
  }
  // Runs body on the running pipeline under the state lock; false when none.
  static bool with_hdz_watch(Radio& r, std::function<void(HdzWatch&)> const& body) {
    std::lock_guard lock(r.state_mutex);
    if (!r.hdz_watch) return false;
    body(*r.hdz_watch);
    return true;
  }
  static int& hdz_band(Radio& r) { return r.hdz_band; }

  // Analog watch path
  static void handle_watch(Radio& r, Radio::Bank const& bank) { r.handle_watch(bank); }
  static std::shared_ptr<FrontEnd> front_end(Radio& r) { return r.front_end; }
  static double fe_rate(Radio const& r) { return r.fe_rate; }
  static DecodeQueue& decode_queue(Radio& r) { return r.decode_queue; }
  static FallbackPolicy& fallback(Radio& r) { return r.fallback; }
  static FrameGate& gate(Radio& r) { return r.gate; }
  // The decode thread's body, for a thread the test starts itself; it ends
  // once stop is set.
  static void decode_loop(Radio& r) { r.decode_loop(); }
  static std::atomic<bool>& stop(Radio& r) { return r.stop; }
  // The decode thread's own: touch only on that thread (from the frame
  // sink) or while it does not run.
  static uint64_t& frames_at(Radio& r) { return r.frames_at; }
  static int64_t& fps_at_ms(Radio& r) { return r.fps_at_ms; }
};

namespace test {

// Every log line's level and bare text, in order.
struct LogLine {
  LogLevel level;
  std::string text;
};

class LogRecorder {
 public:
  static LogRecorder& instance();
  void clear();
  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  // Lines that begin with prefix.
  std::vector<std::string> starting(std::string const& prefix) const;
  size_t count(std::string const& text) const;
  // Index of the first line equal to text at or after from; -1 when none.
  long find(std::string const& text, size_t from = 0) const;
  // Waits until a line beginning with prefix is there; false after the
  // limit (a safety net for a broken test, not a timing check).
  bool wait_for(std::string const& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  void add(LogLevel level, char const* text);

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Puts the simulated receiver back to a fresh state and the recorder in
// place; stepped pacing unless a test chooses otherwise.
class ControllerTest : public ::testing::Test {
 public:
  // Waits (bounded) until pred holds; checks it once more at the end.
  static bool eventually(std::function<bool()> const& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Releases banks one at a time (stepped pacing) until pred holds, for
  // checks that must not depend on how many banks the controller had to
  // drop first (old tuning, restarts); false after max_banks.
  bool step_until(std::function<bool()> const& pred, int max_banks = 200);
  // The controller's clock runs with the air: every bank delivered is
  // 8192 samples at 40 MS/s later. Checks that hold across seconds of air
  // (a link forgotten after 8 s, slow averages) then hold on a busy machine.
  static void use_air_time() {
    set_clock_ms(+[] {
      return static_cast<int64_t>(1'000'000 + sim::ReceiverControl::instance().delivered() * 8192 / 40'000);
    });
  }

  // In free pacing, the air waits while the controller's bank queue holds a
  // few banks or its decoder lags, so a busy machine never makes the
  // controller drop banks or blocks that a check relies on.
  void keep_up(Radio& radio) {
    control().set_consumer_ready([&radio] {
      {
        std::lock_guard lock(RadioTestAccess::bank_mutex(radio));
        if (RadioTestAccess::banks(radio).size() >= 4) return false;
      }
      return RadioTestAccess::decode_backlog(radio) < 16;
    });
  }

 protected:
  void SetUp() override;
  void TearDown() override;

  sim::ReceiverControl& control() { return sim::ReceiverControl::instance(); }
  LogRecorder& log() { return LogRecorder::instance(); }
  nlohmann::json status(Radio& radio) { return nlohmann::json::parse(radio.status_json()); }
  // The last set the receiver was given.
  wsdr::RxSettings last_set();
};

}  // namespace test
}  // namespace zk
