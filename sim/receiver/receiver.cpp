// The simulated receiver: wsdr::Receiver over the synthetic air, with the
// real sampler's observable behaviour (settings, runs and generations, bank
// numbering, status, fault handling) and faults on cue from
// sim::ReceiverControl. With a fake USB bus in use (SIM_USB_BUS), the
// adapter must be on that bus to open, its link speed decides USB 2 or 3,
// and the stream is lost when it leaves the bus.

#include "sampler/receiver.h"

#include "sim/receiver/bank_source.h"
#include "sim/receiver/bus_adapter.h"
#include "sim/receiver/control.h"
#include "sim/receiver/pace_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace wsdr {

std::atomic<uint32_t> g_gen_max{0};

namespace {

constexpr uint16_t kChipPid = 0xB812;
constexpr size_t kBankBytes = 65'536;
constexpr int64_t kQuietNs = 29'999'999;  // settings must rest longer than this before a run
constexpr int64_t kBehindLimit = 64;      // banks the adapter holds for a late reader by default
// A deeper queue of posted bulk-IN transfers holds more: each takes this
// much of the stream, the most the sampler posts is kMaxTransfers.
constexpr int64_t kTransferBytes = 16'384;
constexpr int kMaxTransfers = 1024;
constexpr int kFaultsBeforeGivingUp = 4;
// How often the fake bus is looked at while streaming: a real adapter's
// transfers fail within milliseconds of unplugging; a few polls a second
// keep the file reads cheap.
constexpr std::chrono::milliseconds kBusPoll{50};

double tuned_hz(const RxSettings& s, double run_freq_hz) {
  return s.centre_hz > 0 ? s.centre_hz : run_freq_hz;
}

int width_for(double hz, int rate_sel, bool allow_40mhz, bool jaguar3) {
  if (!jaguar3 && rate_sel == 0) return 80;
  if (rate_sel > 2 || !allow_40mhz) return 20;
  if (jaguar3 || rate_sel == 1) return rate_sel == 1 ? 40 : 20;
  const double f = hz / 1e6;
  if (f < 3700) return 40;
  const double c = std::round((f - 5000) / 5);
  return c >= 18 && c <= 231 ? 40 : 20;
}

RxSettings normalised(RxSettings s, const RxInfo& info) {
  if (!(s.gain_db >= 0)) s.gain_db = 0;  // NaN too: a gain nobody can mean
  if (s.gain_db > info.max_gain_db) s.gain_db = info.max_gain_db;
  const int lowest = s.allow_gapped ? std::min(info.fastest_shift, info.gapped_shift) : info.fastest_shift;
  if (s.rate_sel < lowest) s.rate_sel = lowest;
  if (s.rate_sel > 5) s.rate_sel = 5;
  return s;
}

void raise_gen_max(uint32_t gen) {
  uint32_t seen = g_gen_max.load();
  while (seen < gen && !g_gen_max.compare_exchange_weak(seen, gen)) {
  }
}

// What one run streams with.
struct Run {
  BankMeta meta;
  double freq_hz = 0;  // the run's own wanted frequency
  uint32_t serial = 0;
  bool sweeping = false;
  int igi = -1;        // gain index at the run's start, -1 with keep_chip_gain
  bool live_gain = false;
  int64_t bank_ns = 0;
  int64_t behind_limit = kBehindLimit;  // banks held for a late reader
};

// How a run ended.
struct RunEnd {
  enum class Kind { normal, death, fault };
  Kind kind = Kind::normal;
  int reason = 0;
  std::string what;
  uint32_t repeated_starts = 0;
};

}  // namespace

struct Receiver::Impl final : sim::ControlledReceiver {
  Impl(std::shared_ptr<Logger> logger, RxInfo* receiver_info)
      : log(std::move(logger)), info(receiver_info), clock(control.clock()) {}

  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  std::shared_ptr<Logger> log;  // kept as the real sampler keeps it; the simulation logs nothing
  RxInfo* info;

  // Under the mutex: settings, status, change bookkeeping, sweep plan.
  mutable std::mutex mutex;
  RxSettings settings;
  RxStatus status;
  uint32_t generation = 0;
  uint32_t changes = 0;
  std::optional<int64_t> last_change_ns;
  std::vector<double> sweep_hz;
  double dwell_s = 0;
  double pause_s = 0;
  uint64_t sweep_step = 0;
  uint32_t sweep_passes = 0;
  uint32_t sweep_serial = 0;

