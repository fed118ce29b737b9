// Board routing and bring-up options on the emulated chip: the RTL8822E
// antenna-switch routing and front-end pin multiplexing, the
// access-category queue options and the register replay file.

#include "driver/jaguar3/replay_wseq.h"
#include "tests/driver/jaguar3/device_rig.h"

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using j3test::Access3;
using j3test::DeviceRig;
using j3test::Die;

// A file in the test's own temporary folder, removed at the end.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    // The process id keeps test programs running side by side apart, and the counter keeps files
    // of one process apart.
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("j3_replay_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".txt");
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // driver opens the path.
    std::ofstream(path) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(DpdtRoute, NothingOnTheC) {
  DeviceRig r(Die::c);
  // On the 8822E mode 1 rewrites 0x4C, as the table of the next test shows, so the silence here is
  // due to the die alone.
  r.config.tuning.dpdt_route = 1;
  auto& dev = r.make();
  r.mark();
  dev.apply_dpdt_route_8822e();
  EXPECT_TRUE(r.trace().empty());
  EXPECT_TRUE(r.lines().empty());
}

TEST(DpdtRoute, ModesOfTheE) {
  struct Row {
    uint8_t mode;
    uint8_t rfe;
    bool pinmux;
    std::string line;  // after the "Jaguar3(8822e): " prefix; empty for the legacy rows
    uint32_t r4c_after;  // with 0x4C = 0x00C00000 before
  };
  // Starting from bits 22 and 23 set, mode 2 adds bit 24 and gives 0x01C00000, while mode 1 also
  // drops bit 22 and gives 0x01800000. Mode 5 has no meaning of its own and behaves as mode 1.
  // Mode 0 leaves 0x4C alone and does the pin-mux, but only for front-end types 21 to 24; mode 3
  // does neither.
  const Row rows[] = {
      {3, 21, false, "DPDT/eFEM pin-mux SKIPPED", 0x00C00000},
      {0, 21, true, "", 0x00C00000},
      {0, 24, true, "", 0x00C00000},
      {0, 25, false, "eFEM pin-mux SKIPPED — rfe_type=25 not in 21..24", 0x00C00000},
      {2, 21, false, "DPDT legacy write mode=bit24 (0x4c was 0x00c00000)", 0x01C00000},
      {1, 21, false, "DPDT legacy write mode=legacy (0x4c was 0x00c00000)", 0x01800000},
      {5, 21, false, "DPDT legacy write mode=legacy (0x4c was 0x00c00000)", 0x01800000},
  };
  for (const auto& row : rows) {
    DeviceRig r(Die::e);
    r.config.tuning.dpdt_route = row.mode;
    auto& dev = r.make();
    // Set directly because no bring-up has run here to take the type from the efuse.
    Access3::hal(dev).phy_ctx.rfe = row.rfe;
    r.adapter->rtw_write<uint32_t>(0x004C, 0x00C00000);
    r.adapter->rtw_write<uint32_t>(0x0064, 0x00000001);
    // The two preset writes come before the mark so that they are not mistaken for the driver's
    // own.
    r.mark();
    dev.apply_dpdt_route_8822e();
    const std::string what = "mode " + std::to_string(row.mode) + " rfe " + std::to_string(row.rfe);
    // A row that keeps the value has to show no write at all; comparing the register alone would
    // also accept a rewrite of the same word.
    if (row.r4c_after != 0x00C00000) {
      EXPECT_EQ(r.written(0x004C), std::vector<uint32_t>{row.r4c_after}) << what;
    } else {
      EXPECT_TRUE(r.at('w', 0x004C).empty()) << what;
    }
    // The whole list is compared, so one call logs exactly one line: information when the pin-mux
    // is applied, a warning in the other cases.
    const auto full = r.full_lines();
    if (row.pinmux) {
      EXPECT_EQ(full, std::vector<std::string>{
                          "quarnell [I] Jaguar3(8822e): eFEM pin-mux applied (RFE_CTRL 3/5/7/8/9/11 -> RFE engine; "
                          "DPDT under hardware TX/RX control)"})
          << what;
    } else {
      EXPECT_EQ(full, std::vector<std::string>{"quarnell [W] Jaguar3(8822e): " + row.line}) << what;
    }
    // Except in mode 3, bits 28-29 are added to the preset 1, giving 0x30000001. That includes
    // type 25, whose pin-mux is skipped.
    if (row.mode == 3) {
      EXPECT_TRUE(r.at('w', 0x0064).empty());
      EXPECT_EQ(r.reg(0x0064), 1u);
    } else {
      EXPECT_EQ(r.reg(0x0064), 0x30000001u) << what;
    }
  }
  // Bits 28-29 already set: read, not written.
  DeviceRig r(Die::e);
  // A legacy mode runs no pin-mux. The pin-mux writes bytes 0x66 and 0x67, which lie inside this
  // same word, and would blur whose accesses are counted.
  r.config.tuning.dpdt_route = 2;
  auto& dev = r.make();
  r.adapter->rtw_write<uint32_t>(0x0064, 0x30000000);
  r.mark();
  dev.apply_dpdt_route_8822e();
  EXPECT_EQ(r.at('r', 0x0064).size(), 1u);
  EXPECT_TRUE(r.at('w', 0x0064).empty());
}

TEST(DpdtRoute, PinMuxRowsEachReadAfresh) {
  DeviceRig r(Die::e);
  auto& dev = r.make();
  // 0x5A has bits 1, 3, 4 and 6 set and the others clear, so the effect of a row can be worked out
  // from one known byte in the whole range.
  for (uint16_t reg = 0x3F; reg <= 0x73; ++reg) r.adapter->rtw_write<uint8_t>(reg, 0x5A);
  r.mark();
  dev.efem_pinmux_8822e();
  // (register, value written) in order, each write right after a read of
  // its register.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  const auto& t = r.trace();
  // Several rows change the same register. A row that worked from a value read earlier would undo
  // the rows in between, so the access just before a write must be a read of that address.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].op != 'w') continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(t[i - 1].op, 'r');
    EXPECT_EQ(t[i - 1].addr, t[i].addr);
    writes.emplace_back(t[i].addr, t[i].value);
  }
  // The first pin: nine rows switched off, the last on, then its GPIOs.
  ASSERT_EQ(writes.size(), 10u + 2 + 3 + 1 + 2 + 11 + 2 + 5 + 3 + 8 + 1);
  // Bit 2 of 0x5A is clear already, so the byte goes back unchanged and the write is still made.
  // Leaving out such writes would shift the indexes used below.
  EXPECT_EQ(writes[0], std::make_pair(0x66u, 0x5Au));          // 0x5A with bit 2 (mask 0x04) cleared
  EXPECT_EQ(writes[2], std::make_pair(0x41u, 0x5Au));          // value 0: its complement sets bit 1
  EXPECT_EQ(writes[9].first, 0x42u);
  // Bit 0 of 0x5A is clear, so finding it set shows that this row really switched the function on.
  EXPECT_EQ(writes[9].second & 0x01, 0x01u) << "the wanted function on";
  EXPECT_EQ(writes[10], std::make_pair(0x43u, 0x5Au));         // GPIO clear of 0x80
  EXPECT_EQ(writes[11].first, 0x67u);
  EXPECT_EQ(writes[11].second & 0x10, 0x10u);                  // GPIO set
  EXPECT_EQ(writes.back().first, 0x3Fu);
  EXPECT_EQ(writes.back().second & 0x01, 0u);
  // 0x40: the last pin switches functions 1-3 of bits 0-1 off and bit 2 on.
  EXPECT_EQ(r.reg(0x40, 1) & 0x07, 0x04u);
}

