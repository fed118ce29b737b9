// The bank stream and the chip: the start sequence, a stop while waiting,
// a wedged path, the live gain, and the checks on the test pattern and
// stale rings, on the emulated chip (its model, or scripted packets).
#include "tests/sampler/stream_fixture.h"

#include "sampler/bank_assembler.h"
#include "sampler/chip_images.h"

#include <chrono>

namespace wsdr::test {
namespace {

using namespace std::chrono_literals;

// Drives the 8822B bank stream on the emulated chip and checks what it writes, how it ends and
// what it marks on each bank. A test opens a session, gives the chip scripted packets, or faults
// on its own model, and runs the stream. It then compares the logged USB calls, the chip's memory
// and registers, or the per-bank records with tables of expected values. Tests that loop over
// cases open a new session for each pass and drop it at the end, so chip state does not carry
// over.
uint32_t word(std::vector<uint8_t> const& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The calls the stream made, as text: control transfers as "w 0100/2=…",
// bulk-IN submissions and event handling by name.
std::vector<std::string> events(std::vector<sim::usb::Call> const& calls) {
  std::vector<std::string> out;
  for (auto const& c : calls) {
    if (c.name == "libusb_control_transfer") {
      Ctl x;
      x.write = c.request_type == 0x40;
      x.addr = c.value;
      x.len = c.length;
      // The first four bytes, low byte first, become the value; longer writes show just their
      // first word. A 12-byte write to 0x1200 therefore reads "w 1200/12=" and one 32-bit number.
      for (size_t i = 0; i < 4 && i < c.data.size(); ++i) x.value |= uint32_t(c.data[i]) << (8 * i);
      out.push_back(text(x));
    } else if (c.name == "libusb_submit_transfer" || c.name.rfind("libusb_handle_events", 0) == 0) {
      // The prefix test above accepts any variant of the event-handling call, and the expected
      // lists match it by prefix too.
      out.push_back(c.name);
    }
  }
  return out;
}

// Each expected entry is a prefix of an event, in this order (others may
// come between); answers the first one not found.
std::string missing_in_order(std::vector<std::string> const& got, std::vector<std::string> const& want) {
  // The position moves past every match, so an entry listed twice needs two separate events, as
  // with "w 07c0/1=0" in the start sequence.
  size_t at = 0;
  for (std::string const& w : want) {
    while (at < got.size() && got[at].rfind(w, 0) != 0) ++at;
    // The unmatched entry itself is the answer, so a failed comparison prints the missing step; an
    // empty string means all were found in order.
    if (at == got.size()) return w;
    ++at;
  }
  return "";
}

using StreamChipTest = StreamTest;

TEST_F(StreamChipTest, TheStartSequenceWritesItsStepsInOrder) {
  struct Case {
    bool restart;
    bool test_pattern;
  };
  // The second case joins the restart to the test pattern, so two runs cover both optional parts
  // of the sequence.
  for (Case const& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.restart);
    open();
    const uint32_t cr = reg().rd(0x0100, 1);
    std::map<uint32_t, Script> scripts;
    if (c.restart) scripts[1] = Script();  // the first start sends nothing
    // Scripts are keyed by image start, counted from 1: after an empty first start the bank has to
    // come from start 2.
    scripts[c.restart ? 2 : 1].banks(0, 1);
    StreamCfg cfg = worker_cfg();
    cfg.test_pattern = c.test_pattern;
    log();
    run(cfg, scripts, 1, !c.test_pattern);
    std::vector<std::string> got = events(bus.calls());
    if (c.restart) {
      // From the second load on.
      size_t second = 0;
      // The counter goes up only on a load, since the prefix test comes first in the condition.
      // The second load's index is kept and everything before it is cut, so steps of the failed
      // first start cannot satisfy the list.
      for (size_t i = 0, n = 0; i < got.size(); ++i) {
        if (got[i].rfind("w 1200/12=18781000", 0) == 0 && ++n == 2) second = i;
      }
      // Zero means no second load was seen; the first load comes before it, so a real second one
      // has an index above zero.
      ASSERT_GT(second, 0u);
      got.erase(got.begin(), got.begin() + long(second));
    }
    std::vector<std::string> want = {"w 1200/12=18781000", "w 1200/12=0"};  // load, read back
    if (c.restart) {
      char a[32], b[32];
      // Bit 3 is cleared, then the old byte is written back: a register byte of ff goes out as f7
      // and then ff.
      std::snprintf(a, sizeof a, "w 0100/1=%x", cr & 0xF7);
      std::snprintf(b, sizeof b, "w 0100/1=%x", cr);
      want.insert(want.end(), {"r 0100/1", a, b});
    }
    // Entries without "=" leave the value open and pin just the direction, address and length.
    want.insert(want.end(), {"w 0608/4", "w 0290/1=e", "w 07c0/1=0",         // receive path
                             "w 07c0/1=0", "w 095c/4",                      // capture ring
                             "r 0c50/1", "r 0e50/1"});                      // bit 7 of each path
    // The value is bits 12 to 23 of the address to be reached: ring 0 at 0x187A0000 gives 7a0 and
    // ring 1 at 0x187B0000 gives 7b0.
    if (c.test_pattern) want.insert(want.end(), {"w 0140/2=7a0", "w 0140/2=7b0"});
    // The trailer template at 0x18701000 and the byte table at 0x18701800 share page 701, yet the
    // page is selected again because the two blocks between them go through page 78f. Each of
    // those is followed by a 12-byte write to 0x1200 whose first word is the staging address,
    // 0x1878f000.
    want.insert(want.end(), {"w 0140/2=701",                                // trailer template
                             "w 0140/2=78f", "w 1200/12=1878f000",          // config block
                             "w 0140/2=78f", "w 1200/12=1878f000",          // descriptor table
                             "w 0140/2=701", "w 8800/256",                  // byte table
                             "libusb_submit_transfer", "libusb_handle_events",  // post, drain
                             "w 0080/2", "w 001d/1", "w 0003/1", "r 07c0/1"});
    EXPECT_EQ(missing_in_order(got, want), "");
    if (!c.restart) {
      for (std::string const& e : got) EXPECT_NE(e.rfind("w 0100/1", 0), 0u) << "a first start leaves the DMA alone";
    }
    session.reset();
  }
}

TEST_F(StreamChipTest, TheImageGetsItsConfigBlockDescriptorTableTrailerTemplateAndByteTable) {
  struct Case {
    int rate_sel, guard_us;
    bool test_pattern, gapped, skip_late;
    uint32_t period, guard, skip;
  };
  // In these rows the period is 512 shifted left by rate_sel, and the guard is five ticks per
  // microsecond: 20 us gives 100. The skip limit is period less guard less 825, so 1024 - 20 - 825
  // = 179 and 2048 - 100 - 825 = 1123. It is 0 when skip_late is off or the stream is gapped. In
  // the last row the subtraction falls far below zero and the limit becomes 1, which keeps it
  // distinct from the 0 of a disabled skip.
  const Case cases[] = {
      {1, 4, false, false, true, 1024, 20, 179},
      {2, 20, false, false, true, 2048, 100, 1123},
      {1, 4, false, false, false, 1024, 20, 0},
      {3, 20, false, true, true, 4096, 100, 0},
      {1, 4, true, false, true, 1024, 20, 179},
      {5, 5'000'000, false, false, true, 16384, 5'000'000, 1},  // the guard is held to a second
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.rate_sel);
    open();
    StreamCfg cfg = worker_cfg();
    cfg.ring.rate_sel = c.rate_sel;
    cfg.guard_us = c.guard_us;
    cfg.test_pattern = c.test_pattern;
    cfg.gapped = c.gapped;
    cfg.skip_late = c.skip_late;
    // An odd value that no other setting has, so finding it in word 10 proves that this field
    // landed there.
    cfg.wedge_us = 1234;
    Script s(c.rate_sel);
    s.banks(0, 1);
    run(cfg, {{1, s}}, 1, !c.test_pattern);
    const std::vector<uint8_t> block = chip->memory(0x200000 + 0x1000, 60);
    // Fifteen 32-bit words by position: 5 is 0 for the test pattern, 6 the period, 7 the guard, 9
    // the gapped flag, 10 the wedge time and 13 the skip limit. The first five zeros are
    // placeholders that the loop passes over.
    const uint32_t want[15] = {0, 0, 0, 0, 0, c.test_pattern ? 0u : 1u, c.period, c.guard, 0x80003FE0u,
                               c.gapped ? 1u : 0u, 1234, 0, 0, c.skip, 0};
    for (int w = 0; w < 15; ++w) {
      if (w < 5) continue;  // the image keeps its own words there
      EXPECT_EQ(word(block, 4 * size_t(w)), want[w]) << "word " << 4 * w;
    }
    const std::vector<uint8_t> table = chip->memory(0x200000 + 0x1100, 128);
    // The first word is the ring's base, followed by four pairs of a descriptor's address and its
    // value. The addresses are 0x3FE0 bytes apart: 0x68, 0x4048, 0x8028 and 0xC008 into the ring.
    // The unused rest of the 64 bytes must be zero.
    const uint32_t ring0[16] = {0xB87A0000, 0xB87A0068, 0x01016068, 0xB87A4048, 0x0101A048, 0xB87A8028,
                                0x0101E028, 0xB87AC008, 0x02012008, 0, 0, 0, 0, 0, 0, 0};
    // The same layout on the other ring's base, with each descriptor value lower by 0x01000000.
    const uint32_t ring1[16] = {0xB87B0000, 0xB87B0068, 0x00016068, 0xB87B4048, 0x0001A048, 0xB87B8028,
                                0x0001E028, 0xB87BC008, 0x01012008, 0, 0, 0, 0, 0, 0, 0};
    for (int w = 0; w < 16; ++w) {
      EXPECT_EQ(word(table, 4 * size_t(w)), ring0[w]) << "ring 0 word " << w;
      EXPECT_EQ(word(table, 64 + 4 * size_t(w)), ring1[w]) << "ring 1 word " << w;
    }
    // The whole 192 bytes are compared, so a stray byte outside the three set here fails as well.
    std::vector<uint8_t> trailer(192, 0);
    trailer[0] = 0xA8;
    trailer[3] = 0x80;
    trailer[11] = 0x10;
    EXPECT_EQ(chip->memory(0x18701000, 192), trailer);
    const std::vector<uint8_t> bytes = chip->memory(0x18701800, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(bytes[size_t(i)], i);
    if (c.test_pattern) {
      for (int ring = 0; ring < 2; ++ring) {
        const std::vector<uint8_t> r = chip->memory(ring == 0 ? 0x187A0000 : 0x187B0000, 65536);
        // Bytes 200 to 16199 lie between the descriptor places at 0x68 and 0x4048, where the ring
        // should still hold the plain pattern.
        EXPECT_EQ(std::memcmp(r.data() + 200, test_pattern(ring) + 200, 16000), 0) << ring;
      }
    }
    session.reset();
  }
}

// A clock that sets a stop flag when its time passes a mark: the stop
// comes while the stream sleeps in its wait, on the test's one thread.
class StopClock final : public quarnell::Clock {
 public:
  // The flag is held by reference and must outlive the clock.
  StopClock(time_point start, std::atomic<bool>& stop) : now_(start), stop_(stop) {}
  time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    // A zero or negative sleep leaves the time alone, so the clock never runs backwards.
    if (d > std::chrono::nanoseconds::zero()) now_ += d;
    // The test comes after the time has moved, so the flag may be set later than the mark by up to
    // the length of that sleep. Disarming makes each mark fire once.
    if (armed_ && now_ >= at_) {
      stop_ = true;
      armed_ = false;
    }
  }
  // Nothing is set here, even for a time already past: the flag waits for the next sleep, which
  // puts the stop inside the stream's wait and not inside the callback that arms it.
  void stop_at(time_point t) {
    at_ = t;
    armed_ = true;
  }
  // The mark stays readable after it fired, so the test can measure how long the stream took to
  // notice.
  time_point at() const { return at_; }

