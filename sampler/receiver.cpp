// The Receiver: the adapter session, the worker that retunes and runs the
// bank stream, numbers the banks and decides after a faulty run between
// restarting, re-opening and giving up.

#include "sampler/receiver.h"

#include "sampler/receiver_impl.h"
#include "sampler/settings_env.h"
#include "sampler/stream8822b.h"
#include "sampler/stream8822c.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wsdr {

// Highest run generation reached in this process. open() continues from it, so a receiver opened
// later does not start numbering from zero again.
std::atomic<uint32_t> g_gen_max{0};

namespace {

using Nanos = std::chrono::nanoseconds;

// One nanosecond short of 30 ms, so that the strict comparison in iteration() passes at exactly 30
// ms.
constexpr Nanos kQuiet{29'999'999};
constexpr Nanos kDebounceSlice = std::chrono::milliseconds(10);
constexpr Nanos kRetuneGap = std::chrono::milliseconds(200);
constexpr Nanos kRunGap = std::chrono::milliseconds(10);
constexpr Nanos kPauseSlice = std::chrono::milliseconds(10);
constexpr double kMaxPauseS = 9'223'372'036.0;
constexpr size_t kBankBytes = 65536;

// A NaN frequency counts as 0 Hz; infinities are limited by the channel
// arithmetic before any conversion.
double finite_or_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// A fixed centre wins over the wanted frequency; a NaN centre fails the comparison and counts as
// not set.
double tuned_hz(RxSettings const& s, double wanted) { return s.centre_hz > 0 ? s.centre_hz : finite_or_zero(wanted); }

bool is_jaguar3(uint16_t pid) { return pid == 0xC812 || pid == 0xA81A; }

// Channel width of a run (`for_open`: the rule of the first tuning).
int width_for(RxSettings const& s, double hz, bool jaguar3, bool for_open) {
  // The order of these tests matters: the 80 MHz case comes before allow_40mhz is looked at, so
  // that setting does not limit it.
  if (for_open && jaguar3 && !s.allow_gapped) return 20;
  if (s.rate_sel == 0 && !jaguar3) return 80;
  if (s.rate_sel > 2 || !s.allow_40mhz) return 20;
  // Past this line only the 8822B at rate shift 2 is left. It gets 40 MHz below 3700 MHz, and
  // above that only where the 5 MHz channel number falls in 18..231; 5180 MHz gives 36 and passes.
  if (jaguar3 || s.rate_sel == 1) return s.rate_sel == 1 ? 40 : 20;
  const double f = hz / 1e6;
  if (f < 3700) return 40;
  const double c = std::round((f - 5000) / 5);
  return c >= 18 && c <= 231 ? 40 : 20;
}

// What the chip is tuned to for a request. centre_hz is the centre of the channel, not the wanted
// frequency; the difference travels to the callback as shift_hz.
struct Tuning {
  int width = 20;
  int channel = 0;
  double centre_hz = 0;
};

Tuning tuning_for(RxSettings const& s, double wanted, bool jaguar3, bool for_open) {
  const double hz = tuned_hz(s, wanted);
  Tuning t;
  t.width = width_for(s, hz, jaguar3, for_open);
  t.channel = channel_for(hz, t.width);
  t.centre_hz = centre_of(t.channel).hz;
  return t;
}

// Limits settings to what the opened adapter can do, so `info` must be filled in first. On an
// 8822B at USB 2 the fastest shift is 4: a requested shift of 1 becomes 4, unless allow_gapped
// lets it stand.
RxSettings normalised(RxSettings s, RxInfo const& info) {
  if (!(s.gain_db >= 0)) s.gain_db = 0;  // NaN too
  if (s.gain_db > info.max_gain_db) s.gain_db = info.max_gain_db;
  const int lowest = s.allow_gapped ? std::min(info.fastest_shift, info.gapped_shift) : info.fastest_shift;
  if (s.rate_sel < lowest) s.rate_sel = lowest;
  if (s.rate_sel > 5) s.rate_sel = 5;
  return s;
}

// Default depth is 256 transfers at 20 MS/s and faster or on the 8822C/E, else 64; an explicit
// value is capped at 1024.
int urb_depth_of(RxSettings const& s, bool jaguar3) {
  if (s.urb_depth > 0) return std::min(s.urb_depth, 1024);
  return jaguar3 || s.rate_sel < 3 ? 256 : 64;
}

// An environment value in atoi's form, or `fallback` when unset.
int env_or(char const* name, int fallback) {
  char const* v = std::getenv(name);
  return v != nullptr ? env_int(v) : fallback;
}

void print_line(char const* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The opener each Receiver is constructed with; open() and reopen() both go through it. When the
// session's open throws, the half-opened session is destroyed on the way out.
std::unique_ptr<Session> open_session(std::shared_ptr<Logger> const& log, OpenOpts const& o) {
  auto s = std::make_unique<Session>(log);
  s->open(o);
  return s;
}

}  // namespace

// The worker: one object per worker thread, holding what only it touches.
class ReceiverWorker {
 public:
  ReceiverWorker(Receiver& r, Receiver::Impl& m) : r_(r), m_(m), clock_(quarnell::clock()) {}

