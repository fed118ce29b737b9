// The event clock starts at its first use: this program's first record with
// "t" must carry 0.  Its own program, so that nothing ran the clock before.

#include "driver/events.h"
#include "tests/driver/event_sink.h"

#include <gtest/gtest.h>

namespace {

TEST(EventClock, FirstRecordWithTimeHasZero) {
  testing_driver::MemorySink disabled;
  disabled.sink.enabled = false;
  quarnell::emit_tx_report(disabled.sink, quarnell::TxReport{}, "halmac");  // must not start it

  testing_driver::MemorySink mem;
  quarnell::emit_tx_report(mem.sink, quarnell::TxReport{}, "halmac");
  const auto record = testing_driver::parse(mem.lines().at(0));
  EXPECT_EQ(record["t"], 0);
  EXPECT_GE(quarnell::event_uptime_ms(), 0);
}

}  // namespace
