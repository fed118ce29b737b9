// The Jaguar2 receive path: bulk-IN transfers built byte by byte and fed
// through the fake bus into the radio's receive loop; what reaches the RX
// callback, the TX-status reports, the records and the lines; the
// statistics read-outs.
#include "tests/driver/jaguar2/rx_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace j2rx {
namespace {

using j2fix::Phy;
using j2fix::RxFrame;
using j2fix::transfer;

// Runs each row through a fresh RxRig, so records of one row cannot count for the next. run()
// feeds the row's transfers to the fake bus, adds a closing transfer that makes the callback stop
// the loop, and returns the other frames with copies of their bytes. The rows differ in how the
// walk over a transfer ends: quietly, or with one rx.parse_abort record.
TEST(Jaguar2Rx, TransfersAsTheChipSendsThem) {
  RxFrame overlong;
  overlong.payload = j2fix::body(10);
  overlong.length = 500;
  RxFrame empty;
  empty.rate = 4;
  RxFrame info_only;  // 24 bytes of driver information: too short for a PHY status
  info_only.payload = j2fix::body(20);
  info_only.drvinfo.assign(24, 0x55);
  info_only.phy_bit = true;
  info_only.rate = 12;

  struct Row {
    const char* what;
    std::vector<std::vector<uint8_t>> transfers;
    size_t frames;
    size_t aborts;
    std::function<void(const std::vector<Received>&)> check;
  };
  // Four bytes cannot hold the 24-byte descriptor and end the walk without a record. A length of
  // 500 with 10 bytes behind it aborts, but the two frames in front are already delivered. Length
  // 0 aborts too, and the good frame behind it is lost. In the last row the PHY fields must stay 0
  // although the driver information is full of 0x55.
  const Row rows[] = {
      {"4 bytes", {{1, 2, 3, 4}}, 0, 0, nullptr},
      {"two frames, then a descriptor claiming more than remains",
       {transfer({j2fix::ofdm({}, 12, 40), j2fix::ofdm({}, 12, 30), overlong})},
       2,
       1,
       [](const std::vector<Received>& got) {
         EXPECT_EQ(got[0].bytes, j2fix::body(40));
         EXPECT_EQ(got[1].bytes, j2fix::body(30));
       }},
      {"packet length 0", {transfer({empty, j2fix::ofdm({}, 12, 40)})}, 0, 1, nullptr},
      {"24 bytes of driver information with the PHY bit",
       {transfer({info_only})},
       1,
       0,
       [](const std::vector<Received>& got) {
         const Packet& p = got[0].packet;
         EXPECT_EQ(p.phy_status, 1);
         EXPECT_EQ(p.drvinfo_bytes, 24);
         EXPECT_EQ(p.power, (std::array<uint8_t, 4>{}));
         EXPECT_EQ(p.snr, (std::array<int8_t, 4>{}));
         EXPECT_EQ(p.evm, (std::array<int8_t, 4>{}));
         EXPECT_EQ(p.bw_code, 0);
         EXPECT_EQ(got[0].bytes, j2fix::body(20));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RxRig rig;
    const auto got = rig.run(row.transfers);
    // The frame count has to hold before check runs, because the checks index got without testing
    // its size.
    ASSERT_EQ(got.size(), row.frames);
    const auto aborts = rig.events("rx.parse_abort");
    ASSERT_EQ(aborts.size(), row.aborts);
    if (row.check) row.check(got);
  }
}

// A frame whose claimed length does not fit must leave a record with the place of its descriptor
// and the sizes decoded from it, here after one good frame.
TEST(Jaguar2Rx, ParseAbortRecordNamesWhereTheWalkStopped) {
  RxFrame overlong;
  overlong.payload = j2fix::body(10);
  overlong.length = 500;
  overlong.drvinfo.assign(8, 1);
  overlong.shift = 1;
  // The second frame takes 24 + 8 + 1 + 10 = 43 bytes, padded to 48, so buf_len is 96 + 48 = 144
  // and remaining is 48, while its descriptor asks for 24 + 8 + 1 + 500 = 533.
  const auto t = transfer({j2fix::ofdm({}, 12, 40), overlong});
  RxRig rig;
  rig.run({t});
  const auto aborts = rig.events("rx.parse_abort");
  ASSERT_EQ(aborts.size(), 1u);
  const auto& r = aborts[0];
  // The whole key list is compared, so an added, missing or reordered key fails here even when the
  // values below are right.
  EXPECT_EQ(testing_driver::keys(r), (std::vector<std::string>{"ev", "t", "off", "buf_len", "remaining", "frame_len",
                                                                "drvinfo", "shift", "total"}));
  const size_t off = 24 + 32 + 40;  // the first frame, already a multiple of 8
  EXPECT_EQ(r["off"], off);
  EXPECT_EQ(r["buf_len"], t.size());
  EXPECT_EQ(r["remaining"], t.size() - off);
  EXPECT_EQ(r["frame_len"], 500);
  EXPECT_EQ(r["drvinfo"], 8);
  EXPECT_EQ(r["shift"], 1);
  EXPECT_EQ(r["total"], 1);
}

// Every path has its own value in each array, so swapped paths or mixed-up arrays show. Rate 4
// also proves that a legacy OFDM frame gets the full set of fields, not just an HT one.
TEST(Jaguar2Rx, OfdmPhyStatusFillsEveryPathField) {
  Phy phy;
  phy.power = {70, 65, 60, 55};
  phy.sub = 0x00;
  phy.ldpc = true;
  phy.stbc = true;
  phy.evm = {-40, -38, -36, -34};
  // Stored as the byte 0xF9; the parser has to read it back as signed, or 249 would arrive. The
  // same goes for the EVM values.
  phy.cfo = -7;
  phy.snr = {50, 48, 46, 44};
  RxFrame f = j2fix::ofdm(phy, 4, 100);
  f.tsf = 0xCAFEF00D;
  f.ampdu = true;
  // 3 fills both bits of the field, which sits right above the chip-to-host bit; kind 0 below
  // shows that it does not spill into that bit.
  f.ppdu = 3;
  // ICV and CRC errors are neighbouring descriptor bits. Setting just one of them shows that they
  // are not exchanged.
  f.icv = true;
  RxRig rig;
  const auto got = rig.run({transfer({f})});
  ASSERT_EQ(got.size(), 1u);
  const Packet& p = got[0].packet;
  EXPECT_EQ(p.length, 100);
  EXPECT_EQ(p.rate, 4);
  EXPECT_EQ(p.phy_status, 1);
  EXPECT_EQ(p.drvinfo_bytes, 32);
  EXPECT_EQ(p.tsf_low, 0xCAFEF00Du);
  EXPECT_EQ(p.power, (std::array<uint8_t, 4>{70, 65, 60, 55}));
  EXPECT_EQ(p.snr, (std::array<int8_t, 4>{50, 48, 46, 44}));
  EXPECT_EQ(p.evm, (std::array<int8_t, 4>{-40, -38, -36, -34}));
  EXPECT_EQ(p.cfo_tail_a, -7);
  EXPECT_EQ(p.ldpc, 1);
  EXPECT_EQ(p.stbc, 1);
  EXPECT_EQ(p.ampdu, 1);
  EXPECT_EQ(p.ppdu_count, 3);
  EXPECT_EQ(p.icv_err, 1);
  EXPECT_EQ(p.crc_err, 0);
  EXPECT_EQ(p.kind, 0u);
  EXPECT_EQ(p.spare, Packet{}.spare) << "a field the parser does not fill keeps its default";
  EXPECT_EQ(got[0].bytes, j2fix::body(100));
}

// The rate picks the nibble of the sub-channel byte: the high one for HT, the low one for legacy.
// A zero nibble means the tuned width for HT but code 0 for legacy, so {12, 0x00, 2} gives 2 and
// {4, 0x00, 2} gives 0.
TEST(Jaguar2Rx, BandwidthFromTheSubChannelOrTheTunedWidth) {
  struct Row {
    uint8_t rate;
    uint8_t sub_byte;
    uint8_t width_code;
    uint8_t bw;
  };
  const Row rows[] = {
      {12, 0x00, 2, 2},  // HT, no sub-channel: the channel as tuned (80 MHz)
      {12, 0x90, 2, 1},  // HT sub-channel 9
      {12, 0xD0, 2, 2},  // HT sub-channel 13
      {12, 0x80, 1, 0},  // HT sub-channel 8
      {12, 0x0D, 2, 2},  // the legacy nibble does not count for HT (0 there)
      {4, 0x00, 2, 0},   // legacy OFDM sub-channel 0
      {4, 0x0C, 0, 1},   // legacy sub-channel 12
      {4, 0xF0, 0, 0},   // the HT nibble does not count for legacy
  };
  for (const Row& row : rows) {
    Phy phy;
    phy.sub = row.sub_byte;
    phy.power[0] = 50;
    RxRig rig;
    // Has to come before run(), which returns after the frame has been parsed.
    rig.rx->set_width_code(row.width_code);
    const auto got = rig.run({transfer({j2fix::ofdm(phy, row.rate)})});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet.bw_code, row.bw)
        << "rate " << int(row.rate) << " sub " << int(row.sub_byte) << " width " << int(row.width_code);
  }
}

// The frame is built like an OFDM one and differs in its rate alone, so the rate must select the
// PHY-status layout. Values left over from the OFDM layout would show as nonzero fields.
TEST(Jaguar2Rx, CckPhyStatusGivesOnlyItsPower) {
  Phy phy;  // every OFDM field set: none of them is a CCK frame's
  phy.power = {72, 65, 60, 55};
  phy.sub = 0xDD;
  phy.ldpc = phy.stbc = true;
  phy.evm = {-40, -38, -36, -34};
  phy.cfo = 9;
  phy.snr = {50, 48, 46, 44};
  RxFrame f = j2fix::ofdm(phy, 2);
  RxRig rig;
  // A width of 2 together with 13 in both sub-channel nibbles would give a nonzero bandwidth by
  // any of the OFDM rules; a CCK frame must still report 0.
  rig.rx->set_width_code(2);
  const auto got = rig.run({transfer({f})});
  ASSERT_EQ(got.size(), 1u);
  const Packet& p = got[0].packet;
  EXPECT_EQ(p.power, (std::array<uint8_t, 4>{72, 0, 0, 0}));
  EXPECT_EQ(p.snr, (std::array<int8_t, 4>{}));
  EXPECT_EQ(p.evm, (std::array<int8_t, 4>{}));
  EXPECT_EQ(p.cfo_tail_a, 0);
  EXPECT_EQ(p.bw_code, 0);
  EXPECT_EQ(p.ldpc, 0);
  EXPECT_EQ(p.stbc, 0);
  // The frame counts for the power mean but adds no SNR or EVM sample, so those means are marked
  // invalid rather than given as 0.
  const auto q = rig.rx->take_quality();
  EXPECT_EQ(q.frames, 1);
  EXPECT_EQ(q.rssi_avg_raw, 72);
  EXPECT_FALSE(q.snr_valid);
  EXPECT_FALSE(q.evm_valid);
}

// The start of a frame depends on the driver information and the shift, the next descriptor on the
// padding as well. One wrong step would misread all that follows, so three frames with different
// odd sizes go in one transfer.
TEST(Jaguar2Rx, ShiftAndOddLengthsPlaceEachFrameAndTheNextDescriptor) {
  RxFrame a = j2fix::ofdm({}, 12, 13);
  a.shift = 2;
  RxFrame b;
  b.payload = j2fix::body(7, 0x40);
  b.shift = 3;
  RxFrame c = j2fix::ofdm({}, 12, 1);
  const auto t = transfer({a, b, c});
  // The fixture pads each frame to 8 bytes: 24 + 32 + 2 + 13 = 71 -> 72,
  // 24 + 3 + 7 = 34 -> 40, 24 + 32 + 1 = 57 -> 64.
  ASSERT_EQ(t.size(), 72u + 40 + 64);
  RxRig rig;
  const auto got = rig.run({t});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].packet.shift, 2);
  EXPECT_EQ(got[0].bytes, j2fix::body(13));
  EXPECT_EQ(got[1].packet.shift, 3);
  EXPECT_EQ(got[1].bytes, j2fix::body(7, 0x40));
  EXPECT_EQ(got[2].bytes, j2fix::body(1));
  EXPECT_TRUE(rig.events("rx.parse_abort").empty());