 private:
  time_point now_;
  std::atomic<bool>& stop_;
  time_point at_{};
  bool armed_ = false;
};

TEST_F(StreamChipTest, AStopWhileWaitingEndsTheRunWithinASliceAndGivesTheChipBack) {
  open();
  reg().wr(0x08FC, 0x12345678, 4);
  const uint32_t rx_before = reg().rd(0x0608, 4);
  // The register is read back after the write, so the later comparison is with what the chip
  // really holds.
  const uint32_t ring_before = reg().rd(0x08FC, 4);
  Script s;
  // Banks 0 to 2 are all that come, so the wait for bank 3 can end only by the stop or an error.
  s.banks(0, 3);
  chip->script_in(1, s.frames);
  std::atomic<bool> stop{false};
  StopClock stop_clock(clock.now(), stop);
  quarnell::set_clock(&stop_clock);
  // Puts the fixture's clock back on every way out. It is declared after stop_clock and before the
  // stream, so the stream goes first, then the global pointer is restored, and stop_clock is
  // destroyed last.
  struct Back {
    quarnell::Clock& to;
    ~Back() { quarnell::set_clock(&to); }
  } back{clock};
  // Run directly because the fixture's run() passes no stop flag.
  Stream8822b stream(*session, worker_cfg());
  StreamResult r;
  std::string error;
  try {
    stream.run(
        [&](uint8_t const*, BankInfo const& info) {
          // 7 ms into the wait for bank 3, inside a waiting slice.
          if (info.seq == 2) stop_clock.stop_at(stop_clock.now() + 7ms);
          return true;
        },
        &stop, r);
  } catch (std::exception const& e) {
    error = e.what();
  }
  const auto ended = stop_clock.now();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(stop.load());
  EXPECT_LE(ended - stop_clock.at(), 20ms) << "seen at the end of the slice it came in";
  EXPECT_EQ(r.banks, 3u);
  EXPECT_GT(r.seconds, 0.0);
  EXPECT_EQ(chip->firmware().program, sim::chip::Program::none) << "the CPU halted";
  EXPECT_EQ(reg().rd(0x08FC, 4), ring_before) << "ring registers restored";
  EXPECT_EQ(reg().rd(0x0608, 4), rx_before) << "receive path restored";
}

TEST_F(StreamChipTest, AWedgedPathIsPulsedAndEndsTheRun) {
  open(4, {{"model", "rtl8822b"}, {"registers", {{"0x0296", 1}}}});  // 0x0294 bit 16 stays set
  Script s;
  s.banks(0, 5);
  log();
  const Outcome o = run(worker_cfg(), {{1, s}});
  // The script holds banks 0 to 4, so the wedge is met at bank 5. Bit 16 of 0x0294 shows as the
  // leading 0001 of its eight hex digits.
  EXPECT_TRUE(matches("C2H wedged (bank 5 part 0); magic … r294 0001…", o.error)) << o.error;
  EXPECT_TRUE(o.r.c2h_wedged);
  EXPECT_EQ(o.r.banks, 5u);
  // After the last bank: the flag read twice 2 ms apart, then the RX DMA
  // pulsed: bits 1 and 3 of 0x0100 cleared for at least 2 ms.
  std::vector<sim::usb::Call> cs = bus.calls();
  // Each access is kept with its time, because the test checks the pauses between accesses as well
  // as their order.
  std::vector<std::pair<std::string, double>> tail;
  for (auto const& c : cs) {
    if (c.name != "libusb_control_transfer" || (c.value != 0x0294 && c.value != 0x0100)) continue;
    Ctl x;
    x.write = c.request_type == 0x40;
    x.addr = c.value;
    x.len = c.length;
    for (size_t i = 0; i < 4 && i < c.data.size(); ++i) x.value |= uint32_t(c.data[i]) << (8 * i);
    tail.emplace_back(text(x), c.at_s);
  }
  // The test's two reads are the first of 0x0294 (the chip state reads it
  // again after the pulse).
  size_t second = 0;
  while (second < tail.size() && tail[second].first.rfind("r 0294/4", 0) != 0) ++second;
  // From here the index names the second flag read. Expected around it are two reads of 0x0294, a
  // read of 0x0100, two writes to it, and 0x0294 once more.
  ++second;
  ASSERT_LT(second + 3, tail.size());
  EXPECT_EQ(tail[second].first.substr(0, 8), "r 0294/4");
  // The small allowance absorbs rounding when two times in floating-point seconds are subtracted.
  EXPECT_GE(tail[second].second - tail[second - 1].second, 0.002 - 1e-9);
  EXPECT_EQ(tail[second + 4].first.substr(0, 8), "r 0294/4") << "then the chip state";
  EXPECT_EQ(tail[second + 1].first.substr(0, 9), "r 0100/2=");
  const uint32_t cr = uint32_t(std::stoul(tail[second + 1].first.substr(9), nullptr, 16));
  char cleared[32], back[32];
  // A low byte of ff goes out as f5, and the next write brings back the full value that was read.
  std::snprintf(cleared, sizeof cleared, "w 0100/2=%x", cr & 0xFFF5);
  std::snprintf(back, sizeof back, "w 0100/2=%x", cr);
  EXPECT_EQ(tail[second + 2].first, cleared);
  EXPECT_EQ(tail[second + 3].first, back);
  EXPECT_GE(tail[second + 3].second - tail[second + 2].second, 0.002 - 1e-9);
}

// Shares the wanted gain, the retry counter and the transfer maximum between the stream, the bank
// callback and the test body. gain_run() resets just the gain; the other two carry on over several
// runs in one test.
class LiveGainTest : public StreamTest {
 protected:
  // Runs `banks` scripted banks with the live gain following `igi`, which
  // the callback of bank `change_at` sets to `target`.
  Outcome gain_run(int banks, int change_at, int target, std::function<void(uint32_t)> at_bank = {}) {
    Script s;
    s.banks(0, uint32_t(banks));
    // Equal to the start gain in worker_cfg(), so no change is pending until the callback sets the
    // target.
    igi = 64;
    StreamCfg cfg = worker_cfg();
    cfg.igi_source = &igi;
    cfg.gain_retries = &retries;
    chip->script_in(1, s.frames);
    Outcome o;
    Stream8822b stream(*session, cfg);
    uint64_t last = 0;
    BankFn on_bank = [&](uint8_t const*, BankInfo const& info) {
      o.banks.push_back(info);
      const uint64_t now = reg().transfers();
      // Bank 0 is left out because the transfers before it include the whole start sequence.
      if (info.seq > 0) max_per_bank = std::max(max_per_bank, now - last);
      last = now;
      // The target is set before at_bank runs, so a fault added for the same bank is in place
      // before the stream acts on the change.
      if (int(info.seq) == change_at) igi = target;
      if (at_bank) at_bank(info.seq);
      return true;
    };
    try {
      stream.run(on_bank, nullptr, o.r);
    } catch (std::exception const& e) {
      o.error = e.what();
    }
    return o;
  }
  // The control transfers after the start sequence (its ready poll).
  std::vector<std::string> steps() {
    std::vector<std::string> all = control_texts();
    size_t from = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      // The last match wins, since a poll may read the register several times; without a match the
      // whole list is returned.
      if (all[i].rfind("r 07c0/1", 0) == 0) from = i + 1;
    }
    return std::vector<std::string>(all.begin() + long(from), all.end());
  }
  std::atomic<int> igi{64};
  std::atomic<uint32_t> retries{0};
  uint64_t max_per_bank = 0;
};

