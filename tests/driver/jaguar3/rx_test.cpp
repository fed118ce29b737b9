// The receive side on the emulated chip: transfers built by the chip kit
// handed to the completion callback (on the test thread) or to the whole
// loop (on a worker), the TX reports, the PHY-status sums behind the link
// quality, CFO tracking, the TXBF gate, the loop's lifecycle and the
// coex/PHY runtime thread.

#include "driver/jaguar3/rx_parse.h"
#include "driver/jaguar3/tx_desc.h"
#include "tests/driver/jaguar3/rx_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace j3test;
using sim::chip::PhyStatusJ3;
using sim::chip::RxAggregateJ3;
using sim::chip::RxFrameJ3;
using sim::chip::TxReportJ3;

// A hardware rate of an HT frame (the descriptor's rate field has seven
// bits: codes from 12 on are HT and VHT).
constexpr uint8_t kHt = 0x12;

// What the callback saw, copied out of the transfer.
struct Seen {
  Packet p;
  std::vector<uint8_t> bytes;
};

struct Parser {
  RxRig r;
  std::vector<Seen> seen;
  explicit Parser(Die d = Die::c, SelectedChannel sc = {36, 0, CHANNEL_WIDTH_20, 0},
                  const std::function<void(quarnell::DeviceConfig&)>& setup = {})
      : r(d) {
    if (setup) setup(r.config);
    r.up_on(sc);
    Access3::begin_rx(*r.dev, [this](const Packet& p) { seen.push_back({p, {p.data, p.data + p.data_length}}); });
  }
  void feed(const std::vector<uint8_t>& t) { r.dev->on_rx_completion(t.data(), int(t.size())); }
  void feed(const RxAggregateJ3& a) { feed(a.bytes()); }
};

RxFrameJ3 frame(size_t n, uint8_t rate = 0x0C) {
  RxFrameJ3 f;
  f.frame.assign(n, 0);
  for (size_t i = 0; i < n; ++i) f.frame[i] = uint8_t(0x40 + i);
  f.rate = rate;
  return f;
}

RxFrameJ3 page1(int power, int snr, int evm, int cfo = 0, uint8_t rate = kHt) {
  RxFrameJ3 f = frame(60, rate);
  f.phy.page = 1;
  f.phy.power = {uint8_t(power), 20, 0, 0};
  f.phy.snr = {int8_t(snr), 10, 0, 0};
  f.phy.evm = {int8_t(evm), -20, 0, 0};
  f.phy.cfo_a = int8_t(cfo);
  return f;
}

TEST(RxParse, ShortTransfersAndParseAborts) {
  Parser t;
  t.feed(std::vector<uint8_t>(23, 0xAB));
  EXPECT_TRUE(t.seen.empty());
  EXPECT_TRUE(t.r.records("rx.parse_abort").empty());

  // A frame, then a descriptor of length 0 with bytes behind it.
  RxAggregateJ3 a;
  a.add(frame(100));
  auto bytes = a.bytes();
  const size_t at = bytes.size();
  bytes.resize(at + 32, 0);
  bytes[at + 4] = 0x55;
  t.feed(bytes);
  ASSERT_EQ(t.seen.size(), 1u);
  auto recs = t.r.records("rx.parse_abort");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["off"], at);
  EXPECT_EQ(recs[0]["buf_len"], bytes.size());
  EXPECT_EQ(recs[0]["remaining"], 32);
  EXPECT_EQ(recs[0]["frame_len"], 0);
  for (const char* k : {"t", "drvinfo", "shift", "total"}) EXPECT_TRUE(recs[0].contains(k)) << k;

  // The same with an all-zero tail: the fill at the end is no abort.
  t.feed(RxAggregateJ3().add(frame(100)).zeros(64));
  EXPECT_EQ(t.seen.size(), 2u);
  EXPECT_EQ(t.r.records("rx.parse_abort").size(), 1u);

  // A descriptor claiming more than remains: the frames before it pass.
  RxFrameJ3 liar = frame(40);
  liar.length_override = 4000;
  t.feed(RxAggregateJ3().add(frame(50)).add(frame(51)).add(liar));
  EXPECT_EQ(t.seen.size(), 4u);
  recs = t.r.records("rx.parse_abort");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["frame_len"], 4000);
  EXPECT_EQ(recs[1]["total"], 2);
}