  std::atomic<bool> session{false};
  int open_fd = -1;
  std::unique_ptr<sim::BankSource> source;
  std::shared_ptr<sim::PaceClock> clock;

  BankCallback callback;
  std::thread worker;
  std::atomic<bool> running{false};
  std::atomic<bool> restart{false};
  std::atomic<int> live_igi{80};

  // The fake bus, when one is in use at open: the adapter's identity there
  // and a watcher that marks it gone (and wakes the worker's waits) once it
  // has left the bus.
  std::atomic<bool> on_fake_bus{false};
  std::atomic<int> bus_id{0};
  std::atomic<bool> gone{false};
  std::thread bus_watch;
  std::mutex bus_watch_mutex;
  std::condition_variable bus_watch_cv;
  bool bus_watch_stop = false;
  std::atomic<uint32_t> gain_retries{0};

  // The worker's own.
  uint64_t seq_base = 0;
  int fault_streak = 0;
  uint64_t script_seen = 0;
  std::deque<sim::StreamEvent> events;
  std::deque<size_t> lengths;
  double fs_override = 0;
  std::optional<double> age_override;
  int stale_armed = 0;
  int64_t stall_until = -1;
  uint64_t pending_drop = 0;  // scripted drops not yet taken; they survive a run's end
  std::vector<uint8_t> bank = std::vector<uint8_t>(kBankBytes + 1);

  void edit_status(const std::function<void(RxStatus&)>& edit) override {
    std::lock_guard<std::mutex> lock(mutex);
    status.gain_retries = gain_retries.load();
    edit(status);
    gain_retries = status.gain_retries;
  }

  auto change_key(const RxSettings& s) const {
    const double hz = tuned_hz(s, s.freq_hz);
    const int width = width_for(hz, s.rate_sel, s.allow_40mhz, info->jaguar3);
    const bool gain_counts =
        !s.keep_chip_gain && (info->jaguar3 || !sweep_hz.empty() || s.rate_sel < info->fastest_shift);
    const int gain_part = gain_counts ? igi_for(s.gain_db, info->jaguar3) : 0;
    return std::make_tuple(channel_for(hz, width), width, s.rate_sel, s.keep_chip_gain, gain_part,
                           s.urb_depth);
  }

  // Ends the worker; no callback runs after this returns.
  void halt() {
    running = false;
    restart = true;
    clock->poke();
    if (worker.joinable()) worker.join();
    stop_bus_watch();
  }

  void start_bus_watch() {
    stop_bus_watch();
    if (!on_fake_bus) return;
    {
      std::lock_guard<std::mutex> lock(bus_watch_mutex);
      bus_watch_stop = false;
    }
    bus_watch = std::thread([this] { watch_bus(); });
  }

  void stop_bus_watch() {
    {
      std::lock_guard<std::mutex> lock(bus_watch_mutex);
      bus_watch_stop = true;
    }
    bus_watch_cv.notify_all();
    if (bus_watch.joinable()) bus_watch.join();
  }

  void watch_bus() {
    std::unique_lock<std::mutex> lock(bus_watch_mutex);
    while (!bus_watch_stop) {
      bus_watch_cv.wait_for(lock, kBusPoll, [this] { return bus_watch_stop; });
      if (bus_watch_stop) return;
      lock.unlock();
      const bool present = sim::on_bus(bus_id.load());
      if (!present) {
        gone = true;
        clock->poke();
        return;
      }
      lock.lock();
    }
  }

  // The end of a run whose adapter left the bus, as a real adapter's failing
  // transfers end it.
  static RunEnd adapter_left() { return {RunEnd::Kind::death, 0, "LIBUSB_ERROR_NO_DEVICE", 0}; }

  // The scripted outcome of opening the adapter's session.  A re-open
  // discards the old session first and refuses an adapter that came back on
  // the other link.
  void open_session(bool reopening, int64_t opened_at_ns) {
    if (reopening) session = false;
    std::optional<sim::BusAdapter> found;
    if (sim::bus_in_use()) {
      found = sim::first_bus_adapter();
      if (!found) throw OpenError(OpenError::kNotFound, "adapter not found");
    }
    sim::ReceiverControl::OpenOutcome outcome = control.take_open(opened_at_ns);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (found) {
      outcome.usb3 = found->speed >= 4;  // SuperSpeed and faster
      bus_id = found->id;
      gone = false;
    }
    on_fake_bus = found.has_value();
    if (reopening && outcome.usb3 != info->usb3) {
      throw std::runtime_error(std::string("the adapter came back at USB ") + (outcome.usb3 ? "3" : "2"));
    }
    last_outcome = outcome;
    if (reopening) session = true;
  }
  sim::ReceiverControl::OpenOutcome last_outcome;