TEST(AcQueueKnobs, LifetimeAndFastRetry) {
  struct Row {
    uint32_t lifetime_us;
    uint32_t r4c0;
  };
  // The time is counted in units of 256 us, rounded up, and put into both halves of the register:
  // 256 gives 1 and 257 gives 2. 16776705 is 65534 * 256 + 1, the smallest time that rounds up to
  // 0xFFFF. The largest 32-bit time stays at 0xFFFF; adding 255 to it in 32 bits would wrap to 254
  // and give 0.
  const Row rows[] = {{1, 0x00010001}, {256, 0x00010001}, {257, 0x00020002}, {16776705, 0xFFFFFFFF},
                      {4294967295u, 0xFFFFFFFF}};
  for (const auto& row : rows) {
    DeviceRig r(Die::c);
    r.config.tx.ac_lifetime_us = row.lifetime_us;
    auto& dev = r.make();
    r.adapter->rtw_write<uint8_t>(0x0426, 0x30);
    r.mark();
    dev.apply_ac_tx_queue_knobs();
    EXPECT_EQ(r.reg(0x04C0), row.r4c0) << row.lifetime_us;
    // The preset 0x30 keeps its bits and the low four are added, so this is a read-modify-write.
    EXPECT_EQ(r.reg(0x0426, 1), 0x3Fu);
    EXPECT_TRUE(r.lines().empty()) << "three bulk-OUT endpoints";
  }
  {
    DeviceRig r(Die::e);
    r.config.tx.be_fast_retry = true;
    auto& dev = r.make();
    r.adapter->rtw_write<uint32_t>(0x0508, 0x005EA42B);
    r.mark();
    dev.apply_ac_tx_queue_knobs();
    // From 0x005EA42B the upper half is cleared and the nibble 0xA becomes 4; the low twelve bits,
    // 0x42B, are kept.
    EXPECT_EQ(r.reg(0x0508), 0x0000442Bu);
    EXPECT_TRUE(r.at('w', 0x04C0).empty());
  }
  {
    DeviceRig r(Die::c);
    r.adapter->usb.bulk_out = {0x05, 0x06};
    r.config.tx.ac_lifetime_us = 1000;
    auto& dev = r.make();
    r.mark();
    dev.apply_ac_tx_queue_knobs();
    EXPECT_EQ(r.full_lines(), std::vector<std::string>{
                                  "quarnell [W] Jaguar3: tx.ac_lifetime_us does not reach DATA with fewer than three "
                                  "bulk-OUT endpoints (DATA stays on MGMT)"});
    // The warning does not stop the setting: 1000 us is 3.9 units, rounded up to 4 in both halves.
    EXPECT_EQ(r.reg(0x04C0), 0x00040004u);
  }
}