  void loop() {
    while (iteration()) {
    }
    // start() reads this flag to tell a running worker from one that ended by itself and only
    // needs joining.
    std::lock_guard lock(m_.mutex);
    m_.status.worker_alive = false;
  }

 private:
  // The run's numbers, as the per-bank hook needs them.
  struct Run {
    BankMeta meta;
    // Value of `changes` when the settings were copied; a different value later means that this
    // run is out of date.
    uint32_t serial = 0;
    bool sweeping = false;
    double wanted_hz = 0;
    uint64_t needed = 0;  // banks of a sweep step
    double dwell_s = 0;
    uint64_t step_banks = 0;
    quarnell::Clock::time_point step_began{};
    // first_seen is set before the callback is called and `handed` after it returned, so a
    // throwing callback leaves `handed` false.
    bool first_seen = false;
    bool handed = false;
    // Sequence number the next bank should carry. It starts at 0, so banks lost before the first
    // one count as a gap too.
    uint32_t expected = 0;
    bool step_done = false;
  };

  // One pass of the worker: wait for quiet, copy the settings, retune if needed, stream until
  // something ends the run, then judge how it ended. True asks for another pass, false ends the
  // thread.
  bool iteration() {
    if (!m_.running.load()) return false;
    // Quiet for 30 ms before a run. The last slice ends on the 30 ms mark
    // itself, so the run starts when the quiet time is over, not up to a
    // slice later; the slices let `stop` and later changes be seen.
    for (;;) {
      quarnell::Clock::time_point last;
      {
        std::lock_guard lock(m_.mutex);
        last = m_.last_change;
      }
      if (!m_.running.load()) return false;
      const Nanos quiet = clock_.now() - last;
      if (quiet > kQuiet) break;
      // Sleeps 10 ms or whatever is left to the 30 ms mark, whichever is shorter; after 25 quiet
      // ms that is 5 ms.
      clock_.sleep_for(std::min<Nanos>(kDebounceSlice, kQuiet + Nanos(1) - quiet));
    }
    if (!m_.running.load()) return false;
    // Cleared before the settings are copied. A set() that lands after the copy raises it again
    // and ends the run; clearing it later could lose that change.
    m_.restart.store(false);

    RxInfo const& info = r_.info;
    RxSettings s;
    Run run;
    double pause_s = 0;
    uint32_t sweep_serial = 0;
    {
      std::lock_guard lock(m_.mutex);
      s = m_.settings;
      run.wanted_hz = s.freq_hz;
      run.meta.sweep_index = -1;
      run.meta.sweep_pass = 0;
      if (!m_.sweep_hz.empty()) {
        const size_t i = size_t(m_.sweep_step % m_.sweep_hz.size());
        run.sweeping = true;
        run.wanted_hz = m_.sweep_hz[i];
        run.meta.sweep_index = int(i);
        run.meta.sweep_pass = int(m_.sweep_pass);
        run.dwell_s = m_.dwell_s;
        pause_s = m_.pause_s;
        sweep_serial = m_.sweep_serial;
      }
      ++m_.gen;
      // Raises the shared maximum to at least this generation. A failed exchange reloads `seen`,
      // so the loop also ends when another receiver is already higher.
      uint32_t seen = g_gen_max.load();
      while (seen < m_.gen && !g_gen_max.compare_exchange_weak(seen, m_.gen)) {
      }
      // Taken under the same lock as the settings, so the number stands for exactly the settings
      // copied here.
      run.serial = m_.changes;
      m_.status.state = RxState::starting;
      m_.status.sweep_index = run.meta.sweep_index;
      m_.status.sweep_pass = run.meta.sweep_pass;
      run.meta.gen = m_.gen;
    }
    run.wanted_hz = finite_or_zero(run.wanted_hz);

    const Tuning t = tuning_for(s, run.wanted_hz, info.jaguar3, false);
    const double fs = 80e6 / double(1u << s.rate_sel);

    // Tuning is skipped when channel and width are unchanged, as when only the gain or the rate
    // made the run restart.
    if (t.channel != m_.tuned_channel || t.width != m_.tuned_width) {
      const PrimaryChannel p = primary_for(t.channel, t.width);
      try {
        m_.session->tune(p.channel, t.width, p.offset);
        m_.tuned_channel = t.channel;
        m_.tuned_width = t.width;
      } catch (std::exception const& e) {
        // After a failed tune the channel is not known; 0 drops the remembered one so that the
        // next pass tunes again.
        m_.tuned_channel = 0;
        bool alive = false;
        try {
          // A probe that throws leaves `alive` false and is treated as a lost adapter.
          alive = m_.session->reg().alive();
        } catch (std::exception const&) {
        }
        const std::string channel = std::to_string(t.channel);
        if (!alive) {
          r_.set_state(RxState::lost, "adapter lost during retune: " + std::string(e.what()));
          return false;
        }
        // Failures 1 to 4 are retried after 200 ms and the fifth ends the worker. Stream faults
        // add to the same count, and only a bank handed over resets it.
        const int was = streak_++;
        if (was < 4) {
          r_.set_state(RxState::error, "retune to channel " + channel + " failed: " + e.what());
          clock_.sleep_for(kRetuneGap);
          return true;
        }
        r_.set_state(RxState::error, "retune to channel " + channel + " keeps failing: " + e.what());
        return false;
      }
    }

    StreamCfg cfg;
    cfg.ring.rate_sel = s.rate_sel;
    if (s.keep_chip_gain) {
      cfg.ring.igi = -1;
      cfg.ring.set_838 = false;
    } else {
      cfg.ring.igi = igi_for(s.gain_db, info.jaguar3);
      cfg.ring.set_838 = true;
    }
    if (info.jaguar3) {
      cfg.ring.bw_mhz = 0;
      cfg.ring.sub_mode = 0;
    } else {
      cfg.ring.bw_mhz = s.rate_sel <= 1 ? t.width : 20;
      cfg.ring.sub_mode = 4;
    }
    cfg.ring.bb_8fc = 0x880;
    cfg.ring.clear_808_b28 = true;
    cfg.ring.mac_setup = true;
    cfg.ring.set_198c = true;
    cfg.ring.clear_808_b29 = false;
    const int depth = urb_depth_of(s, info.jaguar3);
    cfg.transfers = depth;
    // Faster than the adapter's ungapped limit; normalised() lets such a rate through only with
    // allow_gapped.
    cfg.gapped = s.rate_sel < info.fastest_shift;
    cfg.guard_us = s.rate_sel == 1 && !cfg.gapped ? 4 : 20;
    if (std::getenv("WSDR_GUARD_US") != nullptr) cfg.guard_us = std::max(0, env_or("WSDR_GUARD_US", 0));
    cfg.wedge_us = std::max(0, env_or("WSDR_WEDGE_US", 0));
    // Late banks are skipped by default; only a WSDR_SKIP that reads as 0 turns this off.
    cfg.skip_late = std::getenv("WSDR_SKIP") != nullptr ? env_or("WSDR_SKIP", 0) != 0 : true;
    // In these runs the stream gets a pointer to live_igi, so set() can change the gain without a
    // restart. The condition has to stay the opposite of gain_counts in key_of() for runs that use
    // the chip gain setting, or a gain change would be lost or would restart for nothing.
    const bool live = !run.sweeping && !cfg.gapped && !info.jaguar3 && !s.keep_chip_gain;
    cfg.igi_source = live ? &m_.live_igi : nullptr;
    cfg.gain_retries = &m_.gain_retries;
    cfg.timeout_ms = 200;
    cfg.test_pattern = false;
    // Both hooks take the mutex, so the stream must not be run with it held.
    cfg.on_pulse = [this] {
      std::lock_guard lock(m_.mutex);
      ++m_.status.dma_pulses;
    };
    cfg.on_drop = [this](bool early) {
      std::lock_guard lock(m_.mutex);
      ++(early ? m_.status.dropped_at_start : m_.status.dropped_later);
    };

    run.meta.serial = run.serial;
    run.meta.fs = fs;
    run.meta.centre_hz = t.centre_hz;
    run.meta.shift_hz = run.wanted_hz - t.centre_hz;
    run.meta.paths = info.paths;
    run.meta.jaguar3 = info.jaguar3;
    run.meta.gapped = cfg.gapped;
    {
      // With status.serial set here, retune_pending in status() goes false until the next change.
      std::lock_guard lock(m_.mutex);
      m_.status.channel = t.channel;
      m_.status.width_mhz = t.width;
      m_.status.centre_hz = t.centre_hz;
      m_.status.fs = fs;
      m_.status.gen = run.meta.gen;
      m_.status.serial = run.serial;
      m_.status.gapped = cfg.gapped;
      m_.status.state = RxState::streaming;
    }
    if (run.sweeping) {
      // A bank holds 8192 samples. At 40 MS/s a dwell of 10 ms is 400,000 samples, or 48.8 banks,
      // rounded up to 49.
      const double banks = std::ceil(fs * (run.dwell_s > 0 ? run.dwell_s : 0.0) / 8192.0);
      // The cap keeps the conversion to an integer defined when the dwell is huge or infinite.
      run.needed = banks < 1e18 ? uint64_t(banks) : uint64_t(1e18);
    }

    StreamResult result;
    std::string what;
    // Captures `run` by reference, which holds because the stream lives and ends within this pass.
    BankFn hook = [this, &run](uint8_t const* bank, BankInfo const& b) { return on_bank(run, bank, b); };
    try {
      if (info.jaguar3) {
        Stream8822c stream(*m_.session, cfg);
        stream.run(hook, &m_.restart, result);
      } else {
        Stream8822b stream(*m_.session, cfg);
        stream.run(hook, &m_.restart, result);
      }
    } catch (std::exception const& e) {
      what = e.what();
      // The wedge flag outlives the reset because fault() chooses its answer by it; the other
      // partial results are dropped.
      const bool wedged = result.c2h_wedged;
      result = StreamResult{};
      result.c2h_wedged = wedged;
      result.error = what;
    }
    if (what.empty()) what = result.error;

    // Printed once for each new shortfall, so restarts that get the same number of transfers stay
    // silent.
    if (result.posted != 0 && int(result.posted) < depth && result.posted != reported_posted_) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "receiver: usbfs memory ran short, %u of %d bulk-IN transfers posted (usbcore.usbfs_memory_mb)\n",
                    result.posted, depth);
      print_line(line);
      reported_posted_ = result.posted;
    }