  void reopen() {
    open_session(true, clock->now_ns());
    std::lock_guard<std::mutex> lock(mutex);
    ++status.reopens;
  }

  // ---- the worker ----

  void run_worker() {
    seq_base = 0;
    fault_streak = 0;
    stall_until = -1;
    pending_drop = 0;
    const sim::Pacing pacing = control.pacing();
    const double speed = control.speed();
    for (;;) {
      if (!running) break;
      if (pacing != sim::Pacing::stepped) debounce();
      if (!running) break;
      if (gone) {
        after_fault(adapter_left());
        break;
      }
      restart = false;
      Run run = begin_run();
      const RunEnd end = stream(run, pacing, speed);
      if (end.kind == RunEnd::Kind::normal) continue;
      if (!after_fault(end)) break;
    }
    control.set_stalling(false);
    {
      std::lock_guard<std::mutex> lock(mutex);
      status.worker_alive = false;
    }
    control.worker_ended();
  }

  void debounce() {
    for (;;) {
      std::optional<int64_t> last;
      {
        std::lock_guard<std::mutex> lock(mutex);
        last = last_change_ns;
      }
      if (!last || !running || gone) return;
      if (clock->now_ns() - *last > kQuietNs) return;
      clock->wait_until(*last + kQuietNs + 1, [this] { return !running.load() || gone.load(); });
    }
  }