TEST(AcQueueKnobs, ARefusedWriteAbortsTheBringUp) {
  // With both options on, each of these registers gets a write: 0x0508 for the fast retry, 0x04C0
  // and 0x0426 for the lifetime. Whichever one is refused, the same exception has to come out.
  for (const uint32_t reg : {0x0508u, 0x04C0u, 0x0426u}) {
    sim::chip::Options o;
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::write;
    f.addr = reg;
    f.result = LIBUSB_ERROR_PIPE;
    o.faults.registers.push_back(f);
    DeviceRig r(Die::e, o);
    r.config.tx.be_fast_retry = true;
    r.config.tx.ac_lifetime_us = 1;
    auto& dev = r.make();
    try {
      dev.apply_ac_tx_queue_knobs();
      ADD_FAILURE() << "no exception for " << std::hex << reg;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Jaguar3: AC-queue options could not be set");
    }
  }
}

TEST(ReplayFile, TriplesByWidth) {
  // Address and value are hexadecimal and the width is decimal. Any white space separates the
  // fields, so the last line holds two triples.
  const TempFile file("640 1 1ff\n10640 2 12345\n1c3c 4 1234567890\n1c40 3 11223344 1c44 0 55667788\n");
  DeviceRig r(Die::c);
  r.config.debug.replay_path = file.path.string();
  auto& dev = r.make();
  r.mark();
  dev.apply_replay_wseq();
  std::vector<std::tuple<uint32_t, int, uint32_t>> writes;
  for (const auto& a : r.trace())
    if (a.op == 'w') writes.emplace_back(a.addr, a.width, a.value);
  // Addresses are cut to 16 bits (10640 becomes 0x0640) and values to the width: 0x12345 as two
  // bytes is 0x2345. Widths 3 and 0 go out as four bytes.
  const std::vector<std::tuple<uint32_t, int, uint32_t>> want = {
      {0x0640, 1, 0xFF}, {0x0640, 2, 0x2345}, {0x1C3C, 4, 0x34567890}, {0x1C40, 4, 0x11223344}, {0x1C44, 4, 0x55667788}};
  EXPECT_EQ(writes, want);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"replay_wseq: DONE — 5 writes from " + file.path.string()});
}

