// The simulated receiver as the controller sees it: info, open, set, runs
// and generations, bank numbering, status, and every scripted fault.
//
// Banks come from a test source that only says which bank of which run it
// is, so nothing here depends on the air's numerics; stepped pacing unless a
// test says otherwise.

#include "sampler/receiver.h"
#include "sim/receiver/control.h"
#include "sim/receiver/pace_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using sim::Pacing;
using wsdr::RxState;

// Shared by the whole process. Faults, pacing and source set through it last until reset(), which
// the fixture calls around each test.
sim::ReceiverControl& control() { return sim::ReceiverControl::instance(); }

// Each bank carries, in its first word, the number of banks of air time
// that passed before it (rendered or skipped), and in its second the gain.
class StampSource final : public sim::BankSource {
 public:
  // Outlives any one source: the test and the source share it through a shared_ptr. The worker
  // writes it while the test reads it, hence the mutex.
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<double, int>> runs;  // centre, rate shift
    std::vector<double> gains;
  };
  explicit StampSource(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // The bank count is left alone here, so the stamps run on across runs just as air time does.
  void begin_run(double centre_hz, int rate_shift) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->runs.emplace_back(centre_hz, rate_shift);
  }
  // gain_db_ is used by the source alone and needs no lock; the log is what the test thread reads.
  void set_gain_db(double gain_db) override {
    gain_db_ = gain_db;
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->gains.push_back(gain_db);
  }
  // Fills a whole bank of 65,536 bytes, which out must have room for. The stamp is taken before
  // the count goes up, so the first bank carries 0, and the gain is stored in thousandths: 15.2 dB
  // becomes 15200.
  void render_bank(uint8_t* out) override {
    std::memset(out, 0, 65'536);
    const uint64_t words[2] = {banks_++, static_cast<uint64_t>(gain_db_ * 1000.0 + 0.5)};
    std::memcpy(out, words, sizeof words);
  }
  // Skipped banks count as air time. After skip_banks(3) the first rendered bank is stamped 3,
  // which is how the drop test tells a gap in the air from a mere jump in numbering.
  void skip_banks(uint64_t n) override { banks_ += n; }

 private:
  std::shared_ptr<Log> log_;
  uint64_t banks_ = 0;
  double gain_db_ = 0;
};

// air_bank is the stamp from the bank's first word, and stays 0 for a bank too short to hold one.
struct Bank {
  wsdr::BankMeta meta;
  size_t length = 0;
  uint64_t air_bank = 0;
};

// Keeps what the callback saw.
class Banks {
 public:
  // The returned callback points at this object, which must therefore live until the receiver has
  // stopped. It keeps the stamp and the length instead of the 64 KiB of data.
  wsdr::BankCallback callback() {
    return [this](const uint8_t* data, size_t length, const wsdr::BankMeta& meta) {
      Bank b{meta, length, 0};
      // The length is checked because some tests script banks of 0 and 7 bytes, from which eight
      // bytes cannot be read.
      if (length >= 8) std::memcpy(&b.air_bank, data, 8);
      std::lock_guard<std::mutex> lock(mutex_);
      banks_.push_back(b);
    };
  }
  // Returns a copy taken under the lock, so the caller can walk it while the worker goes on adding
  // banks.
  std::vector<Bank> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return banks_;
  }
  // Gives a default Bank when nothing has arrived, so tests assert that a step succeeded before
  // they trust these values.
  Bank last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return banks_.empty() ? Bank{} : banks_.back();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return banks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bank> banks_;
};

// The controller's settings at open.
wsdr::RxSettings controller_settings() {
  // With centre_hz at 0 the receiver picks the centre: 5769 MHz at 40 MS/s lands on channel 154,
  // centred at 5770 MHz. rate_sel halves the rate per step: 1 is 40, 2 is 20 and 4 is 5 MS/s.
  wsdr::RxSettings s;
  s.freq_hz = 5'769'000'000.0;
  s.centre_hz = 0;
  s.rate_sel = 1;
  s.allow_40mhz = true;
  s.keep_chip_gain = false;
  s.gain_db = 15;
  s.allow_gapped = false;
  s.urb_depth = 0;
  return s;
}

// Spins (no sleep) until cond holds; the bound only keeps a broken test
// from hanging.
template <typename Cond>
bool eventually(Cond cond) {
  // Returns false when the bound runs out instead of failing by itself, so the caller has to
  // assert the result.
  for (long i = 0; i < 200'000'000; ++i) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Gives each test a control in stepped pacing with a StampSource behind it. A bank then comes out
// when the test steps or releases it, which makes the order of calls and banks exact.
class SimReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, since it would otherwise undo the pacing and the source set below it.
    control().reset();
    control().set_pacing(Pacing::stepped);
    source_log_ = std::make_shared<StampSource::Log>();
    // This is a factory, not a source. The lambda holds its own reference to the log, so every
    // source it builds writes to the one the test reads.
    control().set_source([log = source_log_] { return std::make_unique<StampSource>(log); });
  }
  void TearDown() override {
    // The receiver goes before the control is reset, so no worker is left running against a
    // cleared script or calling into banks_.
    receiver_.reset();
    control().reset();
  }

  // Replaces a receiver from an earlier call, so references returned before are no longer valid.
  wsdr::Receiver& open(const wsdr::RxSettings& s = controller_settings()) {
    receiver_ = std::make_unique<wsdr::Receiver>(nullptr);
    receiver_->open(0xB812, s, -1, "", -1);
    return *receiver_;
  }
  wsdr::Receiver& open_and_start(const wsdr::RxSettings& s = controller_settings()) {
    open(s);
    receiver_->start(banks_.callback());
    return *receiver_;
  }

  std::shared_ptr<StampSource::Log> source_log_;
  Banks banks_;
  // Declared after banks_, so it is destroyed first even without TearDown() and its callback
  // cannot outlive the place it writes to.
  std::unique_ptr<wsdr::Receiver> receiver_;
};

// ---- info, open, start ----