  Run begin_run() {
    Run run;
    RxSettings s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = settings;
      run.freq_hz = s.freq_hz;
      run.sweeping = !sweep_hz.empty();
      run.meta.sweep_index = -1;
      run.meta.sweep_pass = 0;
      if (run.sweeping) {
        // The plan is kept and reported; the simulation does not step it.
        const size_t i = sweep_step % sweep_hz.size();
        run.freq_hz = sweep_hz[i];
        run.meta.sweep_index = static_cast<int>(i);
        run.meta.sweep_pass = static_cast<int>(sweep_passes);
      }
      ++generation;
      raise_gen_max(generation);
      run.serial = changes;
      status.state = RxState::starting;
      status.sweep_index = run.meta.sweep_index;
      status.sweep_pass = run.meta.sweep_pass;
      run.meta.gen = generation;
    }
    const double hz = tuned_hz(s, run.freq_hz);
    const int width = width_for(hz, s.rate_sel, s.allow_40mhz, info->jaguar3);
    const int channel = channel_for(hz, width);
    const double centre_hz = centre_of(channel).hz;  // the air needs no retune
    const bool gapped = s.rate_sel < info->fastest_shift;
    run.igi = s.keep_chip_gain ? -1 : igi_for(s.gain_db, info->jaguar3);
    run.live_gain = !run.sweeping && !gapped && !info->jaguar3 && !s.keep_chip_gain;
    run.bank_ns = int64_t{102'400} << s.rate_sel;  // 8192 samples of 12.5 ns << rate_sel
    if (s.urb_depth > 0) {
      run.behind_limit = int64_t{std::min(s.urb_depth, kMaxTransfers)} * kTransferBytes / int64_t{kBankBytes};
    }

    run.meta.serial = run.serial;
    run.meta.fs = 80'000'000.0 / double(1 << s.rate_sel);
    run.meta.centre_hz = centre_hz;
    run.meta.shift_hz = run.freq_hz - centre_hz;
    run.meta.paths = info->paths;
    run.meta.jaguar3 = info->jaguar3;
    run.meta.gapped = gapped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      status.channel = channel;
      status.width_mhz = width;
      status.centre_hz = centre_hz;
      status.fs = run.meta.fs;
      status.gen = run.meta.gen;
      status.serial = run.serial;
      status.gapped = gapped;
      status.state = RxState::streaming;
    }
    source->begin_run(centre_hz, s.rate_sel);
    if (run.igi >= 0) source->set_gain_db((80 - run.igi) * info->db_per_step);
    return run;
  }

  void take_script() {
    sim::BankScript script = control.take_script(&script_seen);
    for (sim::StreamEvent& e : script.events) events.push_back(std::move(e));
    if (!script.lengths.empty()) lengths = std::move(script.lengths);
    if (script.stale_after_change > 0) stale_armed = script.stale_after_change;
    fs_override = script.fs;
    age_override = script.age_us;
  }

  void count_drops(uint64_t n, bool at_start) {
    if (n == 0) return;
    source->skip_banks(n);
    seq_base += n;
    std::lock_guard<std::mutex> lock(mutex);
    (at_start ? status.dropped_at_start : status.dropped_later) += n;
  }

  RunEnd stream(Run& run, sim::Pacing pacing, double speed) {
    int64_t start_ns = clock->now_ns();
    uint64_t slot = 0;  // bank slots of this run, delivered or dropped
    bool first_done = false;
    int last_igi = run.igi;
    int stale_left = -1;  // banks of this run still to come after a key change; -1 before one

    auto script_changed = [this] { return control.script_version() != script_seen; };
    for (;;) {
      if (gone) return adapter_left();
      if (script_changed()) take_script();
      while (!events.empty()) {
        sim::StreamEvent e = std::move(events.front());
        events.pop_front();
        switch (e.kind) {
          case sim::StreamEvent::Kind::death:
            return {RunEnd::Kind::death, e.reason, e.what, 0};
          case sim::StreamEvent::Kind::restart_fault:
            return {RunEnd::Kind::fault, 0, e.what, static_cast<uint32_t>(e.count)};
          case sim::StreamEvent::Kind::bump:
            return {};
          case sim::StreamEvent::Kind::drop:
            pending_drop += e.count;
            break;
          case sim::StreamEvent::Kind::stall:
            stall_until = clock->now_ns() + e.ns;
            break;
        }
      }
      if (!running) return {};

      if (stall_until >= 0) {
        control.set_stalling(true);
        clock->wait_until(stall_until, [&] { return !running.load() || script_changed() || gone.load(); });
        if (clock->now_ns() >= stall_until) {
          stall_until = -1;
          control.set_stalling(false);
        }
        continue;
      }

      if (pacing == sim::Pacing::stepped && !control.bank_released()) {
        // A change takes effect only at the next released bank.
        clock->wait_until(sim::kForever, [&] {
          return !running.load() || script_changed() || control.bank_released() || gone.load();
        });
        continue;
      }

      if (restart) {
        if (stale_left < 0) stale_left = std::exchange(stale_armed, 0);
        if (stale_left == 0) return {};
      }

      if (pending_drop > 0) {
        count_drops(pending_drop, !first_done);
        slot += pending_drop;
        pending_drop = 0;
      }

      double age_us = 0;
      if (pacing == sim::Pacing::real_time || (pacing == sim::Pacing::free && speed > 0)) {
        const double period_ns = pacing == sim::Pacing::real_time ? double(run.bank_ns) : run.bank_ns / speed;
        int64_t due = start_ns + static_cast<int64_t>(double(slot) * period_ns);
        const int64_t now = clock->now_ns();
        if (now < due) {
          clock->wait_until(due, [&] {
            return !running.load() || (restart.load() && stale_left <= 0) || script_changed() || gone.load();
          });
          continue;
        }
        if (pacing == sim::Pacing::real_time) {
          const int64_t behind = (now - due) / run.bank_ns;
          if (behind > run.behind_limit) {
            // The adapter's ring has been overrun: the oldest banks are gone.
            const uint64_t skipped = uint64_t(behind - run.behind_limit);
            count_drops(skipped, !first_done);
            slot += skipped;
            due = start_ns + int64_t(slot) * run.bank_ns;
          }
          age_us = double(now - due) / 1000.0;
        }
      }

      if (pacing == sim::Pacing::free &&
          !control.wait_consumer_ready([&] { return !running.load() || script_changed() || gone.load(); })) {
        continue;
      }
      if (pacing == sim::Pacing::stepped) control.take_release();
      int igi = run.igi;
      if (run.live_gain) {
        igi = live_igi.load();
        if (igi != last_igi) {
          source->set_gain_db((80 - igi) * info->db_per_step);
          last_igi = igi;
        }
      }
      const int64_t render_ns = first_done ? 0 : clock->now_ns();
      source->render_bank(bank.data());
      if (!first_done) {
        // The adapter's first bank of a run comes when it is there: the
        // air's own start-up work for a new run (lines built, phases sought,
        // filters designed) is not the reader falling behind, so the run's
        // pace starts that much later.
        start_ns += clock->now_ns() - render_ns;
      }
      ++slot;

      if (!first_done) {
        first_done = true;
        fault_streak = 0;
        std::lock_guard<std::mutex> lock(mutex);
        status.error.clear();
      }
      BankMeta& meta = run.meta;
      meta.seq = seq_base++;
      meta.gain_db = igi >= 0 ? (80 - igi) * info->db_per_step : -1;
      meta.age_us = age_override ? *age_override : age_us;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++status.banks;
        const bool follows = !run.sweeping && changes == run.serial;
        meta.shift_hz = (follows ? settings.freq_hz : run.freq_hz) - meta.centre_hz;
      }
      BankMeta shown = meta;
      if (fs_override > 0) shown.fs = fs_override;
      size_t length = kBankBytes;
      if (!lengths.empty()) {
        length = lengths.front();
        lengths.pop_front();
        if (length > bank.size()) bank.resize(length);
      }
      // A callback that throws ends the run like any stream fault (an empty
      // one throws std::bad_function_call).
      std::optional<std::string> thrown;
      try {
        callback(bank.data(), length, shown);
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      control.note_delivered();
      if (thrown) return {RunEnd::Kind::fault, 0, *thrown, 0};
      if (restart && stale_left > 0) --stale_left;
    }
  }

  // Fault handling after a run; false ends the worker.
  bool after_fault(const RunEnd& end) {
    std::string text;
    RxState state = RxState::starting;
    uint8_t reason = 0;
    bool ends = false;
    if (end.kind == RunEnd::Kind::death) {
      ends = true;
      if (end.reason == 0) {
        text = "adapter lost: " + end.what;
        state = RxState::lost;
      } else if (end.reason == 1) {
        text = "stream wedged, open the adapter again: " + end.what;
        state = RxState::error;
        reason = 1;
      } else {
        text = "stream keeps failing: " + end.what;
        state = RxState::error;
        reason = 2;
      }
    } else if (fault_streak++ < kFaultsBeforeGivingUp) {
      text = "stream fault (restarting): " + end.what;
    } else {
      text = "stream keeps failing: " + end.what;
      state = RxState::error;
      reason = 2;
      ends = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++status.faults;
      status.state = state;
      status.error = text;
      status.last_fault = text;
      status.fault_reason = reason;
      status.repeated_starts += end.repeated_starts;
    }
    if (ends) return false;
    if ((fault_streak == 2 || fault_streak == 4) && open_fd < 0) {
      std::fprintf(stderr, "receiver: %d stream faults in a row, re-opening the adapter (%s)\n", fault_streak,
                   end.what.c_str());
      set_state(RxState::opening, "");
      try {
        reopen();
      } catch (const OpenError& e) {
        set_state(e.code() == 0 ? RxState::lost : RxState::error,
                  std::string("re-open after stream faults failed: ") + e.what());
        return false;
      } catch (const std::exception& e) {
        set_state(RxState::error, std::string("re-open after stream faults failed: ") + e.what());
        return false;
      }
    }
    return true;
  }

  void set_state(RxState state, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    status.state = state;
    if (!text.empty()) status.error = text;
  }
};

