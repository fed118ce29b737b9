#include "receiver/log_cap.h"

#include "receiver/log.h"
#include "tests/receiver/stderr_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;

void recording_sink(zk::LogLevel, char const* text) { g_lines.push_back(text); }

class LogCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zk::set_log_sink(recording_sink);
  }
  void TearDown() override { zk::set_log_sink(nullptr); }
  zk::test::StderrCapture capture_;
};

// Feeds events at the given times; an event whose line passes logs "event".
std::vector<std::string> play(zk::LogCap& cap, std::vector<double> const& times) {
  for (double t : times) {
    if (cap.pass(t)) zk::logf(zk::kInfo, "event");
  }
  return g_lines;
}

std::vector<double> burst(double from, int count, double step) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(from + i * step);
  return times;
}

TEST_F(LogCapTest, PassesTenLinesASecondAndCountsTheRest) {
  zk::LogCap cap("video: re-phased the line grid");
  // 1000 events in the first second, then one more after it.
  std::vector<double> times = burst(5.0, 1000, 0.001);
  times.push_back(6.5);
  const std::vector<std::string> lines = play(cap, times);
  ASSERT_EQ(lines.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[size_t(i)], "event");
  EXPECT_EQ(lines[10], "video: re-phased the line grid: 990 more such lines left out in that second");
  EXPECT_EQ(lines[11], "event");
}

TEST_F(LogCapTest, EventsUnderTheCapAreAllWrittenWithoutASummary) {
  zk::LogCap cap("video: lost lock");
  // Ten a second for three seconds: never over the cap.
  std::vector<double> times = burst(0.0, 30, 0.1);
  const std::vector<std::string> lines = play(cap, times);
  EXPECT_EQ(lines, std::vector<std::string>(30, "event"));
}

TEST_F(LogCapTest, SettleWritesTheSummaryOnceWhenNoFurtherEventComes) {
  zk::LogCap cap("video: acquired");
  play(cap, burst(0.0, 25, 0.01));
  cap.settle(0.5);  // the second is not over: nothing yet
  EXPECT_EQ(g_lines.size(), 10u);
  cap.settle(1.2);
  cap.settle(9.0);
  ASSERT_EQ(g_lines.size(), 11u);
  EXPECT_EQ(g_lines[10], "video: acquired: 15 more such lines left out in that second");
}

TEST_F(LogCapTest, ATimeThatRunsBackBeginsAFreshSecond) {
  zk::LogCap cap("video: re-phased the line grid");
  play(cap, burst(100.0, 12, 0.01));
  // A new stream whose clock starts again from 0 is not held at the cap.
  play(cap, {0.0});
  ASSERT_EQ(g_lines.size(), 12u);
  EXPECT_EQ(g_lines[10], "video: re-phased the line grid: 2 more such lines left out in that second");
  EXPECT_EQ(g_lines[11], "event");
}

}  // namespace