TEST_F(SimReceiver, InfoBeforeAndAfterOpen) {
  wsdr::Receiver r(nullptr);
  // Until an adapter is open, info holds neutral defaults. They differ from the opened values
  // below, so a field that open() forgot to fill would show.
  EXPECT_EQ(r.info.pid, 0);
  EXPECT_FALSE(r.info.jaguar3);
  EXPECT_FALSE(r.info.usb3);
  EXPECT_EQ(r.info.chip, "");
  EXPECT_EQ(r.info.fastest_shift, 5);
  EXPECT_EQ(r.info.gapped_shift, 6);
  EXPECT_EQ(r.info.paths, 1);
  EXPECT_EQ(r.info.max_gain_db, 0);
  EXPECT_EQ(r.info.db_per_step, 1.0);

  r.open(0xB812, controller_settings(), -1, "", -1);
  EXPECT_EQ(r.info.pid, 0xB812);
  EXPECT_FALSE(r.info.jaguar3);
  EXPECT_TRUE(r.info.usb3);
  EXPECT_EQ(r.info.chip, "RTL8822B");
  EXPECT_EQ(r.info.fastest_shift, 1);
  EXPECT_EQ(r.info.gapped_shift, 0);
  EXPECT_EQ(r.info.paths, 2);
  // The top of the gain range is a whole number of steps: 52 x 0.95 = 49.4 dB.
  EXPECT_EQ(r.info.max_gain_db, 49.4);
  EXPECT_EQ(r.info.db_per_step, 0.95);
  const wsdr::RxStatus st = r.status();
  // Opening alone does not change the state to streaming; that needs start() and a bank. Channel
  // and width are already known, as channel 154 lies at 5000 + 5 x 154 = 5770 MHz.
  EXPECT_EQ(st.state, RxState::closed);
  EXPECT_EQ(st.channel, 154);
  EXPECT_EQ(st.width_mhz, 40);
}

TEST_F(SimReceiver, FirstBankOfTheControllersSettings) {
  // The generation counter belongs to the process and earlier tests have moved it, so the test
  // compares with its value before the start and not with a fixed number.
  const uint32_t gen_max = wsdr::g_gen_max.load();
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  const wsdr::BankMeta m = banks_.last().meta;
  EXPECT_EQ(m.seq, 0u);
  EXPECT_EQ(m.gen, gen_max + 1);
  EXPECT_EQ(m.fs, 40'000'000.0);
  EXPECT_EQ(m.centre_hz, 5'770'000'000.0);
  // The shift is the wanted frequency less the centre: 5769 - 5770 = -1 MHz.
  EXPECT_EQ(m.shift_hz, -1'000'000.0);
  EXPECT_NEAR(m.gain_db, 15.2, 1e-9);
  EXPECT_EQ(m.paths, 2);
  EXPECT_EQ(m.sweep_index, -1);
  // A bank is 8192 words of 8 bytes.
  EXPECT_EQ(banks_.last().length, 65'536u);
  EXPECT_EQ(wsdr::g_gen_max.load(), gen_max + 1);

  const wsdr::RxStatus st = r.status();
  EXPECT_EQ(st.state, RxState::streaming);
  EXPECT_EQ(st.banks, 1u);
  EXPECT_EQ(st.channel, 154);
  EXPECT_EQ(st.width_mhz, 40);
  EXPECT_EQ(st.centre_hz, 5'770'000'000.0);
  EXPECT_EQ(st.fs, 40'000'000.0);
  EXPECT_EQ(st.gen, m.gen);
  EXPECT_TRUE(st.worker_alive);
  EXPECT_FALSE(st.retune_pending);
}

TEST_F(SimReceiver, OpenRefusalsLeaveItClosed) {
  struct Case {
    int rate_sel;
    uint16_t pid;
    const char* text;
    bool open_error;
  } cases[] = {
      {6, 0xB812, "rate_sel must be 0..5", false},
      {-1, 0xB812, "rate_sel must be 0..5", false},
      {6, 0, "rate_sel must be 0..5", false},  // the rate is checked first
      {1, 0, "pid required", false},
      {1, 0xC812, "adapter not found", true},
  };
  // Both the type and the exact text are checked, as a caller may act on either. Bad arguments
  // give invalid_argument; a well-formed pid with no adapter behind it gives OpenError with code
  // 0.
  for (const Case& c : cases) {
    wsdr::Receiver r(nullptr);
    wsdr::RxSettings s = controller_settings();
    s.rate_sel = c.rate_sel;
    try {
      r.open(c.pid, s, -1, "", -1);
      ADD_FAILURE() << "open did not throw for " << c.text;
    } catch (const wsdr::OpenError& e) {
      EXPECT_TRUE(c.open_error);
      EXPECT_EQ(e.code(), 0);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.open_error);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(r.status().state, RxState::closed) << c.text;
    // A refused open leaves no session behind, so start() is refused as well.
    EXPECT_THROW(r.start(banks_.callback()), std::logic_error);
  }
}

TEST_F(SimReceiver, StartBeforeOpenAndSecondStart) {
  wsdr::Receiver r(nullptr);
  try {
    r.start(banks_.callback());
    ADD_FAILURE() << "start before open did not throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Receiver::start before open");
  }

  open_and_start();
  Banks other;
  receiver_->start(other.callback());  // ignored: the worker runs
  // Both banks reach the first callback, which shows that the second start() neither replaced it
  // nor added another.
  ASSERT_TRUE(control().step(2));
  EXPECT_EQ(banks_.size(), 2u);
  EXPECT_EQ(other.size(), 0u);
}

TEST_F(SimReceiver, Usb2AdapterStreamsAtFiveMegasamples) {
  control().set_usb3(false);
  wsdr::Receiver& r = open();
  EXPECT_FALSE(r.info.usb3);
  EXPECT_EQ(r.info.fastest_shift, 4);
  // rate_sel 1 was asked for, but USB 2 carries at most shift 4, so the stored setting is raised
  // to it: 80 / 2^4 = 5 MS/s.
  EXPECT_EQ(r.settings().rate_sel, 4);
  EXPECT_EQ(r.status().width_mhz, 40);  // opened at what was asked
  r.start(banks_.callback());
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.fs, 5'000'000.0);
  EXPECT_EQ(r.status().width_mhz, 20);  // the first run retuned
  // The worker is still alive here and writes to this log when a run begins.
  std::lock_guard<std::mutex> lock(source_log_->mutex);
  ASSERT_EQ(source_log_->runs.size(), 1u);
  EXPECT_EQ(source_log_->runs[0].second, 4);
}

TEST_F(SimReceiver, ScriptedOpenDelayShowsOpening) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  control().set_clock(clock);
  control().set_open_delay_ns(50'000'000);
  wsdr::Receiver r(nullptr);
  std::atomic<bool> returned{false};
  // open() blocks until the clock has moved by the scripted delay, so it needs a thread of its own
  // while this one moves the clock.
  std::thread opener([&] {
    r.open(0xB812, controller_settings(), -1, "", -1);
    returned = true;
  });
  // Time is moved only once open() is seen waiting; otherwise the advances could pass before the
  // delay had begun.
  EXPECT_TRUE(eventually([&] { return r.status().state == RxState::opening; }));
  // One nanosecond short of the 50 ms, so the next advance by 1 is what ends the wait.
  clock->advance_ns(49'999'999);
  EXPECT_EQ(r.status().state, RxState::opening);
  clock->advance_ns(1);
  opener.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(r.status().state, RxState::closed);
  EXPECT_EQ(r.info.pid, 0xB812);
}