TEST(ReplayFile, ProgressLinesAndAMissingFile) {
  std::string text;
  // The decimal digits are read back as hexadecimal, which does no harm since only the number of
  // writes is checked. 2500 passes two full thousands and leaves a rest that gets no progress
  // line.
  for (int i = 0; i < 2500; ++i) text += "1c3c 4 " + std::to_string(i) + "\n";
  const TempFile file(text);
  DeviceRig r(Die::e);
  r.config.debug.replay_path = file.path.string();
  auto& dev = r.make();
  r.mark();
  dev.apply_replay_wseq();
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"replay_wseq: 1000 writes applied", "replay_wseq: 2000 writes applied",
                                                 "replay_wseq: DONE — 2500 writes from " + file.path.string()}));
  EXPECT_EQ(r.at('w', 0x1C3C).size(), 2500u);

  DeviceRig missing(Die::c);
  missing.config.debug.replay_path = "/nonexistent/j3/replay.txt";
  auto& dev2 = missing.make();
  missing.mark();
  // A file that cannot be opened costs one error line and no exception, so a bring-up would carry
  // on without the replay.
  EXPECT_NO_THROW(dev2.apply_replay_wseq());
  EXPECT_EQ(missing.full_lines(), std::vector<std::string>{"quarnell [E] replay_wseq: cannot open /nonexistent/j3/replay.txt"});

  DeviceRig none(Die::c);
  auto& dev3 = none.make();
  none.mark();
  dev3.apply_replay_wseq();
  EXPECT_TRUE(none.lines().empty());
}

// The reader on its own: where a file stops being read.
TEST(ReplayReader, StopsAtTheFirstTripleThatDoesNotParseOrFit) {
  struct Row {
    std::string text;
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> triples;
  };
  // A triple counts once its three fields are read, even if the text right after them is bad:
  // "12g" still gives 0x12. The limits are 32 bits for address and width and 64 for the value. The
  // last row passes its length of 16 explicitly, because a string built from the bare literal
  // would end at the zero byte and lose the text behind it.
  const Row rows[] = {
      {"", {}},
      {"640 1 ff 641 1", {{0x640, 1, 0xFF}}},                                  // a triple cut short
      {"640 1 ff\nzz 1 ff\n642 1 ff", {{0x640, 1, 0xFF}}},                     // a malformed line ends it
      {"0x640 1 0XfF", {{0x640, 1, 0xFF}}},                                    // prefixes as %x takes them
      {"+640 +2 +12", {{0x640, 2, 0x12}}},
      {"640 1 -1", {}},                                                        // negative: does not fit
      {"640 -1 1", {}},
      {"100000000 1 1", {}},                                                   // address beyond 32 bits
      {"ffffffff 4294967295 ffffffffffffffff", {{0xFFFFFFFF, 0xFFFFFFFF, ~0ull}}},
      {"640 4294967296 1", {}},                                                // width beyond 32 bits
      {"640 1 1" + std::string(70, 'f') + " 641 1 1", {}},                     // value beyond 64 bits
      {"640 1 12g 641 1 1", {{0x640, 1, 0x12}}},                               // "g" starts a bad triple
      {"640\t1\r\n\n  ab", {{0x640, 1, 0xAB}}},
      {"640 1 0x", {{0x640, 1, 0}}},                                           // "0" then a bad "x"
      {std::string("640 1 1\0 641 1 1", 16), {{0x640, 1, 1}}},
  };
  for (const auto& row : rows) {
    std::istringstream in(row.text);
    jaguar3::ReplayReader reader(in);
    jaguar3::ReplayWrite w;
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> got;
    while (reader.next(w)) got.emplace_back(w.address, w.width, w.value);
    EXPECT_EQ(got, row.triples) << '"' << row.text << '"';
    // Asking again must fail too, even where well-formed text is left over, such as the "641 1 1"
    // behind "12g".
    EXPECT_FALSE(reader.next(w)) << "nothing after the stop";
  }
}

}  // namespace
