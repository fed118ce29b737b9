// Requests, the dsp thread's loop and tuning.

#include "receiver/radio.h"

#include "receiver/log.h"
#include "receiver/scan/scan_plan.h"
#include "receiver/threads.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace zk {
namespace {

// Turns requests into tuning and bank handling. A request stores its parameters and mode under
// state_mutex and raises generation; dsp_loop compares that with handled_generation on the next
// bank and either restarts the mode through change_mode or goes on through handle_bank. tune hands
// new settings to the receiver under receiver_mutex and then records the frequency and rate under
// state_mutex, never holding both locks together. While no banks come, the loop checks the
// receiver and ends if its worker has stopped.
constexpr double kFiveMhz = 5'000'000.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- requests (user-interface thread) ----

void Radio::watch(double hz, Kind kind) {
  if (!tunes(hz)) {
    logf(kWarning, "radio: watch %.3f MHz refused: the adapter tunes %.0f-%.0f MHz", hz / 1e6, kTuneLoHz / 1e6,
         kTuneHiHz / 1e6);
    return;
  }
  std::lock_guard lock(state_mutex);
  if (!adapter_open) return;
  watch_hz = hz;
  watch_kind = kind;
  mode = kWatch;
  // Raised even when the frequency and kind are unchanged, so repeating a request starts the watch
  // afresh.
  ++generation;
}

void Radio::scan(double hz, Kind kind) {
  std::lock_guard lock(state_mutex);
  if (!adapter_open) return;
  if (hz > 0) {
    scan_hz = hz;
    scan_kind = kind;
  } else {
    // Without a frequency of its own, a scan started from a watch remembers the watched one; from
    // any other mode it stores 0. finish_scan uses the value to choose what to watch afterwards.
    scan_hz = mode == kWatch ? watch_hz : 0;
    scan_kind = watch_kind;
  }
  mode = kScan;
  ++generation;
  scan_step.store(0);
  scan_steps.store(ScanPlan::plan().size());
}

void Radio::sweep(double lo_hz, double hi_hz) {
  std::lock_guard lock(state_mutex);
  if (!adapter_open) return;
  sweep_plan.start(lo_hz, hi_hz);
  mode = kSweep;
  ++generation;
}

void Radio::idle() {
  std::lock_guard lock(state_mutex);
  if (!adapter_open) return;
  mode = kIdle;
  ++generation;
}

void Radio::stream_test(int shift, double seconds) {
  std::lock_guard lock(state_mutex);
  if (!adapter_open) return;
  mode = kTest;
  ++generation;
  rate_shift = shift;
  // Any duration is taken: NaN and negatives as none, the rest saturated.
  const double ms = std::trunc(seconds * 1000.0);
  int64_t duration = 0;
  // The limit lies just below INT64_MAX, about 9.223e18, so the cast below cannot overflow. NaN
  // fails both comparisons and leaves 0, while 1.5 s gives 1500.
  if (ms >= 9.2e18) {
    duration = INT64_MAX;
  } else if (ms > 0) {
    duration = static_cast<int64_t>(ms);
  }
  test_ms.store(duration);
}

bool Radio::set_watch_rate(int shift) {
  std::lock_guard lock(state_mutex);
  if (shift == watch_shift) return false;
  // generation is not raised here, so a running watch keeps its rate until begin_watch next reads
  // this value.
  watch_shift = shift;
  fallback.watch_rate_set();
  return true;
}

bool Radio::set_offset_tuning(bool on) {
  std::lock_guard lock(state_mutex);
  if (on == offset_tuning) return false;
  offset_tuning = on;
  return true;
}

// ---- the dsp thread ----

void Radio::dsp_loop() {
  boost_thread("dsp");
  keep_off_slow_cores("dsp", fast_cores.load());

  Bank bank;
  while (!stop.load()) {
    bool have_bank = false;
    {
      std::unique_lock lock(bank_mutex);
      // One deadline serves the whole wait, so spurious wake-ups cannot stretch it beyond 200 ms.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (banks.empty() && !stop.load()) {
        if (bank_ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
      if (stop.load()) break;
      // Checked again after a timeout, so a bank that arrived right at the deadline is still
      // taken. It is moved out here and handled after bank_mutex is released.
      if (!banks.empty()) {
        bank = std::move(banks.front());
        banks.pop_front();
        have_bank = true;
      }
    }

    if (!have_bank) {
      // No bank for 200 ms: is the receiver still there?
      if (!running.load() || !has_receiver()) continue;
      const wsdr::RxStatus status = receiver_status();
      if (stop.load()) break;
      note_faults(status);
      if (status.worker_alive) continue;
      logf(kError, "radio: receiver stopped%s: %s", status.fault_reason == 1 ? " (C2H wedged)" : "",
           status.error.c_str());
      std::lock_guard lock(state_mutex);
      receiver_dead = true;
      if (status.fault_reason == 1) receiver_wedged = true;
      const int stopped = status.fault_reason == 1   ? FallbackPolicy::kWedged
                          : status.fault_reason == 2 ? FallbackPolicy::kGaveUp
                                                     : 0;
      fallback.receiver_stopped(stopped, mode == kWatch, rate_of_shift(rate_shift));
      // Ends the thread's loop, not just this turn: requests made after this are no longer picked
      // up by it.
      break;
    }

    const auto start = std::chrono::steady_clock::now();
    int current_mode;
    Kind kind;
    uint64_t current_generation;
    {
      // One lock covers all three reads, so mode, kind and generation belong to the same request.
      std::lock_guard lock(state_mutex);
      current_mode = mode;
      kind = watch_kind;
      current_generation = generation;
    }
    if (current_generation == handled_generation) {
      handle_bank(bank, current_mode, kind);
    } else {
      // Noted before the change is carried out. A request arriving meanwhile raises generation
      // past this value and is picked up with the next bank.
      handled_generation = current_generation;
      change_mode(bank, current_mode, kind);
    }

    // The buffer goes back once the handlers return, so none of them may keep a reference into the
    // bank's bytes.
    give_back(std::move(bank.bytes));
    busy_s += seconds_since(start);

    const int64_t now = now_ms();
    if (now - load_at_ms >= 1000) measure_load(now);
  }
  bank = Bank{};
}

void Radio::handle_bank(Bank const& bank, int current_mode, Kind kind) {
  switch (current_mode) {
    case kScan:
      handle_scan(bank);
      break;
    case kWatch:
      if (kind == Kind::hdzero) {
        handle_watch_hdz(bank);
      } else {
        handle_watch(bank);
      }
      break;
    case kTest:
      handle_test(bank);
      break;
    case kSweep:
      handle_sweep(bank);
      break;
    default:
      break;
  }
}

void Radio::change_mode(Bank const& bank, int new_mode, Kind kind) {
  // Queued blocks keep the old front end alive until they are decoded.
  front_end.reset();
  last_bank_gen = -1;
  end_hdz();

  if (new_mode == kWatch) {
    begin_watch();
    // This bank was usually sampled before the retune. It is passed on all the same, and the scan,
    // sweep and HDZero handlers drop banks whose frequency does not match.
    handle_bank(bank, kWatch, kind);
    return;
  }
  fallback.watch_ended();
  switch (new_mode) {
    case kScan:
      begin_scan();
      break;
    case kTest:
      begin_test();
      break;
    case kSweep:
      begin_sweep();
      break;
    default:
      return;
  }
  handle_bank(bank, new_mode, kind);
}

void Radio::measure_load(int64_t now) {
  const wsdr::RxStatus status = receiver_status();
  note_faults(status);
  std::lock_guard lock(state_mutex);
  // The share of wall time spent on banks: 0.25 s busy over 1000 ms gives 0.25. The caller waits
  // for at least 1000 ms, so the divisor is not zero.
  dsp_load = busy_s / (double(now - load_at_ms.load()) / 1000.0);
  busy_s = 0;
  load_at_ms.store(now);
  // fetch_add returns the old count, so the 5th, 10th and 15th calls qualify. The count advances
  // in every mode because it is evaluated before the mode test.
  if (ticks.fetch_add(1) % 5 == 4 && mode == kWatch) log_watch(status);
}

void Radio::note_faults(wsdr::RxStatus const& status) {
  // The counter is compared with the last value seen, so several faults between two looks give one
  // log line with the new total.
  if (status.faults == faults_seen) return;
  faults_seen = status.faults;
  logf(kWarning, "radio: stream fault %llu (%llu banks so far, %u repeated starts): %s",
       static_cast<unsigned long long>(status.faults), static_cast<unsigned long long>(status.banks),
       static_cast<unsigned>(status.repeated_starts), status.last_fault.c_str());
}

void Radio::begin_watch() {
  double hz;
  Kind kind;
  int shift;
  {
    std::lock_guard lock(state_mutex);
    hz = watch_hz;
    kind = watch_kind;
    shift = fallback.rate_for(watch_shift);
    snr_db = -1;
  }
  if (kind == Kind::hdzero) {
    begin_watch_hdz(hz);
    return;
  }
  logf(kInfo, "radio: watch %.3f MHz at %.0f MS/s", hz / 1e6, rate_of_shift(shift) / 1e6);
  fallback.watch_started(now_ms(), true);
  // Must precede tune, which asks gain for the value to write. restart_snr likewise drops samples
  // gathered at the old frequency before the new ones come.
  gain.watch_started(hz);
  restart_snr();
  tune(hz, shift, true, Kind::analog);
}

void Radio::tune(double hz, int shift, bool watching, Kind kind) {
  wsdr::RxSettings settings;
  {
    std::lock_guard lock(receiver_mutex);
    // Starting from the receiver's present settings carries over the fields not assigned below.
    if (receiver) settings = receiver->settings();
  }
  settings.freq_hz = hz;

  bool forced = false;
  double centre = 0;
  int urb_depth = 0;
  {
    std::lock_guard lock(state_mutex);
    forced = kind == Kind::analog && watching && offset_tuning;
    if (forced) centre = offset_centre(hz, rate_of_shift(shift));
    // A watch at 40 MS/s keeps a deep queue of transfers posted to ride out
    // the host's scheduling hiccups; elsewhere the sampler's default does.
    if (watching && shift == 1 && usb3) urb_depth = 768;
  }
  // The environment variable, when set, overrides both the deep queue and the default, in every
  // mode.
  if (char const* text = std::getenv("WSDR_URB_DEPTH")) urb_depth = parse_urb_depth(text);
  if (forced) {
    logf(kInfo, "radio: hardware centre %.0f MHz (pilot %+.1f MHz beside it)", centre / 1e6, (hz - centre) / 1e6);
  }

  settings.centre_hz = centre;
  settings.rate_sel = shift;
  settings.allow_40mhz = true;
  settings.keep_chip_gain = false;
  settings.gain_db = gain.for_tune(watching);
  settings.allow_gapped = false;
  settings.urb_depth = urb_depth;
  {
    std::lock_guard lock(receiver_mutex);
    if (receiver) receiver->set(settings);
  }

  std::lock_guard lock(state_mutex);
  // Stored after the receiver has its settings. The HDZero handler compares each bank with freq_hz
  // to drop those still sampled at the old frequency.
  freq_hz = hz;
  rate_shift = shift;
}

double Radio::offset_centre(double hz, double rate) const {
  // A 5 MHz grid about 6 MHz from the carrier keeps the carrier out of the
  // adapter's DC blind spot.
  const double c0 = std::round(hz / kFiveMhz) * kFiveMhz;
  if (rate < 40'000'000.0) return c0;
  double best = c0 - 3 * kFiveMhz;
  double best_miss = std::fabs(std::fabs(hz - best) - 6'000'000.0);
  // For 5802 MHz, c0 is 5800. The candidate 5795 lies 7 MHz away and misses by 1, 5805 misses by 3
  // and 5810 by 2, so 5795 wins. The strict comparison below keeps the lower centre on a tie: for
  // 5800 MHz, 5795 and 5805 both miss by 1 and 5795 stays.
  for (int k = -2; k <= 3; ++k) {
    const double candidate = c0 + k * kFiveMhz;
    const double miss = std::fabs(std::fabs(hz - candidate) - 6'000'000.0);
    if (miss < best_miss) {
      best = candidate;
      best_miss = miss;
    }
  }
  return best;
}

}  // namespace zk
