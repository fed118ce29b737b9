#include "receiver/scan/hdz_tries.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

// The HDZero receiver is not in the build yet: no channel is tried and no try
// locks, so a scan ends after its analog steps.
TEST(HdzTries, StandInTriesNothing) {
  BandMap map(5300e6, 6000e6, 500e3);
  EXPECT_TRUE(hdz_tries(map).empty());
  EXPECT_FALSE(try_hdz(HdzTry{"R1", 5658e6, 0}, {}, 5658e6, 1000).has_value());
}

}  // namespace
}  // namespace zk