TEST_F(LiveGainTest, AChangeGoesOutOneStepABankAndItsBanksCarryNoGain) {
  struct Case {
    const char* name;
    bool bit7_differs;
    std::vector<std::string> steps;
    uint32_t first_unknown, settle_from, settle_by;  // igi -1 from the first, 50 from the last
  };
  // IGI 50 is 0x32. With bit 7 set on path B the write has to keep that bit, hence b2 there and 32
  // on path A.
  const Case cases[] = {
      {"paths alike: both written, then both verified", false,
       {"r 8832/1=", "w 0c50/1=32", "w 0e50/1=32", "r 0c50/1=32", "r 0e50/1=32"}, 7, 10, 11},
      {"bit 7 differs: each path on its own", true,
       {"r 8832/1=", "w 0c50/1=32", "r 0c50/1=32", "r 88b2/1=", "w 0e50/1=b2", "r 0e50/1=b2"}, 7, 12, 13},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // Sets bit 7 on path B alone, which makes the two paths' bytes differ and forces the separate
    // sequence.
    if (c.bit7_differs) reg().wr(0x0E50, 0x80, 1);
    log();
    // The callback of bank 4 asks for IGI 50: bank 5 marks it, bank 6
    // writes path A.
    const Outcome o = gain_run(20, 4, 50);
    const std::vector<std::string> got = steps();
    // Strictly greater, because the entry just after the steps is read below.
    ASSERT_GT(got.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(got[i].substr(0, c.steps[i].size()), c.steps[i]) << i;
    }
    EXPECT_EQ(got[c.steps.size()].substr(0, 8), "r 0294/4") << "no more steps: the next access is the run's end";
    ASSERT_EQ(o.banks.size(), 20u);
    for (uint32_t k = 0; k < 20; ++k) {
      // From the write until the sequence ended and the settle bank came,
      // a bank carries no gain: the write may have landed inside it.
      const int32_t igi = o.banks[k].igi;
      if (k < c.first_unknown) {
        EXPECT_EQ(igi, 64) << k;
      } else if (k < c.settle_from) {
        EXPECT_EQ(igi, -1) << k;
      } else if (k < c.settle_by) {
        EXPECT_TRUE(igi == -1 || igi == 50) << k;
      } else {
        EXPECT_EQ(igi, 50) << k;
      }
    }
    // Bit 7 is masked off, as it is not part of the gain and is set on path B in the second case.
    EXPECT_EQ(chip->peek(0x0C50, 1) & 0x7F, 50u);
    EXPECT_EQ(chip->peek(0x0E50, 1) & 0x7F, 50u);
    EXPECT_LE(max_per_bank, 1u) << "at most one control transfer a bank";
    session.reset();
  }
}

