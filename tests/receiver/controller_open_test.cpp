// Opening and closing the adapter, and taking banks in.

#include "tests/receiver/controller_support.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <typeinfo>

namespace zk::test {
namespace {

using Access = RadioTestAccess;

// Each call gives a bank at 40 MS/s centred on 5.769 GHz, so callers vary seq alone; the members
// not set here keep BankMeta's own defaults.
wsdr::BankMeta meta_of(uint64_t seq) {
  wsdr::BankMeta m;
  m.seq = seq;
  m.fs = 40e6;
  m.centre_hz = 5.769e9;
  return m;
}

// Seconds on the steady clock, the scale on which a queued bank's t is compared further down.
double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using OpenTest = ControllerTest;

TEST_F(OpenTest, BusScanOnUsb3AsksForTheStartSettings) {
  Radio radio;
  radio.open(-1);
  const std::vector<std::string> lines = log().starting("radio: ");
  // At least two, not exactly two: later "radio: " lines may follow, and the checks below fix just
  // the first two.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "radio: opening adapter (bus scan)");
  EXPECT_EQ(lines[1], "radio: RTL8822B, USB 3, fastest continuous rate 40.0 MS/s");

  const std::vector<sim::ReceiverCall> calls = control().calls();
  ASSERT_EQ(calls.size(), 1u);  // no set on USB 3
  const sim::ReceiverCall& open = calls[0];
  EXPECT_EQ(open.kind, sim::ReceiverCall::Kind::open);
  EXPECT_EQ(open.pid, 0xB812);
  EXPECT_EQ(open.bus, -1);
  EXPECT_EQ(open.port, "");
  EXPECT_EQ(open.fd, -1);
  EXPECT_EQ(open.settings.freq_hz, 5.769e9);
  EXPECT_EQ(open.settings.centre_hz, 0);
  EXPECT_EQ(open.settings.rate_sel, 1);
  EXPECT_TRUE(open.settings.allow_40mhz);
  EXPECT_FALSE(open.settings.keep_chip_gain);
  EXPECT_EQ(open.settings.gain_db, 15);
  EXPECT_FALSE(open.settings.allow_gapped);
  EXPECT_EQ(open.settings.urb_depth, 0);
}

TEST_F(OpenTest, HostFdOnUsb2StartsAtTheFastestContinuousRate) {
  control().set_usb3(false);
  Radio radio;
  radio.open(7);
  const std::vector<std::string> lines = log().starting("radio: ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "radio: opening adapter (host fd)");
  EXPECT_EQ(lines[1], "radio: RTL8822B, USB 2, fastest continuous rate 5.0 MS/s");
  const std::vector<sim::ReceiverCall> calls = control().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fd, 7);
  EXPECT_EQ(calls[1].kind, sim::ReceiverCall::Kind::set);
  // Each step of rate_sel halves the rate: 1 stands for 40 MS/s, so 4 stands for 40 / 2 / 2 / 2 =
  // 5 MS/s, the rate in the log line above.
  EXPECT_EQ(calls[1].settings.rate_sel, 4);
  EXPECT_FALSE(radio.superspeed());
  EXPECT_EQ(status(radio)["usb3"], false);
}

TEST_F(OpenTest, OpeningAgainClosesTheOldReceiverFirst) {
  Radio radio;
  radio.open(-1);
  // Forgets the first open's lines, so the positions found below belong to the second open alone.
  log().clear();
  radio.open(-1);
  const long closed = log().find("radio: closed");
  const long opening = log().find("radio: opening adapter (bus scan)");
  // find gives -1 for a missing line. This check rules that out for "closed"; a missing "opening"
  // would then fail the order check, since no index from 0 up is less than -1.
  ASSERT_GE(closed, 0);
  EXPECT_LT(closed, opening);
  EXPECT_TRUE(radio.is_open());
}

TEST_F(OpenTest, ClosingWhatWasNeverOpenedSaysNothing) {
  Radio radio;
  radio.close();
  radio.close();
  EXPECT_TRUE(log().texts().empty());

  radio.open(-1);
  radio.close();
  // The close just before may log, as it had a receiver to close; only the repeated close has to
  // be silent.
  log().clear();
  radio.close();
  EXPECT_TRUE(log().texts().empty());
}

// Each way an open can fail: the caller sees the very exception, and the
// controller is left closed and ready for the next open.
struct OpenFailure {
  char const* name;
  // Held as an exception_ptr so that one object can be handed to the simulated receiver and later
  // rethrown here for comparison, with its dynamic type kept.
  std::exception_ptr error;
  bool at_start;  // thrown by start, after the receiver opened
};

class OpenFailureTest : public ControllerTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, LeavesTheControllerClosedAndReady) {
  const OpenFailure& failure = GetParam();
  if (failure.at_start) {
    control().fail_start(failure.error);
  } else {
    // The 1 limits the fault to a single open, because the same test goes on to open again and
    // expects success.
    control().fail_opens(1, failure.error);
  }
  Radio radio;
  std::string seen_type;
  std::string seen_text;
  try {
    radio.open(-1);
    // FAIL returns from the test body, so the checks below do not run on an open that wrongly
    // succeeded.
    FAIL() << "open did not throw";
  } catch (std::exception const& e) {
    // typeid on a reference to a polymorphic object gives the dynamic type, so an error rewrapped
    // as a plain runtime_error is noticed even when its text is unchanged. Both values are copied
    // out because e ends with the handler.
    seen_type = typeid(e).name();
    seen_text = e.what();
  }
  try {
    std::rethrow_exception(failure.error);
  } catch (std::exception const& e) {
    EXPECT_EQ(seen_type, typeid(e).name());
    EXPECT_EQ(seen_text, e.what());
  }
  // True if either the dsp or the decode thread is still joinable, so this asks that both were
  // joined or never started.
  EXPECT_FALSE(Access::threads_running(radio));
  EXPECT_FALSE(radio.is_open());
  EXPECT_EQ(status(radio)["open"], false);

