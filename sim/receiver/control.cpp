/*
 * Holds the state through which tests and scene files direct a simulated receiver. Setters store
 * what the next open, start or close shall meet, and the receiver's side takes it from here,
 * one-shot items being cleared as they are taken. Stream changes gather in a script whose version
 * number tells the worker to fetch it, while released, taken and delivered counts step banks one
 * by one. One mutex guards most of this, with atomics for what is read without it. Waits and
 * source factories run outside that mutex, and changes that must wake a waiting thread end with a
 * poke of the pace clock.
 */
#include "sim/receiver/control.h"

#include "sim/air/scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sim {

namespace {

// Never returns, which lets block_failure end on a call to it without a return value. An empty key
// blames the block as a whole; otherwise the text reads like "scene: receiver.speed: out of
// range".
[[noreturn]] void bad_block(const std::string& key, const std::string& why) {
  throw std::invalid_argument(key.empty() ? "scene: receiver: " + why : "scene: receiver." + key + ": " + why);
}

double block_number(const nlohmann::json& value, const std::string& key, double lo, double hi) {
  if (!value.is_number()) bad_block(key, "must be a number");
  const double x = value.get<double>();
  // Both bounds are allowed values. NaN compares false with either bound, so only the isfinite
  // test keeps it out.
  if (!std::isfinite(x) || x < lo || x > hi) bad_block(key, "out of range");
  return x;
}

bool block_bool(const nlohmann::json& value, const std::string& key) {
  if (!value.is_boolean()) bad_block(key, "must be true or false");
  return value.get<bool>();
}

std::string block_string(const nlohmann::json& value, const std::string& key) {
  if (!value.is_string()) bad_block(key, "must be a string");
  return value.get<std::string>();
}

// The failure an open of a simulated program run is told to show.
std::exception_ptr block_failure(const nlohmann::json& failure) {
  if (!failure.is_object()) bad_block("fail_opens", "must be an object");
  std::string type = "open_error";
  std::string text = "adapter not found";
  int code = 0;
  for (const auto& [key, value] : failure.items()) {
    if (key == "count") {
      // Only checked here; apply_receiver_block_locked reads the value itself once this returns.
      block_number(value, "fail_opens.count", 0, 1e6);
    } else if (key == "type") {
      type = block_string(value, "fail_opens.type");
    } else if (key == "text") {
      text = block_string(value, "fail_opens.text");
    } else if (key == "code") {
      // A fraction is cut off: 2.7 becomes 2. Only open_error carries the code; the other types
      // accept the key and ignore it.
      code = static_cast<int>(block_number(value, "fail_opens.code", 0, 3));
    } else {
      bad_block("fail_opens." + key, "unknown key");
    }
  }
  // Built after the loop because the keys may come in any order. Each branch stores the concrete
  // type, so a rethrow can still be caught as that type.
  if (type == "open_error") return std::make_exception_ptr(wsdr::OpenError(code, text));
  if (type == "usb_error") return std::make_exception_ptr(wsdr::UsbError(text));
  if (type == "runtime_error") return std::make_exception_ptr(std::runtime_error(text));
  if (type == "invalid_argument") return std::make_exception_ptr(std::invalid_argument(text));
  bad_block("fail_opens.type", "must be open_error, usb_error, runtime_error or invalid_argument");
}

}  // namespace

ReceiverControl& ReceiverControl::instance() {
  static ReceiverControl control;
  return control;
}

// clock_ is never null from here on: reset and set_clock also put a clock in its place, and poke
// and the waits use it unchecked.
ReceiverControl::ReceiverControl() : clock_(std::make_shared<SteadyPaceClock>()) {}