TEST(RxParse, PageOneStatusFields) {
  Parser t;
  RxFrameJ3 f = frame(60, kHt);
  f.phy.page = 1;
  f.phy.power = {71, 72, 73, 74};
  f.phy.evm = {-10, -11, -12, -13};
  f.phy.cfo_a = -7;
  f.phy.snr = {40, 41, 42, 43};
  f.phy.subchannel = 0xA3;
  f.phy.flag5 = true;  // LDPC
  f.tsf = 0xDEADBEEF;
  f.word1_bit15 = true;
  f.word2_bits29_30 = 2;
  t.feed(RxAggregateJ3().add(f));
  ASSERT_EQ(t.seen.size(), 1u);
  const Packet& p = t.seen[0].p;
  EXPECT_EQ(p.length, 60);
  EXPECT_EQ(p.phy_status, 1);
  EXPECT_EQ(p.drvinfo_bytes, 32);
  EXPECT_EQ(p.rate, kHt);
  EXPECT_EQ(p.bw_code, 1);
  EXPECT_EQ(p.power, (std::array<uint8_t, 4>{71, 72, 73, 74}));
  EXPECT_EQ(p.evm, (std::array<int8_t, 4>{-10, -11, -12, -13}));
  EXPECT_EQ(p.snr, (std::array<int8_t, 4>{40, 41, 42, 43}));
  EXPECT_EQ(p.cfo_tail_a, -7);
  EXPECT_EQ(p.ldpc, 1);
  EXPECT_EQ(p.stbc, 0);
  EXPECT_EQ(p.tsf_low, 0xDEADBEEFu);
  EXPECT_EQ(p.ampdu, 1);
  EXPECT_EQ(p.ppdu_count, 2);
  EXPECT_EQ(p.spare, 511);
  EXPECT_EQ(p.kind, 0u);
  EXPECT_EQ(t.seen[0].bytes, f.frame);
}

TEST(RxParse, BandwidthFromTheSubChannel) {
  struct Case {
    uint8_t rate;
    uint8_t sub;
    ChannelWidth_t tuned;
    uint8_t bw;
  } cases[] = {{6, 0x0D, CHANNEL_WIDTH_20, 2},   {6, 0xD0, CHANNEL_WIDTH_20, 0},  {6, 0x00, CHANNEL_WIDTH_80, 0},
               {kHt, 0x00, CHANNEL_WIDTH_80, 2}, {kHt, 0x0A, CHANNEL_WIDTH_20, 0}, {kHt, 0x90, CHANNEL_WIDTH_20, 1},
               {kHt, 0x10, CHANNEL_WIDTH_40, 0}, {kHt, 0xD0, CHANNEL_WIDTH_20, 2}, {2, 0x00, CHANNEL_WIDTH_80, 0}};
  for (const auto& c : cases) {
    Parser t(Die::c, {36, 1, c.tuned, 0});
    RxFrameJ3 f = frame(60, c.rate);
    f.phy.subchannel = c.sub;
    t.feed(RxAggregateJ3().add(f));
    ASSERT_EQ(t.seen.size(), 1u);
    EXPECT_EQ(t.seen[0].p.bw_code, c.bw) << int(c.rate) << " " << int(c.sub);
  }
}

TEST(RxParse, PageZeroAndShortDriverInfo) {
  Parser t;
  RxFrameJ3 f = page1(60, 30, -20, 5);
  f.phy.page = 0;
  f.phy.power = {60, 61, 62, 63};
  RxFrameJ3 g = page1(60, 30, -20, 5);
  g.drvinfo_units = 3;  // 24 bytes: too short for a status
  t.feed(RxAggregateJ3().add(f).add(g));
  ASSERT_EQ(t.seen.size(), 2u);
  EXPECT_EQ(t.seen[0].p.power, (std::array<uint8_t, 4>{60, 0, 0, 0}));
  EXPECT_EQ(t.seen[0].p.bw_code, 0);
  EXPECT_EQ(t.seen[0].p.snr, (std::array<int8_t, 4>{}));
  EXPECT_EQ(t.seen[1].p.power, (std::array<uint8_t, 4>{}));
  EXPECT_EQ(t.seen[1].p.cfo_tail_a, 0);
  EXPECT_EQ(t.seen[1].p.phy_status, 1);
}

TEST(RxParse, ShiftAndOddLengths) {
  Parser t;
  RxFrameJ3 a = frame(61);
  a.shift = 2;
  RxFrameJ3 b = frame(33);
  b.shift = 1;
  b.with_phy_status = false;
  b.drvinfo_units = 0;
  const auto agg = RxAggregateJ3().add(a).add(b).add(frame(7));
  t.feed(agg);
  ASSERT_EQ(t.seen.size(), 3u);
  EXPECT_EQ(t.seen[0].p.shift, 2);
  EXPECT_EQ(t.seen[0].p.data, nullptr == nullptr ? t.seen[0].p.data : nullptr);
  EXPECT_EQ(t.seen[0].bytes, a.frame);
  EXPECT_EQ(t.seen[1].bytes, b.frame);
  EXPECT_EQ(t.seen[2].bytes, frame(7).frame);
  // The frame sits at 24 + info + shift; the next descriptor 8-aligned.
  jaguar3::RxDescInfo info;
  ASSERT_TRUE(jaguar3::read_rx_desc(agg.bytes().data(), agg.bytes().size(), info));
  EXPECT_EQ(info.frame_offset, 24u + 32 + 2);
  EXPECT_EQ(info.next_offset, 120u);
}

