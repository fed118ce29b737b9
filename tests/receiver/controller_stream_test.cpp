// The stream test mode.

#include "tests/receiver/controller_support.h"

#include <cmath>

namespace zk::test {
namespace {

using StreamTestTest = ControllerTest;

TEST_F(StreamTestTest, ACleanTwoSecondTestAtFortyMegasamples) {
  // Capped at real time so that no bank is ever skipped: no result depends
  // on how fast this machine is.
  control().set_pacing(sim::Pacing::free, 1.0);
  // The test's seconds are the air's, so a busy machine cannot make the
  // banks outrun the expected count.
  use_air_time();
  Radio radio;
  radio.open(-1);
  radio.stream_test(1, 2.0);
  ASSERT_TRUE(log().wait_for("test: result ", std::chrono::seconds(30)));

  const std::vector<std::string> firsts = log().starting("test: first bank at 40.0 MS/s (gen ");
  EXPECT_EQ(firsts.size(), 1u);
  const std::string line = log().starting("test: result ").at(0);
  const std::string text = line.substr(std::string("test: result ").size());
  const nlohmann::json result = nlohmann::json::parse(text);
  EXPECT_EQ(result["rate_msps"], 40);
  EXPECT_EQ(result["seq_gaps"], 0);
  EXPECT_EQ(result["stream_runs"], 1);
  EXPECT_EQ(result["done"], true);
  const double seconds = result["seconds"].get<double>();
  EXPECT_GE(seconds, 2.0);
  EXPECT_EQ(result["expected"], static_cast<uint64_t>(std::trunc(40e6 * seconds / 8192)));
  EXPECT_LE(result["banks"].get<double>(), 1.01 * result["expected"].get<double>());
  EXPECT_EQ(status(radio)["mode"], "idle");
  EXPECT_EQ(status(radio)["test"], result);
}

class SteppedStreamTest : public ControllerTest {
 protected:
  // Starts a long test and waits until it has tuned.
  void begin(Radio& radio, int shift) {
    const size_t calls = control().calls().size();
    radio.stream_test(shift, 1000);
    ASSERT_TRUE(control().step(1));
    ASSERT_TRUE(eventually([&] { return control().calls().size() > calls; }));
  }
  // Releases banks one at a time until the test has counted at least
  // banks of them; banks the test ignores may come first.
  nlohmann::json count_until(Radio& radio, uint64_t banks) {
    nlohmann::json test;
    auto counted = [&] {
      test = status(radio)["test"];
      return test.is_object() && test["banks"].get<uint64_t>() >= banks;
    };
    for (int i = 0; i < 100 && !counted(); ++i) {
      EXPECT_TRUE(control().step(1));
      eventually(counted, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(counted());
    return test;
  }
  nlohmann::json result_after(Radio& radio, uint64_t banks) {
    nlohmann::json test;
    EXPECT_TRUE(eventually([&] {
      test = status(radio)["test"];
      return test.is_object() && test["banks"] == banks;
    }));
    return test;
  }
};

TEST_F(SteppedStreamTest, CountsRestartsAndGapsOfTheStream) {
  Radio radio;
  radio.open(-1);
  begin(radio, 1);
  ASSERT_TRUE(control().step(3));
  EXPECT_EQ(result_after(radio, 4)["stream_runs"], 1);

  control().restart_fault("x");
  ASSERT_TRUE(control().step(2));
  nlohmann::json test = result_after(radio, 6);
  EXPECT_EQ(test["stream_runs"], 2);
  EXPECT_EQ(test["seq_gaps"], 0);
  const std::vector<std::string> restarted = log().starting("test: stream restarted (gen ");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0].find("): stream fault (restarting): x"), std::string::npos) << restarted[0];

  control().drop_banks(3);
  ASSERT_TRUE(control().step(1));
  test = result_after(radio, 7);
  EXPECT_EQ(test["seq_gaps"], 1);
  EXPECT_EQ(test["stream_runs"], 2);
  EXPECT_EQ(test["done"], false);
}

TEST_F(SteppedStreamTest, TheResultIsNullUntilATestCountsAndOutlivesItsTest) {
  Radio radio;
  radio.open(-1);
  EXPECT_EQ(status(radio)["test"], nullptr);
  begin(radio, 1);
  ASSERT_TRUE(control().step(1));
  EXPECT_EQ(result_after(radio, 2)["rate_msps"], 40);

  // A new test at 20 MS/s: its set-up forgets the old result, and the
  // 40 MS/s bank it was set up on does not count.
  begin(radio, 2);
  ASSERT_TRUE(log().wait_for("radio: stream test at 20.0 MS/s"));
  EXPECT_EQ(status(radio)["test"], nullptr);
  const nlohmann::json result = count_until(radio, 1);
  EXPECT_EQ(result["rate_msps"], 20);

  // Replaced by other requests, it keeps its result.
  radio.idle();
  ASSERT_TRUE(control().step(2));
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(control().step(1));
  ASSERT_TRUE(log().wait_for("radio: watch 5800.000 MHz"));
  EXPECT_EQ(status(radio)["test"], result);
}

TEST_F(SteppedStreamTest, ATestRightAfterAWatchDoesNotCountTheWatchedChannel) {
  Radio radio;
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  // Until the stream has moved to the watched channel.
  for (int i = 0; i < 100 && RadioTestAccess::receiver_status(radio).centre_hz != 5.8e9; ++i) {
    ASSERT_TRUE(control().step(1));
    eventually([&] { return RadioTestAccess::receiver_status(radio).centre_hz == 5.8e9; },
               std::chrono::milliseconds(50));
  }
  ASSERT_EQ(RadioTestAccess::receiver_status(radio).centre_hz, 5.8e9);
  begin(radio, 1);  // its set-up bank is one of the watched channel's
  const nlohmann::json test = count_until(radio, 3);
  EXPECT_EQ(test["stream_runs"], 1);
  EXPECT_EQ(test["seq_gaps"], 0);
}

TEST_F(StreamTestTest, AnyShiftOrDurationIsHarmless) {
  Radio radio;
  radio.open(-1);
  for (int shift : {-1000, -1, 0, 6, 64, 1 << 30}) {
    for (double seconds : {std::nan(""), -1.0, 0.0, 1e300, HUGE_VAL}) {
      radio.stream_test(shift, seconds);
      ASSERT_TRUE(control().step(1));
    }
  }
  EXPECT_TRUE(nlohmann::json::accept(radio.status_json()));
}

}  // namespace
}  // namespace zk::test

namespace zk::test {
namespace {

TEST_F(StreamTestTest, BanksWithoutAUsableRateOrFrequencyAreNotCounted) {
  Radio radio;  // never opened: the test is driven by hand
  radio.stream_test(1, 1000);
  RadioTestAccess::begin_test(radio);
  const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
  Radio::Bank bank;
  for (double x : bad) {
    for (int field = 0; field < 3; ++field) {
      bank.meta.fs = field == 0 ? x : 40e6;
      bank.meta.centre_hz = field == 1 ? x : 5.769e9;
      bank.meta.shift_hz = field == 2 ? x : 0;
      RadioTestAccess::handle_test(radio, bank);
    }
  }
  EXPECT_EQ(status(radio)["test"], nullptr);
  bank.meta.fs = 40e6;
  bank.meta.centre_hz = 5.769e9 + 1500;
  bank.meta.shift_hz = -600;  // within 1 kHz of the tuned frequency
  RadioTestAccess::handle_test(radio, bank);
  EXPECT_EQ(status(radio)["test"]["banks"], 1);
}

}  // namespace
}  // namespace zk::test