TEST_F(SimReceiver, CallsAreLogged) {
  wsdr::Receiver& r = open();
  wsdr::RxSettings s = controller_settings();
  s.gain_db = 33;
  r.set(s);
  const std::vector<sim::ReceiverCall> calls = control().calls();
  // Calls are logged in the order they were made. The bus and fd of the open entry are the two -1
  // arguments that open() was given.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, sim::ReceiverCall::Kind::open);
  EXPECT_EQ(calls[0].pid, 0xB812);
  EXPECT_EQ(calls[0].bus, -1);
  EXPECT_EQ(calls[0].fd, -1);
  EXPECT_EQ(calls[0].settings.freq_hz, 5'769'000'000.0);
  EXPECT_EQ(calls[1].kind, sim::ReceiverCall::Kind::set);
  EXPECT_EQ(calls[1].settings.gain_db, 33);
}

// ---- set ----

TEST_F(SimReceiver, SetKeepsOrStartsRuns) {
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  // Later checks are relative to this generation: it must stay for changes the stream can follow
  // and rise by one for each change that needs a new run.
  const uint32_t gen0 = banks_.last().meta.gen;

  // Gain alone: the same run, the new gain from the next bank.
  wsdr::RxSettings s = controller_settings();
  s.gain_db = 30;
  r.set(s);
  EXPECT_FALSE(r.status().retune_pending);
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.gen, gen0);
  // 30 / 0.95 is 31.6, which rounds to 32 steps, so 30.4 dB is reported.
  EXPECT_NEAR(banks_.last().meta.gain_db, 32 * 0.95, 1e-9);

  // A frequency within the channel moves only the shift.
  s.freq_hz = 5'771'000'000.0;
  r.set(s);
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.gen, gen0);
  EXPECT_EQ(banks_.last().meta.shift_hz, 1'000'000.0);

  // The URB depth alone is part of the key.
  s.urb_depth = 32;
  r.set(s);
  EXPECT_TRUE(r.status().retune_pending);
  ASSERT_TRUE(control().step());
  EXPECT_FALSE(r.status().retune_pending);
  EXPECT_EQ(banks_.last().meta.gen, gen0 + 1);

  // Another channel: a new run at its centre.
  s.freq_hz = 5'800'000'000.0;
  r.set(s);
  const wsdr::RxStatus pending = r.status();
  EXPECT_TRUE(pending.retune_pending);
  // Until the new run begins, status still describes the old one: the new centre is wanted but not
  // yet tuned.
  EXPECT_EQ(pending.centre_hz, 5'770'000'000.0);
  ASSERT_TRUE(control().step());
  const wsdr::BankMeta m = banks_.last().meta;
  EXPECT_EQ(m.gen, gen0 + 2);
  EXPECT_EQ(m.centre_hz, 5'800'000'000.0);
  EXPECT_EQ(m.shift_hz, 0.0);
  EXPECT_FALSE(r.status().retune_pending);
  // Channel 160 lies at 5000 + 5 x 160 = 5800 MHz.
  EXPECT_EQ(r.status().channel, 160);
  // seq runs on across runs.
  EXPECT_EQ(m.seq, 4u);
}

TEST_F(SimReceiver, GainChangeRestartsOnlyWhereTheStreamCannotFollowIt) {
  struct Case {
    const char* name;
    bool usb3;
    int rate_sel;
    bool allow_gapped;
    bool keep_chip_gain;
    bool sweeping;
    bool restarts;
  } cases[] = {
      {"USB 3, continuous", true, 1, false, false, false, false},
      {"USB 2 at its fastest shift", false, 4, false, false, false, false},
      {"gapped rate", true, 0, true, false, false, true},
      {"gapped rate, chip keeps its gain", true, 0, true, true, false, false},
      {"sweeping", true, 1, false, false, true, true},
  };
  for (const Case& c : cases) {
    // The fixture sets up the control once per test, but each case needs its own adapter. The
    // reset drops the pacing and the source too, so both are given again.
    control().reset();
    control().set_pacing(Pacing::stepped);
    control().set_source([log = source_log_] { return std::make_unique<StampSource>(log); });
    control().set_usb3(c.usb3);
    wsdr::RxSettings s = controller_settings();
    s.rate_sel = c.rate_sel;
    s.allow_gapped = c.allow_gapped;
    s.keep_chip_gain = c.keep_chip_gain;
    Banks banks;
    wsdr::Receiver r(nullptr);
    r.open(0xB812, s, -1, "", -1);
    // The plan is set before the start, so the first bank already belongs to the sweep and the
    // gain change is the only one between the two banks.
    if (c.sweeping) r.sweep({5'800'000'000.0}, 0.01, 0);
    r.start(banks.callback());
    ASSERT_TRUE(control().step()) << c.name;
    s.gain_db = 40;
    r.set(s);
    // Read before the next step, while a needed restart is still waiting. The generations below
    // then confirm that the restart did or did not happen.
    EXPECT_EQ(r.status().retune_pending, c.restarts) << c.name;
    ASSERT_TRUE(control().step()) << c.name;
    const std::vector<Bank> all = banks.all();
    EXPECT_EQ(all[1].meta.gen - all[0].meta.gen, c.restarts ? 1u : 0u) << c.name;
  }
}

TEST_F(SimReceiver, SetNormalisesGainAndRate) {
  wsdr::Receiver& r = open();
  struct Case {
    int rate_sel;
    bool allow_gapped;
    double gain_db;
    int stored_rate;
    double stored_gain;
  } cases[] = {
      {0, false, -5, 1, 0}, {6, false, 100, 5, 49.4}, {-1, false, 10, 1, 10}, {0, true, 10, 0, 10},
  };
  // Unlike open(), set() does not throw for a rate out of range but moves it to the nearest one
  // allowed: 6 becomes 5, and 0 becomes 1 unless gapped rates are permitted. Gain is clamped to
  // 0..49.4.
  for (const Case& c : cases) {
    wsdr::RxSettings s = controller_settings();
    s.rate_sel = c.rate_sel;
    s.allow_gapped = c.allow_gapped;
    s.gain_db = c.gain_db;
    r.set(s);
    EXPECT_EQ(r.settings().rate_sel, c.stored_rate) << c.rate_sel;
    // The stored gain is limited but not rounded to a step: 10 stays 10 here, and the step
    // rounding shows in the bank metadata instead.
    EXPECT_EQ(r.settings().gain_db, c.stored_gain) << c.gain_db;
  }
}

TEST_F(SimReceiver, KeepChipGainReportsNoGain) {
  wsdr::RxSettings s = controller_settings();
  s.keep_chip_gain = true;
  wsdr::Receiver& r = open_and_start(s);
  ASSERT_TRUE(control().step());
  // -1 stands for an unknown gain. It stays so after the gain setting changes, since that setting
  // is not applied while the chip keeps its own.
  EXPECT_EQ(banks_.last().meta.gain_db, -1);
  s.gain_db = 40;
  r.set(s);
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.gain_db, -1);
  std::lock_guard<std::mutex> lock(source_log_->mutex);
  // Not even the value at open reached the source, so its signal level does not follow a setting
  // the chip ignores.
  EXPECT_TRUE(source_log_->gains.empty());
}

TEST_F(SimReceiver, SweepPlanIsKeptAndReported) {
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  r.sweep({5'800'000'000.0, 5'820'000'000.0}, 0.01, 0);
  EXPECT_TRUE(r.sweeping());
  // Two banks into the plan the receiver is still at its first centre, which has index 0.
  ASSERT_TRUE(control().step(2));
  EXPECT_EQ(banks_.last().meta.sweep_index, 0);
  EXPECT_EQ(banks_.last().meta.centre_hz, 5'800'000'000.0);
  // An empty list ends the sweep, and banks outside a sweep carry index -1.
  r.sweep({}, 0, 0);
  EXPECT_FALSE(r.sweeping());
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.sweep_index, -1);
}

// ---- stop and close ----

TEST_F(SimReceiver, NoCallbackAfterStop) {
  // Free pacing keeps the worker busy delivering, so stop() has to cut into a running stream
  // instead of finding it idle.
  control().set_pacing(Pacing::free);
  wsdr::Receiver& r = open();
  std::atomic<bool> stopped{false};
  std::atomic<bool> late{false};
  std::atomic<uint64_t> calls{0};
  r.start([&](const uint8_t*, size_t, const wsdr::BankMeta&) {
    if (stopped) late = true;
    ++calls;
  });
  ASSERT_TRUE(control().wait_delivered(20));
  r.stop();
  // Set only after stop() has returned, so a callback that sees it true has come too late.
  stopped = true;
  const wsdr::RxStatus st = r.status();
  EXPECT_FALSE(st.worker_alive);
  EXPECT_EQ(st.state, RxState::closed);
  // The counts can be compared exactly because the worker has ended: nothing is in flight between
  // the callback and the status.
  EXPECT_EQ(st.banks, calls.load());
  EXPECT_FALSE(late);
  // started again, it streams again
  r.start([&](const uint8_t*, size_t, const wsdr::BankMeta&) { ++calls; });
  // delivered() counts on across runs, so the wait is for five more banks and not for a total of
  // five.
  const uint64_t before = control().delivered();
  EXPECT_TRUE(control().wait_delivered(before + 5));
  r.close();
  EXPECT_EQ(r.status().state, RxState::closed);
}

// ---- the fault table ----

// Type, code and text of an exception, for comparing what open threw.
std::string describe(std::exception_ptr e) {
  try {
    // An exception_ptr cannot be looked into directly, so it is thrown again and sorted by type.
    // The specific types are caught before runtime_error, so one derived from it still gets its
    // own name.
    std::rethrow_exception(e);
  } catch (const wsdr::OpenError& x) {
    return "OpenError " + std::to_string(x.code()) + " " + x.what();
  } catch (const wsdr::UsbError& x) {
    return std::string("UsbError ") + x.what();
  } catch (const std::invalid_argument& x) {
    return std::string("invalid_argument ") + x.what();
  } catch (const std::runtime_error& x) {
    return std::string("runtime_error ") + x.what();
  } catch (...) {
    return "other";
  }
}

TEST_F(SimReceiver, OpenFailuresThenSuccess) {
  const std::exception_ptr cases[] = {
      std::make_exception_ptr(wsdr::OpenError(1, "permission denied opening the adapter (udev rule missing?)")),
      std::make_exception_ptr(wsdr::OpenError(0, "adapter not found")),
      std::make_exception_ptr(wsdr::UsbError("read 0x000000f0 failed: LIBUSB_ERROR_IO")),
      std::make_exception_ptr(std::runtime_error("")),
      std::make_exception_ptr(std::invalid_argument("bad")),
  };
  for (const std::exception_ptr& want : cases) {
    // Armed for exactly two opens; the third, on the same receiver, must succeed.
    control().fail_opens(2, want);
    wsdr::Receiver r(nullptr);
    for (int i = 0; i < 2; ++i) {
      std::exception_ptr got;
      try {
        r.open(0xB812, controller_settings(), -1, "", -1);
      } catch (...) {
        got = std::current_exception();
      }
      ASSERT_TRUE(got) << describe(want);
      // Compared as text because two exception_ptr values are equal only when they refer to the
      // same exception object, which is not what matters to a caller.
      EXPECT_EQ(describe(got), describe(want));
      EXPECT_EQ(r.status().state, RxState::closed);
      // A failed open is reported by its exception alone; status keeps no error text from it.
      EXPECT_EQ(r.status().error, "");
    }
    EXPECT_NO_THROW(r.open(0xB812, controller_settings(), -1, "", -1));
    EXPECT_EQ(r.info.pid, 0xB812);
  }
}

TEST_F(SimReceiver, WorkerDeath) {
  // The reason picks both the end state and the words before the scripted text: 0 is a lost
  // adapter, 1 a wedged stream and 2 a stream that keeps failing.
  struct Case {
    int reason;
    RxState state;
    const char* error;
  } cases[] = {
      {0, RxState::lost, "adapter lost: LIBUSB_ERROR_NO_DEVICE"},
      {1, RxState::error, "stream wedged, open the adapter again: LIBUSB_ERROR_NO_DEVICE"},
      {2, RxState::error, "stream keeps failing: LIBUSB_ERROR_NO_DEVICE"},
  };
  for (const Case& c : cases) {
    Banks banks;
    wsdr::Receiver r(nullptr);
    r.open(0xB812, controller_settings(), -1, "", -1);
    r.start(banks.callback());
    ASSERT_TRUE(control().step());
    control().kill_worker(c.reason, "LIBUSB_ERROR_NO_DEVICE");
    // The worker ends on its own thread, so the test waits for it before reading the final status.
    ASSERT_TRUE(eventually([&] { return !r.status().worker_alive; }));
    const wsdr::RxStatus st = r.status();
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.last_fault, c.error);
    EXPECT_EQ(st.fault_reason, c.reason);
    EXPECT_EQ(st.faults, 1u);
    EXPECT_FALSE(control().step());  // nothing more comes
    EXPECT_EQ(banks.size(), 1u);
    r.stop();
    // stop() keeps the lost state, so a caller can still see that the adapter is gone, but turns
    // an error into closed. close() clears both.
    EXPECT_EQ(r.status().state, c.reason == 0 ? RxState::lost : RxState::closed);
    r.close();
    EXPECT_EQ(r.status().state, RxState::closed);
    // The next case needs a control without the killed worker's script, and the reset takes pacing
    // and source with it.
    control().reset();
    control().set_pacing(Pacing::stepped);
    control().set_source([log = source_log_] { return std::make_unique<StampSource>(log); });
  }
}

TEST_F(SimReceiver, RestartFault) {
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  const uint32_t gen0 = banks_.last().meta.gen;
  control().restart_fault("framing: bank 9 part 2 (x)", 2);
  // The worker takes the fault without a step, so no bank has been delivered between the fault and
  // these checks.
  ASSERT_TRUE(eventually([&] { return r.status().faults == 1; }));
  wsdr::RxStatus st = r.status();
  EXPECT_EQ(st.error, "stream fault (restarting): framing: bank 9 part 2 (x)");
  EXPECT_EQ(st.last_fault, st.error);
  // This is the second argument of restart_fault(), passed through to status.
  EXPECT_EQ(st.repeated_starts, 2u);
  EXPECT_EQ(st.fault_reason, 0);
  EXPECT_TRUE(st.worker_alive);
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.gen, gen0 + 1);
  // The restart begins a new generation but uses up no bank number: bank 0 came before it and bank
  // 1 comes after.
  EXPECT_EQ(banks_.last().meta.seq, 1u);
  st = r.status();
  EXPECT_EQ(st.error, "");  // the new run's first bank clears it
  EXPECT_EQ(st.last_fault, "stream fault (restarting): framing: bank 9 part 2 (x)");
  EXPECT_EQ(st.state, RxState::streaming);
  EXPECT_EQ(st.reopens, 0u);
}