void ReceiverControl::reset() {
  std::shared_ptr<PaceClock> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scene_.reset();
    make_source_ = nullptr;
    pacing_ = Pacing::real_time;
    speed_ = 0;
    consumer_ready_ = nullptr;
    open_failures_ = 0;
    open_error_ = nullptr;
    usb3_ = true;
    chip_ = "RTL8822B";
    paths_ = 2;
    open_delay_ns_ = 0;
    start_error_ = nullptr;
    calls_.clear();
    released_ = 0;
    taken_ = 0;
    delivered_ = 0;
    script_ = BankScript{};
    hang_armed_ = false;
    hang_limit_ns_ = -1;
    hang_released_ = true;
    // The script was just emptied; the new version makes a worker that compares versions fetch the
    // empty one. The count goes on rather than back to 0, where it could match a version already
    // taken.
    script_version_.fetch_add(1, std::memory_order_acq_rel);
    // The old clock is kept alive past the lock, since threads may still be waiting on it and
    // would not notice a poke of the new one.
    old = std::exchange(clock_, std::make_shared<SteadyPaceClock>());
  }
  // A close still hanging on the old clock sees the release.
  old->poke();
}

void ReceiverControl::set_consumer_ready(std::function<bool()> ready) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumer_ready_ = std::move(ready);
}

// The callback is copied under the lock but called outside it, so it may use this control itself.
// It is fetched anew on each pass, so replacing or clearing it also ends or changes a wait under
// way. Room is tested before stop: when both hold, the result is true.
bool ReceiverControl::wait_consumer_ready(const std::function<bool()>& stop) const {
  for (;;) {
    std::function<bool()> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready = consumer_ready_;
    }
    if (!ready || ready()) return true;
    if (stop()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void ReceiverControl::poke() {
  std::shared_ptr<PaceClock> clock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clock = clock_;
  }
  clock->poke();
}

// ---- the air ----

// The scene's "receiver" block scripts what a simulated program run meets:
//   "pacing"        "real_time" (default) or "free"
//   "speed"         free pacing capped at this multiple of real time (0: none)
//   "usb3", "chip"  the adapter the opens find
//   "open_delay_ms" how long each open stays "opening"
//   "fail_opens"    {"count", "type" (open_error, usb_error, runtime_error,
//                   invalid_argument), "code", "text"}: the first opens fail
//   "hang_close"    true: the first stop or close of an open receiver never
//                   returns, as a USB call on a dying adapter may not
void ReceiverControl::apply_receiver_block_locked(const nlohmann::json& block) {
  if (block.is_null()) return;
  if (!block.is_object()) bad_block("", "must be an object");
  // Check the whole block before taking any of it.
  Pacing pacing = pacing_;
  // The copies start from the present values, so a key that is absent leaves its setting alone,
  // and a throw anywhere in the loop leaves all of them as they were.
  double speed = speed_;
  bool usb3 = usb3_;
  std::string chip = chip_;
  int64_t delay_ns = open_delay_ns_;
  int failures = open_failures_;
  std::exception_ptr failure = open_error_;
  // Unlike the others this starts at false: "hang_close": false or no such key leaves a hang armed
  // earlier in place.
  bool hang = false;
  for (const auto& [key, value] : block.items()) {
    if (key == "pacing") {
      const std::string name = block_string(value, key);
      if (name == "real_time") {
        pacing = Pacing::real_time;
      } else if (name == "free") {
        pacing = Pacing::free;
      } else {
        bad_block(key, "must be \"real_time\" or \"free\"");
      }
    } else if (key == "speed") {
      speed = block_number(value, key, 0, 1e6);
    } else if (key == "usb3") {
      usb3 = block_bool(value, key);
    } else if (key == "chip") {
      chip = block_string(value, key);
    } else if (key == "open_delay_ms") {
      // Milliseconds to nanoseconds before the cast, so fractions count: 2.5 gives 2,500,000 ns.
      delay_ns = static_cast<int64_t>(block_number(value, key, 0, 3.6e6) * 1e6);
    } else if (key == "fail_opens") {
      failure = block_failure(value);
      // Without a count one open fails. A count of 0 is accepted and fails none, because take_open
      // looks at the counter before the error.
      failures = value.contains("count") ? value["count"].get<int>() : 1;
    } else if (key == "hang_close") {
      hang = block_bool(value, key);
    } else {
      bad_block(key, "unknown key");
    }
  }
  pacing_ = pacing;
  speed_ = speed;
  usb3_ = usb3;
  chip_ = chip;
  open_delay_ns_ = delay_ns;
  open_failures_ = failures;
  open_error_ = failure;
  if (hang) {
    hang_armed_ = true;
    hang_limit_ns_ = -1;
    hang_released_ = false;
  }
}

// The caller holds mutex_. The scene is read on first need and kept until reset or set_scene; keys
// in its receiver block then overwrite what the setters stored before that first need.
void ReceiverControl::load_scene_locked() {
  if (scene_) return;
  const char* path = std::getenv("SIM_SCENE");
  // An empty SIM_SCENE counts as unset.
  const bool named = path != nullptr && *path != '\0';
  Scene scene = named ? Scene::load(path) : Scene::default_scene();
  try {
    apply_receiver_block_locked(scene.receiver);
  } catch (const std::invalid_argument& e) {
    if (!named) throw;
    // Adds the file name to a complaint about the block, which by itself does not say which file
    // it came from.
    throw std::invalid_argument(std::string("scene file ") + path + ": " + e.what());
  }
  // Stored last: if loading or the block throws, scene_ stays empty and the next open tries again.
  scene_ = std::make_shared<const Scene>(std::move(scene));
}

void ReceiverControl::set_scene(const Scene& scene) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applied before the scene is replaced, so a bad block throws with the previous scene still in
  // force. A source given to set_source still takes precedence over the new scene.
  apply_receiver_block_locked(scene.receiver);
  scene_ = std::make_shared<const Scene>(scene);
}