Receiver::Receiver(std::shared_ptr<Logger> log) : impl_(std::make_unique<Impl>(std::move(log), &info)) {}

Receiver::~Receiver() { close(); }

void Receiver::open(uint16_t pid, const RxSettings& s, int bus, const std::string& port, int fd) {
  close();
  Impl& m = *impl_;
  m.control.note_call({sim::ReceiverCall::Kind::open, pid, s, bus, port, fd});
  if (s.rate_sel < 0 || s.rate_sel > 5) throw std::invalid_argument("rate_sel must be 0..5");
  m.clock = m.control.clock();
  const int64_t opened_at_ns = m.clock->now_ns();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.settings = s;
    m.status = RxStatus{};
    m.status.state = RxState::opening;
  }
  // The open is done at the width the settings ask for before they are
  // normalised (an adapter on USB 2 then retunes at its first run).
  const double hz = tuned_hz(s, s.freq_hz);
  const int width = width_for(hz, s.rate_sel, s.allow_40mhz, false);
  const int channel = channel_for(hz, width);
  try {
    if (pid == 0) throw std::invalid_argument("pid required");
    if (pid != kChipPid) throw OpenError(OpenError::kNotFound, "adapter not found");
    m.open_session(false, opened_at_ns);
    m.source = m.control.make_source();
  } catch (...) {
    m.source.reset();
    m.set_state(RxState::closed, "");
    throw;
  }
  m.open_fd = fd;
  const bool usb3 = m.last_outcome.usb3;
  info.pid = pid;
  info.jaguar3 = false;
  info.usb3 = usb3;
  info.chip = m.last_outcome.chip;
  info.fastest_shift = usb3 ? 1 : 4;
  info.gapped_shift = 0;
  info.paths = m.last_outcome.paths;
  info.max_gain_db = 49.4;
  info.db_per_step = 0.95;
  m.session = true;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.generation = g_gen_max.load();
    m.sweep_hz.clear();
    m.dwell_s = 0;
    m.pause_s = 0;
    m.sweep_step = 0;
    m.sweep_passes = 0;
    m.settings = normalised(m.settings, info);
    m.live_igi = igi_for(m.settings.gain_db, info.jaguar3);
    m.status.state = RxState::closed;
    m.status.channel = channel;
    m.status.width_mhz = width;
  }
  m.control.attach(impl_.get());
}

