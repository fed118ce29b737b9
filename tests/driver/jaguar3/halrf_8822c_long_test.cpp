// The RTL8822C DAC calibration where the chip never lets its polls and
// samples finish: each loop ends at its bound and the run completes.

#include "tests/driver/jaguar3/halrf_8822c_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace j3test {
namespace {

constexpr const char* kComplete = "Jaguar3: DACK (DAC calibration) complete";

TEST(Halrf8822cDackLong, BusyBitsThatNeverClearCostAPollEach) {
  sim::chip::Options o;
  o.faults.j3.dack_busy_stuck[0] = true;
  CalRig r(o);
  r.seed();
  const auto before = r.snapshot();
  r.mark();
  r.cal.dac_calibrate();
  EXPECT_EQ(r.lines(), std::vector<std::string>{kComplete});
  // One DACK pass: each busy register polled 100,000 times, and on.
  EXPECT_EQ(r.at('r', 0x2808).size(), 100000u);
  EXPECT_EQ(r.at('r', 0x2834).size(), 100000u);
  EXPECT_EQ(r.at('r', 0x4508).size(), 1u);
  EXPECT_EQ(r.at('r', 0x2824).size(), 1u) << "the codes still land";
  r.expect_dack_restored(before);
}

TEST(Halrf8822cDackLong, SamplesThatNeverSettle) {
  sim::chip::Options o;
  o.faults.j3.offsets_unsettled = true;
  CalRig r(o);
  r.seed();
  const auto before = r.snapshot();
  const uint64_t transfers = r.transport->ctrl_xfers();
  r.lines_before = r.log.lines().size();  // no trace: millions of reads
  r.cal.dac_calibrate();
  // Every measurement says so: per path 10 ADCK passes and 10 DACK passes
  // of two measurements each.
  const std::string timed_out = "Jaguar3: DACK sample loop timed out (0/100 settled)";
  auto lines = r.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kComplete);
  lines.pop_back();
  EXPECT_EQ(lines, std::vector<std::string>(80, timed_out));
  // Bounded: 80 measurements of at most 10,000 + 200 reads, 40 passes of
  // four polls of at most 100,000 reads, and a few hundred more a pass.
  EXPECT_LE(r.transport->ctrl_xfers() - transfers, 80u * 10200 + 40u * 4 * 100000 + 40u * 300);
  r.expect_dack_restored(before);
}

}  // namespace
}  // namespace j3test