TEST_F(SimReceiver, FaultsInARowReopenThenGiveUp) {
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  for (int i = 1; i <= 4; ++i) {
    // No bank is stepped out between the faults, so they count as faults in a row. Each is waited
    // for before the next is sent, so that the count goes up one at a time.
    control().restart_fault("no packet within timeout");
    ASSERT_TRUE(eventually([&] { return r.status().faults == uint64_t(i); }));
  }
  // Re-opened at the second and the fourth.
  ASSERT_TRUE(eventually([&] { return r.status().reopens == 2; }));
  wsdr::RxStatus st = r.status();
  EXPECT_TRUE(st.worker_alive);
  // The fifth in a row is the end. The first and third restarted the stream, the second and fourth
  // re-opened the adapter, and this one stops the worker with reason 2.
  control().restart_fault("no packet within timeout");
  ASSERT_TRUE(eventually([&] { return !r.status().worker_alive; }));
  st = r.status();
  EXPECT_EQ(st.state, RxState::error);
  EXPECT_EQ(st.error, "stream keeps failing: no packet within timeout");
  EXPECT_EQ(st.fault_reason, 2);
  EXPECT_EQ(st.faults, 5u);
}

TEST_F(SimReceiver, FailedReopenEndsTheWorker) {
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  // Armed after the first open has succeeded, so it is the worker's own re-open, caused by the
  // second fault, that runs into it.
  control().fail_opens(1, std::make_exception_ptr(wsdr::OpenError(0, "adapter not found")));
  control().restart_fault("a");
  control().restart_fault("b");
  ASSERT_TRUE(eventually([&] { return !r.status().worker_alive; }));
  const wsdr::RxStatus st = r.status();
  // A re-open that fails counts as a lost adapter and not as a stream error, although stream
  // faults led to it.
  EXPECT_EQ(st.state, RxState::lost);
  EXPECT_EQ(st.error, "re-open after stream faults failed: adapter not found");
}

