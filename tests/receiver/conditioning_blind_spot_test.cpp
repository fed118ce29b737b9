// The blind-spot repair's switching, gain hand-over and news lines.

#include "receiver/blind_spot.h"

#include "tests/receiver/conditioning_fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using zk::BlindSpotRepair;
using zk::test::cf;
using zk::test::LogLines;

using Lines = std::vector<std::string>;

// Compared with the log letter for letter, so a change of wording in the repair must be made here
// too.
constexpr char kUndone[] = "radio: adapter's DC filter undone";
constexpr char kLeft[] = "radio: adapter's DC filter left as it is";

std::vector<cf> some_signal(size_t n) {
  zk::test::FmSource fm(20e6, 1e6, 500);
  std::vector<cf> x(n);
  for (auto& v : x) v = zk::test::to_counts(fm.next());
  return x;
}

// The streams differ only in their shift: at 2 MHz the repair runs, at 5 MHz it stands aside.
// Banks are worked on in place, so an untouched bank is one that still equals the original.
TEST(BlindSpotRepair, SwitchesWithTheOptionAndTheShift) {
  LogLines log;
  BlindSpotRepair repair;
  auto a = some_signal(4096);
  auto b = a;
  const auto original = a;
  const BlindSpotRepair::Stream near{20e6, 2e6, 15};
  const BlindSpotRepair::Stream off_centre{20e6, 5e6, 15};

  repair.bank(near, 0, a, std::span<cf>(b));
  EXPECT_TRUE(repair.active);
  EXPECT_EQ(log.at(zk::kInfo), Lines{kUndone});
  EXPECT_EQ(repair.restorer_a.seen, 4096u);
  EXPECT_EQ(repair.restorer_b.seen, 4096u);

  log.clear();
  a = original;
  repair.bank(off_centre, 10, a, std::span<cf>(b));
  // The second bank in the same state must add no line: news is logged at a switch, not per bank.
  repair.bank(off_centre, 20, a, std::span<cf>(b));
  EXPECT_EQ(a, original);
  EXPECT_EQ(log.at(zk::kInfo), Lines{kLeft});

  // Turns the repair on again first, so that clearing the option is a real switch with its own
  // line. The bank is then restored from the original, because the earlier calls may have changed
  // it.
  log.clear();
  repair.bank(near, 30, a, std::span<cf>(b));
  repair.enabled.store(false);
  repair.bank(near, 40, a, std::span<cf>(b));
  a = original;
  repair.bank(near, 50, a, std::span<cf>(b));
  EXPECT_EQ(a, original);
  EXPECT_EQ(log.at(zk::kInfo), (Lines{kUndone, kLeft}));
  EXPECT_EQ(repair.restorer_a.seen, 0u);  // reset at the switch, not run since
}

// The gain picks each restorer's own time constant from its table even with the repair switched
// off and no B bank given, so both are right when it starts. The value taken for later news is
// A's, in microseconds: 7e-6 s becomes 7.0.
TEST(BlindSpotRepair, GainReachesBothRestorersWhileInactive) {
  BlindSpotRepair repair;
  repair.enabled.store(false);
  repair.restorer_a.tau_by_gain[20] = 7e-6;
  repair.restorer_b.tau_by_gain[20] = 8e-6;
  auto a = some_signal(256);
  repair.bank({20e6, 0, 20}, 0, a, std::nullopt);
  EXPECT_DOUBLE_EQ(repair.restorer_a.tau, 7e-6);
  EXPECT_DOUBLE_EQ(repair.restorer_b.tau, 8e-6);
  EXPECT_DOUBLE_EQ(repair.tau_taken_us, 7.0);
}

// Without a B bank, restorer B must not count a single sample, while A sees all 4 * 2048.
TEST(BlindSpotRepair, AOnlyNeverRunsRestorerB) {
  BlindSpotRepair repair;
  auto a = some_signal(2048);
  for (int i = 0; i < 4; ++i) repair.bank({20e6, 0, 10}, i, a, std::nullopt);
  EXPECT_EQ(repair.restorer_a.seen, 4u * 2048);
  EXPECT_EQ(repair.restorer_b.seen, 0u);
}