void Receiver::start(BankCallback cb) {
  Impl& m = *impl_;
  if (!m.session) throw std::logic_error("Receiver::start before open");
  if (m.worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (m.status.worker_alive) return;
    }
    m.worker.join();
  }
  if (std::exception_ptr e = m.control.take_start_failure()) std::rethrow_exception(e);
  m.callback = std::move(cb);
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.status.worker_alive = true;
  }
  m.running = true;
  m.restart = false;
  m.control.worker_started();
  try {
    m.worker = std::thread([&m] { m.run_worker(); });
  } catch (const std::system_error& e) {
    m.running = false;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      m.status.worker_alive = false;
    }
    m.control.worker_ended();
    throw std::system_error(e.code(), "thread constructor failed");
  }
  try {
    m.start_bus_watch();
  } catch (const std::system_error& e) {
    m.halt();
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

void Receiver::set(const RxSettings& s) {
  Impl& m = *impl_;
  m.control.note_call({sim::ReceiverCall::Kind::set, 0, s, 0, "", -1});
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    const RxSettings n = normalised(s, info);
    changed = m.change_key(n) != m.change_key(m.settings);
    m.settings = n;
    m.live_igi = igi_for(n.gain_db, info.jaguar3);
    if (changed) {
      m.last_change_ns = m.clock->now_ns();
      ++m.changes;
    }
  }
  if (changed) {
    m.restart = true;
    m.clock->poke();
  }
}

RxSettings Receiver::settings() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->settings;
}

RxStatus Receiver::status() const {
  const Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mutex);
  RxStatus s = m.status;
  s.gain_retries = m.gain_retries.load();
  s.retune_pending = m.changes != s.serial && s.state != RxState::closed;
  return s;
}

void Receiver::stop() {
  Impl& m = *impl_;
  m.halt();
  if (m.session) m.control.close_hang_point();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.status.state != RxState::lost) m.status.state = RxState::closed;
}

void Receiver::close() {
  Impl& m = *impl_;
  m.halt();
  if (m.session) m.control.close_hang_point();
  m.control.detach(impl_.get());
  m.session = false;
  m.source.reset();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.status.state = RxState::closed;
}

void Receiver::sweep(const std::vector<double>& hz, double dwell_s, double pause_s) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (hz.empty() && m.sweep_hz.empty()) return;
    m.sweep_hz = hz;
    m.dwell_s = dwell_s;
    m.pause_s = pause_s;
    m.sweep_step = 0;
    m.sweep_passes = 0;
    ++m.sweep_serial;
    m.last_change_ns = m.clock->now_ns();
    ++m.changes;
  }
  m.restart = true;
  m.clock->poke();
}

bool Receiver::sweeping() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return !impl_->sweep_hz.empty();
}

void Receiver::reopen() { impl_->reopen(); }

void Receiver::set_state(RxState state, const std::string& text) { impl_->set_state(state, text); }

}  // namespace wsdr