TEST_F(SimReceiver, ReopenCountsAndRefusesTheOtherLink) {
  wsdr::Receiver& r = open();
  r.reopen();
  EXPECT_EQ(r.status().reopens, 1u);
  // The link changes under an open receiver. Its info and limits were taken at USB 3, so a re-open
  // on the slower link is refused instead of carried on.
  control().set_usb3(false);
  try {
    r.reopen();
    ADD_FAILURE() << "a re-open on USB 2 was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the adapter came back at USB 2");
  }
  // The refused attempt is not counted.
  EXPECT_EQ(r.status().reopens, 1u);
  EXPECT_THROW(r.start(banks_.callback()), std::logic_error);  // the session is gone
}

TEST_F(SimReceiver, BankDrops) {
  control().drop_banks(3);  // before the run's first bank
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  // Numbers 0, 1 and 2 went to the dropped banks, so the first one delivered is 3.
  EXPECT_EQ(banks_.last().meta.seq, 3u);
  EXPECT_EQ(banks_.last().air_bank, 3u);  // the air went on through the drop
  control().drop_banks(5);
  ASSERT_TRUE(control().step());
  // Bank 3 was the last and banks 4 to 8 are dropped, so 3 + 5 + 1 = 9 comes next. The stamp
  // agrees, so air time moved with the numbers.
  EXPECT_EQ(banks_.last().meta.seq, 9u);  // jumps by k + 1
  EXPECT_EQ(banks_.last().air_bank, 9u);
  const wsdr::RxStatus st = r.status();
  // Drops are counted apart by whether the run had delivered a bank yet. Neither kind is a fault,
  // and banks counts just the two that arrived.
  EXPECT_EQ(st.dropped_at_start, 3u);
  EXPECT_EQ(st.dropped_later, 5u);
  EXPECT_EQ(st.banks, 2u);
  EXPECT_EQ(st.faults, 0u);
}