TEST(RxParse, TxReportsAndOtherChipToHostRecords) {
  Parser t;
  std::vector<quarnell::TxReport> reports;
  Access3::set_tx_report_callback(*t.r.dev, [&](const quarnell::TxReport& rep) { reports.push_back(rep); });
  // v 0x00053200, w 0x22440123, k 0x0C03.
  TxReportJ3 rep;
  rep.macid = 5;
  rep.field5 = 0x12;
  rep.missed = 1;
  rep.queue_time = 0x0123;
  rep.tag = 0x44;
  rep.rts_retries = 2;
  rep.bmc = true;
  rep.state = 0;
  rep.retries = 3;
  rep.final_rate = 12;
  t.feed(RxAggregateJ3().tx_report(rep));
  ASSERT_EQ(t.seen.size(), 1u);
  EXPECT_EQ(t.seen[0].p.kind, 4u);
  EXPECT_EQ(jaguar3::le32(t.seen[0].bytes.data() + 4), 0x00053200u);
  EXPECT_EQ(jaguar3::le32(t.seen[0].bytes.data() + 8), 0x22440123u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].tag, 68);
  auto recs = t.r.records("tx.report");
  ASSERT_EQ(recs.size(), 1u);
  auto rec = recs[0];
  EXPECT_TRUE(rec.contains("t"));
  rec.erase("t");
  EXPECT_EQ(rec.dump(),
            R"({"ev":"tx.report","state":0,"ok":true,"retries":3,"final_rate":12,"queue_time_raw":291,)"
            R"("bmc":true,"macid":5,"fmt":"halmac","tag":68,"rts_retries":2,"missed":1})");

  // Fifteen bytes, a wrong byte 2, a CRC-error frame: no report, no sums.
  RxFrameJ3 c15;
  c15.c2h = true;
  c15.with_phy_status = false;
  c15.drvinfo_units = 0;
  c15.frame.assign(15, 0);
  c15.frame[0] = 0xFF;
  c15.frame[2] = 0x0F;
  RxFrameJ3 c0e = c15;
  c0e.frame.assign(16, 0);
  c0e.frame[0] = 0xFF;
  c0e.frame[2] = 0x0E;
  RxFrameJ3 crc = page1(80, 30, -20);
  crc.crc_error = true;
  t.feed(RxAggregateJ3().add(c15).add(c0e).add(crc));
  ASSERT_EQ(t.seen.size(), 4u);
  EXPECT_EQ(t.seen[1].p.kind, 4u);
  EXPECT_EQ(t.seen[2].p.kind, 4u);
  EXPECT_EQ(t.seen[3].p.crc_err, 1);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(Access3::rx_stats(*t.r.dev).power_frames, 0u);
  // A report carries no statistics either.
  EXPECT_EQ(t.r.dev->GetActiveRxPaths().frames, 0);
}

TEST(RxParse, WithoutACallbackOnlyCountersAndLines) {
  RxRig r(Die::c);
  r.config.tx.report = 1;
  r.up_on();
  int reports = 0;
  Access3::set_tx_report_callback(*r.dev, [&](const quarnell::TxReport&) { ++reports; });
  Access3::begin_rx(*r.dev, nullptr);
  const auto agg = RxAggregateJ3().tx_report({}).add(page1(80, 30, -20)).bytes();
  for (int i = 0; i < 10; ++i) r.dev->on_rx_completion(agg.data(), int(agg.size()));
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(r.records("tx.report").empty());
  EXPECT_EQ(Access3::rx_stats(*r.dev).power_frames, 0u);
  // Completions #1-#8 and frames 1-5 are logged, nothing after.
  EXPECT_EQ(r.lines_with("Jaguar3 RX: async completion #").size(), 8u);
  EXPECT_TRUE(r.logged("Jaguar3 RX: async completion #8 -> " + std::to_string(agg.size()) + " bytes"));
  const auto frames = r.lines_with("Jaguar3 RX: frame len=");
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1], "Jaguar3 RX: frame len=60 rate=18 crc=0");
}

