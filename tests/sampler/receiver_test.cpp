// The Receiver on adopted emulated adapters: open and its information,
// the settings and their change key, bank numbering and metadata, the
// worker's debounce and retunes, its fault policy and the sweep.

#include "sampler/cpu8822b.h"
#include "sampler/receiver.h"
#include "tests/sampler/receiver_fixture.h"
#include "tests/sampler/stream_fixture.h"
#include "tests/sampler/stream8822c_script.h"
#include "tests/sampler/stream_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace wsdr::test {
namespace {

TEST_F(ReceiverTest, InformationBeforeAndAfterOpenOnUsb3) {
  make();
  // The reference is taken before the open, so the open has to fill in this same object for the
  // later checks to hold.
  RxInfo const& i = rx->info;
  EXPECT_EQ(i.pid, 0);
  EXPECT_FALSE(i.jaguar3);
  EXPECT_FALSE(i.usb3);
  EXPECT_EQ(i.chip, "");
  EXPECT_EQ(i.fastest_shift, 5);
  EXPECT_EQ(i.gapped_shift, 6);
  EXPECT_EQ(i.paths, 1);
  EXPECT_EQ(i.max_gain_db, 0);
  EXPECT_EQ(i.db_per_step, 1.0);

  add(4);
  open(at(5769, 1));
  EXPECT_EQ(i.pid, 0xB812);
  EXPECT_FALSE(i.jaguar3);
  EXPECT_TRUE(i.usb3);
  EXPECT_EQ(i.chip, "RTL8822B");
  EXPECT_EQ(i.fastest_shift, 1);
  EXPECT_EQ(i.gapped_shift, 0);
  EXPECT_EQ(i.paths, 2);
  // The most gain is 52 steps of 0.95 dB, the distance from index 80 down to 28.
  EXPECT_DOUBLE_EQ(i.max_gain_db, 49.4);
  EXPECT_DOUBLE_EQ(i.db_per_step, 0.95);
  const RxStatus st = rx->status();
  // Opening only prepares the adapter; the state stays closed until start().
  EXPECT_EQ(st.state, RxState::closed);
  EXPECT_EQ(st.channel, 154);
  EXPECT_EQ(st.width_mhz, 40);
  ASSERT_EQ(opens.size(), 1u);
  OpenOpts const& o = opens[0];
  EXPECT_EQ(o.vid, 0x0BDA);
  EXPECT_EQ(o.pid, 0xB812);
  // 5769 MHz gives centre channel 154 at 40 MHz, but the open takes the primary channel 152 and
  // the offset that leads from it to the centre.
  EXPECT_EQ(o.channel, 152);
  EXPECT_EQ(o.offset, 1);
  EXPECT_EQ(o.width_mhz, 40);
  EXPECT_TRUE(o.reset);
  EXPECT_FALSE(o.thermal) << "thermal tracking stays off";
  EXPECT_EQ(o.fd, -1);
}

// open() throws on a bad rate shift, while set() on an open receiver limits it: 6 becomes 5, and
// -1 becomes the fastest shift of the link, which is 1, or 0 when gapped rates are allowed.
TEST_F(ReceiverTest, RateShiftOutsideItsRangeIsRefusedBeforeAnyDeviceAccess) {
  add(4);
  for (int bad : {6, -1}) {
    make();
    RxSettings s = at(5800, bad);
    try {
      open(s);
      ADD_FAILURE() << bad;
    } catch (std::invalid_argument const& e) {
      EXPECT_EQ(std::string(e.what()), "rate_sel must be 0..5");
    }
    EXPECT_TRUE(opens.empty());
    EXPECT_EQ(rx->status().state, RxState::closed);
  }
  open(at(5800, 1));
  struct Case {
    int rate_sel;
    bool allow_gapped;
    int stored;
  };
  for (Case c : {Case{6, false, 5}, Case{-1, false, 1}, Case{-1, true, 0}, Case{3, false, 3}}) {
    RxSettings s = at(5800, c.rate_sel);
    s.allow_gapped = c.allow_gapped;
    rx->set(s);
    EXPECT_EQ(rx->settings().rate_sel, c.stored) << c.rate_sel << " " << c.allow_gapped;
  }
}

TEST_F(ReceiverTest, StartBeforeOpenAndASecondStart) {
  make();
  try {
    rx->start(nullptr);
    ADD_FAILURE();
  } catch (std::logic_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Receiver::start before open");
  }
  add(4);
  open(at(5769, 1));
  start();
  ASSERT_TRUE(banks(3));
  int second = 0;
  // A start while the worker runs changes nothing, so the banks go on to the first callback and
  // this counter stays at 0.
  rx->start([&](uint8_t const*, size_t, BankMeta const&) { ++second; });
  ASSERT_TRUE(banks(6));
  rx->stop();
  // The count is taken after stop() has returned. From then on the worker is gone and the list
  // can't grow.
  const size_t n = snapshot().size();
  EXPECT_EQ(second, 0) << "the second callback is not taken";
  EXPECT_FALSE(rx->status().worker_alive);
  EXPECT_EQ(snapshot().size(), n) << "no callback after stop";
  EXPECT_EQ(rx->status().state, RxState::closed);
}

TEST_F(ReceiverTest, FirstBankCarriesTheRunsMetadata) {
  add(4);
  // Run numbers come from a counter shared by the whole process, so tests that ran earlier have
  // moved it. The expectation is relative to its value now.
  const uint32_t before = g_gen_max.load();
  open(at(5769, 1));
  start();
  ASSERT_TRUE(banks(2));
  rx->stop();
  const Seen b = snapshot()[0];
  // A bank is 8192 words of 8 bytes.
  EXPECT_EQ(b.len, 65536u);
  EXPECT_EQ(b.meta.fs, 40'000'000.0);
  EXPECT_EQ(b.meta.centre_hz, 5'770'000'000.0);
  // The shift is the wanted frequency less the tuned centre, 5769 - 5770 MHz.
  EXPECT_EQ(b.meta.shift_hz, -1'000'000.0);
  // 15 dB is 15.8 steps of 0.95 dB. The chip takes 16 whole ones, and the metadata reports what
  // was set, 15.2 dB, instead of what was asked for.
  EXPECT_DOUBLE_EQ(b.meta.gain_db, 15.2);
  EXPECT_EQ(b.meta.paths, 2);
  EXPECT_FALSE(b.meta.jaguar3);
  EXPECT_FALSE(b.meta.gapped);
  EXPECT_EQ(b.meta.sweep_index, -1);
  EXPECT_EQ(b.meta.gen, before + 1);
  EXPECT_EQ(b.meta.seq, 0u);
  EXPECT_EQ(snapshot()[1].meta.seq, 1u);
  const RxStatus st = rx->status();
  EXPECT_EQ(st.gen, before + 1);
  EXPECT_EQ(st.fs, 40e6);
  EXPECT_EQ(st.centre_hz, 5'770'000'000.0);
  EXPECT_GE(st.banks, 2u);
  EXPECT_EQ(st.faults, 0u);
  EXPECT_TRUE(tunes.empty()) << "the open already tuned the run's channel";
}

// Speed 3 is USB 2. The link is known only once the adapter is open, so the open still asks for 40
// MHz. The shift is then raised from 1 to 4, which is 80 / 16 = 5 MS/s, and 20 MHz is enough for
// the run.
TEST_F(ReceiverTest, OnUsb2TheFastShiftIsRaisedAndTheFirstRunRetunesToTwentyMegahertz) {
  add(3);
  open(at(5769, 1));
  EXPECT_FALSE(rx->info.usb3);
  EXPECT_EQ(rx->info.fastest_shift, 4);
  EXPECT_EQ(rx->settings().rate_sel, 4);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].channel, 152);
  EXPECT_EQ(opens[0].width_mhz, 40);
  bus.log_calls();
  start();
  ASSERT_TRUE(banks(2));
  rx->stop();
  ASSERT_EQ(tunes.size(), 1u);
  // At 20 MHz the primary channel is the centre itself, so the tuning goes to 154 with offset 0
  // and the centre stays at 5770 MHz.
  EXPECT_EQ(tunes[0], (std::array<int, 3>{154, 20, 0}));
  EXPECT_EQ(snapshot()[0].meta.fs, 5e6);
  EXPECT_EQ(snapshot()[0].meta.centre_hz, 5'770'000'000.0);
  int posted = 0;
  for (sim::usb::Call const& c : bus.calls()) {
    // Only the bulk-IN endpoint counts. Submissions after the first callback are slots posted
    // again, so counting ends there.
    if (c.endpoint != 0x84) continue;
    if (c.name == "callback") break;
    if (c.name == "libusb_submit_transfer") ++posted;
  }
  EXPECT_EQ(posted, 64);
}

// A bank's number is the chip's own number plus the base of its run, which is one past the last
// number handed out. After 6 the next run's 0 becomes 7; after 1 a run that begins at 3 becomes 2
// + 3 = 5. Lost banks so leave a hole and no number comes twice.
TEST_F(ReceiverTest, BanksAreNumberedAcrossGapsAndRuns) {
  struct Case {
    const char* name;
    std::vector<uint32_t> first, second;
    std::vector<uint64_t> seq;
  };
  const Case cases[] = {
      {"gap, then a new run", {0, 1, 2, 5, 6}, {0, 1}, {0, 1, 2, 5, 6, 7, 8}},
      {"a run starting at 3", {0, 1}, {3, 4}, {0, 1, 5, 6}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    add(4);
    make();
    // The chip counts the banks it skipped in its trailers.
    auto script = [](std::vector<uint32_t> const& seqs) {
      Script x;
      for (size_t i = 0; i < seqs.size(); ++i) {
        // The skipped count is the chip's number less the banks really sent: for 0, 1, 2, 5, 6 it
        // is 0, 0, 0, 2, 2.
        x.skipped = seqs[i] - uint32_t(i);
        x.add(x.bank(seqs[i]));
      }
      return x;
    };
    Script a = script(c.first), b = script(c.second);
    zk::test::StderrCapture err;
    open(at(5769, 1));
    // The frames are tied to the first and second start of the image. When the first script runs
    // dry the worker begins a new run, which plays the second.
    chip()->script_in(1, a.frames);
    chip()->script_in(2, b.frames);
    start();
    ASSERT_TRUE(banks(c.seq.size()));
    rx->stop();
    std::vector<uint64_t> got;
    for (Seen const& s : snapshot()) got.push_back(s.meta.seq);
    // More banks may arrive before the stop, so only the expected number is compared.
    got.resize(c.seq.size());
    EXPECT_EQ(got, c.seq);
    rx.reset();
    seen.clear();
  }
}

TEST_F(ReceiverTest, SettingsAndTheirChangeKey) {
  add(4);
  open(at(5769, 1));
  start();
  ASSERT_TRUE(banks(5));
  const uint32_t gen = rx->status().gen;

  // Gain only: applied live at a bank edge, no new run.
  RxSettings s = at(5769, 1, 30);
  rx->set(s);
  ASSERT_TRUE(until([&] { return !seen.empty() && seen.back().meta.gain_db > 30.3; }));
  // The run number tells a live change from a restart: it goes up with each new run and must not
  // move for a gain change.
  EXPECT_EQ(rx->status().gen, gen);
  EXPECT_DOUBLE_EQ(snapshot().back().meta.gain_db, 30.4);
  // 30 dB is 32 steps of 0.95 dB, reported as 30.4 dB, and the register holds 80 - 32 = 48 in its
  // low 7 bits.
  EXPECT_EQ(chip()->peek(0x0C50, 1) & 0x7F, 80u - 32u);
  EXPECT_EQ(chip()->peek(0x0E50, 1) & 0x7F, 80u - 32u);

  // 2 MHz within the channel: the run stays, the shift follows.
  s.freq_hz = 5'771'000'000.0;
  rx->set(s);
  const size_t n = snapshot().size();
  ASSERT_TRUE(banks(n + 2));
  EXPECT_EQ(rx->status().gen, gen);
  // 5771 MHz still rounds to channel 154, so no tuning is needed and only the distance from the
  // centre changes, from -1 to +1 MHz.
  EXPECT_EQ(snapshot().back().meta.shift_hz, 1'000'000.0);

  // The URB depth starts a run.
  s.urb_depth = 2000;
  bus.log_calls();
  rx->set(s);
  ASSERT_TRUE(until([&] { return !seen.empty() && seen.back().meta.gen == gen + 1; }));
  rx->stop();
  // A run posts all of its transfers before the first comes back.
  int posted = 0, most = 0;
  for (sim::usb::Call const& c : bus.calls()) {
    if (c.endpoint != 0x84) continue;
    if (c.name == "callback") posted = 0;
    // A callback sets the count back, so the largest count is the unbroken row of submissions at
    // the run's start. The depth of 2000 asked for is limited to 1024.
    if (c.name == "libusb_submit_transfer") most = std::max(most, ++posted);
  }
  EXPECT_EQ(most, 1024);
  EXPECT_TRUE(tunes.empty());
}

// A gain change alone is applied live, on either link; the chip keeps
// its own use of bit 7 of the gain registers.
TEST_F(ReceiverTest, AGainOnlyChangeKeepsTheRunOnEitherLink) {
  struct {
    const char* name;
    int speed, rate_sel;
  } const cases[] = {
      {"USB 3, 40 MS/s", 4, 1},
      {"USB 2, 5 MS/s", 3, 4},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    add(c.speed);
    make();
    open(at(5769, c.rate_sel));
    // Bit 7 is set by hand before the start. A gain write of the whole byte would clear it; the
    // expected value is 0x80 | 48 = 0xB0.
    for (uint32_t addr : {0x0C50u, 0x0E50u}) {
      const uint8_t v = uint8_t(chip()->peek(addr, 1) | 0x80);
      ASSERT_EQ(bus.control_write(id, addr, &v, 1), 1);
    }
    start();
    ASSERT_TRUE(banks(3));
    const uint32_t gen = rx->status().gen;
    rx->set(at(5769, c.rate_sel, 30));
    ASSERT_TRUE(until([&] { return !seen.empty() && seen.back().meta.gain_db > 30.3; }));
    EXPECT_EQ(rx->status().gen, gen);
    EXPECT_DOUBLE_EQ(snapshot().back().meta.gain_db, 30.4);
    EXPECT_EQ(chip()->peek(0x0C50, 1), 0x80u | (80u - 32u));
    EXPECT_EQ(chip()->peek(0x0E50, 1), 0x80u | (80u - 32u));
    // The receiver goes first because its worker appends to the list of seen banks; clearing that
    // list while it runs would be a race.
    rx.reset();
    seen.clear();
    tunes.clear();
  }
}

// Mean power of one path's samples (12-bit I and Q) over a bank.
double path_power(uint8_t const* bank, int path) {
  double sum = 0;
  for (size_t i = 0; i < 8192; ++i) {
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w |= uint64_t(bank[8 * i + size_t(b)]) << (8 * b);
    // The 12-bit value is pushed to the top of 32 bits and shifted back with its sign, so 0xFFF
    // becomes -1 and 0x800 becomes -2048. Without this negative samples would count as large
    // positive ones.
    auto count = [](uint64_t v) { return double(int32_t(uint32_t(v & 0xFFF) << 20) >> 20); };
    const double re = count(w >> (24 * path));
    const double im = count(w >> (24 * path + 12));
    sum += re * re + im * im;
  }
  return sum / 8192;
}

// A live gain change is marked from the first bank that the chip can have
// captured with it: banks the host still holds, completed before the
// write, keep the old gain in their samples. With few completed transfers
// waiting the new gain shows a handful of banks after the change; with
// every one of 256 completed, some 51 banks later.
TEST_F(ReceiverTest, ALiveGainIsMarkedFromTheFirstBankCapturedWithIt) {
  struct {
    const char* name;
    int urb_depth;
    uint64_t first_marked;  // the change comes with bank 10
  } const cases[] = {
      {"8 transfers", 8, 17},
      {"256 transfers, all completed when the gain is written", 256, 67},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    add(4);
    make();
    RxSettings s = at(5769, 1, 15);
    s.urb_depth = c.urb_depth;
    open(s);
    struct Bank {
      uint64_t seq;
      double gain_db;
      double power[2];
    };
    std::vector<Bank> got;
    rx->start([&](uint8_t const* p, size_t, BankMeta const& m) {
      // The change is made inside the callback, on the worker thread, so it falls on a known bank
      // whatever the timing. It comes before the test's lock is taken, so no lock is held during
      // the call into the receiver.
      if (m.seq == 10) {
        RxSettings g = s;
        g.gain_db = 30;
        rx->set(g);
      }
      std::lock_guard lock(mutex);
      got.push_back({m.seq, m.gain_db, {path_power(p, 0), path_power(p, 1)}});
      // This callback replaces the fixture's own, so it has to fill the list and wake the waiter
      // itself, or banks() would not see any progress.
      seen.push_back({m, 65536, clock.now()});
      changed.notify_all();
    });
    ASSERT_TRUE(banks(c.first_marked + 20));
    rx->stop();
    // 15 dB more gain: some 30 times the power on both paths.
    auto level = [](Bank const& b, int path) { return b.power[path] > 800 ? 30.4 : 15.2; };
    uint64_t first_marked = 0, first_captured = 0;
    for (Bank const& b : got) {
      // A negative gain marks a bank for which neither gain is claimed, as around the write. Such
      // banks are left out, since a wrong claim is the error and a missing one is not.
      if (b.gain_db >= 0) {
        EXPECT_EQ(level(b, 0), b.gain_db) << "bank " << b.seq << " path A";
        EXPECT_EQ(level(b, 1), b.gain_db) << "bank " << b.seq << " path B";
      }
      if (first_marked == 0 && b.gain_db == 30.4) first_marked = b.seq;
      if (first_captured == 0 && level(b, 0) == 30.4 && level(b, 1) == 30.4) first_captured = b.seq;
    }
    EXPECT_EQ(first_marked, c.first_marked);
    // The mark may come up to three banks after the first bank with the new gain on both paths.
    // Too early is caught by the comparison above, too late by this one.
    EXPECT_LE(int64_t(first_marked) - int64_t(first_captured), 3) << "marked late";
    rx.reset();
    seen.clear();
  }
}

TEST_F(ReceiverTest, KeepingTheChipGainWritesNone) {
  add(4);
  RxSettings s = at(5769, 1, 30);
  s.keep_chip_gain = true;
  open(s);
  // The whole register is kept for comparison, so a write to any of its bits would show, not just
  // one to the gain field.
  const uint32_t igi_a = chip()->peek(0x0C50, 4);
  start();
  ASSERT_TRUE(banks(3));
  s.gain_db = 10;
  rx->set(s);
  const size_t n = snapshot().size();
  // Ten more banks give a wrongly applied change the time to reach the chip and the metadata.
  ASSERT_TRUE(banks(n + 10));
  rx->stop();
  for (Seen const& b : snapshot()) EXPECT_EQ(b.meta.gain_db, -1.0);
  EXPECT_EQ(chip()->peek(0x0C50, 4), igi_a);
  EXPECT_EQ(rx->status().gen, snapshot()[0].meta.gen) << "a gain change is no change here";
}

// The changes come 10 ms apart, less than the 30 ms of quiet that a retune waits for, so each one
// puts it off and only the last frequency is tuned.
TEST_F(ReceiverTest, ABurstOfChangesGivesOneRetuneAndOneRun) {
  add(4);
  open(at(5769, 1));
  start();
  ASSERT_TRUE(banks(2));
  const uint32_t gen = rx->status().gen;
  // With the pump off only the test moves the clock, so a slow machine can't stretch the gaps
  // between the changes past the quiet time.
  pump(false);
  const double mhz[] = {5180, 5200, 5500, 5600, 5800};
  quarnell::Clock::time_point last{};
  for (double f : mhz) {
    last = clock.now();
    rx->set(at(f, 1));
    // Waiting until the worker sleeps makes sure it is inside its debounce wait before the pending
    // flag is read.
    clock.wait_for_sleepers(1);
    EXPECT_TRUE(rx->status().retune_pending);
    clock.sleep_for(10ms);
  }
  pump(true);
  ASSERT_TRUE(until([&] { return !seen.empty() && seen.back().meta.gen != gen; }));
  rx->stop();
  ASSERT_EQ(tunes.size(), 1u);
  // 5800 MHz is channel 160, whose primary at 40 MHz is 158 with offset 1.
  EXPECT_EQ(tunes[0], (std::array<int, 3>{158, 40, 1}));
  EXPECT_EQ(snapshot().back().meta.gen, gen + 1);
  EXPECT_EQ(snapshot().back().meta.centre_hz, 5'800'000'000.0);
  for (Seen const& b : snapshot()) {
    if (b.meta.gen == gen + 1) {
      // Only the new run's first bank is checked, as the later ones come after it anyway. The time
      // was taken before the last set(), and no bank may follow it within 30 ms.
      EXPECT_GE(b.at - last, 30ms);
      break;
    }
  }
  EXPECT_FALSE(rx->status().retune_pending);
}

// The quiet time ends on its 30 ms mark, not at the next 10 ms slice of
// the worker's wait: a change 5 ms into a wait that began with an earlier
// one moves the retune to exactly 30 ms after it.
TEST_F(ReceiverTest, TheQuietTimeEndsThirtyMillisecondsAfterTheLastChange) {
  add(4);
  open(at(5769, 1));
  std::vector<quarnell::Clock::time_point> tuned_at;
  tune_fn = [&](int, int, int) { tuned_at.push_back(clock.now()); };
  start();
  ASSERT_TRUE(banks(2));
  const uint32_t gen = rx->status().gen;
  pump(false);
  rx->set(at(5800, 1));
  clock.wait_for_sleepers(1);
  // The worker's first slice is half over when the second change comes. Slices of 10 ms end 5, 15,
  // 25 and 35 ms after that change, so a wait that only checked at their ends would tune at 35 ms.
  clock.advance(5ms);
  const auto last = clock.now();
  rx->set(at(5500, 1));
  pump(true);
  ASSERT_TRUE(until([&] { return !seen.empty() && seen.back().meta.gen != gen; }));
  rx->stop();
  ASSERT_EQ(tuned_at.size(), 1u);
  EXPECT_EQ(tunes[0], (std::array<int, 3>{98, 40, 1}));
  // The pump moves the clock in steps of 1 ms, so the 30 ms mark is hit exactly and the comparison
  // needs no slack.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(tuned_at[0] - last).count(), 30'000);
  EXPECT_EQ(snapshot().back().meta.centre_hz, 5'500'000'000.0);
}

// A fault in every run: the image sends nothing at any start.
void fail_runs(sim::chip::Rtl8822b* chip) {
  sim::chip::StreamFault f;
  f.kind = sim::chip::StreamFault::Kind::no_frames;
  f.start = 1;
  f.count = 1000;
  chip->add_fault(f);
}

// Only lines that begin with the 10 characters "receiver: " are kept, each with its newline. Other
// output on stderr then can't upset the comparison, and a last line without a newline is handled
// too.
std::string receiver_lines(std::string const& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 10, "receiver: ") == 0) out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

// Five faults in a row without a bank end the worker. The second and fourth also open the adapter
// anew, which is not done when the caller passed in an fd; the faults then count up to five on the
// same session.
TEST_F(ReceiverTest, FaultPolicy) {
  struct Case {
    const char* name;
    int fd;
    uint64_t faults;
    uint64_t reopens;
    const char* lines;
  };
  const Case cases[] = {
      {"re-opens at two and four", -1, 5, 2,
       "receiver: 2 stream faults in a row, re-opening the adapter (no packet within timeout (bank 0 part 0); "
       "magic …)\n"
       "receiver: 4 stream faults in a row, re-opening the adapter (no packet within timeout (bank 0 part 0); "
       "magic …)\n"},
      {"opened with an fd", 7, 5, 0, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    add(4);
    make();
    zk::test::StderrCapture err;
    open(at(5769, 1), c.fd);
    fail_runs(chip());
    start();
    ASSERT_TRUE(worker_ended());
    const std::string lines = receiver_lines(err.text());
    const RxStatus st = rx->status();
    EXPECT_EQ(st.state, RxState::error);
    EXPECT_TRUE(matches("stream keeps failing: no packet within timeout (bank 0 part 0); magic …", st.error))
        << st.error;
    EXPECT_EQ(st.last_fault, st.error);
    EXPECT_EQ(st.fault_reason, 2);
    EXPECT_EQ(st.faults, c.faults);
    EXPECT_EQ(st.reopens, c.reopens);
    EXPECT_TRUE(matches(c.lines, lines)) << lines;
    // The first open plus one per re-open. With the fd case this shows that no attempt was made,
    // not just that none succeeded.
    EXPECT_EQ(opens.size(), 1 + c.reopens);
    // Every re-open retunes: the session is new.
    EXPECT_EQ(tunes.size(), c.reopens);
    rx->stop();
    EXPECT_EQ(rx->status().state, RxState::closed) << "stop turns error into closed";
    rx.reset();
    opens.clear();
    tunes.clear();
  }
}

TEST_F(ReceiverTest, OneFaultRestartsAndTheNextRunsFirstBankClearsTheError) {
  add(4);
  sim::usb::Fault f;
  f.op = sim::usb::Op::bulk_in;
  // A bank takes five transfers, so the 11th completion is the first of bank 2 and two whole banks
  // have gone out before.
  f.from = 11;  // bank 2
  f.status = 1;
  bus.add_fault(id, f);
  open(at(5769, 1));
  start();
  ASSERT_TRUE(until([&] { return seen.size() >= 4 && seen.back().meta.gen >= seen.front().meta.gen + 1; }));
  // The status is copied before the stop. The error text is gone once a bank of the new run
  // arrives, while last_fault keeps what happened for later reading.
  const RxStatus st = rx->status();
  rx->stop();
  EXPECT_EQ(st.faults, 1u);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.last_fault, "stream fault (restarting): bulk-IN status 1");
  EXPECT_EQ(st.reopens, 0u);
  EXPECT_EQ(st.fault_reason, 0);
  EXPECT_EQ(opens.size(), 1u);
}

// The first wedge comes after three banks and is answered with a pulse and a new run. The second
// comes before that run has delivered anything, so another restart has no prospect and the worker
// ends with reason 1.
TEST_F(ReceiverTest, AWedgeIsPulsedOnceThenGivesUp) {
  add(4);
  open(at(5769, 1));
  // A wedge the pulse clears, then one before the next run's first bank.
  sim::chip::StreamFault w;
  w.kind = sim::chip::StreamFault::Kind::wedge;
  w.start = 1;
  w.bank = 3;
  chip()->add_fault(w);
  // The same record is used again for the second start: wedged at bank 0, and this time the pulse
  // does not help.
  w.start = 2;
  w.bank = 0;
  w.cleared_by_pulse = false;
  chip()->add_fault(w);
  start();
  ASSERT_TRUE(worker_ended());
  const RxStatus st = rx->status();
  EXPECT_EQ(st.state, RxState::error);
  EXPECT_TRUE(matches("stream wedged, open the adapter again: C2H wedged (bank 0 part 0); magic …", st.error))
      << st.error;
  EXPECT_EQ(st.fault_reason, 1);
  EXPECT_EQ(st.faults, 2u);
  EXPECT_GE(st.dma_pulses, 1u);
  // Banks 0 to 2 of the first run are all that came.
  EXPECT_EQ(snapshot().size(), 3u);
}

TEST_F(ReceiverTest, AWedgeThePulseClearsLeavesItsTextAndStreamsOn) {
  add(4);
  open(at(5769, 1));
  sim::chip::StreamFault w;
  w.kind = sim::chip::StreamFault::Kind::wedge;
  w.start = 1;
  w.bank = 3;
  chip()->add_fault(w);
  start();
  ASSERT_TRUE(until([&] { return seen.size() >= 5 && seen.back().meta.gen >= seen.front().meta.gen + 1; }));
  // Copied while the worker still streams, since the state would read closed after the stop.
  const RxStatus st = rx->status();
  rx->stop();
  EXPECT_TRUE(matches("stream wedged, RX DMA pulsed (restarting): C2H wedged (bank 3 part 0); magic …", st.last_fault))
      << st.last_fault;
  EXPECT_EQ(st.error, "") << "the next run's first bank clears it";
  EXPECT_EQ(st.state, RxState::streaming);
  EXPECT_EQ(st.faults, 1u);
  EXPECT_GE(st.dma_pulses, 1u);
  EXPECT_EQ(st.reopens, 0u);
}

// A lost adapter is a lasting state: unlike an error it survives stop(), and close() clears it. No
// restart is tried, so the reason stays 0.
TEST_F(ReceiverTest, AnUnpluggedAdapterIsLost) {
  add(4);
  open(at(5769, 1));
  start();
  ASSERT_TRUE(banks(3));
  bus.unplug(id);
  ASSERT_TRUE(worker_ended());
  RxStatus st = rx->status();
  EXPECT_EQ(st.state, RxState::lost);
  EXPECT_EQ(st.error.rfind("adapter lost: ", 0), 0u) << st.error;
  EXPECT_EQ(st.fault_reason, 0);
  rx->stop();
  EXPECT_EQ(rx->status().state, RxState::lost) << "stop keeps lost";
  rx->close();
  EXPECT_EQ(rx->status().state, RxState::closed);
}

TEST_F(ReceiverTest, ReopenFailures) {
  struct Case {
    const char* name;
    int back_speed;  // 0: never back
    RxState state;
    const char* error;
  };
  const Case cases[] = {
      {"nothing there", 0, RxState::lost, "re-open after stream faults failed: adapter not found"},
      {"back at USB 2", 3, RxState::error, "re-open after stream faults failed: the adapter came back at USB 2"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    add(4);
    make();
    before_open = [&](OpenOpts const&) {
      // The request is listed before this hook runs, so the list has one entry at the first open
      // and two at the first re-open. Only the re-open is disturbed.
      if (opens.size() < 2) return;
      if (c.back_speed == 0) throw OpenError(OpenError::kNotFound, "adapter not found");
      // The adapter's speed is read after the hook, so the re-opened session is already a USB 2
      // one. The receiver refuses it instead of going on at a rate meant for USB 3.
      bus.change(id, [&](nlohmann::json& d) { d["speed"] = c.back_speed; });
    };
    zk::test::StderrCapture err;
    open(at(5769, 1));
    fail_runs(chip());
    start();
    ASSERT_TRUE(worker_ended());
    const RxStatus st = rx->status();
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.error, c.error);
    // Only re-opens that succeed are counted.
    EXPECT_EQ(st.reopens, 0u);
    EXPECT_EQ(ReceiverTestAccess::session(*rx), nullptr) << "no session until the next open";
    rx.reset();
    before_open = nullptr;
    opens.clear();
  }
}

TEST_F(ReceiverTest, RetuneFailures) {
  add(4);
  open(at(5769, 1));
  // Set after the open and harmless to the first run, because that run needs no tuning. The retune
  // to 5500 MHz is the first to fail.
  tune_fn = [](int, int, int) { throw std::runtime_error("no"); };
  start();
  ASSERT_TRUE(banks(2));
  rx->set(at(5500, 1));
  ASSERT_TRUE(worker_ended());
  const RxStatus st = rx->status();
  EXPECT_EQ(st.state, RxState::error);
  EXPECT_EQ(st.error, "retune to channel 100 keeps failing: no");
  EXPECT_EQ(st.faults, 0u) << "retunes are no stream faults";
  // The fixture lists a tuning before it throws, so this counts attempts: five, then the worker
  // gives up. The text names the centre channel 100, not the primary 98.
  EXPECT_EQ(tunes.size(), 5u);
}

TEST_F(ReceiverTest, ARetuneOnAGoneAdapterIsLost) {
  add(4);
  open(at(5769, 1));
  // The adapter disappears in the middle of the tuning. The worker has to notice that it is gone
  // and end as lost, where a plain failure would be tried again and end as an error.
  tune_fn = [this](int, int, int) {
    bus.unplug(id);
    throw std::runtime_error("gone");
  };
  start();
  ASSERT_TRUE(banks(2));
  rx->set(at(5500, 1));
  ASSERT_TRUE(worker_ended());
  EXPECT_EQ(rx->status().state, RxState::lost);
  EXPECT_EQ(rx->status().error, "adapter lost during retune: gone");
}

TEST_F(ReceiverTest, UsbfsShortageIsReportedOncePerNumber) {
  add(4);
  sim::usb::UsbKnobs k = bus.knobs(id);
  // The fake bus accepts 100 transfers of the 300 asked for, which is enough to stream.
  k.in_limit = 100;
  bus.set_knobs(id, k);
  RxSettings s = at(5769, 1);
  s.urb_depth = 300;
  zk::test::StderrCapture err;
  open(s);
  start();
  ASSERT_TRUE(banks(3));
  s.freq_hz = 5'800'000'000.0;  // a new run with the same shortage
  rx->set(s);
  ASSERT_TRUE(until([&] { return seen.back().meta.centre_hz == 5'800'000'000.0; }));
  rx->stop();
  // The whole output is compared, so a second line from the second run, which is just as short of
  // memory, would fail the test.
  EXPECT_EQ(err.text(),
            "receiver: usbfs memory ran short, 100 of 300 bulk-IN transfers posted (usbcore.usbfs_memory_mb)\n");
}

// A bank at 40 MS/s lasts 8192 / 40 MHz = 204.8 µs, so a dwell of 10 ms is 48.8 banks and ends
// with the 49th. Three steps take 147 banks, and bank 147 is the first of pass 1.
TEST_F(ReceiverTest, SweepStepsThroughItsList) {
  add(4);
  open(at(5769, 1));
  rx->sweep({5'180e6, 5'500e6, 5'800e6}, 0.01, 0);
  EXPECT_TRUE(rx->sweeping());
  start();
  ASSERT_TRUE(banks(3 * 49 + 1));
  rx->stop();
  const std::vector<Seen> got = snapshot();
  for (size_t k = 0; k <= 3 * 49; ++k) {
    const int step = int(k / 49) % 3;
    EXPECT_EQ(got[k].meta.sweep_index, step) << k;
    EXPECT_EQ(got[k].meta.sweep_pass, k >= 3 * 49 ? 1 : 0) << k;
  }
  EXPECT_EQ(got[0].meta.centre_hz, 5'180'000'000.0);
  EXPECT_EQ(got[49].meta.centre_hz, 5'500'000'000.0);
  EXPECT_EQ(got[98].meta.centre_hz, 5'800'000'000.0);
  // An empty list ends the sweep.
  rx->sweep({}, 0, 0);
  EXPECT_FALSE(rx->sweeping());
}

TEST_F(ReceiverTest, StopEndsALongSweepPauseWithinOneSlice) {
  add(4);
  open(at(5769, 1));
  rx->sweep({5'180e6, 5'500e6}, 0.0, 3600);
  start();
  ASSERT_TRUE(banks(1));
  // A second into the pause.
  const auto paused = snapshot()[0].at;
  while (clock.now() - paused < 1s) std::this_thread::yield();
  // The clock is stopped with the worker asleep in its pause, so what happens next depends only on
  // the single 10 ms step below.
  pump(false);
  clock.wait_for_sleepers(1);
  // stop() waits for the worker, which waits for the clock, so it needs a thread of its own. The
  // clock is moved only after the running flag has dropped; earlier, the worker could begin
  // another slice.
  std::thread stopper([&] { rx->stop(); });
  while (ReceiverTestAccess::running(*rx)) std::this_thread::yield();
  // One slice of clock time, and no more, ends the worker.
  clock.advance(10ms);
  EXPECT_TRUE(worker_ended());
  stopper.join();
  EXPECT_EQ(snapshot().size(), 1u) << "a dwell of 0 ends the step with its first bank";
}

// The second open has to end the worker and let go of the first session before it takes the
// adapter again. Streaming does not resume by itself, so the state is closed.
TEST_F(ReceiverTest, OpenWhileStreamingClosesFirst) {
  add(4);
  open(at(5769, 1));
  start();
  ASSERT_TRUE(banks(2));
  open(at(5800, 1));
  EXPECT_FALSE(rx->status().worker_alive);
  EXPECT_EQ(rx->status().state, RxState::closed);
  EXPECT_EQ(rx->status().channel, 160);
  EXPECT_EQ(opens.size(), 2u);
}

// Converting a non-finite double to an integer is undefined in C++, so such values are replaced by
// 0 on each way in: open, set and sweep. The stream must still run afterwards.
TEST_F(ReceiverTest, NonFiniteNumbersNeverReachAConversion) {
  add(4);
  RxSettings s = at(5769, 1);
  s.freq_hz = std::numeric_limits<double>::quiet_NaN();
  s.gain_db = std::numeric_limits<double>::quiet_NaN();
  open(s);
  EXPECT_EQ(rx->settings().gain_db, 0.0);
  EXPECT_EQ(rx->status().channel, 1) << "0 Hz is below 2.4 GHz";
  s.freq_hz = std::numeric_limits<double>::infinity();
  s.gain_db = -std::numeric_limits<double>::infinity();
  rx->set(s);
  EXPECT_EQ(rx->settings().gain_db, 0.0);
  rx->sweep({std::numeric_limits<double>::quiet_NaN()}, std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::quiet_NaN());
  start();
  ASSERT_TRUE(banks(3));
  rx->stop();
}

TEST_F(ReceiverTest, AnEmptyCallbackFaultsEveryRunUntilItGivesUp) {
  add(4);
  open(at(5769, 1));
  // Scripted banks at every start: the image never streams on after a run.
  Script three;
  three.banks(0, 3);
  // Twenty scripted starts are more than the five runs the worker makes, so each run has banks and
  // fails for the callback alone.
  for (uint32_t start = 1; start <= 20; ++start) chip()->script_in(start, three.frames);
  zk::test::StderrCapture err;
  // Calling an empty std::function throws bad_function_call. The worker counts that as a stream
  // fault, with the same re-opens and the same limit as for a fault of the chip.
  rx->start(nullptr);
  ASSERT_TRUE(worker_ended());
  const RxStatus st = rx->status();
  EXPECT_EQ(st.state, RxState::error);
  EXPECT_EQ(st.error, "stream keeps failing: bad_function_call");
  EXPECT_EQ(st.faults, 5u);
  EXPECT_EQ(st.reopens, 2u);
  EXPECT_EQ(st.fault_reason, 2);
}

// What the worker hands the stream, as the image finds it in its config
// block (DMEM 0x1000): guard (0x1C, fifths), gapped (0x24), wedge (0x28),
// skip word (0x34); and the transfers posted.
TEST_F(ReceiverTest, StreamSettingsByCase) {
  struct Case {
    const char* name;
    int rate_sel;
    bool allow_gapped;
    const char* env;    // NAME=VALUE or null
    uint32_t guard, gapped, wedge, skip;
    int bw_mhz;  // capture bandwidth the ring was set to
  };
  const Case cases[] = {
      {"40 MS/s", 1, false, nullptr, 20, 0, 0, 179, 40},
      {"20 MS/s", 2, false, nullptr, 100, 0, 0, 2048 - 100 - 825, 20},
      {"80 MS/s gapped", 0, true, nullptr, 100, 1, 0, 0, 80},
      {"guard 10", 1, false, "WSDR_GUARD_US=10", 50, 0, 0, 974 - 825, 40},
      {"guard -3", 1, false, "WSDR_GUARD_US=-3", 0, 0, 0, 199, 40},
      {"wedge 500", 1, false, "WSDR_WEDGE_US=500", 20, 0, 500, 179, 40},
      {"skip 0", 1, false, "WSDR_SKIP=0", 20, 0, 0, 0, 40},
      {"skip abc", 1, false, "WSDR_SKIP=abc", 20, 0, 0, 0, 40},
      {"skip 7", 1, false, "WSDR_SKIP=7", 20, 0, 0, 179, 40},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name, value;
    if (c.env != nullptr) {
      const std::string e = c.env;
      name = e.substr(0, e.find('='));
      value = e.substr(e.find('=') + 1);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    add(4);
    make();
    RxSettings s = at(5769, c.rate_sel);
    s.allow_gapped = c.allow_gapped;
    open(s);
    // The open's own register writes are dropped, so the map below holds what the run's start
    // wrote.
    bus.clear_calls();
    bus.log_calls();
    start();
    ASSERT_TRUE(banks(2));
    rx->stop();
    // The variable must be gone before the next case, which counts on the defaults.
    if (!name.empty()) ::unsetenv(name.c_str());
    // The capture registers as the run's start left them (the stop puts
    // them back): the last write to each before the first bank came.
    std::map<uint32_t, uint32_t> wrote;
    for (sim::usb::Call const& call : bus.calls()) {
      if (call.name == "callback" && call.endpoint == 0x84) break;
      // Bit 7 of the request type marks a transfer from the device. Reads are passed over, or
      // their data would look like written values.
      if (call.name != "libusb_control_transfer" || (call.request_type & 0x80) != 0) continue;
      uint32_t v = 0;
      for (size_t i = 0; i < call.data.size() && i < 4; ++i) v |= uint32_t(call.data[i]) << (8 * i);
      // The register address is split over the two setup fields, its low 16 bits in value and the
      // rest in index. A later write replaces an earlier one.
      wrote[call.value | uint32_t(call.index) << 16] = v;
    }
    // The width is read back from its codes: a 1 in bits 28-29 of 0x0948 means 40 MHz, a 1 in
    // those of 0x094C means 80, neither means 20.
    const int bw = ((wrote[0x0948] >> 28) & 3) == 1 ? 40 : ((wrote[0x094C] >> 28) & 3) == 1 ? 80 : 20;
    EXPECT_EQ(bw, c.bw_mhz);
    EXPECT_EQ(wrote[0x0C20] >> 31, c.bw_mhz == 20 ? 1u : 0u);
    EXPECT_EQ((wrote[0x095C] >> 8) & 0xF, 4u) << "sub mode";
    EXPECT_EQ((wrote[0x095C] >> 5) & 7, uint32_t(c.rate_sel));
    EXPECT_EQ(wrote[0x0C50] & 0x7F, 64u) << "15 dB";
    EXPECT_EQ(wrote[0x0838] & 2, 2u);
    bus.log_calls(0);
    // 15 words cover the block up to offset 0x38. It is read after the stop, which leaves the
    // memory as the image used it.
    uint32_t config[15];
    Cpu8822b(ReceiverTestAccess::session(*rx)->reg()).dmem_read(0x1000, config, sizeof config);
    EXPECT_EQ(config[0x1C / 4], c.guard);
    EXPECT_EQ(config[0x24 / 4], c.gapped);
    EXPECT_EQ(config[0x28 / 4], c.wedge);
    EXPECT_EQ(config[0x34 / 4], c.skip);
    EXPECT_EQ(snapshot()[0].meta.gapped, c.gapped == 1);
    rx.reset();
    seen.clear();
  }
}

// Jaguar3: an adopted RTL8822C whose stream image sends scripted banks.
class Jaguar3ReceiverTest : public ReceiverTest {
 protected:
  // The base starts the pump thread and has to run first. The chip's name must be set before any
  // open, because the adopted session takes it from there.
  void SetUp() override {
    ReceiverTest::SetUp();
    chip_text = "RTL8822C";
    add(4, 0xC812, nlohmann::json{{"model", "rtl8822c"}, {"strict", false}});
  }
  void script(uint32_t start, uint32_t banks) { chip()->script_in(start, banks8822c(0, banks)); }
};

TEST_F(Jaguar3ReceiverTest, InformationAndTheStreamOfTheFamily) {
  open(at(5800, 1, 15), -1, 0xC812);
  RxInfo const& i = rx->info;
  EXPECT_EQ(i.pid, 0xC812);
  EXPECT_TRUE(i.jaguar3);
  EXPECT_TRUE(i.usb3);
  EXPECT_EQ(i.chip, "RTL8822C");
  EXPECT_EQ(i.fastest_shift, 4);
  EXPECT_EQ(i.gapped_shift, 1);
  EXPECT_EQ(i.paths, 2);
  EXPECT_EQ(i.max_gain_db, 52.0);
  EXPECT_EQ(i.db_per_step, 1.0);
  // Register transfers are limited to 4 bytes on this chip, and the call log below confirms that
  // no control transfer is longer.
  EXPECT_EQ(ReceiverTestAccess::session(*rx)->reg().cap(), 4u);
  EXPECT_EQ(rx->settings().rate_sel, 4);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].width_mhz, 20) << "without gapped rates a Jaguar3 adapter opens at 20 MHz";
  script(1, 5);
  bus.log_calls();
  std::atomic<uint32_t> igi{0};
  // The gain register is read during the run, as a read after the stop would not show what was in
  // force while streaming. 15 dB in steps of 1 dB gives 80 - 15 = 65.
  on_bank = [&](BankMeta const&) { igi.store(chip()->peek(0x1D70, 1) & 0x7F); };
  start();
  ASSERT_TRUE(banks(3));
  rx->stop();
  for (Seen const& b : snapshot()) {
    EXPECT_EQ(b.meta.gain_db, 15.0);
    EXPECT_TRUE(b.meta.jaguar3);
    EXPECT_EQ(b.meta.fs, 5e6);
  }
  int posted = 0, most = 0;
  uint32_t mode = 0;  // the capture mode word as the run's start wrote it
  bool banks_came = false;
  for (sim::usb::Call const& c : bus.calls()) {
    if (c.name == "libusb_control_transfer") {
      EXPECT_LE(c.length, 4) << "register access of at most 4 bytes";
      // Writes after the first bank are ignored, because the stop puts the old value back into
      // this register and would hide the run's setting.
      if (!banks_came && c.request_type == 0x40 && c.value == 0x1CE4 && c.data.size() == 4) {
        mode = uint32_t(c.data[0]) | uint32_t(c.data[1]) << 8;
      }
    }
    if (c.name == "callback" && c.endpoint == 0x84) banks_came = true;
    if (c.endpoint != 0x84) continue;
    if (c.name == "callback") posted = 0;
    if (c.name == "libusb_submit_transfer") most = std::max(most, ++posted);
  }
  EXPECT_EQ(most, 256);
  EXPECT_EQ(igi.load(), 65u) << "the start gain while streaming";
  EXPECT_EQ(mode & 0x3F, 0u) << "no sub-mode on this family";
  EXPECT_EQ((mode >> 8) & 7, 4u) << "the rate shift";
}

// Unlike the RTL8822B, this family does not take a new gain in a running stream, so the change
// gives a new run number. The frequency is the same, so nothing is tuned.
TEST_F(Jaguar3ReceiverTest, AGainChangeStartsANewRun) {
  open(at(5800, 4, 15), -1, 0xC812);
  script(1, 50);
  // The second start needs a script of its own, or the new run would have no banks to show the
  // changed gain.
  script(2, 50);
  start();
  ASSERT_TRUE(banks(2));
  const uint32_t gen = snapshot()[0].meta.gen;
  rx->set(at(5800, 4, 30));
  ASSERT_TRUE(until([&] { return seen.back().meta.gen == gen + 1; }));
  rx->stop();
  EXPECT_EQ(snapshot().back().meta.gain_db, 30.0);
  EXPECT_TRUE(tunes.empty());
}

}  // namespace
}  // namespace wsdr::test
