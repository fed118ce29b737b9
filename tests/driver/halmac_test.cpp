// Firmware-replayed table writes, with test callbacks.

#include "driver/clock.h"
#include "driver/halmac_cfg_param.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using quarnell::HalmacCfgParam;
using Bytes = std::vector<uint8_t>;

// Records what the writer sends and decides how each callback answers. The callbacks capture this,
// so a Harness must stay in place and outlive the writer; the tests declare it first for that
// reason.
struct Harness {
  testing_driver::LogCapture log;
  std::vector<std::pair<uint16_t, Bytes>> pages;
  std::vector<Bytes> h2cs;
  uint8_t seq = 0x41;
  bool page_ok = true;
  bool h2c_ok = true;
  int idle_waits = 0;
  int reads = 0;
  std::function<uint32_t(uint16_t)> reader;  // empty: no read-back

  HalmacCfgParam::Transport transport() {
    HalmacCfgParam::Transport t;
    t.send_page = [this](uint16_t page, const uint8_t* d, uint32_t n) {
      pages.emplace_back(page, Bytes(d, d + n));
      return page_ok;
    };
    t.send_h2c = [this](const uint8_t* p) {
      h2cs.emplace_back(p, p + HalmacCfgParam::kH2cBytes);
      return h2c_ok;
    };
    t.next_seq = [this] { return seq++; };
    t.wait_h2c_idle = [this] { ++idle_waits; };
    // Tested when transport() runs, so reader has to be set before the writer is built. The
    // page_ok and h2c_ok flags are read at each call instead.
    if (reader) {
      t.read_reg32 = [this](uint16_t a) {
        ++reads;
        return reader(a);
      };
    }
    t.page = 0x2F0;
    t.loc = 16;
    return t;
  }
};

// Copies the i-th queued command out of the batch, 12 bytes each; the command must still be
// queued, since a flush empties the batch.
Bytes entry(HalmacCfgParam& w, size_t i) {
  return Bytes(w.batch.begin() + i * 12, w.batch.begin() + (i + 1) * 12);
}