  // The chip need not pad the last frame: the walk ends at the transfer's
  // end. The bytes behind it in the buffer hold one more frame, which is
  // not the transfer's.
  std::vector<uint8_t> buffer = t;
  const auto behind = transfer({j2fix::ofdm({}, 12, 20)});
  buffer.insert(buffer.end(), behind.begin(), behind.end());
  int frames = 0;
  // The callback used by run() fills a vector local to that call, so feeding on_transfer directly
  // afterwards needs a callback of its own.
  rig.rx->set_callback([&](const Packet&) { ++frames; });
  // The last frame uses 57 of its 64 bytes. Dropping 7 makes the length 176 - 7 = 169, which ends
  // exactly on its last payload byte.
  rig.rx->on_transfer(buffer.data(), int(t.size() - 7));
  EXPECT_EQ(frames, 3);
  EXPECT_TRUE(rig.events("rx.parse_abort").empty());
}

// A report takes two ways: to the RX callback as a packet of kind 4, and decoded to the report
// hook, where the rig writes the tx.report record.
TEST(Jaguar2Rx, ChipToHostTxReportIsDeliveredAndPassedOn) {
  j2fix::TxReportBits bits;
  bits.queue = 0x12;
  bits.missed = 1;
  bits.macid = 5;
  bits.queue_time = 0x123;
  bits.tag = 0x44;
  bits.rts_retries = 2;
  bits.bmc = true;
  bits.state = 0;
  bits.retries = 3;
  bits.final_rate = 0x0C;
  RxRig rig;
  const auto got = rig.run({transfer({j2fix::c2h(j2fix::tx_report_payload(bits))})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet.kind, 4u);
  EXPECT_EQ(got[0].packet.length, 16);

  ASSERT_EQ(rig.reports.size(), 1u);
  const quarnell::TxReport& r = rig.reports[0];
  EXPECT_EQ(r.present, 1);
  EXPECT_EQ(r.queue, 0x12);

  const auto lines = rig.usb.log.events.lines();
  std::string report;
  for (const auto& l : lines)
    if (l.find("\"tx.report\"") != std::string::npos) report = l;
  // The time differs from run to run, so the record is compared in two pieces: its opening up to
  // the t key, and everything from the state on. There 0x123 appears as 291 and 0x44 as 68.
  const size_t t_end = report.find(",\"state\"");
  ASSERT_NE(t_end, std::string::npos) << report;
  EXPECT_EQ(report.substr(0, 21), "{\"ev\":\"tx.report\",\"t\"");
  EXPECT_EQ(report.substr(t_end),
            ",\"state\":0,\"ok\":true,\"retries\":3,\"final_rate\":12,\"queue_time_raw\":291,\"bmc\":true,"
            "\"macid\":5,\"fmt\":\"halmac\",\"tag\":68,\"rts_retries\":2,\"missed\":1}");
}

// A packet that fails the check is still delivered as kind 4; it just produces no report.
TEST(Jaguar2Rx, ReportsAreRecognisedOnlyInsideTheirPacket) {
  struct Row {
    const char* what;
    std::vector<uint8_t> payload;
    size_t reports;
  };
  // With all fields 0 this is still a valid report: the two tag bytes and the length decide. The
  // 15-byte row is followed by one zero of padding, so a check against the transfer instead of the
  // packet would accept it.
  auto report = j2fix::tx_report_payload({});
  auto wrong_tag = report;
  wrong_tag[2] = 0x0E;
  auto wrong_head = report;
  wrong_head[0] = 0xFE;
  const Row rows[] = {
      {"a report", report, 1},
      {"15 bytes", std::vector<uint8_t>(report.begin(), report.begin() + 15), 0},
      {"byte 2 not 0x0F", wrong_tag, 0},
      {"byte 0 not 0xFF", wrong_head, 0},
  };
  for (const Row& row : rows) {
    RxRig rig;
    const auto got = rig.run({transfer({j2fix::c2h(row.payload)})});
    ASSERT_EQ(got.size(), 1u) << row.what;
    EXPECT_EQ(got[0].packet.kind, 4u) << row.what;
    EXPECT_EQ(rig.reports.size(), row.reports) << row.what;
  }
}

TEST(Jaguar2Rx, CrcErrorFramesAreDeliveredButNotCounted) {
  Phy phy;
  phy.power[0] = 80;
  phy.snr[0] = 30;
  phy.evm[0] = -30;
  phy.cfo = 20;
  RxFrame bad = j2fix::ofdm(phy);
  bad.crc = true;
  // Tracking is on, so the zero CFO sample count below cannot come from it being switched off.
  RxRig rig([](quarnell::DeviceConfig& c) { c.cfo.track = true; });
  const auto got = rig.run({transfer({bad})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet.crc_err, 1);
  EXPECT_EQ(got[0].packet.power[0], 80) << "the frame still carries its PHY values";
  // The closing transfer of run() has passed through as well, but it carries no PHY status and
  // adds nothing to these sums.
  const auto sums = rig.rx->sums();
  EXPECT_EQ(sums.frames, 0u);
  EXPECT_EQ(sums.snr_samples, 0u);
  EXPECT_EQ(sums.evm_samples, 0u);
  EXPECT_EQ(rig.rx->cfo().samples, 0u);
  EXPECT_EQ(rig.rx->active_paths().frames, 0);
}

// Without a callback the walk still steps over all three descriptors, but nothing is evaluated:
// the report in the middle does not reach the hook either.
TEST(Jaguar2Rx, EmptyCallbackOnlyCountsDescriptors) {
  Phy phy;
  phy.power[0] = 80;
  phy.snr[0] = 30;
  RxRig rig;
  const auto t = transfer({j2fix::ofdm(phy), j2fix::c2h(j2fix::tx_report_payload({})), j2fix::ofdm(phy)});
  rig.rx->set_callback(nullptr);
  rig.rx->on_transfer(t.data(), int(t.size()));
  EXPECT_EQ(rig.rx->descriptors(), 3u);
  EXPECT_EQ(rig.rx->sums().frames, 0u);
  EXPECT_TRUE(rig.reports.empty());
  EXPECT_TRUE(rig.events("tx.report").empty());
}

TEST(Jaguar2Rx, TransferWithoutBytesIsReportedWithoutBeingRead) {
  RxRig rig;
  rig.rx->set_callback([](const Packet&) { ADD_FAILURE() << "nothing to deliver"; });
  rig.rx->on_transfer(nullptr, 512);
  // The given length is reported as it came, while the descriptor's values stay 0 because there
  // was no descriptor to decode.
  const auto aborts = rig.events("rx.parse_abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0]["remaining"], 512);
  EXPECT_EQ(aborts[0]["frame_len"], 0);
  EXPECT_EQ(aborts[0]["drvinfo"], 0);
  EXPECT_EQ(aborts[0]["shift"], 0);
}

TEST(Jaguar2Rx, LoopLinesCountTheFirstEightCompletions) {
  RxRig rig;
  std::vector<std::vector<uint8_t>> transfers;
  // Payloads of 8 to 17 bytes: the first transfer has 24 + 32 + 8 = 64 bytes, the eighth 24 + 32 +
  // 15 = 71, padded to 72. The closing transfer makes the loop's own count 11, not 10.
  for (int i = 0; i < 10; ++i) transfers.push_back(transfer({j2fix::ofdm({}, 12, 8 + size_t(i))}));
  const auto got = rig.run(transfers);
  EXPECT_EQ(got.size(), 10u);
  const auto completions = rig.lines_with("Jaguar2 RX: completion #");
  ASSERT_EQ(completions.size(), 8u);
  EXPECT_EQ(completions[0], "Jaguar2 RX: completion #1 -> 64 bytes");
  EXPECT_EQ(completions[7], "Jaguar2 RX: completion #8 -> 72 bytes");
  EXPECT_TRUE(rig.usb.log.has("RtlJaguar2Device: entering RX loop (ch=36)"));
  EXPECT_TRUE(rig.usb.log.has("RtlJaguar2Device: RX loop exited (11 frames, 11 reads)"));
  EXPECT_TRUE(rig.lines_with("RtlJaguar2Device: DIG thread started").empty()) << "switched off";
}

// The last argument of start decides what an earlier request_stop means: with false the loop does
// not run at all, with true, as run() passes it, the old request is dropped and frames arrive.
TEST(Jaguar2Rx, AStopBeforeTheLoopKeepsInitsLoopFromRunningNotAStart) {
  RxRig rig;
  rig.loop->request_stop();
  rig.loop->start([](const Packet&) {}, false);  // Init's start
  EXPECT_FALSE(rig.usb.log.has("RtlJaguar2Device: entering RX loop (ch=36)"));
  const auto got = rig.run({transfer({j2fix::ofdm({})})});  // StartRxLoop's
  EXPECT_EQ(got.size(), 1u);
}

TEST(Jaguar2Rx, OwnAddressOnlyWithoutAnIdentityWarns) {
  const std::string warning =
      "Jaguar2: rx.own_addr_only with MACID 00:00:00:00:00:00: no unicast passes until SetAckResponder or a "
      "station or beacon arm sets an identity";
  for (const bool identity : {false, true}) {
    RxRig rig([](quarnell::DeviceConfig& c) { c.rx.own_addr_only = true; });
    // A nonzero value written here is enough to count as an identity. It must be in place before
    // run(), as the warning belongs to the start of the loop.
    if (identity) rig.adapter->rtw_write<uint16_t>(0x0614, 0x0102);
    rig.run({});
    EXPECT_EQ(rig.usb.log.has(warning), !identity);
  }
}

TEST(Jaguar2Rx, ToneMaskSpecsMarkTheNotchOnTheRtl8822bOnly) {
  struct Row {
    bool csi;
    bool nbi;
    jaguar2::ChipVariant variant;
    int marks;
  };
  // Either mask specification marks the notch once. The last row keeps the same device on the bus
  // and changes only the variant, so the variant alone suppresses the mark.
  const Row rows[] = {
      {false, false, jaguar2::ChipVariant::kRtl8822b, 0},
      {true, false, jaguar2::ChipVariant::kRtl8822b, 1},
      {false, true, jaguar2::ChipVariant::kRtl8822b, 1},
      {true, false, jaguar2::ChipVariant::kRtl8821c, 0},
  };
  for (const Row& row : rows) {
    RxRig rig(
        [&](quarnell::DeviceConfig& c) {
          if (row.csi) c.rx.csi_mask = "5180-5185";
          if (row.nbi) c.rx.nbi = "5182";
        },
        testing_driver::UsbRig::plain(0x0BDA, 0xB812, 0x0A), row.variant);
    rig.run({});
    EXPECT_EQ(rig.notch_marks, row.marks) << row.csi << row.nbi;
  }
}

TEST(Jaguar2Rx, ACallbackThatThrowsEndsTheLoopCleanlyAndTheNextStartRuns) {
  RxRig rig;
  // No closing transfer is needed, as the exception ends the loop. The second transfer is there to
  // show that no frame is delivered after the throw.
  rig.usb.bus.feed_completions(rig.usb.id, {{LIBUSB_TRANSFER_COMPLETED, transfer({j2fix::ofdm({})})},
                                            {LIBUSB_TRANSFER_COMPLETED, transfer({j2fix::ofdm({})})}});
  int calls = 0;
  EXPECT_THROW(rig.loop->start(
                   [&](const Packet&) {
                     ++calls;
                     throw std::runtime_error("callback");
                   },
                   true),
               std::runtime_error);
  EXPECT_EQ(calls, 1) << "nothing more is delivered once the callback threw";
  EXPECT_FALSE(rig.loop->running());
  EXPECT_FALSE(rig.loop->dig().joinable());
  EXPECT_EQ(rig.usb.bus.in_flight(rig.usb.id), 0) << "the ring was torn down";

  const auto got = rig.run({transfer({j2fix::ofdm({})})});
  // The transfer left unread by the first start may still be waiting, so one or more frames can
  // arrive.
  EXPECT_GE(got.size(), 1u);
  EXPECT_EQ(rig.lines_with("RtlJaguar2Device: entering RX loop").size(), 2u);
}

TEST(Jaguar2Rx, QualityMeansAreIntegerAndTheWindowStartsAgain) {
  RxRig rig;
  rig.rx->set_callback([](const Packet&) {});
  auto feed = [&](uint8_t power, int8_t snr, int8_t evm) {
    Phy phy;
    phy.power[0] = power;
    // Path B lies 25 dB below path A, for example 35 against 60; the condition keeps small powers
    // from wrapping around to large ones.
    phy.power[1] = uint8_t(power > 25 ? power - 25 : 0);
    phy.snr[0] = snr;
    phy.evm[0] = evm;
    const auto t = transfer({j2fix::ofdm(phy)});
    rig.rx->on_transfer(t.data(), int(t.size()));
  };
  feed(60, 21, -40);
  feed(61, 20, -41);
  feed(0, 0, 0);  // no power: not a frame of the sums
  const auto q = rig.rx->take_quality();
  EXPECT_EQ(q.frames, 2);
  EXPECT_EQ(q.rssi_avg_raw, 60);  // 121 / 2
  EXPECT_EQ(q.rssi_max_raw, 61);
  EXPECT_TRUE(q.snr_valid);
  EXPECT_EQ(q.snr_avg_hdb, 20);  // 41 / 2
  EXPECT_EQ(q.snr_min_hdb, 20);
  EXPECT_TRUE(q.evm_valid);
  EXPECT_EQ(q.evm_avg_hdb, -40);  // -81 / 2 toward zero
  EXPECT_TRUE(q.noise_valid);
  // The noise is worked out frame by frame and keeps its fraction, unlike the integer means:
  // (-60.5 + -59.0) / 2 = -59.75.
  EXPECT_DOUBLE_EQ(q.noise_dbm, ((60 - 110 - 10.5) + (61 - 110 - 10.0)) / 2);

  const auto empty = rig.rx->take_quality();
  EXPECT_EQ(empty.frames, 0);
  EXPECT_FALSE(empty.snr_valid);
  EXPECT_FALSE(empty.evm_valid);
  EXPECT_FALSE(empty.noise_valid);
  // The extremes restart at the ends of the signed 8-bit range, so the first sample of the next
  // window replaces them.
  const auto sums = rig.rx->sums();
  EXPECT_EQ(sums.power_max, -128);
  EXPECT_EQ(sums.snr_min, 127);

  // The per-path window: path B 25 dB below A is not active, 15 dB below is.
  auto paths = rig.rx->active_paths();
  EXPECT_EQ(paths.paths, 2);
  EXPECT_EQ(paths.active_mask, 0x1);
  Phy close;
  close.power = {60, 45, 0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto t = transfer({j2fix::ofdm(close)});
    rig.rx->on_transfer(t.data(), int(t.size()));
  }
  paths = rig.rx->active_paths();
  // Just the two new frames count, so reading the paths starts their window again.
  EXPECT_EQ(paths.frames, 2);
  EXPECT_EQ(paths.active_mask, 0x3);
}

}  // namespace
}  // namespace j2rx