TEST_F(LiveGainTest, AWriteThatDoesNotHoldIsTriedSeventeenTimes) {
  open();
  // The fault is added in bank 4's callback, after the start sequence, so it meets just the live
  // change. One hundred scripted banks leave room for all the tries, which end the run after 72.
  const Outcome o = gain_run(100, 4, 50, [&](uint32_t seq) {
    if (seq == 4) {
      sim::chip::RegisterFault f;
      f.dir = sim::chip::RegisterFault::Dir::write;
      f.addr = 0x0C50;
      f.result = sim::chip::RegisterFault::kNotHeld;
      chip->add_fault(f);
    }
  });
  EXPECT_EQ(o.error, "live gain: the IGI write does not hold");
  EXPECT_EQ(o.banks.size(), 4u + 17u * 4u) << "marker, two writes and a failed verify, seventeen times";
  // The counter covers accesses that fail; a write that goes through but does not stay is not
  // counted, in contrast to the next test.
  EXPECT_EQ(retries.load(), 0u);
}

TEST_F(LiveGainTest, FailingAccessesAreRetriedAndTheSeventeenthPassesOn) {
  open();
  const Outcome o = gain_run(100, 4, 50, [&](uint32_t seq) {
    if (seq == 4) {
      sim::chip::RegisterFault f;
      f.dir = sim::chip::RegisterFault::Dir::read;
      f.addr = 0x8832;
      f.result = LIBUSB_ERROR_IO;
      chip->add_fault(f);
    }
  });
  EXPECT_EQ(o.error, "read 0x00008832 failed: LIBUSB_ERROR_IO");
  EXPECT_EQ(retries.load(), 16u);
  // Banks 0 to 4 come first, then one for each of the sixteen retries, 21 in all; the seventeenth
  // failure ends the run before another is handed out.
  EXPECT_EQ(o.banks.size(), 5u + 16u);
}

