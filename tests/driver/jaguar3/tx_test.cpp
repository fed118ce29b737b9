// The transmit path on the emulated chip: descriptors as the chip decodes
// them from the bulk-OUT record, endpoints, pads, reports, marks, the
// aggregated transfers and their failures.

#include "driver/jaguar3/tx_build.h"
#include "driver/jaguar3/tx_desc.h"
#include "driver/radiotap.h"
#include "tests/driver/jaguar3/rx_rig.h"
#include "tests/driver/radiotap_frames.h"

#include <gtest/gtest.h>

namespace {

using namespace j3test;
using jaguar3::le32;
using rtfix::dot11;
using rtfix::Radiotap;

// `at` is the byte offset of a descriptor inside an aggregated transfer; 0 is the first one.
// Nothing checks the bounds, so callers test the size first where it can vary.
uint32_t word(const std::vector<uint8_t>& b, int w, size_t at = 0) { return le32(b.data() + at + 4 * size_t(w)); }
// n has to stay below 32, since shifting a 32-bit value by 32 is undefined.
uint32_t field(uint32_t v, int lo, int n) { return (v >> lo) & ((1u << n) - 1); }

// payload is the whole 802.11 length behind the radiotap header, so a lone frame makes a transfer
// of payload + 48 bytes plus its pad.
std::vector<uint8_t> data_frame(size_t payload, Radiotap rt = Radiotap().rate(12)) {
  return rt.frame(dot11(payload, 0x08));
}

// One frame through send_packet; its bulk-OUT record.
sim::chip::BulkOutRecord send_one(RxRig& r, const std::vector<uint8_t>& f) {
  // Starts a new window of records, so that the count of one below holds for tests that send many
  // frames through the same rig.
  r.mark();
  EXPECT_TRUE(r.dev->send_packet(f.data(), f.size()));
  const auto outs = r.bulk_outs();
  EXPECT_EQ(outs.size(), 1u);
  // The EXPECT above does not stop the test, and back() on an empty vector is undefined.
  return outs.empty() ? sim::chip::BulkOutRecord{} : outs.back();
}

TEST(TxBlock, PadUnitWhenTheTransferWouldBeAPacketMultiple) {
  // A bulk transfer ends with a short packet, so one that fills its last packet gets an 8-byte pad
  // unit. At speed 3 the packet is 512 bytes: 512 becomes 520, while 511 and 513 stay. At speed 4
  // it is 1024 bytes: 1024 becomes 1032, and 512 is only half a packet and stays.
  struct Case {
    int speed;
    size_t payload;
    size_t pad;
  } cases[] = {{3, 512 - 48, 1}, {3, 511 - 48, 0}, {3, 513 - 48, 0}, {4, 1024 - 48, 1}, {4, 512 - 48, 0}};
  for (const auto& c : cases) {
    RxRig r(Die::c, {}, true, c.speed);
    r.up_on();
    const auto rec = send_one(r, data_frame(c.payload));
    EXPECT_EQ(rec.length, c.payload + 48 + 8 * c.pad) << c.payload;
    EXPECT_EQ(field(word(rec.bytes, 1), 24, 5), c.pad);
    EXPECT_TRUE(rec.desc.checksum_ok);
    // The payload starts behind the pad.
    EXPECT_EQ(rec.bytes[48 + 8 * c.pad], 0x08);
  }
}

TEST(TxBlock, RadiotapChannelRetunesBeforeTheFrame) {
  RxRig r(Die::c);
  // Starts away from channel 36, so that the 36 seen below can only come from the frame's 5180
  // MHz: (5180 - 5000) / 5 = 36.
  r.up_on({149, 0, CHANNEL_WIDTH_20, 0});
  const auto rec = send_one(r, data_frame(100, Radiotap().rate(12).channel(5180)));
  EXPECT_EQ(r.dev->GetSelectedChannel().channel, 36);
  EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 36u);
  EXPECT_EQ(field(word(rec.bytes, 1), 16, 5), 7u);  // OFDM on 5 GHz
}