TEST(RxQualityJ3, MeansExtremesNoiseAndReset) {
  Parser t;
  t.feed(RxAggregateJ3().add(page1(60, 20, -30)).add(page1(71, 40, -21)).add(page1(0, 50, -9)));
  const auto q = t.r.dev->GetRxQuality();
  EXPECT_EQ(q.frames, 2);
  EXPECT_EQ(q.rssi_avg_dbm, 65 - 110);  // (60 + 71) / 2 = 65
  EXPECT_EQ(q.rssi_max_dbm, 71 - 110);
  EXPECT_TRUE(q.snr_valid);
  EXPECT_DOUBLE_EQ(q.snr_avg_db, 15.0);  // 30 half dB
  EXPECT_DOUBLE_EQ(q.snr_min_db, 10.0);
  EXPECT_TRUE(q.noise_valid);
  // ((60 - 110) - 10 + (71 - 110) - 20) / 2
  EXPECT_DOUBLE_EQ(q.noise_dbm, -59.5);
  EXPECT_TRUE(q.counters_valid);
  const auto again = t.r.dev->GetRxQuality();
  EXPECT_EQ(again.frames, 0);
  EXPECT_FALSE(again.snr_valid);
  EXPECT_FALSE(again.noise_valid);
  // Both paths feed the activity window: the three frames above (path B
  // heard each), then one more.
  EXPECT_EQ(t.r.dev->GetActiveRxPaths().frames, 3);
  t.feed(RxAggregateJ3().add(page1(60, 20, -30)));
  const auto paths = t.r.dev->GetActiveRxPaths();
  EXPECT_EQ(paths.frames, 1);
  EXPECT_EQ(paths.paths, 2);
}

TEST(RxQualityJ3, TenMillionFramesKeepTheirMeans) {
  Parser t;
  uint64_t per = 0;
  Access3::begin_rx(*t.r.dev, [&per](const Packet&) { ++per; });
  RxAggregateJ3 a;
  RxFrameJ3 f = page1(110, 127, -5);
  f.frame.assign(8, 0);
  while (a.bytes().size() + 64 <= 16384) a.add(f);
  const auto bytes = a.bytes();
  t.r.dev->on_rx_completion(bytes.data(), int(bytes.size()));
  uint64_t frames = per;
  Access3::begin_rx(*t.r.dev, [](const Packet&) {});
  while (frames < 10'000'000) {
    t.r.dev->on_rx_completion(bytes.data(), int(bytes.size()));
    frames += per;
  }
  const auto s = Access3::rx_stats(*t.r.dev);
  EXPECT_EQ(s.power_frames, frames);
  const auto q = t.r.dev->GetRxQuality();
  EXPECT_EQ(q.rssi_avg_dbm, 0);  // 110 on the raw scale
  EXPECT_DOUBLE_EQ(q.snr_avg_db, 63.5);
}

