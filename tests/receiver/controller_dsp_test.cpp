// Requests, tuning and the dsp thread's loop.

#include "tests/receiver/controller_support.h"

#include <cstdlib>
#include <limits>

namespace zk::test {
namespace {

using Access = RadioTestAccess;

// Fixture for tests that drive the dsp thread one bank at a time. A request only records what is
// wanted; the dsp thread acts on it when a bank arrives, so a test makes its requests, releases a
// bank with step() and then waits for a visible effect, such as a receiver call or a log line.
class DspTest : public ControllerTest {
 protected:
  // Releases one bank and waits until the dsp thread has tuned for it.
  void tuned_by_next_bank(Radio& radio) {
    // Counted before the bank is released. Counted afterwards, the new call might already be
    // included, and the wait below would then run out.
    const size_t before = control().calls().size();
    ASSERT_TRUE(control().step(1));
    ASSERT_TRUE(eventually([&] { return control().calls().size() > before; }));
    (void)radio;
  }
  // Everything the dsp thread was handed before has been handled once a
  // watch requested after it has begun.
  void barrier(Radio& radio) {
    // 5917 MHz lies inside the tunable band, so it is not refused, and it differs from the 5800
    // MHz the tests count, so the barrier's own log line does not disturb those counts.
    radio.watch(5'917e6, Kind::analog);
    ASSERT_TRUE(control().step(1));
    ASSERT_TRUE(log().wait_for("radio: watch 5917.000 MHz"));
  }
};

// One row: the request first, then what must come out of it. With test set, hz is not used. A
// centre_hz of 0 is expected when off-centre tuning is off, and shift is 1 at 40 MS/s and 2 at 20
// MS/s.
struct TuneCase {
  char const* name;
  double hz;
  bool offset;
  int watch_rate;  // 0: not set
  bool test;       // stream_test(1, 2) instead of a watch
  double freq_hz;
  double centre_hz;
  std::vector<std::string> lines;
  int shift;
  int urb;
};

class TuneTest : public DspTest, public ::testing::WithParamInterface<TuneCase> {};

TEST_P(TuneTest, AsksTheReceiverForTheRequestedTuning) {
  const TuneCase& c = GetParam();
  Radio radio;
  // A rate of 0 keeps the default of a new Radio, which is 1 and gives 40 MS/s.
  if (c.watch_rate != 0) radio.set_watch_rate(c.watch_rate);
  radio.set_offset_tuning(c.offset);
  radio.open(-1);
  if (c.test) {
    radio.stream_test(1, 2);
  } else {
    radio.watch(c.hz, Kind::analog);
  }
  tuned_by_next_bank(radio);
  const wsdr::RxSettings s = last_set();
  EXPECT_EQ(s.freq_hz, c.freq_hz);
  EXPECT_EQ(s.centre_hz, c.centre_hz);
  EXPECT_EQ(s.rate_sel, c.shift);
  EXPECT_EQ(s.urb_depth, c.urb);
  long at = 0;
  for (std::string const& line : c.lines) {
    // Each search starts where the last line was found, so the lines must appear in the order of
    // the table. A negative result means not found.
    at = log().find(line, static_cast<size_t>(at));
    EXPECT_GE(at, 0) << line;
  }
  // Polled, because the status may follow the receiver call by a moment.
  EXPECT_TRUE(eventually([&] { return status(radio)["freq_hz"] == c.freq_hz; }));
}

// Of these rows only the watches at 40 MS/s expect an URB depth of 768; the watch at 20 MS/s and
// the stream test expect 0. The row's name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TuneTest,
    ::testing::Values(
        TuneCase{"Watch", 5.8e9, false, 0, false, 5.8e9, 0, {"radio: watch 5800.000 MHz at 40 MS/s"}, 1, 768},
        TuneCase{"OffCentre", 5.8e9, true, 0, false, 5.8e9, 5.795e9,
                 {"radio: watch 5800.000 MHz at 40 MS/s", "radio: hardware centre 5795 MHz (pilot +5.0 MHz beside it)"},
                 1, 768},
        TuneCase{"OffCentreOffGrid", 5.732e9, true, 0, false, 5.732e9, 5.725e9,
                 {"radio: hardware centre 5725 MHz (pilot +7.0 MHz beside it)"}, 1, 768},
        TuneCase{"OffCentreAt20", 5.8e9, true, 2, false, 5.8e9, 5.8e9,
                 {"radio: watch 5800.000 MHz at 20 MS/s", "radio: hardware centre 5800 MHz (pilot +0.0 MHz beside it)"},
                 2, 0},
        TuneCase{"StreamTest", 0, false, 0, true, 5.769e9, 0, {"radio: stream test at 40.0 MS/s"}, 1, 0}),
    [](::testing::TestParamInfo<TuneCase> const& info) { return std::string(info.param.name); });

TEST_F(DspTest, UrbDepthFromTheEnvironmentReplacesTheRule) {
  struct Case {
    char const* text;
    int urb;
  };
  // A value that is not a positive number still replaces the rule: with "abc" a watch at 40 MS/s
  // gets 0, not the 768 it gets in the table above.
  for (Case c : {Case{"100", 100}, Case{"300", 300}, Case{"0", 0}, Case{"-5", 0}, Case{"abc", 0}}) {
    ::setenv("WSDR_URB_DEPTH", c.text, 1);
    Radio radio;
    radio.open(-1);
    // open() alone already makes a receiver call, so the depth is checked once before any watch
    // and again after one.
    EXPECT_EQ(control().calls().back().settings.urb_depth, c.urb) << c.text;
    radio.watch(5.8e9, Kind::analog);
    tuned_by_next_bank(radio);
    EXPECT_EQ(last_set().urb_depth, c.urb) << c.text;
  }
}

TEST(UrbDepthText, ReadAsAtoiButNeverOverflows) {
  struct Case {
    char const* text;
    int value;
  };
  // Leading blanks and a plus sign are skipped and reading stops at the first character that is no
  // digit, so "0x10" gives 0 and "12 34" gives 12. Negative values become 0, and twenty nines are
  // held at the largest int.
  for (Case c : {Case{nullptr, 0}, Case{"", 0}, Case{"  42", 42}, Case{"+7x", 7}, Case{"12 34", 12},
                 Case{"-0", 0}, Case{"1", 1}, Case{"2147483647", 2147483647}, Case{"99999999999999999999", 2147483647},
                 Case{"-99999999999999999999", 0}, Case{"0x10", 0}, Case{" \t\n9", 9}}) {
    // Streaming a null char pointer is undefined, hence the substitute text.
    EXPECT_EQ(parse_urb_depth(c.text), c.value) << (c.text ? c.text : "(unset)");
  }
}

TEST(OffsetCentre, PutsTheCentreAboutSixMegahertzAwayOnTheGrid) {
  Radio radio;
  struct Case {
    double hz, rate, centre;
  };
  // The expected centres are multiples of 5 MHz. At 40 MS/s, 5732 MHz gets 5725, 7 MHz away and so
  // nearer to six than 5740 at 8 MHz; for 5797.5 both 5790 and 5805 are 7.5 MHz away and the lower
  // wins. At 20 MS/s the nearest multiple is expected, and the halfway case 5802.5 goes up to
  // 5805.
  for (Case c : {Case{5800e6, 40e6, 5795e6},  // 5805 MHz is as good and loses the tie
                 Case{5732e6, 40e6, 5725e6}, Case{5800e6, 20e6, 5800e6}, Case{5802.5e6, 20e6, 5805e6},
                 Case{5797.5e6, 40e6, 5790e6}}) {
    EXPECT_EQ(Access::offset_centre(radio, c.hz, c.rate), c.centre) << c.hz << " at " << c.rate;
  }
}

// Had a request been kept while closed, open() would start in its mode instead of idle.
TEST_F(DspTest, RequestsWhileClosedChangeNothing) {
  Radio radio;
  radio.watch(5.8e9, Kind::analog);
  radio.scan(5.8e9, Kind::analog);
  radio.sweep(5.6e9, 5.7e9);
  radio.stream_test(1, 1);
  radio.idle();
  radio.open(-1);
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "idle");
  EXPECT_EQ(s["watch_hz"], 0);
  EXPECT_EQ(s["test"], nullptr);
}

TEST_F(DspTest, AWatchBeginsOncePerRequestSeen) {
  Radio radio;
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  // The first watch must be seen to begin before the next request, or the two could merge into one
  // as the pair above does.
  ASSERT_TRUE(log().wait_for("radio: watch 5800.000 MHz"));
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  EXPECT_TRUE(eventually([&] { return log().count("radio: watch 5800.000 MHz at 40 MS/s") == 2; }));
  // The wait above ends as soon as the count is 2. After the barrier a surplus third beginning
  // would have been logged as well.
  barrier(radio);
  EXPECT_EQ(log().count("radio: watch 5800.000 MHz at 40 MS/s"), 2u);
}

TEST_F(DspTest, AWatchTheAdapterCannotTuneIsRefusedAndChangesNothing) {
  Radio radio;
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  ASSERT_TRUE(log().wait_for("radio: watch 5800.000 MHz"));
  struct Case {
    double hz;
    char const* line;
  };
  // Two rows miss the band by only 1 kHz. NaN needs its own row because every ordered comparison
  // with it is false, so a check for "below or above" would let it pass.
  const Case refused[] = {
      {1e6, "radio: watch 1.000 MHz refused: the adapter tunes 5300-6000 MHz"},
      {2147483647e6, "radio: watch 2147483647.000 MHz refused: the adapter tunes 5300-6000 MHz"},
      {5299.999e6, "radio: watch 5299.999 MHz refused: the adapter tunes 5300-6000 MHz"},
      {6000.001e6, "radio: watch 6000.001 MHz refused: the adapter tunes 5300-6000 MHz"},
      {-5e6, "radio: watch -5.000 MHz refused: the adapter tunes 5300-6000 MHz"},
      {std::numeric_limits<double>::quiet_NaN(), "radio: watch nan MHz refused: the adapter tunes 5300-6000 MHz"},
      {std::numeric_limits<double>::infinity(), "radio: watch inf MHz refused: the adapter tunes 5300-6000 MHz"},
  };
  for (Case const& c : refused) {
    // Asks for hdzero so that a request wrongly taken over would also show in the kind, which must
    // still be analog below. The refusal is logged within the call, so no bank is needed.
    radio.watch(c.hz, Kind::hdzero);
    EXPECT_EQ(log().count(c.line), 1u) << c.line;
  }
  for (LogLine const& l : log().lines()) {
    if (l.text.find("refused") != std::string::npos) {
      EXPECT_EQ(l.level, kWarning) << l.text;
    }
  }
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "watch");
  EXPECT_EQ(s["watch_hz"], 5.8e9);
  EXPECT_EQ(s["kind"], "analog");
  barrier(radio);  // the refused requests began nothing
  EXPECT_EQ(log().count("radio: watch 5800.000 MHz at 40 MS/s"), 1u);