TEST(TxBlock, RateCodesAndRateIds) {
  // Legacy codes are the radiotap rate byte itself, even for 0x7F. HT is 0x80 + index: 15 gives
  // 0x8F. VHT is 0xA0 + 10 * (streams - 1) + MCS, and the radiotap byte has the MCS in its high
  // and the streams in its low nibble: 0x92 gives 0xA0 + 10 + 9 = 0xB3, 0x51 gives 0xA5.
  struct Case {
    Radiotap rt;
    uint8_t channel;
    uint8_t code;
    // Depends on the band and the stream count as well as the rate family: HT index 15 is 4 on
    // channel 36 but 2 on channel 6, and the one-stream index 3 is 5 on channel 36.
    uint8_t rate_id;
  } cases[] = {
      {Radiotap().vht(0, 0, 0, 0x92), 36, 0xB3, 9},
      {Radiotap().mcs(0x02, 0, 15), 36, 0x8F, 4},
      {Radiotap().mcs(0x02, 0, 15), 6, 0x8F, 2},
      {Radiotap().rate(11), 36, 11, 8},
      {Radiotap().rate(12), 6, 12, 6},
      {Radiotap().rate(12), 36, 12, 7},
      {Radiotap().rate(0x7F), 6, 0x7F, 3},
      {Radiotap().rate(0x7F), 36, 0x7F, 5},
      {Radiotap().vht(0, 0, 0, 0x51), 36, 0xA5, 10},
      {Radiotap().mcs(0x02, 0, 3), 36, 0x83, 5},
  };
  for (const auto& c : cases) {
    RxRig r(Die::c);
    r.up_on({c.channel, 0, CHANNEL_WIDTH_20, 0});
    const auto rec = send_one(r, data_frame(60, c.rt));
    // The descriptor carries the hardware rate, not the driver's code, so the expected value goes
    // through the same conversion.
    EXPECT_EQ(field(word(rec.bytes, 4), 0, 7), MRateToHwRate(c.code)) << int(c.code);
    EXPECT_EQ(field(word(rec.bytes, 1), 16, 5), c.rate_id) << int(c.code);
  }
}

TEST(TxBlock, TxModeStandsInForAMissingRate) {
  RxRig r(Die::c);
  r.up_on({36, 0, CHANNEL_WIDTH_80, 0});
  quarnell::TxMode m;
  m.kind = 2;
  m.vht_mcs = 7;
  m.vht_streams = 2;
  m.bw_mhz = 80;
  m.short_gi = 1;
  m.ldpc = 1;
  m.stbc = 1;
  r.dev->SetTxMode(m);
  const auto p = quarnell::tx_mode_to_params(m);
  // This header has a channel but no rate, which is what lets the mode supply the rate. 5180 MHz
  // is the channel already tuned.
  auto w = send_one(r, data_frame(60, Radiotap().channel(5180)));
  EXPECT_EQ(field(word(w.bytes, 4), 0, 7), MRateToHwRate(p.rate_code));
  EXPECT_EQ(field(word(w.bytes, 5), 4, 1), 1u);  // short GI
  EXPECT_EQ(field(word(w.bytes, 5), 5, 2), 2u);  // 80 MHz
  EXPECT_EQ(field(word(w.bytes, 5), 7, 1), 1u);  // LDPC
  EXPECT_EQ(field(word(w.bytes, 5), 8, 2), 1u);  // STBC
  // A rate field wins; a cleared mode leaves the defaults.
  w = send_one(r, data_frame(60, Radiotap().rate(24)));
  EXPECT_EQ(field(word(w.bytes, 4), 0, 7), MRateToHwRate(24));
  r.dev->ClearTxMode();
  w = send_one(r, data_frame(60, Radiotap().channel(5180)));
  // Code 2 is 1 Mb/s in the 500 kb/s units of the rate field.
  EXPECT_EQ(field(word(w.bytes, 4), 0, 7), MRateToHwRate(2));
  // The five bits from 4 up span short GI, the bandwidth, LDPC and the low STBC bit, so one check
  // shows that nothing of the mode is left.
  EXPECT_EQ(field(word(w.bytes, 5), 4, 5), 0u);
}