  radio.open(-1);
  EXPECT_TRUE(radio.is_open());
  EXPECT_TRUE(Access::threads_running(radio));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. Only the last case fails in start, with the receiver already open; the others
// fail the opening itself.
INSTANTIATE_TEST_SUITE_P(
    EveryFailure, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"OpenError", std::make_exception_ptr(wsdr::OpenError(0, "adapter not found")), false},
        OpenFailure{"UsbError", std::make_exception_ptr(wsdr::UsbError("read 0x000000fc failed")), false},
        OpenFailure{"BadRate", std::make_exception_ptr(std::invalid_argument("rate_sel must be 0..5")), false},
        OpenFailure{"BringUp", std::make_exception_ptr(std::runtime_error("firmware download failed")), false},
        OpenFailure{"Start", std::make_exception_ptr(std::runtime_error("thread constructor failed")), true}),
    [](::testing::TestParamInfo<OpenFailure> const& info) { return std::string(info.param.name); });

TEST_F(OpenTest, RightAfterOpenTheStatusIsIdleAtTheStartFrequency) {
  Radio radio;
  radio.open(-1);
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["open"], true);
  EXPECT_EQ(s["mode"], "idle");
  EXPECT_EQ(s["banks"], 0);
  EXPECT_EQ(s["dropped"], 0);
  // Searched as raw text because parsing would hide the notation: 5769000000 would read back as
  // the same number.
  EXPECT_NE(radio.status_json().find("\"freq_hz\":5.769e+09,"), std::string::npos);
}

TEST_F(OpenTest, EachSamplerThreadIsRaisedOnceOnItsFirstBank) {
  const std::string raised = "radio: usb stream thread QoS user-interactive: ok";
  Radio radio;
  radio.open(-1);
  ASSERT_TRUE(control().step(3));
  EXPECT_EQ(log().count(raised), 1u);
  radio.open(-1);  // a new receiver, a new worker thread
  ASSERT_TRUE(control().step(2));
  // The log was not cleared between the two opens, so the count adds up: one line from the first
  // worker and one from the second, however many banks each delivered.
  EXPECT_EQ(log().count(raised), 2u);
}

TEST_F(OpenTest, AFullQueueDropsItsOldestBank) {
  Radio radio;  // never opened: nothing takes the banks out
  const std::vector<uint8_t> bytes(64, 0);
  // The queue holds 512 banks. Numbers 0 to 512 make 513 arrivals, so the last one pushes out
  // number 0 and leaves 1 at the front and 512 at the back. The banks figure counts arrivals, the
  // dropped one included.
  for (uint64_t seq = 0; seq < 513; ++seq) Access::on_bank(radio, bytes.data(), bytes.size(), meta_of(seq));
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["banks"], 513);
  EXPECT_EQ(s["dropped"], 1);
  std::lock_guard lock(Access::bank_mutex(radio));
  ASSERT_EQ(Access::banks(radio).size(), 512u);
  EXPECT_EQ(Access::banks(radio).front().meta.seq, 1u);
  EXPECT_EQ(Access::banks(radio).back().meta.seq, 512u);
}

TEST_F(OpenTest, ASteadyStreamReusesItsBankBuffers) {
  Radio radio;
  const std::vector<uint8_t> bytes(65'536, 0x5A);
  std::set<uint8_t const*> storage;
  // 3000 banks run far past the 512 the queue holds, so most arrivals find it full and must take
  // over a buffer given up by a dropped bank. The storage address of the newest bank identifies
  // its buffer.
  for (uint64_t seq = 0; seq < 3000; ++seq) {
    Access::on_bank(radio, bytes.data(), bytes.size(), meta_of(seq));
    std::lock_guard lock(Access::bank_mutex(radio));
    storage.insert(Access::banks(radio).back().bytes.data());
    EXPECT_LE(Access::byte_pool(radio).size(), 512u);
  }
  // 512 queued buffers and the one dropped bank's, passed round.
  EXPECT_LE(storage.size(), 513u);
}

TEST_F(OpenTest, ABanksTimeIsItsArrivalLessItsAge) {
  Radio radio;
  wsdr::BankMeta meta = meta_of(0);
  meta.age_us = 1000;
  const std::vector<uint8_t> bytes(8, 0);
  const double before = steady_s();
  Access::on_bank(radio, bytes.data(), bytes.size(), meta);
  const double after = steady_s();
  std::lock_guard lock(Access::bank_mutex(radio));
  const double t = Access::banks(radio).back().t;
  // An age of 1000 us is 0.001 s. The arrival lies somewhere between the two clock readings, so
  // both bounds are moved back by that age and no guessed tolerance is needed.
  EXPECT_GE(t, before - 0.001);
  EXPECT_LE(t, after - 0.001);
}

TEST_F(OpenTest, ABankIsCopiedAtExactlyItsLength) {
  Radio radio;
  // An empty bank, a very short one, and one a byte longer than the 65,536 bytes the simulated
  // source writes, so neither a fixed size nor rounding would pass.
  for (size_t length : {size_t{0}, size_t{7}, size_t{65'537}}) {
    std::vector<uint8_t> bytes(length);
    // As 7 is odd, the pattern takes 256 different values before it repeats (1, 8, 15, ...), so a
    // copy shifted by a few bytes differs from the source.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    Access::on_bank(radio, bytes.data(), length, meta_of(length));
    std::lock_guard lock(Access::bank_mutex(radio));
    EXPECT_EQ(Access::banks(radio).back().bytes, bytes) << length;
  }
}

}  // namespace
}  // namespace zk::test