  // The band's ends are tuned.
  for (double hz : {5300e6, 6000e6}) {
    radio.watch(hz, Kind::analog);
    // The status shows the requested channel at once, before the dsp thread has tuned to it.
    EXPECT_EQ(status(radio)["watch_hz"], hz);
  }
}

TEST_F(DspTest, AScanPrefersTheChannelBeingWatched) {
  Radio radio;
  radio.open(-1);
  radio.scan(0, Kind::analog);
  Access::with_state(radio, [](Radio& r) { EXPECT_EQ(Access::scan_hz(r), 0); });
  nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "scan");
  EXPECT_EQ(s["scan_step"], 0);
  EXPECT_EQ(s["scan_steps"], 29);

  radio.watch(5.8e9, Kind::hdzero);
  // A frequency of 0 names no channel. The scan then takes both frequency and kind from the watch,
  // so the analog given here gives way to hdzero; a scan with a frequency of its own keeps its own
  // arguments.
  radio.scan(0, Kind::analog);
  Access::with_state(radio, [](Radio& r) {
    EXPECT_EQ(Access::scan_hz(r), 5.8e9);
    EXPECT_EQ(Access::scan_kind(r), Kind::hdzero);
  });
  radio.scan(5.74e9, Kind::analog);
  Access::with_state(radio, [](Radio& r) {
    EXPECT_EQ(Access::scan_hz(r), 5.74e9);
    EXPECT_EQ(Access::scan_kind(r), Kind::analog);
  });
}