TEST(TxBlock, DbmPowerPicksAPacketBank) {
  RxRig r(Die::c);
  r.up_on();
  const auto rec = send_one(r, data_frame(60, Radiotap().rate(12).dbm_tx_power(-3)));
  EXPECT_EQ(field(word(rec.bytes, 5), 28, 2), 2u);
  // Bits 16-23 hold bit 7 plus the power in seven-bit two's complement: -3 is 0x7D, so the byte
  // reads 0xFD.
  EXPECT_EQ(r.field(0x1E70, 0x00FF0000), 0x80u | (uint8_t(-3) & 0x7F));
  EXPECT_EQ(r.field(0x1E70, 0x00FF0000) & 0x7F, 0x7Du);  // -3 in seven bits
  EXPECT_EQ(jaguar3::power_index_for_dbm(-3, 4), -3);
}

TEST(TxBlock, ReportRequestsEveryNthFrameWithTheirTags) {
  RxRig r(Die::c);
  r.config.tx.report = 4;
  r.up_on();
  for (uint32_t n = 0; n < 9; ++n) {
    // The call only looks ahead and uses up no tag: one call and one send per round move the count
    // by one, and the frame sent next carries the tag just returned.
    EXPECT_EQ(r.dev->NextTxReportTag(), std::optional<uint8_t>(uint8_t(n)));
    const auto rec = send_one(r, data_frame(60));
    // Frames 0, 4 and 8 ask for a report. The others still carry their running number in word 6,
    // so the count goes on between requests.
    EXPECT_EQ(field(word(rec.bytes, 2), 19, 1), n % 4 == 0 ? 1u : 0u) << n;
    EXPECT_EQ(field(word(rec.bytes, 6), 0, 12), n);
    EXPECT_TRUE(rec.desc.checksum_ok);
  }
  RxRig off(Die::c);
  off.up_on();
  EXPECT_EQ(off.dev->NextTxReportTag(), std::nullopt);
  const auto rec = send_one(off, data_frame(60));
  // Without reports the first frame has 1 here, where the first frame of a reporting device has
  // tag 0.
  EXPECT_EQ(field(word(rec.bytes, 6), 0, 12), 1u);
  EXPECT_EQ(field(word(rec.bytes, 2), 19, 1), 0u);
}

TEST(TxBlock, MarkedFramesEveryPeriod) {
  RxRig r(Die::c);
  // The option is the period: of frames 0 to 6, numbers 0, 3 and 6 are marked.
  r.config.tx.desc_option = 3;
  r.up_on();
  for (int n = 0; n < 7; ++n) {
    const auto rec = send_one(r, data_frame(60, Radiotap().rate(12)));
    const bool marked = n % 3 == 0;
    const uint32_t w3 = word(rec.bytes, 3);
    // A mark replaces the rate the frame asked for: 0xAA is VHT MCS 0 with two streams, 0xA0 + 10.
    EXPECT_EQ(field(word(rec.bytes, 4), 0, 7), MRateToHwRate(marked ? 0xAA : 12)) << n;
    // The three bits belong together on a marked frame. For an unmarked one this shows only that
    // they are not all set.
    EXPECT_EQ(field(w3, 15, 1) && field(w3, 22, 1) && field(w3, 10, 1), marked) << n;
    // This bit runs the other way: set on ordinary frames, clear on marked ones.
    EXPECT_EQ(field(word(rec.bytes, 8), 15, 1), marked ? 0u : 1u) << n;
    EXPECT_TRUE(rec.desc.checksum_ok);
  }
  // A group frame keeps its group bit unless it is marked.
  auto group = Radiotap().rate(12).frame(dot11(60, 0x08, true));
  auto rec = send_one(r, group);  // frame 7: not marked
  EXPECT_EQ(field(word(rec.bytes, 0), 24, 1), 1u);
  send_one(r, group);               // 8
  rec = send_one(r, group);         // 9: marked
  EXPECT_EQ(field(word(rec.bytes, 0), 24, 1), 0u);
}

