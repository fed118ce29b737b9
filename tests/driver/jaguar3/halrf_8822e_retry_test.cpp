// A register read that fails for good in the middle of a calibration, and
// the calibration called again as the bring-up does: the second call must
// find the chip as it was before the first, not in calibration mode, and
// end where a run without the failure ends.

#include "tests/driver/jaguar3/halrf_8822e_rig.h"

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

namespace e8822 {
namespace {

constexpr uint16_t kMacBb[] = {0x0520, 0x001C, 0x00EC, 0x0070, 0x0820, 0x0824, 0x1C38, 0x1C68,
                               0x1D60, 0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58, 0x1D70, 0x1864,
                               0x4164, 0x186C, 0x416C, 0x1E70, 0x080C, 0x1E7C, 0x18A4, 0x41A4};

// The chip as a calibration left it: every register word but the clock's,
// both paths' RF registers and the coexistence words the calibrations
// touch.
struct Snapshot {
  std::vector<uint32_t> regs;
  std::vector<uint32_t> rf;
  std::vector<uint32_t> coex;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const ERig& r) {
  Snapshot s;
  // The TSF (0x0560-0x0567) counts time, which the failed call spent; the
  // RF 0 write words hold whatever was written last (RF 0 itself is
  // compared below).
  auto compared = [](uint32_t a) { return a != 0x0560 && a != 0x0564 && a != 0x1808 && a != 0x4108; };
  for (uint32_t a = 0; a < 0x10000; a += 4) s.regs.push_back(compared(a) ? r.reg(a) : 0);
  for (int p = 0; p < 2; ++p) {
    for (int reg = 0; reg < 0x100; ++reg) s.rf.push_back(r.rf(p, uint8_t(reg)));
  }
  for (uint16_t c : {0x38, 0xA0, 0xA4}) s.coex.push_back(r.chip->coex(c));
  return s;
}

// Where the first difference is, for the failure message.
std::string first_difference(const Snapshot& a, const Snapshot& b) {
  char text[96];
  for (size_t i = 0; i < a.regs.size(); ++i) {
    if (a.regs[i] != b.regs[i]) {
      std::snprintf(text, sizeof text, "register 0x%04zx: 0x%08x, not 0x%08x", 4 * i, a.regs[i], b.regs[i]);
      return text;
    }
  }
  for (size_t i = 0; i < a.rf.size(); ++i) {
    if (a.rf[i] != b.rf[i]) {
      std::snprintf(text, sizeof text, "RF 0x%02zx of path %zu: 0x%05x, not 0x%05x", i % 256, i / 256, a.rf[i], b.rf[i]);
      return text;
    }
  }
  return a.coex == b.coex ? "" : "a coexistence word";
}

// A rig with distinct values in what the IQ calibration saves.
struct StageRig : ERig {
  explicit StageRig(int channel) : ERig({}, channel) {
    for (uint16_t a : kMacBb) poke(a, 0x5A000000u | uint32_t(a) << 4);
    for (int p = 0; p < 2; ++p) {
      poke_rf(p, 0x19, 0x12345u + uint32_t(p));
      poke_rf(p, 0x9E, 0x0ABCDu + uint32_t(p));
      poke_rf(p, 0x00, 0x31234u + uint32_t(p));
    }
    poke_coex(0x38, 0x1234ABCD);
    poke(0x09B4, 0x0BADF00D);
  }
  // One read fails, at the n-th read after the first write of addr.
  void fail_read(uint16_t after_write, uint64_t n) {
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.after_write = after_write;
    f.from = n;
    f.count = 1;
    f.result = LIBUSB_ERROR_IO;
    chip->add_fault(f);
  }
};

// Reads after the first write of addr in a run without failures, up to
// the first read of until (all of them when until is 0).
size_t reads_after(const ERig& r, uint32_t addr, uint32_t until = 0) {
  size_t n = 0;
  bool armed = false;
  for (const auto& a : r.trace()) {
    if (armed && a.op == 'r' && a.addr == until) break;
    if (armed) n += a.op == 'r';
    armed = armed || (a.op == 'w' && a.addr == addr);
  }
  return n;
}

TEST(Halrf8822eRetry, IqCalibrationAgainAfterAFailedRead) {
  for (int channel : {36, 6}) {
    StageRig clean(channel);
    clean.mark();
    clean.e().phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(channel));
    const Snapshot want = snapshot(clean);
    // From the first write of the pass (0x0824) through the TX gain
    // calibration's table read and measurement to its last read.
    const size_t reads = reads_after(clean, 0x0824);
    // The TX gain calibration begins with a read of RF 0x18; a failure
    // after that finds the IQ calibration's own results in the chip.
    const size_t iqk_reads = reads_after(clean, 0x0824, 0x3C60);
    ASSERT_GT(reads, 1000u);
    ASSERT_LT(iqk_reads, reads);
    const size_t step = reads / 157 + 1;
    for (size_t n = 1; n <= reads; n += (n < 40 || n + 40 > reads) ? 1 : step) {
      StageRig r(channel);
      r.fail_read(0x0824, n);
      auto& e = r.e();
      EXPECT_THROW(e.phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(channel)), std::exception) << n;
      r.mark();
      ASSERT_NO_THROW(e.phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(channel))) << n;
      EXPECT_EQ(r.lines().at(0), kDone) << channel << " read " << n;
      EXPECT_EQ(A::pending(e), 0) << channel << " read " << n;
      if (n <= iqk_reads) {
        // The second call's backups read the chip as the first found it.
        EXPECT_EQ(A::mac_bb_backup(e), A::mac_bb_backup(clean.e())) << channel << " read " << n;
        EXPECT_EQ(A::rf_backup(e), A::rf_backup(clean.e())) << channel << " read " << n;
      }
      EXPECT_EQ(A::coex_gnt_backup(e), A::coex_gnt_backup(clean.e())) << channel << " read " << n;
      const Snapshot got = snapshot(r);
      EXPECT_TRUE(got == want) << channel << " read " << n << ": " << first_difference(got, want);
      if (HasFailure()) return;
    }
  }
}