TEST(BlindSpotRepair, NewsComesFromAAtMostEveryTwoSecondsWhileActive) {
  LogLines log;
  BlindSpotRepair repair;
  auto a = some_signal(256);
  auto b = a;
  repair.bank({20e6, 0, 10}, 5000, a, std::span<cf>(b));
  // Becoming active also starts the two-second wait: 6999 is 1999 ms later and stays quiet, 7000
  // is exactly 2000 ms and reports.
  ASSERT_EQ(repair.last_news_ms, 5000);
  // Restorer B's time constant differs a lot; only A's is reported.
  repair.restorer_b.set_tau(11e-6);
  repair.restorer_a.set_tau(6.5e-6);
  repair.bank({20e6, 0, 10}, 6999, a, std::span<cf>(b));
  EXPECT_EQ(log.at(zk::kInfo).size(), 1u);
  repair.bank({20e6, 0, 10}, 7000, a, std::span<cf>(b));
  EXPECT_EQ(log.at(zk::kInfo).back(),
            "radio: adapter's DC filter measured at 6.5 us (was taken as 5.6)");
  // Inactive: no news, however long.
  repair.restorer_a.set_tau(9e-6);
  repair.bank({20e6, 6e6, 10}, 20000, a, std::span<cf>(b));
  // The bank at 20000 is the switch to inactive, which has a line of its own; clearing the log
  // here leaves just the silence that follows to be checked.
  log.clear();
  repair.bank({20e6, 6e6, 10}, 40000, a, std::span<cf>(b));
  EXPECT_TRUE(log.texts().empty());
}

// Hands statistics straight to log_news, without bank() and its two-second wait, so every step may
// speak.
TEST(BlindSpotRepairNews, Lines) {
  struct Step {
    double tau_us;
    bool stepping;
    uint64_t seen;     // totals, as the restorer counts them
    uint64_t clipped;
    Lines expected;
  };
  struct Case {
    char const* name;
    std::vector<Step> steps;
  };
  const std::string strong =
      "radio: signal too strong for the adapter (its samples are clipped; made up where they are)";
  const std::string calm = "radio: signal no longer too strong for the adapter";
  // A fresh repair takes the filter as 5.6 us: 6.5 is 16 % off and is reported, 5.85 is 4.5 % off
  // and is not. Clipping is judged on the increase since the last step: 501 of 1000 enters, 602 -
  // 501 = 101 of the next 1000 stays, and 702 - 602 = 100, exactly a tenth, leaves.
  const Case cases[] = {
      {"tau moved",
       {{6.5, false, 0, 0, {"radio: adapter's DC filter measured at 6.5 us (was taken as 5.6)"}}}},
      {"tau within 5%", {{5.85, false, 0, 0, {}}}},
      {"stepping and still again",
       {{5.6, true, 0, 0,
         {"radio: adapter's gain is stepping (its own control): its DC filter is left as it is "
          "meanwhile"}},
        {5.6, true, 0, 0, {}},
        {5.6, false, 0, 0, {"radio: adapter's gain keeps still again: its DC filter is undone"}}}},
      {"half clipped does not enter", {{5.6, false, 1000, 500, {}}}},
      {"more than half enters, a tenth stays, less leaves",
       {{5.6, false, 1000, 501, {strong}},
        {5.6, false, 2000, 602, {}},
        {5.6, false, 3000, 702, {calm}}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    // One repair lives through all steps of a case, because the expected lines depend on what
    // earlier steps left behind; a new case starts afresh.
    BlindSpotRepair repair;
    for (auto const& s : c.steps) {
      log.clear();
      zk::DcRestore::Stats stats;
      stats.tau_us = s.tau_us;
      stats.stepping = s.stepping;
      stats.seen = s.seen;
      stats.clipped = s.clipped;
      repair.log_news(stats);
      EXPECT_EQ(log.at(zk::kInfo), s.expected);
    }
  }
}

}  // namespace