    {
      std::lock_guard lock(m_.mutex);
      m_.status.repeated_starts += result.restarts;
      // sweep() raises sweep_serial and goes back to step 0. A run that finished a step of the
      // former plan must not move the new one forward.
      if (run.step_done && m_.sweep_serial == sweep_serial && !m_.sweep_hz.empty()) {
        if (++m_.sweep_step >= m_.sweep_hz.size()) {
          m_.sweep_step = 0;
          ++m_.sweep_pass;
        }
      }
    }
    const bool restart_asked = m_.restart.load();
    if (run.step_done && pause_s > 0 && !restart_asked && m_.running.load()) {
      const double seconds = std::min(pause_s, kMaxPauseS);
      // Slept in slices of at most 10 ms, so that stop() does not have to wait for the whole
      // pause.
      const auto until = clock_.now() + Nanos(int64_t(std::ceil(seconds * 1e9)));
      while (m_.running.load()) {
        const auto now = clock_.now();
        if (now >= until) break;
        clock_.sleep_for(std::min<Nanos>(kPauseSlice, until - now));
      }
    }
    // An error text counts as a fault only when nothing else explains the end: no finished step,
    // no requested restart, no stop.
    if (run.step_done || what.empty() || m_.restart.load() || !m_.running.load()) return true;
    return fault(what, result.c2h_wedged);
  }

  // After a run that ended in a fault; false ends the worker.
  bool fault(std::string const& what, bool wedged) {
    // A probe that throws counts as not alive, which outranks the other causes below.
    bool alive = false;
    try {
      alive = m_.session->reg().alive();
    } catch (std::exception const&) {
    }
    std::string text;
    RxState state = RxState::starting;
    uint8_t reason = 0;
    bool restart = false;
    bool pulse = false;
    if (!alive) {
      text = "adapter lost: " + what;
      state = RxState::lost;
    } else if (wedged && !pulsed_) {
      // The first wedge of a streak is answered by a restart and leaves streak_ alone; a second
      // one before any bank was handed over gives up with reason 1.
      pulsed_ = true;
      pulse = true;
      text = "stream wedged, RX DMA pulsed (restarting): " + what;
      restart = true;
    } else if (wedged) {
      text = "stream wedged, open the adapter again: " + what;
      state = RxState::error;
      reason = 1;
    } else if (streak_++ < 4) {
      text = "stream fault (restarting): " + what;
      restart = true;
    } else {
      text = "stream keeps failing: " + what;
      state = RxState::error;
      reason = 2;
    }
    {
      std::lock_guard lock(m_.mutex);
      ++m_.status.faults;
      m_.status.state = state;
      m_.status.error = text;
      m_.status.last_fault = text;
      m_.status.fault_reason = reason;
      if (pulse) ++m_.status.dma_pulses;
    }
    if (!restart) return false;

    // Without successful banks in between, faults 1 and 3 just restart, 2 and 4 re-open the
    // adapter, and the fifth gives up above. A session opened on a caller's file descriptor is
    // never re-opened here.
    if ((streak_ == 2 || streak_ == 4) && m_.opts.fd < 0) {
      char line[512];
      std::snprintf(line, sizeof line, "receiver: %d stream faults in a row, re-opening the adapter (%s)\n", streak_,
                    what.c_str());
      print_line(line);
      {
        std::lock_guard lock(m_.mutex);
        m_.status.state = RxState::opening;
      }
      try {
        r_.reopen();
      } catch (OpenError const& e) {
        r_.set_state(e.code() == OpenError::kNotFound ? RxState::lost : RxState::error,
                     std::string("re-open after stream faults failed: ") + e.what());
        return false;
      } catch (std::exception const& e) {
        r_.set_state(RxState::error, std::string("re-open after stream faults failed: ") + e.what());
        return false;
      }
      // Makes the next pass tune again instead of relying on the channel the re-open was asked
      // for.
      m_.tuned_channel = 0;
      std::lock_guard lock(m_.mutex);
      ++m_.status.reopens;
      return true;
    }
    clock_.sleep_for(kRunGap);
    return true;
  }

  // Called by the stream for each bank, on the worker thread. It turns the stream's own sequence
  // into the lasting bank number, fills in the rest of the metadata and returns false to end the
  // run.
  bool on_bank(Run& run, uint8_t const* bank, BankInfo const& b) {
    if (!run.first_seen) {
      run.first_seen = true;
      std::lock_guard lock(m_.mutex);
      // Data is flowing again, so the error text goes; last_fault keeps the message.
      m_.status.error.clear();
    }
    // Number of banks missing before this one; unsigned arithmetic carries it across the 32-bit
    // wrap. Expected 10 and received 12 gives 2: with base_ at 100 the bank is numbered 102 and
    // base_ moves to 103.
    const uint32_t d = b.seq - run.expected;
    BankMeta& meta = run.meta;
    meta.seq = base_ + d;
    base_ += uint64_t(d) + 1;
    run.expected = b.seq + 1;
    // A negative index yields -1 dB, meaning no gain value. Otherwise index 28 on the 8822B gives
    // 52 * 0.95 = 49.4 dB, the maximum set in open().
    meta.gain_db = b.igi < 0 ? -1.0 : double(80 - b.igi) * r_.info.db_per_step;
    meta.age_us = b.age_us;
    {
      std::lock_guard lock(m_.mutex);
      ++m_.status.banks;
      if (b.stale) ++m_.status.stale_banks;
      // A frequency change within the same channel does not restart the run, so the shift follows
      // the current setting. Once a restarting change is pending, banks still belong to the old
      // tuning and keep the run's own frequency.
      const bool follow = !run.sweeping && m_.changes == run.serial;
      meta.shift_hz = (follow ? finite_or_zero(m_.settings.freq_hz) : run.wanted_hz) - meta.centre_hz;
    }
    // Called without the mutex, so the callback may use set(), settings() or status(). It must not
    // call stop() or close(), which would join the thread it runs on.
    m_.callback(bank, kBankBytes, meta);
    // A bank handed over ends the fault streak; one whose callback threw
    // does not, so that a callback that always throws ends in "keeps
    // failing" instead of restarting for ever.
    if (!run.handed) {
      run.handed = true;
      streak_ = 0;
      pulsed_ = false;
    }
    if (run.sweeping) {
      const auto now = clock_.now();
      // The dwell starts at the first bank, so retuning and start-up do not shorten it.
      if (++run.step_banks == 1) run.step_began = now;
      // Gapped banks cover more time than their samples add up to, so there the clock decides;
      // otherwise counting banks is exact. A dwell of 0 ends the step after one bank.
      const bool done = meta.gapped ? std::chrono::duration<double>(now - run.step_began).count() >= run.dwell_s
                                    : run.step_banks >= run.needed;
      if (done) {
        run.step_done = true;
        return false;
      }
    }
    // Also ends a run when stop() raised `restart` just before iteration() cleared it.
    return m_.running.load();
  }

  Receiver& r_;
  Receiver::Impl& m_;
  quarnell::Clock& clock_;
  int streak_ = 0;        // faults in a row, retunes included
  bool pulsed_ = false;   // the worker pulsed RX DMA in this streak
  uint64_t base_ = 0;     // bank numbering across runs
  uint32_t reported_posted_ = 0;
};