TEST(Halrf8822eRetry, DacCalibrationAgainAfterAFailedRead) {
  StageRig clean(36);
  clean.mark();
  clean.e().dac_calibrate();
  const Snapshot want = snapshot(clean);
  const size_t reads = reads_after(clean, 0x09B4);
  ASSERT_GT(reads, 100u);
  for (size_t n = 1; n <= reads; ++n) {
    StageRig r(36);
    r.fail_read(0x09B4, n);
    EXPECT_THROW(r.e().dac_calibrate(), std::exception) << n;
    r.mark();
    ASSERT_NO_THROW(r.e().dac_calibrate()) << n;
    EXPECT_EQ(r.lines_with("Jaguar3(8822e): DACK complete").size(), 1u) << n;
    EXPECT_EQ(r.reg(0x09B4), 0x0BADF00Du) << n;
    const Snapshot got = snapshot(r);
    EXPECT_TRUE(got == want) << "read " << n << ": " << first_difference(got, want);
    if (HasFailure()) return;
  }
}

// The number of the first read of addr after the first write of command to
// 0x1B00 (counted from the first write of 0x0824, as fail_read counts).
size_t read_number(const ERig& r, uint32_t command, uint32_t addr) {
  size_t n = 0;
  bool armed = false, after = false;
  for (const auto& a : r.trace()) {
    if (armed && a.op == 'r') ++n;
    if (after && a.op == 'r' && a.addr == addr) return n;
    armed = armed || (a.op == 'w' && a.addr == 0x0824);
    after = after || (armed && a.op == 'w' && a.addr == 0x1B00 && a.value == command);
  }
  return 0;
}

