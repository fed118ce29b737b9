// The front end on the HDZero test transmitter, every case of the
// covering table played for 2,000 symbols after the lock.

#include <gtest/gtest.h>

#include "tests/hdz/tx_frontend_cases.h"

namespace hdz {
namespace {

TEST(TxLockTable, EveryCaseLocksAtOnceAndFollowsCarrierAndClock) {
  for (test::Case const& c : test::kCases) test::expect_follows_carrier_and_clock(c);
}

}  // namespace
}  // namespace hdz