Receiver::Receiver(std::shared_ptr<Logger> log) : impl_(std::make_unique<Impl>()) {
  impl_->log = std::move(log);
  impl_->opener = open_session;
  impl_->opts.vid = 0x0BDA;
}

Receiver::~Receiver() { close(); }

void Receiver::open(uint16_t pid, RxSettings const& s, int bus, std::string const& port, int fd) {
  // Joins any worker first, so that the session, `info` and the options below can be replaced
  // without another thread using them.
  close();
  if (s.rate_sel < 0 || s.rate_sel > 5) throw std::invalid_argument("rate_sel must be 0..5");
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    m.settings = s;
    m.status = RxStatus{};
    m.status.state = RxState::opening;
  }
  const bool jaguar3 = is_jaguar3(pid);
  const Tuning t = tuning_for(s, s.freq_hz, jaguar3, true);
  const PrimaryChannel p = primary_for(t.channel, t.width);
  OpenOpts o;
  o.vid = 0x0BDA;
  o.pid = pid;
  o.bus = bus;
  o.port = port;
  o.width_mhz = t.width;
  o.channel = p.channel;
  o.offset = p.offset;
  o.reset = true;
  o.thermal = false;
  o.fd = fd;

  std::unique_ptr<Session> session;
  try {
    session = m.opener(m.log, o);
    if (!session) throw OpenError(OpenError::kNotFound, "adapter not found");
  } catch (...) {
    // Takes the state back from `opening` before the caller sees the exception.
    std::lock_guard lock(m.mutex);
    m.status.state = RxState::closed;
    throw;
  }
  if (jaguar3) session->reg().set_cap(4);

  // Remembers the bus and port path of the adapter found, ports 1 and 4 becoming "1.4", so that
  // reopen() returns to the same socket and not to another adapter of the same kind. If libusb
  // reports no ports or an error, the path stays empty.
  if (fd < 0 && session->handle() != nullptr) {
    libusb_device* dev = libusb_get_device(session->handle());
    o.bus = libusb_get_bus_number(dev);
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, 8);
    o.port.clear();
    for (int i = 0; i < n; ++i) {
      if (i > 0) o.port += '.';
      o.port += std::to_string(ports[i]);
    }
  }
  m.opts = o;

  info.pid = pid;
  info.jaguar3 = jaguar3;
  info.usb3 = session->usb3();
  info.chip = session->chip();
  // As rates: 40 MS/s on an 8822B at USB 3 and 5 MS/s otherwise. The gapped limits are 80 MS/s for
  // the 8822B and 40 MS/s for the 8822C/E.
  info.fastest_shift = jaguar3 ? 4 : (info.usb3 ? 1 : 4);
  info.gapped_shift = jaguar3 ? 1 : 0;
  info.paths = 2;
  info.max_gain_db = jaguar3 ? 52.0 : 49.4;
  info.db_per_step = jaguar3 ? 1.0 : 0.95;

  // The session was opened on this channel, so the first run tunes only if its settings ask for
  // another channel or width.
  m.tuned_channel = t.channel;
  m.tuned_width = t.width;
  m.session = std::move(session);
  std::lock_guard lock(m.mutex);
  m.gen = g_gen_max.load();
  m.sweep_hz.clear();
  m.dwell_s = 0;
  m.pause_s = 0;
  m.sweep_step = 0;
  m.sweep_pass = 0;
  // Possible only now, because the limits in `info` depend on the USB speed found.
  m.settings = normalised(m.settings, info);
  m.live_igi.store(igi_for(m.settings.gain_db, info.jaguar3));
  m.status.state = RxState::closed;
  m.status.channel = t.channel;
  m.status.width_mhz = t.width;
}