TEST(Halrf8822eRetry, OpenBracketsAreWrittenBackInnermostFirst) {
  // A write and the value it must carry (any value when empty).
  using Writes = std::vector<std::pair<uint32_t, std::optional<uint32_t>>>;
  constexpr uint16_t kBackupOrder[25] = {0x0520, 0x001C, 0x00EC, 0x0070, 0x0820, 0x0824, 0x1C38,
                                         0x1C68, 0x1D60, 0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58,
                                         0x1D70, 0x1864, 0x4164, 0x186C, 0x416C, 0x1A14, 0x1E70,
                                         0x080C, 0x1E7C, 0x18A4, 0x41A4};
  auto rf_at = [](int path, uint32_t reg) { return uint32_t(jaguar3::Halrf8822e::RF_WIN[size_t(path)] + 4 * reg); };
  struct Row {
    const char* what;
    int channel;
    uint32_t command;  // the failure comes at the first poll after it
    uint32_t poll;
  };
  const Row rows[] = {
      {"in path A's first LOK stage", 36, 0x18, 0x2D9C},
      {"in path A's gap measurement", 6, 0x0D19, 0x1BFC},
  };
  for (const Row& row : rows) {
    StageRig clean(row.channel);
    clean.mark();
    clean.e().phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(row.channel));
    const size_t n = read_number(clean, row.command, row.poll);
    ASSERT_GT(n, 0u) << row.what;

    StageRig r(row.channel);
    r.fail_read(0x0824, n);
    EXPECT_THROW(r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(row.channel)), std::exception);
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(row.channel));
    // The writes before the calibration proper begins (its read of RF 0x18).
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& a : r.trace()) {
      if (a.op == 'r' && a.addr == 0x3C60) break;
      if (a.op == 'w') got.emplace_back(a.addr, a.value);
    }
    Writes want;
    if (row.command == 0x18) {
      // The LOK stages' 0x001C, the coexistence grant, the RF words, the
      // MAC/BB words.
      want = {{0x001C, 0x5A0001C0}, {0x1704, 0x1234ABCD}, {0x1700, 0xC00F0038}};
      for (uint32_t reg : {0xEF, 0xDF}) {
        for (int p = 0; p < 2; ++p) want.emplace_back(rf_at(p, reg), std::nullopt);
      }
      for (int p = 0; p < 2; ++p) want.emplace_back(rf_at(p, 0x19), std::nullopt);
      for (int p = 0; p < 2; ++p) want.emplace_back(rf_at(p, 0x9E), std::nullopt);
      want.insert(want.end(), {{0x1808, 0x31234}, {0x4108, 0x31235}});
      for (int p = 0; p < 2; ++p) want.emplace_back(rf_at(p, 0xDE), std::nullopt);
      for (uint16_t a : kBackupOrder) want.emplace_back(a, 0x5A000000u | uint32_t(a) << 4);
    } else {
      // The gap measurement's bits of 0x001C, the grant, both paths'
      // 0x1B38 and 0x1B20, then 0x0520, 0x1E70, 0x1B00 as the run kept them.
      want = {{0x001C, std::nullopt}, {0x1704, 0x1234ABCD}, {0x1700, 0xC00F0038}};
      for (uint32_t reg : {0x1B38, 0x1B20}) {
        for (int p = 0; p < 2; ++p) {
          want.emplace_back(0x1B00, std::nullopt);
          want.emplace_back(reg, *clean.last_write_on_path(reg, p));
        }
      }
      for (uint32_t reg : {0x0520, 0x1E70, 0x1B00}) want.emplace_back(reg, clean.writes(reg).back());
    }
    ASSERT_EQ(got.size(), want.size()) << row.what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << row.what << " write " << i;
      if (want[i].second) {
        EXPECT_EQ(got[i].second, *want[i].second) << row.what << " write " << i << std::hex << " at 0x" << want[i].first;
      }
    }
    if (row.command != 0x18) {
      EXPECT_EQ(got[0].second >> 30, 0x5A0001C0u >> 30) << "the kept bits of 0x001C";
      for (size_t i : {3, 5, 7, 9}) EXPECT_EQ(got[i].second & 0x6, uint32_t(i == 5 || i == 9) << 1) << "path select " << i;
    }
  }
}

TEST(Halrf8822eRetry, ARestoreThatFailsStaysOpen) {
  StageRig clean(36);
  clean.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  const Snapshot want = snapshot(clean);

  StageRig r(36);
  r.fail_read(0x0824, 200);
  auto& e = r.e();
  EXPECT_THROW(e.phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
  const uint16_t open = A::pending(e);
  ASSERT_NE(open, 0);
  // The next read fails too: the first of the write-back.
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.count = 1;
  f.result = LIBUSB_ERROR_IO;
  r.chip->add_fault(f);
  r.mark();
  EXPECT_THROW(e.phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
  EXPECT_TRUE(r.at('r', 0x3C60).empty()) << "it failed before the calibration began";
  EXPECT_EQ(A::pending(e) & open, A::pending(e));
  EXPECT_NE(A::pending(e), 0);
  ASSERT_NO_THROW(e.phy_iq_calibrate(CHANNEL_WIDTH_20, 36));
  EXPECT_EQ(A::mac_bb_backup(e), A::mac_bb_backup(clean.e()));
  EXPECT_EQ(A::rf_backup(e), A::rf_backup(clean.e()));
  const Snapshot got = snapshot(r);
  EXPECT_TRUE(got == want) << first_difference(got, want);
}

TEST(Halrf8822eRetry, DacCalibrationDropsWhatTheIqCalibrationLeftOpen) {
  StageRig r(36);
  r.fail_read(0x0824, 300);
  EXPECT_THROW(r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
  ASSERT_NE(A::pending(r.e()), 0);
  r.mark();
  r.e().dac_calibrate();
  ASSERT_FALSE(r.trace().empty());
  EXPECT_EQ(r.trace().front().op, 'r');
  EXPECT_EQ(r.trace().front().addr, 0x1830u) << "the ADC calibration's first step comes first";
  EXPECT_EQ(A::pending(r.e()), 0);
  r.mark();
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  EXPECT_EQ(r.trace().front().addr, 0x3C60u) << "nothing is written back first";
}

}  // namespace
}  // namespace e8822