void ReceiverControl::set_source(std::function<std::unique_ptr<BankSource>()> make) {
  std::lock_guard<std::mutex> lock(mutex_);
  make_source_ = std::move(make);
}

std::unique_ptr<BankSource> ReceiverControl::make_source() {
  std::function<std::unique_ptr<BankSource>()> make;
  std::shared_ptr<const Scene> scene;
  Pacing pacing = Pacing::real_time;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    make = make_source_;
    pacing = pacing_;
    if (!make) {
      load_scene_locked();
      scene = scene_;
    }
  }
  // Called without the lock, so the factory may call back into this control; mutex_ is not
  // recursive. With a factory set, no scene is loaded.
  if (make) return make();
  // Paced by the clock, the air has to keep up: it renders ahead on workers.
  // Stepped banks come one at a time, rendered on the asking thread.
  const unsigned cores = std::thread::hardware_concurrency();
  // Half the cores, kept within 1 to 4: 2 cores give 1, 6 give 3, 16 give 4. hardware_concurrency
  // may return 0 when it does not know, which the lower bound turns into 1.
  const int threads = pacing == Pacing::stepped ? 1 : int(std::clamp(cores / 2, 1u, 4u));
  return make_air_source(*scene, threads);
}

// ---- pacing ----

void ReceiverControl::set_pacing(Pacing pacing, double speed) {
  std::lock_guard<std::mutex> lock(mutex_);
  pacing_ = pacing;
  // Negative, infinite and NaN speeds all become 0, which means no cap.
  speed_ = std::isfinite(speed) && speed > 0 ? speed : 0;
}

Pacing ReceiverControl::pacing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pacing_;
}

double ReceiverControl::speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

void ReceiverControl::set_clock(std::shared_ptr<PaceClock> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock ? std::move(clock) : std::make_shared<SteadyPaceClock>();
}

std::shared_ptr<PaceClock> ReceiverControl::clock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_;
}

// ---- opens and starts ----

void ReceiverControl::fail_opens(int count, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count without an error, or an error without a positive count, clears the failure, so a
  // counter above 0 comes with something to throw.
  open_failures_ = count > 0 && error ? count : 0;
  open_error_ = open_failures_ > 0 ? std::move(error) : nullptr;
}

void ReceiverControl::set_usb3(bool usb3) {
  std::lock_guard<std::mutex> lock(mutex_);
  usb3_ = usb3;
}

void ReceiverControl::set_chip(const std::string& chip) {
  std::lock_guard<std::mutex> lock(mutex_);
  chip_ = chip;
}

void ReceiverControl::set_paths(int paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_ = paths;
}

void ReceiverControl::set_open_delay_ns(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_delay_ns_ = ns > 0 ? ns : 0;
}

void ReceiverControl::fail_start(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_error_ = std::move(error);
}

// Handing the error over clears it, so one fail_start breaks a single start.
std::exception_ptr ReceiverControl::take_start_failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(start_error_, nullptr);
}