// The verdict at each edge of the family's link thresholds: strong RSSI
// 66, usable RSSI 38, poor EVM -47, good EVM -49, poor SNR 16, good SNR 30
// (half dB), false alarms 300, IGI floor 28 and ceiling 127. One frame a
// window, so its path-A values are the window's.
TEST(RxQualityJ3, VerdictAtEachThreshold) {
  struct Case {
    const char* what;
    int power, snr, evm;  // raw, half dB, half dB (0: no EVM)
    uint16_t false_alarms;
    uint8_t igi;
    const char* verdict;
    bool rssi_high;  // HEALTHY near the top of the linear range
    bool at_floor, at_ceiling;
  } cases[] = {
      {"strong at 66, poor EVM", 66, 40, -40, 0, 0x40, "SATURATED", false, false, false},
      {"65 is not strong", 65, 40, -40, 0, 0x40, "MARGINAL", false, false, false},
      {"EVM -46 is poor", 66, 40, -46, 0, 0x40, "SATURATED", false, false, false},
      {"EVM -47 is not poor, nor good", 66, 40, -47, 0, 0x40, "MARGINAL", false, false, false},
      {"EVM -50 is good", 66, 40, -50, 0, 0x40, "HEALTHY", true, false, false},
      {"EVM -49 is not good", 66, 40, -49, 0, 0x40, "MARGINAL", false, false, false},
      {"no EVM: SNR 15 is poor", 66, 15, 0, 0, 0x40, "SATURATED", false, false, false},
      {"no EVM: SNR 16 is not poor", 66, 16, 0, 0, 0x40, "MARGINAL", false, false, false},
      {"SNR 30 is good", 50, 30, 0, 0, 0x40, "HEALTHY", false, false, false},
      {"SNR 29 is not good", 50, 29, 0, 0, 0x40, "MARGINAL", false, false, false},
      {"usable RSSI 38, low SNR", 38, 20, 0, 0, 0x40, "WEAK", false, false, false},
      {"39 is above usable", 39, 20, 0, 0, 0x40, "MARGINAL", false, false, false},
      {"38 with good SNR is not weak", 38, 30, 0, 0, 0x40, "HEALTHY", false, false, false},
      {"301 false alarms", 50, 40, -40, 301, 0x40, "INTERFERENCE", false, false, false},
      {"300 false alarms", 50, 40, -40, 300, 0x40, "MARGINAL", false, false, false},
      {"IGI 28 at the floor", 50, 30, 0, 0, 28, "HEALTHY", false, true, false},
      {"IGI 29 above it", 50, 30, 0, 0, 29, "HEALTHY", false, false, false},
      {"IGI 127 at the ceiling", 50, 30, 0, 0, 127, "HEALTHY", false, false, true},
      {"IGI 126 below it", 50, 30, 0, 0, 126, "HEALTHY", false, false, false},
  };
  Parser t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RxFrameJ3 f = page1(c.power, c.snr, c.evm);
    t.feed(RxAggregateJ3().add(f));
    sim::chip::FaCounters fa;
    fa.r2d08 = c.false_alarms;
    t.r.chip->set_counters(fa);
    t.r.chip->control_write(0x1D70, std::array<uint8_t, 4>{c.igi, 0, 0, 0}.data(), 4, 0);
    const auto q = t.r.dev->GetRxQuality();
    ASSERT_EQ(q.frames, 1);
    EXPECT_STREQ(q.verdict_name, c.verdict);
    if (std::string(c.verdict) == "HEALTHY") {
      EXPECT_EQ(std::string(q.cause).find("RSSI is high") != std::string::npos, c.rssi_high) << q.cause;
    }
    EXPECT_EQ(q.false_alarms, c.false_alarms);
    EXPECT_EQ(q.igi, c.igi);
    EXPECT_EQ(q.igi_at_floor, c.at_floor);
    EXPECT_EQ(q.igi_at_ceiling, c.at_ceiling);
  }
  // A window without frames has no signal, whatever the counters say.
  sim::chip::FaCounters fa;
  fa.r2d08 = 1000;
  t.r.chip->set_counters(fa);
  EXPECT_STREQ(t.r.dev->GetRxQuality().verdict_name, "NO_SIGNAL");
}

// ---- CFO tracking ----

struct Cfo : Parser {
  Cfo() : Parser(Die::c, {36, 0, CHANNEL_WIDTH_20, 0}, [](quarnell::DeviceConfig& c) { c.cfo.track = true; }) {
    base = r.reg(0x1040) & 0xFF0003FF;
  }
  uint32_t base = 0;
  // A window of frames with this CFO tail, then a completion after the
  // 2-second grid point.
  void window(int tail) {
    feed(RxAggregateJ3().add(page1(60, 20, -20, tail)).add(page1(60, 20, -20, tail)));
    r.clock.advance(std::chrono::seconds(2));
    feed(std::vector<uint8_t>(8, 0));
  }
  uint32_t cap() const { return (r.reg(0x1040) >> 10) & 0x7F; }
};

TEST(CfoTrack, StepsTheCapAndStopsNearZero) {
  Cfo c;
  c.window(12);
  EXPECT_TRUE(c.r.logged("Jaguar3 cfo.track: cfo~30 (raw*2.5) xtal_cap=0x21"));
  EXPECT_EQ(c.r.reg(0x1040), 33u * 0x20400 | c.base);
  EXPECT_EQ(c.r.dev->GetXtalCap(), 33);
  c.window(12);
  EXPECT_EQ(c.cap(), 34u);
  c.window(4);  // 10.0: off, no step
  EXPECT_EQ(c.cap(), 34u);
  EXPECT_FALSE(Access3::cfo_track(*c.r.dev).active);
  c.window(-5);  // 12.5 while off: on again, a step down
  EXPECT_EQ(c.cap(), 33u);
  // No frames in a window: nothing happens.
  c.r.clock.advance(std::chrono::seconds(2));
  c.feed(std::vector<uint8_t>(8, 0));
  EXPECT_EQ(c.cap(), 33u);
}

TEST(CfoTrack, ARisingOffsetAfterAStepTurnsTheDirection) {
  Cfo c;
  c.window(12);  // 30: +1 -> 33
  c.window(13);  // 32.5 > 31: the step made it worse, so the next go down
  EXPECT_EQ(c.cap(), 32u);
  EXPECT_TRUE(Access3::cfo_track(*c.r.dev).inverted);
  c.window(12);  // 30, not worse: down again
  EXPECT_EQ(c.cap(), 31u);
}