TEST(HalmacCfgParam, EntryLayouts) {
  Harness h;
  HalmacCfgParam w(h.transport(), h.log.logger);
  // An RF value keeps its low 20 bits: 0x12345678 is queued as 0x45678, stored low byte first as
  // 78 56 04.
  w.rf_write(1, 0x18, 0x12345678);
  w.mac_write(0x0522, 0xAB, 1);
  w.mac_write(0x0100, 0xBEEF, 2);
  // Widths 3 and 4 share the command code 0x06; widths 1 and 2 have their own, 0x04 and 0x05.
  w.mac_write(0x0040, 0x11223344, 3);
  w.mac_write(0x0040, 0x11223344, 4);
  w.bb_write(0x0C00, 0xDEADBEEF);
  ASSERT_EQ(w.count, 6u);
  EXPECT_EQ(entry(w, 0), (Bytes{0x0C, 0x07, 0x18, 0x01, 0x78, 0x56, 0x04, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(entry(w, 1), (Bytes{0x0C, 0x04, 0x22, 0x05, 0xAB, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entry(w, 2), (Bytes{0x0C, 0x05, 0x00, 0x01, 0xEF, 0xBE, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entry(w, 3)[1], 0x06);
  EXPECT_EQ(entry(w, 4)[1], 0x06);
  EXPECT_EQ(entry(w, 5), (Bytes{0x0C, 0x0A, 0x00, 0x0C, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}));
  EXPECT_TRUE(h.pages.empty());
}

TEST(HalmacCfgParam, HundredSixtiethCommandFlushesItself) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  Harness h;
  h.reader = [](uint16_t) { return 159u; };  // the last value written
  HalmacCfgParam w(h.transport(), h.log.logger);
  // One short of the limit, so nothing may have been sent yet; the next write completes the batch
  // and flushes it within the call.
  for (uint32_t i = 0; i < 159; ++i) w.bb_write(uint16_t(0x0C00 + 4 * (i % 4)), i);
  EXPECT_TRUE(h.pages.empty());
  w.bb_write(0x0C0C, 159);
  ASSERT_EQ(h.pages.size(), 1u);
  EXPECT_EQ(h.pages[0].first, 0x2F0);
  const Bytes& page = h.pages[0].second;
  // 160 commands plus the end entry make 161 times 12 bytes.
  ASSERT_EQ(page.size(), 1932u);
  const Bytes end(page.end() - 12, page.end());
  EXPECT_EQ(end, (Bytes{0x0C, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(h.h2cs.size(), 1u);
  // 0x41 is the first number from next_seq and 0xA0 is the command count, 160. The remaining bytes
  // up to 32 are zero.
  Bytes want{0x01, 0xFF, 0x08, 0x00, 0x0C, 0x00, 0x41, 0x00, 0xA0, 0x00, 0x00, 0x10};
  want.resize(32, 0);
  EXPECT_EQ(h.h2cs[0], want);
  EXPECT_EQ(h.idle_waits, 1);
  // The first read already returns the value sent, so polling stops after one.
  EXPECT_EQ(h.reads, 1);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.total, 160u);
  EXPECT_TRUE(w.ok);
  EXPECT_TRUE(w.batch.empty());
  EXPECT_TRUE(h.log.messages().empty());
}

// A batch can be compared with a register when it holds a baseband write and a read callback
// exists. With either one missing, flush waits a fixed 2 ms and reports success.
TEST(HalmacCfgParam, ConfirmationWithoutReadBack) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  struct Case {
    const char* name;
    bool bb;
  };
  for (const Case c : {Case{"no baseband write", false}, Case{"no read callback", true}}) {
    Harness h;
    // No reader was set on the harness, so read_reg32 stays empty in both cases.
    HalmacCfgParam w(h.transport(), h.log.logger);
    w.mac_write(0x0522, 1, 1);
    if (c.bb) w.bb_write(0x0C00, 5);
    const auto start = clock.now();
    EXPECT_TRUE(w.flush()) << c.name;
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2)) << c.name;
    EXPECT_EQ(w.total, c.bb ? 2u : 1u);
  }
}

TEST(HalmacCfgParam, EmptyFlushSendsNothingAndAnswersOk) {
  Harness h;
  HalmacCfgParam w(h.transport(), h.log.logger);
  EXPECT_TRUE(w.flush());
  EXPECT_TRUE(h.pages.empty());
  EXPECT_TRUE(h.h2cs.empty());
}

// Each way a flush can fail must leave the same state: ok false, the queue emptied and total not
// advanced, so the lost commands are not counted as written.
TEST(HalmacCfgParam, FailuresFallBack) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  struct Case {
    const char* name;
    bool page_ok;
    bool h2c_ok;
    bool replays;
    size_t h2cs;
  };
  // A refused page stops the flush before any H2C is sent. A refused H2C is still recorded once,
  // because the harness stores it before answering.
  const Case cases[] = {
      {"page refused", false, true, true, 0},
      {"h2c refused", true, false, true, 1},
      {"firmware never replays", true, true, false, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.page_ok = c.page_ok;
    h.h2c_ok = c.h2c_ok;
    // The write below sends 0x77, so 0x55 stands for a register that never takes the new value.
    h.reader = [&c](uint16_t) { return c.replays ? 0x77u : 0x55u; };
    HalmacCfgParam w(h.transport(), h.log.logger);
    w.mac_write(0x0522, 1, 1);
    w.bb_write(0x0C00, 0x77);
    const auto start = clock.now();
    EXPECT_FALSE(w.flush()) << c.name;
    EXPECT_FALSE(w.ok) << c.name;
    EXPECT_EQ(h.h2cs.size(), c.h2cs) << c.name;
    EXPECT_EQ(w.total, 0u) << c.name;
    EXPECT_EQ(w.count, 0u) << c.name;
    EXPECT_TRUE(w.batch.empty()) << c.name;
    std::vector<std::string> want;
    if (!c.replays) {
      EXPECT_EQ(h.reads, 40) << c.name;
      // Polling gives up after 40 reads spaced 200 microseconds apart, 8 ms on the manual clock.
      EXPECT_EQ(clock.now() - start, std::chrono::microseconds(40 * 200)) << c.name;
      want.push_back(
          "HalMAC cfg_param: readback 0x0c00=0x00000055 != sent 0x00000077 — firmware did not "
          "replay the batch");
    }
    want.push_back("HalMAC cfg_param: flush failed (2 cmds) — falling back");
    EXPECT_EQ(h.log.messages(), want) << c.name;
    // Once failed, an empty flush answers false.
    EXPECT_FALSE(w.flush()) << c.name;
  }
}

// With a limit of two, the second baseband write flushes the first batch and is the one compared.
// The later MAC write forms a batch of its own, and the old address must not be read again for it.
TEST(HalmacCfgParam, ReadBackChecksTheLastBasebandWriteOfItsOwnBatch) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  Harness h;
  std::vector<uint16_t> read_at;
  h.reader = [&](uint16_t a) {
    read_at.push_back(a);
    return a == 0x0C04 ? 2u : 0u;
  };
  HalmacCfgParam::Transport t = h.transport();
  t.max_cmds = 2;
  HalmacCfgParam w(std::move(t), h.log.logger);
  w.bb_write(0x0C00, 1);
  w.bb_write(0x0C04, 2);  // fills the batch: checked against itself
  w.mac_write(0x0522, 3, 1);
  EXPECT_TRUE(w.flush());  // no baseband write left pending: trusted
  EXPECT_EQ(read_at, (std::vector<uint16_t>{0x0C04}));
  EXPECT_EQ(w.total, 3u);
  EXPECT_TRUE(w.ok);
}

TEST(HalmacCfgParam, ZeroLimitFlushesEveryCommand) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  Harness h;
  HalmacCfgParam::Transport t = h.transport();
  // Zero means a limit that is reached at once, not an absent one: every write sends its own page
  // and leaves the queue empty.
  t.max_cmds = 0;
  HalmacCfgParam w(std::move(t), h.log.logger);
  for (int i = 0; i < 3; ++i) w.mac_write(0x0522, uint32_t(i), 1);
  EXPECT_EQ(h.pages.size(), 3u);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.total, 3u);
}

// Queued commands are dropped unless flush is called or the batch fills, so a caller has to flush
// before letting the writer go.
TEST(HalmacCfgParam, DestroyingWithQueuedCommandsSendsNothing) {
  Harness h;
  {
    HalmacCfgParam w(h.transport(), h.log.logger);
    w.bb_write(0x0C00, 1);
  }
  EXPECT_TRUE(h.pages.empty());
  EXPECT_TRUE(h.h2cs.empty());
}

// Neither construction nor queueing notices the empty callback; the exception comes from calling
// the empty std::function during flush.
TEST(HalmacCfgParam, MissingRequiredCallbackThrows) {
  Harness h;
  HalmacCfgParam::Transport t = h.transport();
  t.send_page = nullptr;
  HalmacCfgParam w(std::move(t), h.log.logger);
  w.mac_write(0x0522, 1, 1);
  EXPECT_THROW(w.flush(), std::bad_function_call);
}

}  // namespace