TEST(TxBlock, FortyMhzFrameOnAnEightyMhzChannel) {
  for (const Die d : {Die::c, Die::e}) {
    RxRig r(d);
    r.up_on({36, 1, CHANNEL_WIDTH_80, 0});
    // The flags byte 0x01 asks for 40 MHz, so the frame is narrower than the 80 MHz channel it
    // goes out on.
    const auto rec = send_one(r, data_frame(60, Radiotap().mcs(0x02, 0x01, 7)));
    EXPECT_EQ(field(word(rec.bytes, 5), 0, 4), 10u);
    // Bandwidth code 1 is 40 MHz. It follows the frame's own flags, not the tuned width, which
    // would give 2.
    EXPECT_EQ(field(word(rec.bytes, 5), 5, 2), 1u);
    // No rate fallback on the RTL8822C only.
    EXPECT_EQ(field(word(rec.bytes, 3), 10, 1), d == Die::c ? 1u : 0u) << die_name(d);
  }
}

TEST(TxBlock, AmpduModeAndTheDoNotAggregateFlag) {
  RxRig r(Die::c);
  // Reaches word 4 on the management frame at the end, but the aggregated data frame shows 0 in
  // the same field.
  r.config.tx.retry_limit = 5;
  r.up_on();
  r.dev->SetAmpduMode({true, 5, 40, 9, true, 0x40, true});
  auto rec = send_one(r, data_frame(60));
  EXPECT_EQ(field(word(rec.bytes, 1), 8, 5), 5u);
  EXPECT_EQ(field(word(rec.bytes, 2), 12, 1), 1u);
  EXPECT_EQ(field(word(rec.bytes, 2), 20, 3), 1u);
  EXPECT_EQ(field(word(rec.bytes, 3), 17, 5), 8u);
  EXPECT_EQ(field(word(rec.bytes, 4), 18, 6), 0u);
  EXPECT_EQ(rec.endpoint, 0x06);  // TID 5: the second endpoint
  // The flag in the header beats the device-wide mode for this one frame: bit 12 is clear and bit
  // 16 set.
  rec = send_one(r, data_frame(60, Radiotap().rate(12).tx_flags(0x0100)));
  EXPECT_EQ(field(word(rec.bytes, 2), 12, 1), 0u);
  EXPECT_EQ(field(word(rec.bytes, 2), 16, 1), 1u);
  // A management frame is never aggregated.
  rec = send_one(r, Radiotap().rate(12).frame(dot11(60, 0x80)));
  EXPECT_EQ(field(word(rec.bytes, 2), 12, 1), 0u);
  EXPECT_EQ(field(word(rec.bytes, 4), 18, 6), 5u);
}

TEST(TxBlock, QueuesAndEndpoints) {
  // With three endpoints a data frame takes queue 0x00 and the last endpoint. With two or none it
  // shares queue 0x12 with management frames. An empty list falls back to endpoint 0x02.
  struct Case {
    std::vector<uint8_t> eps;
    uint8_t fc;
    uint8_t qsel;
    uint8_t ep;
  } cases[] = {{{0x05, 0x06, 0x07}, 0x08, 0x00, 0x07},
               {{0x05, 0x06}, 0x08, 0x12, 0x05},
               {{0x05, 0x06, 0x07}, 0x80, 0x12, 0x05},
               {{}, 0x08, 0x12, 0x02}};
  for (const auto& c : cases) {
    RxRig r(Die::c);
    r.adapter->usb.bulk_out = c.eps;
    r.up_on();
    r.mark();
    const auto f = Radiotap().rate(12).frame(dot11(60, c.fc));
    r.dev->send_packet(f.data(), f.size());
    ASSERT_EQ(r.bulk_outs().size(), 1u);
    const auto rec = r.bulk_outs()[0];
    EXPECT_EQ(field(word(rec.bytes, 1), 8, 5), c.qsel);
    EXPECT_EQ(rec.endpoint, c.ep);
  }
  RxRig r(Die::c);
  // The override wins in the descriptor: queue 0x13 appears there although tx.queue_select says
  // 0x06. Likewise rate id 2 replaces the 6 or 7 that rate 12 gets by band.
  r.config.tx.desc_overrides.queue_select = 0x13;
  r.config.tx.desc_overrides.rate_id = 2;
  r.config.tx.queue_select = 0x06;
  r.config.tx.frame_option = true;
  r.up_on();
  const auto rec = send_one(r, data_frame(60));
  EXPECT_EQ(field(word(rec.bytes, 1), 8, 5), 0x13u);
  EXPECT_EQ(field(word(rec.bytes, 1), 16, 5), 2u);
  EXPECT_EQ(field(word(rec.bytes, 3), 10, 1), 1u);
  EXPECT_EQ(rec.endpoint, 0x06);
}