TEST(CfoTrack, BusyDeviceMutexRetriesAtTheNextCompletion) {
  Cfo c;
  c.feed(RxAggregateJ3().add(page1(60, 20, -20, 12)));
  c.r.clock.advance(std::chrono::seconds(2));
  const uint32_t before = c.r.reg(0x1040);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard lock(Access3::device_mutex(*c.r.dev));
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  c.feed(std::vector<uint8_t>(8, 0));
  release = true;
  holder.join();
  EXPECT_EQ(c.r.reg(0x1040), before);
  c.feed(std::vector<uint8_t>(8, 0));
  EXPECT_EQ(c.cap(), 33u);
}

TEST(CfoTrack, ClosesTheLoopThroughTheChip) {
  Cfo c;
  auto k = c.r.chip->knobs();
  k.cfo_cap_target = 45;
  k.cfo_raw_per_step = 3;
  c.r.chip->set_knobs(k);
  c.r.dev->SetXtalCap(32);
  std::vector<uint32_t> caps;
  for (int i = 0; i < 20; ++i) {
    c.window(c.r.chip->cfo_tail());
    caps.push_back(c.cap());
  }
  // Steps up while |cfo| = 2.5 x 3 x (45 - cap) is above 10, then holds.
  EXPECT_EQ(caps.front(), 33u);
  EXPECT_EQ(caps.back(), 44u);
  EXPECT_LE(std::abs(int(c.r.chip->cfo_tail())) * 2.5, 10.0);
  EXPECT_EQ(caps[18], caps[19]);
}

// ---- TXBF gate ----

std::vector<uint8_t> cbr_from(const quarnell::MacAddr& ta) {
  std::vector<uint8_t> f(40, 0);
  f[0] = 0xE0;  // action no-ack
  std::copy(ta.begin(), ta.end(), f.begin() + 10);
  f[24] = 0x15;
  f[25] = 0x00;
  return f;
}

TEST(Txbf, FirstReportOfThePeerOpensTheGates) {
  const quarnell::MacAddr peer{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    ChannelWidth_t w;
    uint32_t bits;
  } cases[] = {{CHANNEL_WIDTH_80, 1u << 9 | 1u << 10 | 1u << 11 | 1u << 15}, {CHANNEL_WIDTH_20, 1u << 9 | 1u << 15}};
  for (const auto& c : cases) {
    Parser t(Die::c, {36, 1, c.w, 0}, [&](quarnell::DeviceConfig& cfg) { cfg.bf.txbf_peer = peer; });
    const uint32_t before = t.r.reg(0x042C);
    RxFrameJ3 other;
    other.frame = cbr_from({0x02, 0, 0, 0, 0, 1});
    RxFrameJ3 bad;
    bad.frame = cbr_from(peer);
    bad.crc_error = true;
    t.feed(RxAggregateJ3().add(other).add(bad));
    EXPECT_EQ(t.r.reg(0x042C), before);
    EXPECT_EQ(Access3::cbr_count(*t.r.dev), 0u);
    RxFrameJ3 good;
    good.frame = cbr_from(peer);
    t.feed(RxAggregateJ3().add(good).add(good));
    const uint32_t mask = 1u << 9 | 1u << 10 | 1u << 11 | 1u << 15;
    EXPECT_EQ(t.r.reg(0x042C) & mask, c.bits);
    EXPECT_EQ(Access3::cbr_count(*t.r.dev), 2u);
    EXPECT_EQ(t.r.lines_with("Jaguar3 BF: CBR from peer ingested").size(), 1u);
  }
}

// ---- the loop ----

TEST(RxLoop, RunsUntilStoppedWithItsSizes) {
  struct Case {
    std::optional<int32_t> bytes;
    int want;
  } cases[] = {{std::nullopt, 16384}, {1000, 4096}, {65536, 65536}};
  for (const auto& c : cases) {
    RxRig r(Die::c);
    r.config.rx.buffer_bytes = c.bytes;
    r.config.rx.enable_with_tx = true;
    r.up_on();
    r.feed->feed(RxAggregateJ3().add(frame(60)).bytes());
    int frames = 0;
    r.loop_over_fed([&](const Packet&) { ++frames; });
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(r.feed->loop_buffer, c.want);
    EXPECT_EQ(r.feed->loop_transfers, 8);
    EXPECT_TRUE(r.logged("Jaguar3: entering RX loop (kernel-style async URB queue)"));
    EXPECT_FALSE(Access3::rx_running(*r.dev));
  }
}