void Receiver::start(BankCallback cb) {
  Impl& m = *impl_;
  if (!m.session) throw std::logic_error("Receiver::start before open");
  if (m.worker.joinable()) {
    {
      std::lock_guard lock(m.mutex);
      // With a live worker the call does nothing and the new callback is not taken.
      if (m.status.worker_alive) return;
    }
    // A worker that ended by itself is still joinable, and assigning a new std::thread over it
    // would terminate the program.
    m.worker.join();
  }
  m.callback = std::move(cb);
  {
    std::lock_guard lock(m.mutex);
    // Set before the thread exists: set afterwards, it could overwrite the false of a worker that
    // ended at once.
    m.status.worker_alive = true;
  }
  m.running.store(true);
  m.restart.store(false);
  try {
    m.worker = std::thread([this] {
      ReceiverWorker w(*this, *impl_);
      w.loop();
    });
  } catch (std::system_error const& e) {
    m.running.store(false);
    {
      std::lock_guard lock(m.mutex);
      m.status.worker_alive = false;
    }
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

namespace {

// The change key: what, when it differs, makes the worker retune or
// restart.
struct ChangeKey {
  int channel;
  int width;
  int rate_sel;
  bool keep_chip_gain;
  // Stays 0 when gain changes reach the stream through live_igi, so that they leave the key equal.
  int gain;
  int urb_depth;
  bool operator==(ChangeKey const&) const = default;
};

ChangeKey key_of(RxSettings const& s, RxInfo const& info, bool sweep_plan) {
  // Compares the channel, not the frequency, so moving within one channel does not restart the
  // stream.
  const Tuning t = tuning_for(s, s.freq_hz, info.jaguar3, false);
  const bool gain_counts = !s.keep_chip_gain && (info.jaguar3 || sweep_plan || s.rate_sel < info.fastest_shift);
  return {t.channel, t.width, s.rate_sel, s.keep_chip_gain, gain_counts ? igi_for(s.gain_db, info.jaguar3) : 0,
          s.urb_depth};
}

}  // namespace

void Receiver::set(RxSettings const& s) {
  Impl& m = *impl_;
  bool changed = false;
  {
    std::lock_guard lock(m.mutex);
    const RxSettings n = normalised(s, info);
    const bool plan = !m.sweep_hz.empty();
    // Both keys use the same sweep state, so only the settings themselves can make them differ.
    changed = !(key_of(n, info, plan) == key_of(m.settings, info, plan));
    m.settings = n;
    m.live_igi.store(igi_for(n.gain_db, info.jaguar3));
    if (changed) {
      // Restarts the 30 ms quiet period, so a fast series of changes ends in one retune.
      m.last_change = quarnell::clock().now();
      ++m.changes;
    }
  }
  // Raised after the new settings are stored, so the worker that reacts to it finds them.
  if (changed) m.restart.store(true);
}

RxSettings Receiver::settings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->settings;
}

RxStatus Receiver::status() const {
  std::lock_guard lock(impl_->mutex);
  RxStatus s = impl_->status;
  s.retune_pending = impl_->changes != s.serial && s.state != RxState::closed;
  s.gain_retries = impl_->gain_retries.load();
  return s;
}

void Receiver::stop() {
  Impl& m = *impl_;
  // `running` goes first, so a worker whose run ends through `restart` already sees that it should
  // quit.
  m.running.store(false);
  m.restart.store(true);
  if (m.worker.joinable()) m.worker.join();
  std::lock_guard lock(m.mutex);
  // A lost adapter stays visible after stop(); close() overwrites it.
  if (m.status.state != RxState::lost) m.status.state = RxState::closed;
}

void Receiver::close() {
  // The worker uses the session, so it has to be joined before the session is destroyed.
  stop();
  impl_->session.reset();
  std::lock_guard lock(impl_->mutex);
  impl_->status.state = RxState::closed;
}

void Receiver::sweep(std::vector<double> const& hz, double dwell_s, double pause_s) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    // An empty list ends a sweep; with none in progress there is nothing to change and no reason
    // to restart.
    if (hz.empty() && m.sweep_hz.empty()) return;
    m.sweep_hz = hz;
    m.dwell_s = std::isnan(dwell_s) || dwell_s < 0 ? 0.0 : dwell_s;
    m.pause_s = pause_s;
    m.sweep_step = 0;
    m.sweep_pass = 0;
    ++m.sweep_serial;
    m.last_change = quarnell::clock().now();
    ++m.changes;
  }
  m.restart.store(true);
}