TEST(TxBlock, RetryLimitAndGroupAddress) {
  RxRig r(Die::c);
  // The field has six bits and takes the value modulo 64, without clamping: 70 - 64 = 6.
  r.config.tx.retry_limit = 70;
  r.up_on();
  auto rec = send_one(r, data_frame(60));
  EXPECT_EQ(field(word(rec.bytes, 4), 17, 1), 1u);
  EXPECT_EQ(field(word(rec.bytes, 4), 18, 6), 6u);
  EXPECT_EQ(field(word(rec.bytes, 0), 24, 1), 0u);
  rec = send_one(r, Radiotap().rate(12).frame(dot11(60, 0x08, true)));
  EXPECT_EQ(field(word(rec.bytes, 0), 24, 1), 1u);
}

TEST(TxBlock, UnusableFramesAreRefusedWithoutATransfer) {
  RxRig r(Die::c);
  r.up_on();
  std::vector<uint8_t> big = data_frame(65536);
  std::vector<uint8_t> zero_rt = data_frame(60);
  // Bytes 2 and 3 are the radiotap header's own length, little-endian. Zero cannot be right, as
  // the fixed part alone has 8 bytes.
  zero_rt[2] = zero_rt[3] = 0;
  std::vector<uint8_t> long_rt = data_frame(60);
  // A header length equal to the whole buffer leaves no 802.11 frame behind it.
  long_rt[2] = uint8_t(long_rt.size());
  long_rt[3] = uint8_t(long_rt.size() >> 8);
  // One byte less than the fixed radiotap header, so even the length field may not be trusted to
  // describe anything.
  const std::vector<uint8_t> seven(7, 0);
  struct Case {
    const uint8_t* data;
    size_t len;
  } cases[] = {{nullptr, 100}, {seven.data(), 7}, {zero_rt.data(), zero_rt.size()},
               {long_rt.data(), long_rt.size()}, {big.data(), big.size()}};
  r.mark();
  for (const auto& c : cases) {
    EXPECT_FALSE(r.dev->send_packet(c.data, c.len));
    // Room for the 48-byte descriptor and a pad unit, so that a block built by mistake would still
    // fit.
    std::vector<uint8_t> out(c.len + 64);
    EXPECT_EQ(r.dev->build_tx_block(c.data, c.len, out.data(), 0, {}), 0u);
  }
  EXPECT_TRUE(r.bulk_outs().empty());
  // The largest payload that fits goes.
  const auto fits = data_frame(65535);
  EXPECT_TRUE(r.dev->send_packet(fits.data(), fits.size()));
}

// ---- send_packets ----

std::vector<TxPacketView> views_of(const std::vector<std::vector<uint8_t>>& frames) {
  // The views borrow the bytes: the frames must outlive them, which is why callers keep the vector
  // in a named local.
  std::vector<TxPacketView> v;
  for (const auto& f : frames) v.push_back({f.data(), f.size()});
  return v;
}

TEST(TxBatch, BelowTwoEachFrameAlone) {
  RxRig r(Die::c);
  r.config.tx.agg_max = 1;
  r.up_on();
  const std::vector<std::vector<uint8_t>> frames = {data_frame(100), data_frame(200), data_frame(300)};
  auto v = views_of(frames);
  // A view without data is passed over: it is not counted as sent and makes no transfer.
  v.push_back({nullptr, 10});
  EXPECT_EQ(r.dev->send_packets(v.data(), v.size()), 3u);
  EXPECT_EQ(r.bulk_outs().size(), 3u);
  EXPECT_TRUE(r.records("tx.agg").empty());
}