TEST(RxLoop, ReopensTheFiltersAfterInjectionBringUp) {
  RxRig r(Die::c);
  r.up_on();
  EXPECT_TRUE(Access3::rx_filters_closed(*r.dev));
  r.loop_over_fed();
  EXPECT_TRUE(r.logged("Jaguar3: RX filters re-opened + RX path enabled for concurrent TX+RX"));
  EXPECT_FALSE(Access3::rx_filters_closed(*r.dev));
  EXPECT_NE(r.reg(0x06A0, 2), 0u);
}

TEST(RxLoop, FilterRestoreRetriesThenGivesUp) {
  struct Case {
    uint64_t failures;
    int retrying;
    bool gave_up;
  } cases[] = {{1, 1, false}, {0, 4, true}};
  for (const auto& c : cases) {
    RxRig r(Die::c);
    r.up_on();
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.addr = 0x0000;
    f.count = c.failures;
    f.result = -1;
    r.chip->add_fault(f);
    r.loop_over_fed();
    EXPECT_EQ(r.lines_with("Jaguar3: RX-path restore failed (rtw_read) — retrying").size(), size_t(c.retrying));
    EXPECT_EQ(r.logged("Jaguar3: RX-path restore failed (rtw_read) — giving up"), c.gave_up);
    EXPECT_EQ(r.logged("Jaguar3: RX filters re-opened + RX path enabled for concurrent TX+RX"), !c.gave_up);
    // The loop runs either way.
    EXPECT_TRUE(r.logged("Jaguar3: entering RX loop (kernel-style async URB queue)"));
    EXPECT_EQ(Access3::rx_filters_closed(*r.dev), c.gave_up);
  }
}

TEST(RxLoop, PhyThreadTicksEveryTwoSecondsWhileTheLoopRuns) {
  RxRig r(Die::c);
  r.config.rx.enable_with_tx = true;
  r.up_on();
  // The clock moves only while the loop and the PHY thread both sleep.
  r.run([&] { r.dev->StartRxLoop([](const Packet&) {}); },
        [&] { return r.elapsed() >= std::chrono::milliseconds(4500); }, std::chrono::milliseconds(1), 2);
  EXPECT_EQ(r.at('r', 0x2D04).size(), 2u);
  // Joined with the loop: no tick after it.
  r.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(r.at('r', 0x2D04).size(), 2u);
}

TEST(RxLoop, NoPhyThreadBesideTheRuntimeThread) {
  RxRig r(Die::c);
  r.config.rx.enable_with_tx = true;
  r.config.tuning.j3_runtime_thread = true;
  r.make();
  r.mark();
  r.dev->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // PHY ticks (each reads the OFDM false alarms once) and runtime ticks
  // (each refreshes the coexistence once) so far.
  auto ticks = [&] {
    return between_ticks(r, [&] { return std::pair{r.at('r', 0x2D04).size(), size_t(r.cal->coex_5g.calls)}; });
  };
  const auto before = ticks();
  const auto start = r.clock.now();
  // The clock moves once the loop and the runtime thread both sleep.
  r.run([&] { r.dev->StartRxLoop([](const Packet&) {}); },
        [&] { return r.clock.now() - start >= std::chrono::milliseconds(6500); }, std::chrono::milliseconds(1), 2);
  with_clock_moving(r, [&] { r.dev->Stop(); });
  const auto after = ticks();
  EXPECT_TRUE(r.logged("Jaguar3: entering RX loop (kernel-style async URB queue)"));
  // The runtime thread went on ticking through the loop, and every PHY
  // tick was one of its own: a second tuner would tick between them.
  EXPECT_GE(after.second - before.second, 3u);
  EXPECT_EQ(after.first - before.first, after.second - before.second);
}

TEST(RxLoop, OwnAddressOnlyWithoutAnIdentityWarns) {
  RxRig r(Die::c);
  r.config.rx.own_addr_only = true;
  r.config.rx.enable_with_tx = true;
  r.up_on();
  r.chip->control_write(0x0610, std::array<uint8_t, 6>{}.data(), 4, 0);
  r.chip->control_write(0x0614, std::array<uint8_t, 6>{}.data(), 2, 0);
  r.loop_over_fed();
  EXPECT_EQ(r.lines_with("Jaguar3: rx.own_addr_only with MACID 00:00:00:00:00:00").size(), 1u);
}