TEST_F(SimReceiver, GenerationBumpWithoutFault) {
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  const uint32_t gen0 = banks_.last().meta.gen;
  control().bump_generation();
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.gen, gen0 + 1);
  EXPECT_EQ(r.status().faults, 0u);
  EXPECT_EQ(r.status().error, "");
  std::lock_guard<std::mutex> lock(source_log_->mutex);
  // One begin_run() for the start and one for the bump: the source sees a real new run, not just a
  // new number in the metadata.
  EXPECT_EQ(source_log_->runs.size(), 2u);
}

TEST_F(SimReceiver, StartFails) {
  wsdr::Receiver& r = open();
  control().fail_start(std::make_exception_ptr(std::runtime_error("thread constructor failed")));
  EXPECT_THROW(r.start(banks_.callback()), std::runtime_error);
  EXPECT_FALSE(r.status().worker_alive);
  // The scripted failure is used up by one start and leaves the session open, so a second start
  // works without another open().
  r.start(banks_.callback());
  EXPECT_TRUE(control().step());
}

TEST_F(SimReceiver, StallKeepsTheWorkerAliveWithoutBanks) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  control().set_clock(clock);
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  control().stall_ns(20'000'000);
  // release() only permits the bank and returns at once. The stall holds that bank until the clock
  // moves, and this thread is the one that moves it.
  control().release(1);
  ASSERT_TRUE(eventually([] { return control().stalling(); }));
  // One nanosecond before the end of the 20 ms the worker must still be alive, with the bank count
  // unchanged.
  clock->advance_ns(19'999'999);
  EXPECT_TRUE(control().stalling());
  EXPECT_TRUE(r.status().worker_alive);
  EXPECT_EQ(r.status().banks, 1u);
  clock->advance_ns(1);
  EXPECT_TRUE(control().wait_delivered(2));
  EXPECT_FALSE(control().stalling());
}

TEST_F(SimReceiver, HangingCloseUntilReleased) {
  open_and_start();
  ASSERT_TRUE(control().step());
  control().hang_close();
  std::atomic<bool> closed{false};
  // close() blocks until it is released, so it runs on its own thread while this one looks at the
  // state it leaves meanwhile.
  std::thread closer([&] {
    receiver_->close();
    closed = true;
  });
  ASSERT_TRUE(eventually([] { return control().close_hanging(); }));
  EXPECT_FALSE(closed);
  EXPECT_FALSE(receiver_->status().worker_alive);  // no callback runs meanwhile
  control().release_close();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(receiver_->status().state, RxState::closed);
}

TEST_F(SimReceiver, HangingStopUntilItsTime) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  control().set_clock(clock);
  open_and_start();
  // With a time given, the hang ends by the clock and needs no release_close(). It holds stop()
  // just as it holds close().
  control().hang_close(1'000'000'000);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    receiver_->stop();
    stopped = true;
  });
  ASSERT_TRUE(eventually([] { return control().close_hanging(); }));
  // Stops one nanosecond short of the second, so the next advance is what frees stop().
  clock->advance_ns(999'999'999);
  EXPECT_FALSE(stopped);
  clock->advance_ns(1);
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST_F(SimReceiver, StaleBanksOfTheOldRunAfterAChange) {
  // The script waits for a change that starts a new run. The first run has no older one to repeat,
  // so its first bank is ordinary.
  control().stale_after_change(2);
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().step());
  const wsdr::BankMeta old = banks_.last().meta;
  wsdr::RxSettings s = controller_settings();
  s.freq_hz = 5'800'000'000.0;
  s.rate_sel = 2;
  r.set(s);
  // Two late banks of the old run and then the first of the new one.
  ASSERT_TRUE(control().step(3));
  const std::vector<Bank> all = banks_.all();
  ASSERT_EQ(all.size(), 4u);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(all[i].meta.gen, old.gen) << i;
    EXPECT_EQ(all[i].meta.centre_hz, old.centre_hz) << i;
    EXPECT_EQ(all[i].meta.fs, old.fs) << i;
    EXPECT_EQ(all[i].meta.shift_hz, old.shift_hz) << i;  // the old run's own
  }
  EXPECT_EQ(all[3].meta.gen, old.gen + 1);
  EXPECT_EQ(all[3].meta.centre_hz, 5'800'000'000.0);
  // rate_sel 2 is 20 MS/s. The numbering has counted the stale banks too, so this bank is 3.
  EXPECT_EQ(all[3].meta.fs, 20'000'000.0);
  EXPECT_EQ(all[3].meta.seq, 3u);
}