TEST(TxBatch, FiveFramesInBlocksOfThreeAndTwo) {
  RxRig r(Die::c);
  // Above the five frames sent, so the cut after the third frame does not come from this setting.
  r.config.tx.agg_max = 8;
  r.up_on();
  std::vector<std::vector<uint8_t>> frames;
  for (size_t n : {100, 101, 102, 103, 104}) frames.push_back(data_frame(n));
  const auto v = views_of(frames);
  EXPECT_EQ(r.dev->send_packets(v.data(), v.size()), 5u);
  const auto outs = r.bulk_outs();
  ASSERT_EQ(outs.size(), 2u);
  // The first descriptor of a block carries the number of its frames in the top byte of word 7;
  // its checksum is in the low half.
  EXPECT_EQ(field(word(outs[0].bytes, 7), 24, 8), 3u);
  EXPECT_EQ(field(word(outs[1].bytes, 7), 24, 8), 2u);
  for (const auto& o : outs) {
    EXPECT_TRUE(o.desc.checksum_ok);
    EXPECT_NE(o.length % 1024, 0u);
    // Every descriptor of the block at an 8-aligned offset, each whole.
    size_t at = 0;
    for (uint32_t k = 0; k < field(word(o.bytes, 7), 24, 8); ++k) {
      // The walk trusts lengths read from the block itself, so a wrong one must stop here before
      // the reads run past the end.
      ASSERT_LT(at + 48, o.bytes.size());
      EXPECT_EQ(at % 8, 0u);
      EXPECT_EQ(jaguar3::tx_desc_checksum(o.bytes.data() + at), field(word(o.bytes, 7, at), 0, 16));
      const size_t len = field(word(o.bytes, 0, at), 0, 16);
      // Descriptor, pad and payload, rounded up to 8: 100 bytes without a pad take 148, so the
      // next descriptor starts at 152.
      at += (48 + 8 * field(word(o.bytes, 1, at), 24, 5) + len + 7) / 8 * 8;
    }
  }
  const auto agg = r.records("tx.agg");
  ASSERT_EQ(agg.size(), 2u);
  EXPECT_EQ(agg[0]["frames"], 3);
  EXPECT_EQ(agg[0]["ok"], true);
  EXPECT_EQ(agg[0]["sent"], agg[0]["bytes"]);
  EXPECT_FALSE(agg[0].contains("t"));
  EXPECT_TRUE(agg[0].contains("shim"));
}

TEST(TxBatch, ChannelPowerOrEndpointStartsAGroup) {
  RxRig r(Die::c);
  r.config.tx.agg_max = 8;
  r.up_on();
  const std::vector<std::vector<uint8_t>> frames = {
      data_frame(100), data_frame(100, Radiotap().rate(12).dbm_tx_power(3)), data_frame(100),
      Radiotap().rate(12).frame(dot11(100, 0x80)), Radiotap().rate(12).channel(5180).frame(dot11(100, 0x80))};
  const auto v = views_of(frames);
  // Splitting changes only the number of transfers; all five frames still count as sent.
  EXPECT_EQ(r.dev->send_packets(v.data(), v.size()), 5u);
  // 100, then 3 dBm, then the data frame, then the management frame on
  // another endpoint with the last one: the channel it names is the tuned
  // one.
  const auto outs = r.bulk_outs();
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs[3].endpoint, 0x05);
  EXPECT_EQ(field(word(outs[3].bytes, 7), 24, 8), 2u);
}

TEST(TxBatch, OversizedFirstFrameGoesAloneTheRestGrouped) {
  RxRig r(Die::c);
  r.config.tx.agg_max = 8;
  r.up_on();
  // Above the 20,480-byte transfer limit: the plan takes no frame.
  const std::vector<std::vector<uint8_t>> frames = {data_frame(20500), data_frame(100), data_frame(100)};
  const auto v = views_of(frames);
  EXPECT_EQ(r.dev->send_packets(v.data(), v.size()), 3u);
  const auto outs = r.bulk_outs();
  ASSERT_EQ(outs.size(), 2u);
  // 20500 + 48, without a pad: 20548 is 68 bytes past a multiple of 1024.
  EXPECT_EQ(outs[0].length, 20548u);
  EXPECT_EQ(field(word(outs[1].bytes, 7), 24, 8), 2u);
}