TEST_F(DspTest, TheWatchRateAndOffCentreTuningSayWhetherTheyChanged) {
  Radio radio;
  EXPECT_FALSE(radio.set_watch_rate(1));
  EXPECT_TRUE(radio.set_watch_rate(2));
  EXPECT_FALSE(radio.set_watch_rate(2));
  EXPECT_TRUE(radio.set_offset_tuning(true));
  EXPECT_FALSE(radio.set_offset_tuning(true));
  EXPECT_EQ(status(radio)["offset_tuning"], true);
}

// One way for the receiver to end: the reason handed to kill_worker, the complete log line
// expected, and whether the status must say wedged, which only reason 1 does.
struct EndCase {
  char const* name;
  int reason;
  std::string line;
  bool wedged;
};

class ReceiverEndTest : public DspTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReceiverEndTest, MarksTheControllerDead) {
  const EndCase& c = GetParam();
  Radio radio;
  radio.open(-1);
  ASSERT_TRUE(control().step(2));
  control().kill_worker(c.reason, "x");
  ASSERT_TRUE(log().wait_for("radio: receiver stopped"));
  const std::vector<LogLine> lines = log().lines();
  bool found = false;
  for (LogLine const& l : lines) {
    if (l.text == c.line) {
      found = true;
      EXPECT_EQ(l.level, kError);
    }
  }
  EXPECT_TRUE(found) << c.line;
  // Waited for separately, since the log line alone does not show that the flag is set yet.
  EXPECT_TRUE(eventually([&] { return radio.dead(); }));
  nlohmann::json s = status(radio);
  EXPECT_EQ(s["dead"], true);
  EXPECT_EQ(s["wedged"], c.wedged);