TEST_F(StreamChipTest, TheTestPatternComesBackAndAFlipInTheRingSpoilsEveryLaterSendOfIt) {
  struct Case {
    const char* name;
    int64_t flip;  // ring byte flipped at bank 5 (ring 1); -1: none
    bool spoils;
  };
  // The clean rows are as important as the spoiled ones: they fix which ring bytes the check
  // leaves out. Offset 16456 is 0x4048, the place of the second descriptor, and 65530 falls in the
  // range 65528 to 65535.
  const Case cases[] = {
      {"clean", -1, false},
      {"a data byte", 40000, true},
      {"a byte of the trailer's head", 17, true},
      {"inside a descriptor window", 16456 + 3, false},
      {"in the last 8 bytes", 65530, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    if (c.flip >= 0) {
      sim::chip::StreamFault f;
      f.kind = sim::chip::StreamFault::Kind::flip_ring;
      f.bank = 5;
      f.value = c.flip;
      f.form = "ring";
      chip->add_fault(f);
    }
    StreamCfg cfg = worker_cfg();
    cfg.test_pattern = true;
    // With no scripts the chip's own model sends the banks. The fixture's byte check is off, since
    // it expects scripted content.
    const Outcome o = run(cfg, {}, 12, false);
    ASSERT_EQ(o.banks.size(), 12u);
    uint32_t bad = 0;
    for (BankInfo const& b : o.banks) {
      // Ring 1 sends the odd banks and the flipped byte stays in it, so banks 5, 7, 9 and 11 are
      // bad, four of the twelve, while ring 0's even banks stay good.
      const bool want = c.spoils && b.seq >= 5 && (b.seq & 1) == 1;
      EXPECT_EQ(b.pattern_bad, want) << b.seq;
      bad += want ? 1 : 0;
      EXPECT_FALSE(b.stale) << "no stale check on the test pattern";
    }
    EXPECT_EQ(o.r.pattern_bad, bad);
    EXPECT_EQ(o.error, "");
    session.reset();
  }
}

TEST_F(StreamChipTest, ARingSentAgainWithItsOldDescriptorsOrTheSentinelIsStale) {
  open();
  auto fault = [&](sim::chip::StreamFault::Kind kind, uint64_t bank, int part) {
    sim::chip::StreamFault f;
    f.kind = kind;
    f.bank = bank;
    f.part = part;
    chip->add_fault(f);
  };
  using K = sim::chip::StreamFault::Kind;
  fault(K::stale_window, 0, 1);  // ring 0's first use
  fault(K::sentinel, 1, 0);      // ring 1's first use
  fault(K::stale_window, 4, 1);
  fault(K::sentinel, 5, 0);
  // Eight banks run past the last fault, so banks 6 and 7 show that the mark does not stick to a
  // ring.
  const Outcome o = run(worker_cfg(), {}, 8, false);
  ASSERT_EQ(o.banks.size(), 8u);
  // Banks 0 and 1 get the same faults but are not marked, as a ring's first use is no repeat;
  // banks 4 and 5 are later uses of rings 0 and 1.
  for (BankInfo const& b : o.banks) EXPECT_EQ(b.stale, b.seq == 4 || b.seq == 5) << b.seq;
  EXPECT_EQ(o.r.stale, 2u);
}

}  // namespace
}  // namespace wsdr::test