TEST_F(SimReceiver, WrongRateAndOddSizes) {
  open_and_start();
  // In stepped pacing no bank leaves before step(), so both scripts are in place for bank 0
  // although the receiver has already started.
  control().set_bank_fs(20'000'000.0);
  // One length is used per bank; when the list is used up, banks have their normal 65,536 bytes
  // again.
  control().set_bank_lengths({0, 7, 65'537});
  ASSERT_TRUE(control().step(4));
  const std::vector<Bank> all = banks_.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].length, 0u);
  EXPECT_EQ(all[1].length, 7u);
  EXPECT_EQ(all[2].length, 65'537u);
  EXPECT_EQ(all[3].length, 65'536u);
  for (const Bank& b : all) EXPECT_EQ(b.meta.fs, 20'000'000.0);
  EXPECT_EQ(receiver_->status().fs, 40'000'000.0);  // what the run asked for
}

TEST_F(SimReceiver, CountersAndTextsAsScripted) {
  // Quotes, a backslash, a line break, control characters and bytes above 0x7f: text that has to
  // come through unchanged, with no escaping or trimming.
  const std::string odd = std::string("q\"b\\n\nc\x01\x7f ") + "\xc3\xa9\xe2\x82\xac";
  control().set_chip(odd);
  wsdr::Receiver& r = open_and_start();
  EXPECT_EQ(r.info.chip, odd);
  // The edit is made in place on the receiver's status, so the fields not touched here keep their
  // values.
  ASSERT_TRUE(control().edit_status([&](wsdr::RxStatus& st) {
    st.gain_retries = 7;
    st.dma_pulses = 3;
    st.stale_banks = 11;
    st.error = odd;
    st.last_fault = odd + "!";
  }));
  control().set_age_us(1234.5);
  const wsdr::RxStatus st = r.status();
  EXPECT_EQ(st.gain_retries, 7u);
  EXPECT_EQ(st.dma_pulses, 3u);
  EXPECT_EQ(st.stale_banks, 11u);
  EXPECT_EQ(st.error, odd);
  EXPECT_EQ(st.last_fault, odd + "!");
  ASSERT_TRUE(control().step());
  EXPECT_EQ(banks_.last().meta.age_us, 1234.5);
  // The edited counter outlasts a delivered bank: the worker updates the status and does not
  // rebuild it from its own numbers.
  EXPECT_EQ(r.status().gain_retries, 7u);
}

TEST_F(SimReceiver, CallbackExceptionIsAStreamFault) {
  wsdr::Receiver& r = open();
  r.start(nullptr);  // an empty callback, as a careless caller might pass
  // No delivery can complete here, as calling an empty std::function throws bad_function_call. The
  // test therefore releases the bank and waits for the fault instead of the bank.
  control().release(1);
  ASSERT_TRUE(eventually([&] { return r.status().faults == 1; }));
  EXPECT_EQ(r.status().last_fault, "stream fault (restarting): bad_function_call");
  EXPECT_TRUE(r.status().worker_alive);
}

// ---- real-time pacing ----

TEST_F(SimReceiver, RealTimePacingUnderAnInjectedClock) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  // A start well away from zero shows that due times are counted from the run's first bank and not
  // from the clock's origin.
  clock->set_ns(1'000'000'000);
  control().set_clock(clock);
  control().set_pacing(Pacing::real_time);
  const int64_t bank_ns = 204'800;  // 8192 samples at 40 MS/s
  wsdr::Receiver& r = open();
  std::vector<std::pair<int64_t, wsdr::BankMeta>> seen;
  std::mutex mutex;
  r.start([&](const uint8_t*, size_t, const wsdr::BankMeta& meta) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(clock->now_ns(), meta);
  });
  ASSERT_TRUE(control().wait_delivered(1));  // bank 0 is due at once
  // The advance is split one nanosecond before bank 1 is due. Its age of exactly 0 below shows
  // that it came on the second part.
  clock->advance_ns(bank_ns - 1);
  clock->advance_ns(1);
  ASSERT_TRUE(control().wait_delivered(2));
  // The clock goes from start + T to start + 11.25 T, so ten banks are due and the last of them,
  // bank 11, is a quarter of a bank time old: 51.2 us.
  clock->advance_ns(10 * bank_ns + bank_ns / 4);  // banks 2..11 fall due together
  ASSERT_TRUE(control().wait_delivered(12));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 12u);
    const int64_t start = seen[0].first;
    for (size_t k = 0; k < seen.size(); ++k) {
      const int64_t due = start + int64_t(k) * bank_ns;
      EXPECT_GE(seen[k].first, due) << k;  // never before its time
      EXPECT_EQ(seen[k].second.seq, k);
      EXPECT_DOUBLE_EQ(seen[k].second.age_us, double(seen[k].first - due) / 1000.0) << k;
    }
    EXPECT_DOUBLE_EQ(seen[1].second.age_us, 0.0);
    EXPECT_DOUBLE_EQ(seen[11].second.age_us, (bank_ns / 4) / 1000.0);
  }
  // 100 banks behind: the adapter keeps the newest 64, the rest are lost.
  clock->advance_ns(100 * bank_ns);
  ASSERT_TRUE(control().wait_delivered(13));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Bank 12 was due at start + 12 T; now is start + 111.25 T: 99 behind.
    EXPECT_EQ(seen[12].second.seq, 12u + 35u);
    EXPECT_DOUBLE_EQ(seen[12].second.age_us, (64 * bank_ns + bank_ns / 4) / 1000.0);
  }
  // The loss came after the run's first bank, so it is counted as dropped later.
  EXPECT_EQ(r.status().dropped_later, 35u);
  EXPECT_EQ(r.status().dropped_at_start, 0u);
  r.stop();
}