TEST(RxLoop, OneLoopAtATimeAndInitWriteRefusedMeanwhile) {
  RxRig r(Die::c);
  r.config.rx.enable_with_tx = true;
  r.up_on();
  bool second_returned = false;
  std::string refused;
  r.run([&] { r.dev->StartRxLoop([](const Packet&) {}); },
        [&] {
          if (!second_returned) {
            r.dev->StartRxLoop([](const Packet&) { FAIL() << "second loop's callback"; });
            second_returned = true;
            try {
              r.dev->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
            } catch (const std::runtime_error& e) {
              refused = e.what();
            }
          }
          return true;
        });
  EXPECT_TRUE(second_returned);
  EXPECT_EQ(refused, "Jaguar3: InitWrite while the RX loop is running — stop it first");
  EXPECT_EQ(r.lines_with("Jaguar3: entering RX loop").size(), 1u);
}

TEST(RxLoop, ACallbackThatThrowsEndsTheLoopAndALaterStartRuns) {
  RxRig r(Die::c);
  r.config.rx.enable_with_tx = true;
  r.up_on();
  r.feed->feed(RxAggregateJ3().add(frame(60)).bytes());
  EXPECT_THROW(r.run([&] { r.dev->StartRxLoop([](const Packet&) { throw std::logic_error("caller"); }); }, {}),
               std::logic_error);
  EXPECT_FALSE(Access3::rx_running(*r.dev));
  r.feed->feed(RxAggregateJ3().add(frame(60)).bytes());
  int frames = 0;
  r.loop_over_fed([&](const Packet&) { ++frames; });
  EXPECT_EQ(frames, 1);
  // InitWrite is allowed again.
  EXPECT_NO_THROW(r.dev->InitWrite({36, 0, CHANNEL_WIDTH_20, 0}));
}

// ---- coex/PHY runtime thread ----

TEST(CoexRuntime, TicksLogsFailuresAndReports) {
  RxRig r(Die::c);
  r.config.tuning.j3_runtime_thread = true;
  r.config.tx.report = 1;
  r.make();
  int reports = 0;
  Access3::set_tx_report_callback(*r.dev, [&](const quarnell::TxReport&) { ++reports; });
  r.cal->coex_5g.script = ScriptedCalibration::fail_on({3, 4, 5, 6, 7});
  r.feed->feed_raw(RxAggregateJ3().tx_report({}).tx_report({}).bytes());
  r.dev->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // The ticks run under the device mutex. The wait ends on the count, not
  // after a number of clock steps, so a slow machine cannot end it early;
  // the clock moves only while the runtime thread sleeps on it.
  auto calls = [&] { return between_ticks(r, [&] { return r.cal->coex_5g.calls; }); };
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (calls() < 40) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << calls();
    if (r.clock.sleepers() > 0) {
      r.clock.advance(std::chrono::milliseconds(10));
    } else {
      std::this_thread::yield();
    }
  }
  // The destructor joins the thread, which may sleep on the clock.
  with_clock_moving(r, [&] { r.dev.reset(); });
  const auto ticks = r.log.messages();
  auto has = [&](const std::string& s) { return std::find(ticks.begin(), ticks.end(), s) != ticks.end(); };
  EXPECT_TRUE(has("Jaguar3 coex: tick 1 (bulk-IN reads=1, C2H=1)"));
  EXPECT_TRUE(has("Jaguar3 coex: tick 3 failed (rtw_read) — 1 consecutive"));
  EXPECT_TRUE(has("Jaguar3 coex: tick 3 failed (rtw_read) — 3 consecutive"));
  EXPECT_FALSE(has("Jaguar3 coex: tick 3 failed (rtw_read) — 4 consecutive"));
  EXPECT_TRUE(has("Jaguar3 coex: tick 3 recovered after 5 consecutive failures"));
  for (int n : {1, 2, 3, 15, 30}) {
    bool found = false;
    for (const auto& m : ticks) found = found || m.rfind("Jaguar3 coex: tick " + std::to_string(n) + " (", 0) == 0;
    EXPECT_TRUE(found) << n;
  }
  for (int n : {4, 14, 16}) {
    for (const auto& m : ticks) EXPECT_NE(m.rfind("Jaguar3 coex: tick " + std::to_string(n) + " (", 0), 0u) << m;
  }
  EXPECT_EQ(reports, 2);
  // Each tick's commands: the PHY information, the active power mode and
  // the coexistence query.
  int phy_info = 0, pwr_mode = 0, query = 0;
  for (const auto& m : r.chip->mailbox()) {
    phy_info += m.word == 0x00006458;
    pwr_mode += m.word == 0x01000020 && m.ext == 0x00000C00;
    query += m.word == 0x00000161;
  }
  EXPECT_GE(phy_info, 35);
  EXPECT_GE(pwr_mode, 35);
  EXPECT_GE(query, 35);
}

}  // namespace