bool Receiver::sweeping() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->sweep_hz.empty();
}

// Runs on the worker thread, from fault(). If it throws, no session is held, and start() then
// refuses until open() succeeds.
void Receiver::reopen() {
  Impl& m = *impl_;
  OpenOpts o = m.opts;
  const PrimaryChannel p = primary_for(m.tuned_channel, m.tuned_width);
  o.channel = p.channel;
  o.offset = p.offset;
  o.width_mhz = m.tuned_width;
  // The old session is let go before the opener tries to take the same adapter again.
  m.session.reset();
  std::unique_ptr<Session> session = m.opener(m.log, o);
  if (!session) throw OpenError(OpenError::kNotFound, "adapter not found");
  if (info.jaguar3) session->reg().set_cap(4);
  // The rate limits in `info` were chosen for the USB speed at open() and would be wrong at
  // another.
  if (session->usb3() != info.usb3) {
    throw std::runtime_error(std::string("the adapter came back at USB ") + (session->usb3() ? "3" : "2"));
  }
  m.session = std::move(session);
}

void Receiver::set_state(RxState state, std::string const& text) {
  std::lock_guard lock(impl_->mutex);
  impl_->status.state = state;
  // An empty text keeps the error already recorded.
  if (!text.empty()) impl_->status.error = text;
}

}  // namespace wsdr