// A source that needs 100 banks of time for the first bank of a run (the
// air building what a new run needs) and none for the rest.
class SlowStartSource final : public sim::BankSource {
 public:
  explicit SlowStartSource(std::shared_ptr<sim::ManualPaceClock> clock) : clock_(std::move(clock)) {}
  // Armed again for each run, so every run pays for its first bank.
  void begin_run(double, int) override { first_ = true; }
  void set_gain_db(double) override {}
  void render_bank(uint8_t* out) override {
    std::memset(out, 0, 65'536);
    // exchange() reads the flag and clears it in one go. The clock jumps inside the render call,
    // before the bank is handed over, as slow work in the source would make it.
    if (std::exchange(first_, false)) clock_->advance_ns(100 * 204'800);
  }
  void skip_banks(uint64_t) override {}

 private:
  std::shared_ptr<sim::ManualPaceClock> clock_;
  bool first_ = false;
};

TEST_F(SimReceiver, ASlowFirstBankOfARunDropsNothing) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  clock->set_ns(1'000'000'000);
  control().set_clock(clock);
  control().set_pacing(Pacing::real_time);
  control().set_source([clock] { return std::make_unique<SlowStartSource>(clock); });
  const int64_t bank_ns = 204'800;
  wsdr::Receiver& r = open();
  // Shared with the callback, so that a failed wait below leaves nothing
  // dangling behind a worker still running.
  struct Seen {
    std::mutex mutex;
    std::vector<int64_t> at;
  };
  auto seen = std::make_shared<Seen>();
  // Seen and the clock are captured by value as shared pointers, so they live as long as the
  // callback does.
  r.start([seen, clock](const uint8_t*, size_t, const wsdr::BankMeta&) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->at.push_back(clock->now_ns());
  });
  ASSERT_TRUE(control().wait_delivered(1));
  clock->advance_ns(bank_ns);
  ASSERT_TRUE(control().wait_delivered(2));
  r.stop();
  // The run's pace starts with its first bank, 100 banks late: the second
  // falls due one bank after it, and nothing was lost.
  std::lock_guard<std::mutex> lock(seen->mutex);
  // The size is asserted before at[1] is read; the exact count is checked after that.
  ASSERT_GE(seen->at.size(), 2u);
  EXPECT_EQ(seen->at.size(), 2u);
  // Had the pace begun with the run instead of its first bank, the worker would have been 100
  // banks behind a queue of 64 and would have lost some.
  EXPECT_EQ(seen->at[1] - seen->at[0], bank_ns);
  EXPECT_EQ(r.status().dropped_at_start, 0u);
  EXPECT_EQ(r.status().dropped_later, 0u);
}

TEST_F(SimReceiver, ADeeperTransferQueueHoldsMoreBanksForALateReader) {
  const int64_t bank_ns = 204'800;  // 8192 samples at 40 MS/s
  struct Case {
    int urb_depth;
    int64_t behind;
    uint64_t lost;
  };
  // Four 16 KiB transfers to a bank; the sampler posts at most 1024.
  for (const Case c : {Case{0, 64, 0}, Case{0, 100, 36}, Case{768, 192, 0}, Case{768, 250, 58},
                       Case{100, 30, 5}, Case{5000, 300, 44}}) {
    SCOPED_TRACE(testing::Message() << "urb_depth " << c.urb_depth << ", " << c.behind << " behind");
    auto clock = std::make_shared<sim::ManualPaceClock>();
    clock->set_ns(1'000'000'000);
    control().set_clock(clock);
    control().set_pacing(Pacing::real_time);
    wsdr::RxSettings s = controller_settings();
    s.urb_depth = c.urb_depth;
    wsdr::Receiver& r = open(s);
    Banks seen;
    // The control is not reset between cases, so delivered() still holds the banks of the earlier
    // ones and the waits are relative to it.
    const uint64_t before = control().delivered();
    r.start(seen.callback());
    ASSERT_TRUE(control().wait_delivered(before + 1));  // bank 0 is due at once
    // Bank 1 was due at start + T; now is start + (behind + 1.25) T.
    clock->advance_ns((c.behind + 1) * bank_ns + bank_ns / 4);
    ASSERT_TRUE(control().wait_delivered(before + 2));
    // Bank 1 is the oldest one waiting, and the oldest are lost first, so the next number skips
    // exactly the lost banks.
    EXPECT_EQ(seen.all()[1].meta.seq, 1 + c.lost);
    EXPECT_EQ(r.status().dropped_later, c.lost);
    // The receiver outlasts this pass of the loop but seen does not, so the worker has to end
    // before the pass does.
    r.stop();
  }
}

TEST_F(SimReceiver, RealTimeRetuneWaitsForQuietSettings) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  control().set_clock(clock);
  control().set_pacing(Pacing::real_time);
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().wait_delivered(1));
  const uint32_t gen0 = banks_.last().meta.gen;
  wsdr::RxSettings s = controller_settings();
  s.freq_hz = 5'800'000'000.0;
  r.set(s);
  clock->advance_ns(20'000'000);
  s.freq_hz = 5'840'000'000.0;  // a further change restarts the wait
  r.set(s);
  // 49,999,999 ns have passed since the first change but only 29,999,999 since the second, so the
  // retune is still waiting. The wait is 30 ms from the latest change.
  clock->advance_ns(29'999'999);
  EXPECT_TRUE(r.status().retune_pending);
  clock->advance_ns(1);
  // Banks of the old run may still come out before the worker retunes, so the test waits for the
  // generation to change instead of for a number of banks.
  ASSERT_TRUE(eventually([&] { return banks_.last().meta.gen != gen0; }));
  EXPECT_EQ(banks_.last().meta.gen, gen0 + 1);  // one run for the burst of changes
  EXPECT_EQ(banks_.last().meta.centre_hz, 5'840'000'000.0);
  r.stop();
}

TEST_F(SimReceiver, FreePacingCappedAtAMultipleOfRealTime) {
  auto clock = std::make_shared<sim::ManualPaceClock>();
  control().set_clock(clock);
  control().set_pacing(Pacing::free, 4.0);
  wsdr::Receiver& r = open_and_start();
  ASSERT_TRUE(control().wait_delivered(1));
  // At four times real time a bank takes 51,200 ns, so 409,600 ns pay for eight more after the
  // first: numbers 1 to 8.
  clock->advance_ns(204'800 / 4 * 8);  // eight banks' worth at four times real time
  ASSERT_TRUE(control().wait_delivered(9));
  EXPECT_EQ(banks_.last().meta.seq, 8u);
  EXPECT_EQ(banks_.last().meta.age_us, 0.0);
  r.stop();
  // Checked after stop(), when no more can come: exactly nine banks shows that the cap held and
  // free pacing did not run ahead.
  EXPECT_EQ(banks_.size(), 9u);
}

}  // namespace