// Works in two locked steps with the delay between them unlocked, so a test can go on using the
// control while the receiver is opening. The outcome is read after the delay and therefore
// includes changes made during it.
ReceiverControl::OpenOutcome ReceiverControl::take_open(int64_t opened_at_ns) {
  int64_t delay_ns = 0;
  std::shared_ptr<PaceClock> clock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!make_source_) load_scene_locked();  // its receiver block scripts this open
    delay_ns = open_delay_ns_;
    clock = clock_;
  }
  if (delay_ns > 0) {
    // The stop condition is constantly false: a poke meant for another wait does not cut the
    // opening short.
    clock->wait_until(opened_at_ns + delay_ns, [] { return false; });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  OpenOutcome outcome;
  outcome.usb3 = usb3_;
  outcome.chip = chip_;
  outcome.paths = paths_;
  if (open_failures_ > 0) {
    --open_failures_;
    // Copied, not moved, since later opens may need the same error: after fail_opens(2, e) two
    // opens get e and the third gets none.
    outcome.error = open_error_;
  }
  return outcome;
}

void ReceiverControl::note_call(const ReceiverCall& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

std::vector<ReceiverCall> ReceiverControl::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// ---- deliveries ----

void ReceiverControl::release(uint64_t banks) {
  released_.fetch_add(banks, std::memory_order_acq_rel);
  poke();
}

// Both counts only grow between resets, and their difference is what is waiting: 5 released and 3
// taken leave 2. Testing and taking are separate calls, so they count on a single worker doing
// both.
bool ReceiverControl::bank_released() const {
  return taken_.load(std::memory_order_acquire) < released_.load(std::memory_order_acquire);
}

void ReceiverControl::take_release() { taken_.fetch_add(1, std::memory_order_acq_rel); }

// The count changes under the mutex that wait_delivered sleeps on; otherwise the notification
// could fall between its test and its sleep and be missed.
void ReceiverControl::note_delivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++delivered_;
  delivered_cv_.notify_all();
}

void ReceiverControl::worker_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++workers_;
}

void ReceiverControl::worker_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  --workers_;
  // Wakes waiters although nothing was delivered, so that they see the worker count reach 0 and
  // give up before their limit.
  delivered_cv_.notify_all();
}

bool ReceiverControl::wait_delivered(uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With no worker running this returns at once, so the worker has to be started before the wait.
  // The result depends on the count alone: a worker that delivered enough and then ended still
  // gives true.
  delivered_cv_.wait_for(lock, limit, [&] { return delivered_ >= count || workers_ == 0; });
  return delivered_ >= count;
}

bool ReceiverControl::step(uint64_t banks) {
  // The target is the total since reset, not just this step: after release(2), step(3) waits for 5
  // deliveries, including the 2 still owed.
  const uint64_t target = released_.fetch_add(banks, std::memory_order_acq_rel) + banks;
  poke();
  return wait_delivered(target);
}

uint64_t ReceiverControl::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

uint64_t ReceiverControl::released() const { return released_.load(std::memory_order_acquire); }

// ---- the stream script ----

void ReceiverControl::post(StreamEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.events.push_back(std::move(event));
    // Raised under the same lock as the push, so a worker that sees the new version finds the
    // event when it takes the script. The poke follows once the lock is free.
    script_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  poke();
}

void ReceiverControl::kill_worker(int reason, const std::string& what) {
  StreamEvent e;
  e.kind = StreamEvent::Kind::death;
  e.reason = reason;
  e.what = what;
  post(std::move(e));
}

void ReceiverControl::restart_fault(const std::string& what, uint32_t repeated_starts) {
  StreamEvent e;
  e.kind = StreamEvent::Kind::restart_fault;
  e.what = what;
  e.count = repeated_starts;
  post(std::move(e));
}

void ReceiverControl::drop_banks(uint64_t k) {
  StreamEvent e;
  e.kind = StreamEvent::Kind::drop;
  e.count = k;
  post(std::move(e));
}

void ReceiverControl::bump_generation() {
  StreamEvent e;
  e.kind = StreamEvent::Kind::bump;
  post(std::move(e));
}

