// The fallback policy on its own, with chosen times.

#include "receiver/fallback.h"
#include "receiver/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace zk {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void record(LogLevel, char const* text) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back(text);
}

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink(&record);
    std::lock_guard lock(g_mutex);
    g_lines.clear();
  }
  void TearDown() override { set_log_sink(nullptr); }
  static std::vector<std::string> lines() {
    std::lock_guard lock(g_mutex);
    return g_lines;
  }
};

constexpr double k40 = 40e6;

TEST_F(FallbackTest, RestartsCountOnlyOnceTheWatchHasSettledAtFortyMegasamples) {
  {
    FallbackPolicy p;
    p.watch_started(0, true);  // an analog watch that began at 0 ms
    for (int64_t t : {7000, 8000, 9000, 9999}) EXPECT_FALSE(p.stream_restarted(t, k40));
  }
  {
    FallbackPolicy p;
    p.watch_started(0, true);  // an analog watch that began at 0 ms
    for (int64_t t : {11000, 12000, 13000}) EXPECT_FALSE(p.stream_restarted(t, 20e6));
  }
  {
    FallbackPolicy p;
    p.watch_started(0, false);
    for (int64_t t : {11000, 12000, 13000}) EXPECT_FALSE(p.stream_restarted(t, k40));
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(FallbackTest, AThirdRestartWithinFiveSecondsFallsBack) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  EXPECT_FALSE(p.stream_restarted(10'000, k40));
  EXPECT_FALSE(p.stream_restarted(12'000, k40));
  EXPECT_FALSE(p.stream_restarted(15'001, k40));  // the first is more than 5 s old
  EXPECT_EQ(p.rate_for(1), 1);
  EXPECT_TRUE(p.stream_restarted(17'000, k40));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "radio: 40 MS/s restarted 3 times in 5 s: watching at 20 MS/s from now on"}));
  EXPECT_EQ(p.rate_for(1), 2);
  EXPECT_EQ(p.rate_for(2), 2);
  EXPECT_TRUE(p.active());
}

TEST_F(FallbackTest, TenLostBlocksAfterTheBaseMarkFallBack) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  EXPECT_FALSE(p.blocks_lost(9'800, k40, 0, 0));
  EXPECT_FALSE(p.blocks_lost(10'000, k40, 5, 0));  // the base: lost before it do not count
  EXPECT_FALSE(p.blocks_lost(10'200, k40, 14, 0));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(p.blocks_lost(10'400, k40, 15, 0));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "radio: 40 MS/s lost 10 blocks in 0.4 s: watching at 20 MS/s from now on"}));
  EXPECT_EQ(p.rate_for(1), 2);
}

TEST_F(FallbackTest, LossesUnderLoadStillCount) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  EXPECT_FALSE(p.blocks_lost(10'000, k40, 0, 0.95));
  EXPECT_TRUE(p.blocks_lost(10'200, k40, 10, 0.95));
}

TEST_F(FallbackTest, LateBusyCountsOnlyLossesWhileBusy) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  EXPECT_EQ(p.late_busy(0), 0u);
  p.blocks_lost(100, k40, 0, 0.9);
  p.blocks_lost(300, k40, 5, 0.9);   // 5 lost while busy
  p.blocks_lost(500, k40, 8, 0.5);   // 3 lost, not busy
  p.blocks_lost(700, k40, 10, 0.95); // 2 lost while busy
  // From the first reading at least 250 ms after the watch's first.
  EXPECT_EQ(p.late_busy(700), 2u);
  p.watch_ended();
  EXPECT_EQ(p.late_busy(700), 0u);
}

TEST_F(FallbackTest, PollsAreAtLeast200MsApart) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  EXPECT_TRUE(p.poll_due(0));
  EXPECT_FALSE(p.poll_due(199));
  EXPECT_TRUE(p.poll_due(200));
}

TEST_F(FallbackTest, AThisOpenFallbackEndsAtTheNextOpen) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  p.blocks_lost(10'000, k40, 0, 0);
  ASSERT_TRUE(p.blocks_lost(10'200, k40, 10, 0));
  p.adapter_opened();
  EXPECT_FALSE(p.active());
  EXPECT_EQ(p.rate_for(1), 1);
}

TEST_F(FallbackTest, AReceiverThatGaveUpAtFortyFallsBackForGood) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  p.receiver_stopped(FallbackPolicy::kGaveUp, true, k40);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "radio: 40 MS/s would not stream (the receiver gave up): watching at 20 MS/s from now on, "
                         "also when the adapter is opened again"}));
  p.adapter_opened();
  EXPECT_EQ(p.rate_for(1), 2);
  p.watch_rate_set();
  EXPECT_EQ(p.rate_for(1), 1);
}

TEST_F(FallbackTest, GivingUpChangesNothingWhileAFallbackIsInForceOrAt20) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  p.receiver_stopped(FallbackPolicy::kGaveUp, true, 20e6);
  EXPECT_FALSE(p.active());
  p.receiver_stopped(FallbackPolicy::kGaveUp, false, k40);  // not watching
  EXPECT_FALSE(p.active());
  p.blocks_lost(10'000, k40, 0, 0);
  ASSERT_TRUE(p.blocks_lost(10'200, k40, 10, 0));
  p.receiver_stopped(FallbackPolicy::kGaveUp, true, k40);
  p.adapter_opened();  // a fallback for good would survive this
  EXPECT_FALSE(p.active());
}

TEST_F(FallbackTest, AWedgeAfterAThisOpenFallbackEndsFallingBack) {
  FallbackPolicy p;
  p.watch_started(0, true);  // an analog watch that began at 0 ms
  p.receiver_stopped(FallbackPolicy::kWedged, true, k40);  // no fallback in force: nothing
  EXPECT_FALSE(p.disabled());
  p.blocks_lost(10'000, k40, 0, 0);
  ASSERT_TRUE(p.blocks_lost(10'200, k40, 10, 0));
  p.receiver_stopped(FallbackPolicy::kWedged, true, 20e6);
  EXPECT_TRUE(p.disabled());
  EXPECT_EQ(lines().back(), "radio: wedged at 20 MS/s after falling back from 40: no more falling back this session");
  p.adapter_opened();
  p.watch_started(0, true);
  for (int64_t t : {11'000, 12'000, 13'000, 14'000}) EXPECT_FALSE(p.stream_restarted(t, k40));
  EXPECT_FALSE(p.active());
}

TEST_F(FallbackTest, AnHdzeroWatchNeverFallsBack) {
  FallbackPolicy p;
  p.watch_started(0, false);
  for (int64_t t : {11'000, 12'000, 13'000}) EXPECT_FALSE(p.stream_restarted(t, k40));
  EXPECT_FALSE(p.blocks_lost(10'000, k40, 0, 0));
  EXPECT_FALSE(p.blocks_lost(10'200, k40, 100, 0));
  p.receiver_stopped(FallbackPolicy::kGaveUp, true, k40);
  EXPECT_FALSE(p.active());
}

}  // namespace
}  // namespace zk
