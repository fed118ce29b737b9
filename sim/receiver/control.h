#pragma once
// Test control of the simulated receiver.
//
// One per process, like the adapter it stands for: it scripts what the next
// opens do, how banks are paced, and reaches the receiver that is open now to
// break it on cue.  Tests call reset() between cases.  A simulated build of
// the program never touches it and gets the scene named by SIM_SCENE (or the
// default scene) with the pacing and opens its "receiver" block asks for.

#include "sampler/receiver.h"
#include "sim/receiver/bank_source.h"
#include "sim/receiver/pace_clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Scene;

enum class Pacing {
  real_time,  // bank k due at run start + k banks of time; far behind, banks are skipped
  free,       // the next bank as soon as the callback returns (optionally capped)
  stepped,    // banks only as the test releases them
};

// What the worker of the open receiver reaches for.
class ControlledReceiver {
 public:
  virtual void edit_status(const std::function<void(wsdr::RxStatus&)>& edit) = 0;

 protected:
  ~ControlledReceiver() = default;
};

// An open or set as the receiver was called.
struct ReceiverCall {
  enum class Kind { open, set };
  Kind kind = Kind::open;
  uint16_t pid = 0;
  wsdr::RxSettings settings;
  int bus = 0;
  std::string port;
  int fd = -1;
};

// A scripted change of the stream, taken by the worker at its next bank edge.
struct StreamEvent {
  enum class Kind { death, restart_fault, drop, bump, stall };
  Kind kind = Kind::drop;
  int reason = 0;         // death: 0 lost, 1 wedged, 2 kept failing
  std::string what;       // death, restart_fault
  uint64_t count = 0;     // drop: banks; restart_fault: repeated starts
  int64_t ns = 0;         // stall
};

// What the worker copies out whenever the script changed.
struct BankScript {
  std::deque<StreamEvent> events;
  std::deque<size_t> lengths;     // callback lengths of the next banks
  int stale_after_change = 0;     // banks of the old run after the next key change
  double fs = 0;                  // reported fs; 0: the run's own
  std::optional<double> age_us;   // reported age; none: as the pacing measures it
};

class ReceiverControl {
 public:
  static ReceiverControl& instance();

  // Back to a fresh process: default scene, real-time pacing on the steady
  // clock, adapter on USB 3, no scripts.  Releases a hanging close.
  void reset();

  // ---- the air ----
  // The scene of the next opens; throws std::invalid_argument for a bad
  // "receiver" block.  Without one: SIM_SCENE, else the default scene.
  void set_scene(const Scene& scene);
  // Banks from another source than the air (made at every open).
  void set_source(std::function<std::unique_ptr<BankSource>()> make);

  // ---- pacing ----
  // speed: in free pacing, a cap as a multiple of real time (0: none).
  void set_pacing(Pacing pacing, double speed = 0);
  // In free pacing, the worker renders the next bank only once ready()
  // says the consumer has room (polled); a test keeps the controller's
  // queue from overflowing on a busy machine this way. Empty: no wait.
  void set_consumer_ready(std::function<bool()> ready);
  // The worker's wait for room; false when stop() asked it to give up.
  bool wait_consumer_ready(const std::function<bool()>& stop) const;
  void set_clock(std::shared_ptr<PaceClock> clock);
  std::shared_ptr<PaceClock> clock() const;

  // ---- opens and starts ----
  void fail_opens(int count, std::exception_ptr error);  // the next count opens throw error
  void set_usb3(bool usb3);
  void set_chip(const std::string& chip);
  // Receive paths the opened adapter reports (2 unless set).
  void set_paths(int paths);
  void set_open_delay_ns(int64_t ns);  // on the pace clock, state "opening" meanwhile
  void fail_start(std::exception_ptr error);  // the next start throws error
  std::vector<ReceiverCall> calls() const;

  // ---- stepped pacing and deliveries ----
  void release(uint64_t banks);
  // Waits until count banks have come back from the callback since reset;
  // false when the worker ended first or after the limit (a safety net for
  // a broken test, not a timing check).
  bool wait_delivered(uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Releases banks and waits until every released bank was delivered.
  bool step(uint64_t banks = 1);
  uint64_t delivered() const;
  uint64_t released() const;

  // ---- faults of the stream (the fault table) ----
  void kill_worker(int reason, const std::string& what);
  void restart_fault(const std::string& what, uint32_t repeated_starts = 0);
  void drop_banks(uint64_t k);
  void bump_generation();
  void stall_ns(int64_t ns);
  bool stalling() const;
  void stale_after_change(int banks);
  void set_bank_fs(double fs);
  void set_bank_lengths(const std::vector<size_t>& lengths);
  void set_age_us(std::optional<double> age_us);
  // Changes the open receiver's status now (counters and texts); false when
  // no receiver is open.
  bool edit_status(const std::function<void(wsdr::RxStatus&)>& edit);

  // ---- hanging close ----
  // The next stop or close returns only after release_close() or, when
  // limit_ns >= 0, after that much pace-clock time.
  void hang_close(int64_t limit_ns = -1);
  void release_close();
  bool close_hanging() const;

  // ---- used by the simulated receiver ----
  struct OpenOutcome {
    bool usb3 = true;
    std::string chip;
    int paths = 2;
    std::exception_ptr error;
  };
  // The delay counts from opened_at_ns on the pace clock.
  OpenOutcome take_open(int64_t opened_at_ns);
  std::exception_ptr take_start_failure();
  std::unique_ptr<BankSource> make_source();
  Pacing pacing() const;
  double speed() const;
  void note_call(const ReceiverCall& call);
  void attach(ControlledReceiver* receiver);
  void detach(ControlledReceiver* receiver);
  void worker_started();
  void worker_ended();
  // Changes with every scripted stream event; the worker compares it with
  // the last one it took.
  uint64_t script_version() const { return script_version_.load(std::memory_order_acquire); }
  // Moves the pending events and lengths out, copies the rest.
  BankScript take_script(uint64_t* version);
  // Stepped pacing: whether a released bank is there, and taking it.
  bool bank_released() const;
  void take_release();
  void note_delivered();
  void set_stalling(bool stalling);
  void close_hang_point();

 private:
  ReceiverControl();
  void apply_receiver_block_locked(const nlohmann::json& block);
  void load_scene_locked();
  void post(StreamEvent event);
  void poke();

  mutable std::mutex mutex_;
  std::condition_variable delivered_cv_;

  std::shared_ptr<const Scene> scene_;
  std::function<std::unique_ptr<BankSource>()> make_source_;
  Pacing pacing_ = Pacing::real_time;
  std::function<bool()> consumer_ready_;
  double speed_ = 0;
  std::shared_ptr<PaceClock> clock_;

  int open_failures_ = 0;
  std::exception_ptr open_error_;
  bool usb3_ = true;
  std::string chip_ = "RTL8822B";
  int paths_ = 2;
  int64_t open_delay_ns_ = 0;
  std::exception_ptr start_error_;
  std::vector<ReceiverCall> calls_;

  std::atomic<uint64_t> released_{0};
  std::atomic<uint64_t> taken_{0};
  uint64_t delivered_ = 0;
  int workers_ = 0;

  BankScript script_;
  std::atomic<uint64_t> script_version_{0};
  std::atomic<bool> stalling_{false};

  ControlledReceiver* active_ = nullptr;

  bool hang_armed_ = false;
  int64_t hang_limit_ns_ = -1;
  std::atomic<bool> hang_released_{false};
  std::atomic<bool> hanging_{false};
};

}  // namespace sim