void ReceiverControl::stall_ns(int64_t ns) {
  StreamEvent e;
  e.kind = StreamEvent::Kind::stall;
  e.ns = ns > 0 ? ns : 0;
  post(std::move(e));
}

bool ReceiverControl::stalling() const { return stalling_.load(std::memory_order_acquire); }

void ReceiverControl::set_stalling(bool stalling) { stalling_.store(stalling, std::memory_order_release); }

void ReceiverControl::stale_after_change(int banks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.stale_after_change = banks > 0 ? banks : 0;
    script_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  poke();
}

void ReceiverControl::set_bank_fs(double fs) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.fs = std::isfinite(fs) ? fs : 0;
  // No poke here, nor in the next two setters: the value waits for the next version check instead
  // of cutting a clock wait short.
  script_version_.fetch_add(1, std::memory_order_acq_rel);
}

void ReceiverControl::set_bank_lengths(const std::vector<size_t>& lengths) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces lengths not yet taken, whereas events posted one after another queue up.
  script_.lengths.assign(lengths.begin(), lengths.end());
  script_version_.fetch_add(1, std::memory_order_acq_rel);
}

void ReceiverControl::set_age_us(std::optional<double> age_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.age_us = age_us;
  script_version_.fetch_add(1, std::memory_order_acq_rel);
}

// The version is read under the lock that guards every change to the script, so it belongs exactly
// to the copy returned. A later change raises it again and cannot be overlooked.
BankScript ReceiverControl::take_script(uint64_t* version) {
  std::lock_guard<std::mutex> lock(mutex_);
  BankScript out;
  out.events = std::move(script_.events);
  out.lengths = std::move(script_.lengths);
  // A moved-from deque is valid but its contents are unspecified; clearing makes sure no event or
  // length is handed out twice.
  script_.events.clear();
  script_.lengths.clear();
  out.stale_after_change = std::exchange(script_.stale_after_change, 0);
  // Unlike the items above, fs and age stay in the script and are handed out again each time,
  // until set anew or reset.
  out.fs = script_.fs;
  out.age_us = script_.age_us;
  *version = script_version_.load(std::memory_order_acquire);
  return out;
}

// The pointer is borrowed, so the receiver must detach before it is destroyed.
void ReceiverControl::attach(ControlledReceiver* receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = receiver;
}

void ReceiverControl::detach(ControlledReceiver* receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A late detach from an earlier receiver must not unhook the one attached since.
  if (active_ == receiver) active_ = nullptr;
}

bool ReceiverControl::edit_status(const std::function<void(wsdr::RxStatus&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ == nullptr) return false;
  // Runs with mutex_ held, so the receiver cannot detach in the middle of the edit. For the same
  // reason the edit must not call methods of this control that lock.
  active_->edit_status(edit);
  return true;
}

// ---- hanging close ----

void ReceiverControl::hang_close(int64_t limit_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  hang_armed_ = true;
  hang_limit_ns_ = limit_ns;
  // Without this, the release of an earlier hang would let the new one through at once.
  hang_released_ = false;
}

void ReceiverControl::release_close() {
  // Set before the poke, so the woken thread finds it true. The flag stays set, so a release that
  // arrives before the close is not lost.
  hang_released_ = true;
  poke();
}

bool ReceiverControl::close_hanging() const { return hanging_.load(std::memory_order_acquire); }

// Passes straight through unless a hang is armed. Disarming it under the lock makes one hang_close
// hold up a single stop or close, and the wait then runs unlocked so that release_close and reset
// can reach it.
void ReceiverControl::close_hang_point() {
  int64_t limit_ns = -1;
  std::shared_ptr<PaceClock> clock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hang_armed_) return;
    hang_armed_ = false;
    limit_ns = hang_limit_ns_;
    clock = clock_;
  }
  // The limit counts from the moment the close gets here, not from the hang_close call. A limit of
  // 0 is already due; a negative one leaves only the release to end the wait.
  const int64_t until = limit_ns >= 0 ? clock->now_ns() + limit_ns : kForever;
  hanging_ = true;
  // The condition is evaluated without mutex_, which is why the release flag is atomic.
  clock->wait_until(until, [this] { return hang_released_.load(std::memory_order_acquire); });
  hanging_ = false;
}

}  // namespace sim