TEST(TxBatch, ShortSendDropsTheBlock) {
  RxRig r(Die::c);
  r.config.tx.agg_max = 8;
  r.up_on();
  const std::vector<std::vector<uint8_t>> frames = {
      Radiotap().rate(12).frame(dot11(100, 0x80)), Radiotap().rate(12).frame(dot11(100, 0x80)),
      Radiotap().rate(12).frame(dot11(100, 0x80))};
  r.feed->short_send = [](size_t) { return 100; };
  const auto v = views_of(frames);
  // A block cut short counts for none of its frames, however many bytes went out.
  EXPECT_EQ(r.dev->send_packets(v.data(), v.size()), 0u);
  // 452 is 152 + 152 + 148: the first two frames are filled up to 8 bytes, the last one is not.
  EXPECT_TRUE(r.logged("8822C aggregated TX short on EP 0x05: 100/452 (3 frames dropped)"));
  const auto agg = r.records("tx.agg");
  ASSERT_EQ(agg.size(), 1u);
  EXPECT_EQ(agg[0]["ok"], false);
  EXPECT_EQ(agg[0]["sent"], 100);
}

TEST(TxBatch, MalformedFramesAreSkipped) {
  RxRig r(Die::c);
  r.config.tx.agg_max = 8;
  r.up_on();
  std::vector<uint8_t> bad(5, 0);
  const std::vector<std::vector<uint8_t>> frames = {bad, data_frame(100), bad, data_frame(100),
                                                    data_frame(65536), data_frame(100)};
  const auto v = views_of(frames);
  // A bad frame neither ends the batch nor takes a place in a block: three of the six go out,
  // wherever the bad ones stand.
  EXPECT_EQ(r.dev->send_packets(v.data(), v.size()), 3u);
}

TEST(Repad, MovesThePayloadToTheOtherPad) {
  std::vector<uint8_t> block(1024, 0);
  // Each byte holds its own offset modulo 256, so a payload moved by the wrong amount does not
  // compare equal.
  for (size_t i = 48; i < block.size(); ++i) block[i] = uint8_t(i);
  jaguar3::fill_data_tx_desc_8822c(block.data(), uint16_t(1024 - 48), 0x10, 7, 0, false, false, 0, false, false,
                                   0, 0, 0, false);
  std::vector<uint8_t> out;
  // 1024 bytes fill a 1024-byte packet exactly, so one pad unit goes in and the payload moves from
  // byte 48 to byte 56.
  ASSERT_TRUE(jaguar3::repad_tx_block_8822c(block.data(), block.size(), 1024, out));
  EXPECT_EQ(out.size(), 1032u);
  EXPECT_EQ(field(le32(out.data() + 4), 24, 5), 1u);
  EXPECT_TRUE(std::equal(block.begin() + 48, block.end(), out.begin() + 56));
  // The pad count is part of word 1, so the stored sum has to be made anew whenever the pad
  // changes.
  EXPECT_EQ(jaguar3::tx_desc_checksum(out.data()), le32(out.data() + 28) & 0xFFFF);

  std::vector<uint8_t> back;
  // The way back: a block that already has its pad unit loses it, and the payload returns to byte
  // 48.
  ASSERT_TRUE(jaguar3::repad_tx_block_8822c(out.data(), 1032, 8, back));
  EXPECT_EQ(back.size(), 1024u);
  EXPECT_EQ(field(le32(back.data() + 4), 24, 5), 0u);
  EXPECT_TRUE(std::equal(back.begin() + 48, back.end(), block.begin() + 48));

  // Refused in turn: a packet size of 0, a block shorter than its 48-byte descriptor, and a length
  // of 1000 where the descriptor describes 1024 bytes.
  EXPECT_FALSE(jaguar3::repad_tx_block_8822c(block.data(), 1024, 0, out));
  EXPECT_FALSE(jaguar3::repad_tx_block_8822c(block.data(), 40, 8, out));
  EXPECT_FALSE(jaguar3::repad_tx_block_8822c(block.data(), 1000, 1024, out));
}

}  // namespace
