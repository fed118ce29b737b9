// The bring-up's stage timer: records, their members, the cut of long
// stage texts, exact milliseconds on the manual clock and the one "total".

#include "driver/clock.h"
#include "driver/jaguar3/init_timer.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_driver::keys;
using testing_driver::parse;

// The clock is declared before the guard that installs it, so the guard is destroyed first and
// never outlives its clock. The transfer count starts at 100 so that a record showing the absolute
// count instead of the difference would be noticed.
struct InitTimerTest : ::testing::Test {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  uint64_t transfers = 100;
  int syncs = 0;

  std::vector<nlohmann::ordered_json> records() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : log.events.lines()) out.push_back(parse(line));
    return out;
  }
};

TEST_F(InitTimerTest, LapsCarryTheirMillisecondsAndTransfers) {
  {
    // The inner block matters: the timer's destructor writes the "total" record, so the records
    // can only be read once the block has closed.
    InitTimer timer(log.logger, "j3init", [this] { return transfers; }, [this] { ++syncs; });
    EXPECT_EQ(syncs, 0) << "construction does not drain";
    clock.advance(1999us);
    transfers += 7;
    timer.lap("hal_init");
    EXPECT_EQ(syncs, 1);
    clock.advance(3ms);
    transfers += 5;
    timer.lap("set_channel");
  }
  const auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(keys(r[0]), (std::vector<std::string>{"ev", "stage", "ms", "xfers"}));
  EXPECT_EQ(r[0]["ev"], "init.timing");
  EXPECT_EQ(r[0]["stage"], "j3init.hal_init");
  EXPECT_EQ(r[0]["ms"], 1) << "truncated toward zero";
  EXPECT_EQ(r[0]["xfers"], 7);
  EXPECT_EQ(r[1]["stage"], "j3init.set_channel");
  EXPECT_EQ(r[1]["ms"], 3);
  EXPECT_EQ(r[1]["xfers"], 5);
  EXPECT_EQ(r[2]["stage"], "j3init.total");
  // The total runs from construction: 1.999 ms + 3 ms is 4.999 ms, truncated to 4.
  EXPECT_EQ(r[2]["ms"], 4);
  EXPECT_EQ(r[2]["xfers"], 12);
  EXPECT_EQ(syncs, 3) << "the total drains too";
}

TEST_F(InitTimerTest, WithoutATransferCountAndWithALongStage) {
  {
    // Both callbacks are empty functions. The timer must not call them, and the record leaves
    // "xfers" out instead of showing 0.
    InitTimer timer(log.logger, "j3hal", {}, {});
    timer.lap(std::string(100, 's').c_str());
    timer.total();
    timer.total();
  }
  const auto r = records();
  ASSERT_EQ(r.size(), 2u) << "one total, however often asked";
  EXPECT_EQ(keys(r[0]), (std::vector<std::string>{"ev", "stage", "ms"}));
  // The whole stage text is limited to 95 characters, prefix included: "j3hal." takes 6, which
  // leaves 89 of the 100.
  EXPECT_EQ(r[0]["stage"], "j3hal." + std::string(89, 's'));
  EXPECT_EQ(r[0]["stage"].get<std::string>().size(), 95u);
  EXPECT_EQ(r[1]["stage"], "j3hal.total");
}

TEST_F(InitTimerTest, AnExceptionLeavingTheBringUpStillEndsTheTiming) {
  try {
    // Unwinding destroys the timer before the handler runs, so the total is written although no
    // lap was ever reached.
    InitTimer timer(log.logger, "j3init", {}, {});
    clock.advance(12ms);
    throw std::runtime_error("bring-up failed");
  } catch (const std::runtime_error&) {
  }
  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["stage"], "j3init.total");
  EXPECT_EQ(r[0]["ms"], 12);
}

}  // namespace