  // The dsp thread has ended: a bank handed in now stays queued.
  const std::vector<uint8_t> bytes(8, 0);
  // Called directly from the test's thread, past the receiver. A dsp thread still running would
  // take the bank off the queue.
  Access::on_bank(radio, bytes.data(), bytes.size(), wsdr::BankMeta{});
  {
    std::lock_guard lock(Access::bank_mutex(radio));
    EXPECT_EQ(Access::banks(radio).size(), 1u);
  }

  // Opening again must clear both flags, or a controller that died once would stay dead.
  radio.close();
  radio.open(-1);
  s = status(radio);
  EXPECT_EQ(s["dead"], false);
  EXPECT_EQ(s["wedged"], false);
  EXPECT_FALSE(radio.dead());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverEndTest,
    ::testing::Values(
        EndCase{"Wedged", 1,
                "radio: receiver stopped (C2H wedged): stream wedged, open the adapter again: x", true},
        EndCase{"GaveUp", 2, "radio: receiver stopped: stream keeps failing: x", false},
        EndCase{"Lost", 0, "radio: receiver stopped: adapter lost: x", false}),
    [](::testing::TestParamInfo<EndCase> const& info) { return std::string(info.param.name); });

TEST_F(DspTest, AStreamFaultIsLoggedOncePerNewCount) {
  Radio radio;
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  // The fault line quotes the number of banks, so exactly five must have been released before the
  // fault.
  ASSERT_TRUE(control().step(5));
  control().restart_fault("x");
  const std::string line = "radio: stream fault 1 (5 banks so far, 0 repeated starts): stream fault (restarting): x";
  ASSERT_TRUE(eventually([&] { return log().count(line) == 1; }));
  // The next load measurement reads the same count again; its watch line
  // shows that it ran.
  Access::set_ticks(radio, 4);
  ASSERT_TRUE(control().step(1));
  ASSERT_TRUE(log().wait_for("status: watch "));
  EXPECT_EQ(log().count(line), 1u);
  for (LogLine const& l : log().lines()) {
    if (l.text == line) {
      EXPECT_EQ(l.level, kWarning);
    }
  }
}

TEST_F(DspTest, EveryFifthLoadMeasurementOfAWatchWritesAStatusLine) {
  Radio radio;
  radio.open(-1);
  ASSERT_TRUE(control().step(1));
  Access::set_ticks(radio, 4);  // idle: the fifth measurement writes nothing
  ASSERT_TRUE(control().step(1));
  // A load above 0 proves that the measurement has run; without this wait the empty log below
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return status(radio)["dsp_load"].get<double>() > 0; }));
  EXPECT_TRUE(log().starting("status: ").empty());
  barrier(radio);  // a watch of 5917 MHz has begun

  Access::set_ticks(radio, 4);
  ASSERT_TRUE(control().step(1));
  ASSERT_TRUE(log().wait_for("status: watch 5917.0 MHz"));
  // With five ticks counted the next measurement is the sixth, which must write no line.
  Access::set_ticks(radio, 5);
  ASSERT_TRUE(control().step(1));
  // The log line of this second watch shows that the dsp thread has got past the bank before it,
  // so a surplus status line would already be counted.
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  ASSERT_TRUE(log().wait_for("radio: watch 5800.000 MHz"));
  EXPECT_EQ(log().starting("status: ").size(), 1u);
}

TEST_F(DspTest, TheLoadIsMeasuredWhileBanksFlow) {
  // Banks flow by themselves here, without step().
  control().set_pacing(sim::Pacing::free, 1.0);
  Radio radio;
  radio.open(-1);
  double load = 0;
  ASSERT_TRUE(eventually([&] {
    load = status(radio)["dsp_load"].get<double>();
    return load > 0;
  }, std::chrono::seconds(5)));
  EXPECT_LE(load, 1.0);
}

}  // namespace
}  // namespace zk::test

namespace zk::test {
namespace {

TEST_F(DspTest, AReceiverThatGivesUpDuringAWatchMovesLaterWatchesTo20) {
  Radio radio;
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  // The watch must really be running at 40 MS/s when the receiver gives up, for that is what sets
  // off the fallback.
  ASSERT_TRUE(log().wait_for("radio: watch 5800.000 MHz at 40 MS/s"));
  control().kill_worker(2, "x");
  ASSERT_TRUE(eventually([&] { return radio.dead(); }));
  // Checked without waiting, so the controller has to log this before dead() turns true.
  EXPECT_EQ(log().count("radio: 40 MS/s would not stream (the receiver gave up): watching at 20 MS/s from now on, "
                        "also when the adapter is opened again"),
            1u);
  // This fallback has to outlast closing and opening: the same request now begins at 20 MS/s
  // although no rate was set.
  radio.close();
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  ASSERT_TRUE(log().wait_for("radio: watch 5800.000 MHz at 20 MS/s"));
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["fallback"], true);
  EXPECT_TRUE(eventually([&] { return status(radio)["watch_msps"] == 20; }));
}

}  // namespace
}  // namespace zk::test
