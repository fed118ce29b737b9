// The Jaguar2 transmit path: radiotap frames built byte by byte, the TX
// descriptors they become (checked field by field on the captured bulk
// OUT), the endpoints, aggregated transfers with their records, and frames
// of any shape.
#include "driver/jaguar2/tx_path.h"
#include "driver/libusb_transport.h"
#include "driver/radiotap.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar2/radiotap_frames.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace j2tx {
namespace {

using j2fix::dot11;
using j2fix::Radiotap;

// Word w is put together from four bytes, low byte first, so the result does not depend on the
// host's byte order or on the alignment of d.
uint32_t word(const uint8_t* d, int w) {
  const uint8_t* p = d + 4 * w;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Both lo and hi are included: bits(d, 1, 16, 20) shifts word 1 right by 16 and keeps five bits
// (mask 0x1F). A field must be narrower than 32 bits, because shifting 1u by 32 is undefined.
uint32_t bits(const uint8_t* d, int w, int lo, int hi) {
  return (word(d, w) >> lo) & ((1u << (hi - lo + 1)) - 1);
}
// The checksum as the chip checks it, written here from its definition.
uint16_t checksum_of(const uint8_t* d) {
  uint16_t sum = 0;
  for (int k = 0; k < 16; ++k) {
    // Halfword 14 is bytes 28 and 29, the low half of word 7, where the checksum itself is stored,
    // so it cannot be part of the sum. Halfword 15, the upper half of that word, is covered; word
    // 8 and what follows are not.
    if (k == 14) continue;
    sum ^= uint16_t(d[2 * k] | d[2 * k + 1] << 8);
  }
  return sum;
}

// A TxPath on a simulated USB device, with the state its hooks report kept in plain fields. The
// hooks capture this and read the fields when called, so a test can change channel, mode, ampdu,
// step or stbc after construction, but the rig must stay where it was built. Because tx is
// declared last it is destroyed first, before the adapter and transport beneath it.
struct TxRig {
  testing_driver::UsbRig usb;
  quarnell::DeviceConfig config;
  std::shared_ptr<quarnell::ITransport> transport;
  std::unique_ptr<RtlAdapter> adapter;
  SelectedChannel channel{6, 0, CHANNEL_WIDTH_20, 0};
  // The channels asked for through fast_retune, in order; a test reads from it both which retunes
  // happened and that no others did.
  std::vector<uint8_t> retunes;
  std::optional<quarnell::TxMode> mode;
  quarnell::AmpduMode ampdu;
  uint8_t step = 0;
  bool stbc = true;
  std::unique_ptr<jaguar2::TxPath> tx;

  static sim::usb::DeviceSpec spec(int speed, int endpoints) {
    auto s = testing_driver::UsbRig::plain(0x0BDA, 0xB812, 0x0A);
    s.speed = speed;
    s.out_endpoints = endpoints;
    return s;
  }

  // The tune callback runs before the device is opened and before the adapter and TxPath receive
  // config, so what it sets is in force from the start. It is not kept after construction, so a
  // lambda that captures a test's locals by reference is fine.
  explicit TxRig(std::function<void(quarnell::DeviceConfig&)> tune = {}, int speed = 4, int endpoints = 3,
                 jaguar2::ChipVariant variant = jaguar2::ChipVariant::kRtl8822b)
      : usb(spec(speed, endpoints)) {
    if (tune) tune(config);
    EXPECT_TRUE(usb.open());
    transport = std::shared_ptr<quarnell::ITransport>(usb.transport());
    adapter = std::make_unique<RtlAdapter>(transport, usb.log.logger, config);
    jaguar2::TxHooks hooks;
    hooks.channel = [this] { return channel; };
    // Storing the new channel matters as much as recording the call: the channel hook then reports
    // it, so the frame being built sees the new band and the next frame for the same channel needs
    // no retune.
    hooks.fast_retune = [this](uint8_t ch) {
      retunes.push_back(ch);
      channel.channel = ch;
    };
    hooks.tx_mode = [this] { return mode; };
    hooks.ampdu_mode = [this] { return ampdu; };
    hooks.packet_power_step = [this] { return step; };
    hooks.stbc_capable = [this] { return stbc; };
    tx = std::make_unique<jaguar2::TxPath>(*adapter, usb.log.logger, config, variant, hooks);
  }

  // The block build_tx_block makes of frame (empty when refused).
  std::vector<uint8_t> build(const std::vector<uint8_t>& frame, uint8_t pad = 0) {
    // 56 bytes is the 48-byte descriptor plus the largest pad used here, 8. The radiotap header
    // does not go into the block, so the buffer has room to spare. The returned length is 0 for a
    // refused frame, which makes the result empty.
    std::vector<uint8_t> out(frame.size() + 56, 0);
    const size_t n = tx->build_tx_block(frame.data(), frame.size(), out.data(), pad);
    out.resize(n);
    return out;
  }

  std::vector<sim::usb::OutRecord> sent() { return usb.bus.out_records(usb.id); }
  // Logged events whose "ev" is name, in the order they were logged.
  std::vector<nlohmann::ordered_json> events(const std::string& name) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : usb.log.events.lines()) {
      auto r = testing_driver::parse(line);
      if (r["ev"] == name) out.push_back(r);
    }
    return out;
  }
};

TEST(Jaguar2Tx, DescriptorOfAPlainFrame) {
  TxRig rig;
  const auto frame = Radiotap().rate(12).frame(dot11(100, 0x08, true));
  const auto b = rig.build(frame);
  // The block is the descriptor followed by the 802.11 frame alone; the radiotap header has been
  // consumed.
  ASSERT_EQ(b.size(), 48u + 100);
  const uint8_t* d = b.data();
  EXPECT_EQ(bits(d, 0, 0, 15), 100u);
  // 0x30 is 48, the distance from the start of the descriptor to the frame when there is no pad.
  EXPECT_EQ(bits(d, 0, 16, 23), 0x30u);
  EXPECT_EQ(bits(d, 0, 24, 24), 1u) << "broadcast";
  EXPECT_EQ(bits(d, 0, 26, 26), 1u);
  EXPECT_EQ(bits(d, 0, 31, 31), 1u);
  EXPECT_EQ(bits(d, 1, 0, 6), 1u) << "MAC ID";
  EXPECT_EQ(bits(d, 1, 8, 12), 0x12u) << "management queue";
  EXPECT_EQ(bits(d, 1, 16, 20), 6u) << "OFDM on 2.4 GHz";
  EXPECT_EQ(bits(d, 1, 24, 28), 0u);
  EXPECT_EQ(bits(d, 2, 24, 29), 0x3Fu);
  EXPECT_EQ(bits(d, 2, 19, 19), 0u);
  EXPECT_EQ(bits(d, 3, 8, 8), 1u);
  EXPECT_EQ(bits(d, 3, 10, 10), 0u);
  EXPECT_EQ(bits(d, 4, 0, 6), MRateToHwRate(12));
  EXPECT_EQ(bits(d, 4, 17, 17), 1u);
  EXPECT_EQ(bits(d, 4, 18, 23), 0u) << "tx.retry_limit 0";
  EXPECT_EQ(bits(d, 6, 0, 11), 1u) << "the software tag without reports";
  EXPECT_EQ(bits(d, 8, 15, 15), 1u);
  // The stored value is compared with a sum over the finished descriptor, so a field written after
  // the checksum was taken would show up here.
  EXPECT_EQ(bits(d, 7, 0, 15), checksum_of(d));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 48, b.end()), dot11(100, 0x08, true));

  const auto unicast = rig.build(Radiotap().frame(dot11(30)));
  EXPECT_EQ(bits(unicast.data(), 0, 24, 24), 0u);
  const auto ndpa_rig_frame = Radiotap().frame(dot11(30, 0x54, true));
  // This rig differs from the first in two ways, the frame control 0x54 and desc_option 1, so the
  // checks below hold for the pair. The frame is addressed to broadcast as before; the clear flag
  // shows that the frame type takes precedence over the address.
  TxRig ndpa([](quarnell::DeviceConfig& c) { c.tx.desc_option = 1; });
  const auto n = ndpa.build(ndpa_rig_frame);
  EXPECT_EQ(bits(n.data(), 0, 24, 24), 0u) << "no broadcast flag on an NDPA";
  EXPECT_EQ(bits(n.data(), 3, 10, 10), 1u);
  EXPECT_EQ(bits(n.data(), 3, 15, 15), 1u);
  EXPECT_EQ(bits(n.data(), 3, 22, 23), 1u);
  EXPECT_EQ(bits(n.data(), 8, 15, 15), 0u);
}

TEST(Jaguar2Tx, PadWhenTheTransferWouldFillWholePackets) {
  struct Row {
    int speed;
    size_t dot11_len;
    bool pad;
  };
  // A bulk transfer that exactly fills its last packet has no short packet to mark its end, so 8
  // bytes of pad are added. With the 48-byte descriptor, 464 makes 512 (speed 3), 976 makes 1024
  // (speed 4) and 16 makes 64 (speed 2). One byte more or less needs no pad, nor does 512 at speed
  // 4.
  const Row rows[] = {{3, 464, true}, {3, 463, false}, {3, 465, false}, {4, 976, true}, {4, 464, false},
                      {2, 16, true}};
  for (const Row& row : rows) {
    TxRig rig({}, row.speed);
    const auto body = dot11(row.dot11_len);
    // Both temporaries live until the end of the full expression, so the pointer stays valid
    // during the call.
    ASSERT_TRUE(rig.tx->send_packet(Radiotap().frame(body).data(), Radiotap().frame(body).size()));
    const auto out = rig.sent();
    ASSERT_EQ(out.size(), 1u);
    const uint8_t* d = out[0].bytes.data();
    const size_t at = row.pad ? 56 : 48;
    EXPECT_EQ(out[0].bytes.size(), at + row.dot11_len) << row.dot11_len;
    // The field counts pad in units of 8 bytes: 1 means the frame starts at byte 56 rather than
    // 48.
    EXPECT_EQ(bits(d, 1, 24, 28), row.pad ? 1u : 0u) << row.dot11_len;
    EXPECT_EQ(std::vector<uint8_t>(out[0].bytes.begin() + long(at), out[0].bytes.end()), body);
    EXPECT_EQ(bits(d, 7, 0, 15), checksum_of(d));
  }
}

TEST(Jaguar2Tx, RateCodeAndRateIdFromTheRadiotapFields) {
  struct Row {
    const char* what;
    Radiotap rt;
    uint8_t channel;
    uint8_t rate_code;
    uint8_t rate_id;
  };
  // Each row gives the fields, the tuned channel, the expected rate code and the rate ID. Legacy
  // codes are in units of 500 kb/s, so 2 is 1 Mb/s. HT codes are 0x80 plus the MCS. VHT codes are
  // 0xA0 + 10 * (streams - 1) + MCS, from a byte with the MCS in the high half: 0xB2 asks for MCS
  // 11 on two streams, is held to MCS 9 and gives 0xA0 + 10 + 9 = 0xB3. The rate ID follows from
  // the kind of rate and, for HT and OFDM, the band.
  const Row rows[] = {
      {"no rate field", Radiotap(), 6, 2, 8},
      {"MCS index 40 leaves 1 Mb/s", Radiotap().mcs(0x02, 0, 40), 6, 2, 8},
      {"MCS index not known", Radiotap().mcs(0x00, 0, 3), 6, 2, 8},
      {"VHT 2 streams MCS 11", Radiotap().vht(0, 0, 0, 0xB2), 6, 0xB3, 9},
      {"VHT 1 stream MCS 7", Radiotap().vht(0, 0, 0, 0x71), 36, 0xA7, 10},
      {"VHT 6 streams is 4", Radiotap().vht(0, 0, 0, 0x06), 36, 0xBE, 9},
      {"VHT 0 streams is no rate", Radiotap().rate(22).vht(0, 0, 0, 0x90), 6, 22, 8},
      {"HT MCS 3 on 6", Radiotap().mcs(0x02, 0, 3), 6, 0x83, 3},
      {"HT MCS 9 on 6", Radiotap().mcs(0x02, 0, 9), 6, 0x89, 2},
      {"HT MCS 3 on 36", Radiotap().mcs(0x02, 0, 3), 36, 0x83, 5},
      {"HT MCS 9 on 36", Radiotap().mcs(0x02, 0, 9), 36, 0x89, 4},
      {"OFDM 12 on 6", Radiotap().rate(12), 6, 12, 6},
      {"OFDM 12 on 36", Radiotap().rate(12), 36, 12, 7},
      {"0x7F on 6", Radiotap().rate(0x7F), 6, 0x7F, 3},
      {"0x7F on 36", Radiotap().rate(0x7F), 36, 0x7F, 5},
      {"CCK 11 after TSFT and flags", Radiotap().tsft(1).flags(0x10).rate(11), 36, 11, 8},
  };
  for (const Row& row : rows) {
    TxRig rig;
    rig.channel.channel = row.channel;
    const auto b = rig.build(row.rt.frame(dot11(40)));
    // This has to be an ASSERT: after a refusal b is empty and bits would read through an invalid
    // pointer.
    ASSERT_FALSE(b.empty()) << row.what;
    EXPECT_EQ(bits(b.data(), 4, 0, 6), MRateToHwRate(row.rate_code)) << row.what;
    EXPECT_EQ(bits(b.data(), 1, 16, 20), row.rate_id) << row.what;
  }
}

TEST(Jaguar2Tx, TransmitOptionsFromMcsAndVhtFields) {
  struct Row {
    const char* what;
    Radiotap rt;
    uint32_t sgi, bw, ldpc, stbc;
  };
  // The first argument of mcs and vht says which fields are known, the second holds the flags. For
  // MCS, LDPC and STBC count only when marked known, while the first row's 40 MHz and short GI
  // count although only index, LDPC and STBC are marked. For VHT, the last row shows that
  // bandwidth and short GI are ignored when not marked. STBC in MCS is a stream count (0x40 is 2),
  // in VHT a single flag.
  const Row rows[] = {
      {"MCS 40 MHz, short GI, LDPC, STBC 2", Radiotap().mcs(0x02 | 0x10 | 0x20, 0x01 | 0x04 | 0x10 | 0x40, 7), 1, 1, 1,
       2},
      {"MCS LDPC and STBC flags not known", Radiotap().mcs(0x02, 0x10 | 0x40, 7), 0, 0, 0, 0},
      {"VHT 80 MHz (bandwidth 4), short GI, STBC, LDPC", Radiotap().vht(0x01 | 0x04 | 0x40, 0x05, 4, 0x91, 1), 1, 2, 1,
       1},
      {"VHT 40 MHz (bandwidth 3)", Radiotap().vht(0x40, 0, 3, 0x91), 0, 1, 0, 0},
      {"VHT bandwidth 11 is 20 MHz", Radiotap().vht(0x40, 0, 11, 0x91), 0, 0, 0, 0},
      {"VHT bandwidth not known", Radiotap().vht(0, 0x04, 4, 0x91), 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    TxRig rig;
    // Tuned to 80 MHz so that the widest frame in the table fits the channel.
    rig.channel = {36, 1, CHANNEL_WIDTH_80, 0};
    const auto b = rig.build(row.rt.frame(dot11(40)));
    ASSERT_FALSE(b.empty()) << row.what;
    EXPECT_EQ(bits(b.data(), 5, 4, 4), row.sgi) << row.what;
    EXPECT_EQ(bits(b.data(), 5, 5, 6), row.bw) << row.what;
    EXPECT_EQ(bits(b.data(), 5, 7, 7), row.ldpc) << row.what;
    EXPECT_EQ(bits(b.data(), 5, 8, 9), row.stbc) << row.what;
  }
}

TEST(Jaguar2Tx, TxModeOverrideAppliesOnlyWithoutARateField) {
  TxRig rig;
  quarnell::TxMode m;
  m.kind = 1;
  m.ht_mcs = 5;
  m.bw_mhz = 40;
  m.short_gi = 1;
  rig.mode = m;
  // The expected values come from the shared conversion, so this checks that the mode reaches the
  // descriptor, not what the mode converts to.
  const TxModeParams p = quarnell::tx_mode_to_params(m);
  const auto b = rig.build(Radiotap().frame(dot11(40)));
  EXPECT_EQ(bits(b.data(), 4, 0, 6), MRateToHwRate(p.rate_code));
  EXPECT_EQ(bits(b.data(), 5, 4, 4), p.short_gi);
  EXPECT_EQ(bits(b.data(), 5, 5, 6), uint32_t(p.bw_code));
  // The mode is still set here; a rate in the frame itself wins over it.
  const auto given = rig.build(Radiotap().rate(24).frame(dot11(40)));
  EXPECT_EQ(bits(given.data(), 4, 0, 6), MRateToHwRate(24));
}

TEST(Jaguar2Tx, ChannelFieldRetunesFirstAndPowerFieldPicksTheNearestStep) {
  {
    TxRig rig;
    const auto b = rig.build(Radiotap().rate(12).channel(5180).frame(dot11(40)));
    EXPECT_EQ(rig.retunes, (std::vector<uint8_t>{36}));
    // The rig starts on channel 6, where OFDM has rate ID 6. Getting 7 proves that the retune came
    // before the descriptor was filled in.
    EXPECT_EQ(bits(b.data(), 1, 16, 20), 7u) << "the rate ID of the channel retuned to";
    // Already on 36 (5180 MHz), so no second retune; 2484 MHz is channel 14, and 2400 MHz matches
    // none and leaves the tuning alone.
    rig.build(Radiotap().channel(5180).frame(dot11(40)));
    rig.build(Radiotap().channel(2484).frame(dot11(40)));
    rig.build(Radiotap().channel(2400).frame(dot11(40)));  // no channel
    EXPECT_EQ(rig.retunes, (std::vector<uint8_t>{36, 14}));
  }
  struct Row {
    std::optional<int8_t> dbm;
    uint8_t stored;
    uint32_t step;
  };
  // Steps are not numbered in order of power: -11 picks 3, 2 picks 4 and 5 picks 5. Values far
  // outside the range land on the end steps, -128 on 3 and 127 on 5. A field of 0 dBm is still a
  // request, so it replaces stored step 4 with 0; only a frame without the field uses the stored
  // step.
  const Row rows[] = {{-9, 0, 2},  {-11, 0, 3}, {-5, 0, 1}, {2, 0, 4},           {5, 0, 5},
                      {-128, 0, 3}, {0, 4, 0},   {127, 0, 5}, {std::nullopt, 3, 3}, {std::nullopt, 0, 0}};
  for (const Row& row : rows) {
    TxRig rig;
    rig.step = row.stored;
    Radiotap rt;
    if (row.dbm) rt.dbm_tx_power(*row.dbm);
    const auto b = rig.build(rt.frame(dot11(40)));
    // 999 labels a row without a power field; it lies outside int8_t and cannot be mistaken for a
    // real value.
    EXPECT_EQ(bits(b.data(), 5, 28, 30), row.step) << (row.dbm ? int(*row.dbm) : 999);
  }
}

TEST(Jaguar2Tx, SubChannelFromTheTunedWidthAndTheFrameWidth) {
  struct Row {
    ChannelWidth_t width;
    uint8_t offset;
    uint8_t frame_bw;  // 0 or 1 (MCS flags)
    uint32_t sub;
  };
  // The field says which part of the tuned channel a narrower frame uses. At 80 MHz, offsets 1 to
  // 4 map to 4, 2, 1, 3 for 20 MHz frames, and a 40 MHz frame gives 9 or 10. A frame as wide as
  // the channel gives 0, as does offset 0.
  const Row rows[] = {
      {CHANNEL_WIDTH_80, 1, 0, 4}, {CHANNEL_WIDTH_80, 2, 0, 2},  {CHANNEL_WIDTH_80, 3, 0, 1},
      {CHANNEL_WIDTH_80, 4, 0, 3}, {CHANNEL_WIDTH_80, 0, 0, 0},  {CHANNEL_WIDTH_80, 3, 1, 9},
      {CHANNEL_WIDTH_80, 2, 1, 10}, {CHANNEL_WIDTH_40, 2, 0, 1}, {CHANNEL_WIDTH_40, 1, 0, 2},
      {CHANNEL_WIDTH_40, 1, 1, 0}, {CHANNEL_WIDTH_20, 1, 0, 0},
  };
  for (const Row& row : rows) {
    TxRig rig;
    rig.channel = {36, row.offset, row.width, 0};
    const auto b = rig.build(Radiotap().mcs(0x02, row.frame_bw, 1).frame(dot11(40)));
    EXPECT_EQ(bits(b.data(), 5, 0, 3), row.sub) << row.width << " " << int(row.offset) << " " << int(row.frame_bw);
  }
}

TEST(Jaguar2Tx, ReportPeriodTagsFramesAndAsksEveryNth) {
  TxRig rig([](quarnell::DeviceConfig& c) { c.tx.report = 4; });
  // Reading the next tag does not use it up; building a frame does, as the check at the end of the
  // loop shows.
  EXPECT_EQ(rig.tx->next_tx_report_tag(), std::optional<uint8_t>(0));
  for (uint32_t t = 0; t < 9; ++t) {
    const auto b = rig.build(Radiotap().frame(dot11(30)));
    EXPECT_EQ(bits(b.data(), 6, 0, 11), t) << t;
    // With period 4, tags 0, 4 and 8 ask for a report. The other frames carry their tags too, so
    // the numbering has no gaps.
    EXPECT_EQ(bits(b.data(), 2, 19, 19), t % 4 == 0 ? 1u : 0u) << t;
    EXPECT_EQ(bits(b.data(), 7, 0, 15), checksum_of(b.data()));
    EXPECT_EQ(rig.tx->next_tx_report_tag(), std::optional<uint8_t>(uint8_t(t + 1)));
  }
  TxRig off;
  EXPECT_EQ(off.tx->next_tx_report_tag(), std::nullopt);
}

TEST(Jaguar2Tx, QueueRetryAndAggregationFields) {
  {
    TxRig rig([](quarnell::DeviceConfig& c) { c.tx.retry_limit = 70; });
    const auto b = rig.build(Radiotap().frame(dot11(30)));
    // The field has six bits: 70 & 63 is 6. Without the cut, the excess would run into the bits
    // above.
    EXPECT_EQ(bits(b.data(), 4, 18, 23), 6u);
  }
  {
    TxRig rig([](quarnell::DeviceConfig& c) { c.tx.retry_limit = 7; });
    // The queue is 5, the aggregate maximum 40 and the density 9. The last two are cut to their
    // fields: 40 & 31 is 8 and 9 & 7 is 1.
    rig.ampdu = {true, 5, 40, 9, true, 0x20, true};
    const auto b = rig.build(Radiotap().frame(dot11(30)));
    EXPECT_EQ(bits(b.data(), 1, 8, 12), 5u);
    EXPECT_EQ(bits(b.data(), 2, 12, 12), 1u);
    EXPECT_EQ(bits(b.data(), 3, 17, 21), 8u);
    EXPECT_EQ(bits(b.data(), 2, 20, 22), 1u);
    EXPECT_EQ(bits(b.data(), 4, 18, 23), 0u) << "no ACK: no retries";
    rig.ampdu.no_ack = false;
    EXPECT_EQ(bits(rig.build(Radiotap().frame(dot11(30))).data(), 4, 18, 23), 7u);
  }
  {
    TxRig rig([](quarnell::DeviceConfig& c) {
      c.tx.desc_overrides.queue_select = 0x11;
      c.tx.desc_overrides.rate_id = 0x1F;
      c.tx.frame_option = true;
      c.tx.queue_select = 0x07;  // the adapter's endpoint override, not a descriptor field
    });
    // The same A-MPDU mode as above, which alone would select queue 5; the descriptor override
    // wins.
    rig.ampdu = {true, 5, 40, 9, true, 0x20, true};
    const auto b = rig.build(Radiotap().frame(dot11(30)));
    EXPECT_EQ(bits(b.data(), 1, 8, 12), 0x11u);
    EXPECT_EQ(bits(b.data(), 1, 16, 20), 0x1Fu);
    EXPECT_EQ(bits(b.data(), 3, 10, 10), 1u);
  }
  {
    TxRig rig([](quarnell::DeviceConfig& c) {
      c.tx.desc_overrides.agg_max = 0x25;
      c.tx.desc_overrides.agg_density = 0x0D;
      c.tx.desc_overrides.retry_limit = 0x45;
    });
    // The A-MPDU mode is left at its default here, so the aggregation bit comes from the
    // overrides. Each value is cut to its field and leaves 5: 0x25 to five bits, 0x0D to three,
    // 0x45 to six. The queue stays at the management default.
    const auto b = rig.build(Radiotap().frame(dot11(30)));
    EXPECT_EQ(bits(b.data(), 2, 12, 12), 1u);
    EXPECT_EQ(bits(b.data(), 3, 17, 21), 5u);
    EXPECT_EQ(bits(b.data(), 2, 20, 22), 5u);
    EXPECT_EQ(bits(b.data(), 4, 18, 23), 5u);
    EXPECT_EQ(bits(b.data(), 1, 8, 12), 0x12u);
  }
}

TEST(Jaguar2Tx, EndpointsByQueueWithDataOnBestEffort) {
  struct Row {
    const char* what;
    int endpoints;
    bool data_on_be;
    uint8_t frame_control;
    std::optional<uint8_t> queue;  // descriptor queue override
    uint32_t queue_field;
    int endpoint_index;  // -1: endpoint 2
  };
  // Data frames move to queue 0 only with the switch on and three endpoints; otherwise they stay
  // in queue 0x12 on the first endpoint. With three, 0x12 uses index 0, queues 5 and 7 index 1,
  // queues 0 and 1 index 2.
  const Row rows[] = {
      {"data frame on three endpoints", 3, true, 0x08, std::nullopt, 0, 2},
      {"QoS data frame", 3, true, 0x88, std::nullopt, 0, 2},
      {"management frame", 3, true, 0xD0, std::nullopt, 0x12, 0},
      {"VI queue", 3, true, 0xD0, 5, 5, 1},
      {"VO queue", 3, true, 0xD0, 7, 7, 1},
      {"BK queue", 3, true, 0xD0, 1, 1, 2},
      {"switch off", 3, false, 0x08, std::nullopt, 0x12, 0},
      {"two endpoints", 2, true, 0x08, std::nullopt, 0x12, 0},
      {"no endpoint", 0, false, 0x08, std::nullopt, 0x12, -1},
  };
  for (const Row& row : rows) {
    TxRig rig(
        [&](quarnell::DeviceConfig& c) {
          c.tx.data_on_be = row.data_on_be;
          c.tx.desc_overrides.queue_select = row.queue;
        },
        4, row.endpoints);
    const auto b = rig.build(Radiotap().frame(dot11(40, row.frame_control)));
    EXPECT_EQ(bits(b.data(), 1, 8, 12), row.queue_field) << row.what;
    const auto& eps = rig.adapter->usb.bulk_out;
    const uint8_t want = row.endpoint_index < 0 ? 2 : eps.at(size_t(row.endpoint_index));
    // The endpoint is read from the finished descriptor, so queue overrides are taken into account
    // and the block must be built first.
    EXPECT_EQ(rig.tx->tx_ep_for(b.data()), want) << row.what;
    // This depends on the endpoints and the chip, not on the data_on_be switch: the row with the
    // switch off still expects true.
    EXPECT_EQ(rig.tx->ac_queue_ok(), row.endpoints == 3) << row.what;
  }
  TxRig c([](quarnell::DeviceConfig& c) { c.tx.data_on_be = true; }, 4, 3, jaguar2::ChipVariant::kRtl8821c);
  EXPECT_FALSE(c.tx->ac_queue_ok()) << "measured on the RTL8822B only";
}

// Makes n identical frames at rate 12, with a channel field only when mhz is given.
std::vector<std::vector<uint8_t>> frames(size_t n, size_t body, std::optional<uint16_t> mhz = std::nullopt) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < n; ++i) {
    Radiotap rt;
    rt.rate(12);
    if (mhz) rt.channel(*mhz);
    out.push_back(rt.frame(dot11(body)));
  }
  return out;
}
// The views point into f and own nothing, so f must outlive them and stay unchanged; passing a
// temporary would leave them dangling.
std::vector<TxPacketView> views_of(const std::vector<std::vector<uint8_t>>& f) {
  std::vector<TxPacketView> v;
  for (const auto& x : f) v.push_back({x.data(), x.size()});
  return v;
}

TEST(Jaguar2Tx, FiveFramesGoOutAsThreeAndTwo) {
  TxRig rig([](quarnell::DeviceConfig& c) { c.tx.agg_max = 8; }, 3);
  const auto f = frames(5, 100);
  const auto v = views_of(f);
  EXPECT_EQ(rig.tx->send_packets(v.data(), v.size()), 5u);
  const auto out = rig.sent();
  ASSERT_EQ(out.size(), 2u);
  // Each block is 48 + 100 = 148 bytes, and each but the last is filled up to 152 so that the next
  // descriptor starts on a multiple of 8: 152 + 152 + 148 = 452, and 152 + 148 = 300. The transfer
  // ends at three although agg_max allows eight.
  ASSERT_EQ(out[0].bytes.size(), 452u);
  ASSERT_EQ(out[1].bytes.size(), 300u);
  const uint8_t* first = out[0].bytes.data();
  EXPECT_EQ(bits(first, 7, 24, 31), 3u);
  // The frame count lies in halfword 15, which the checksum covers, so the checksum must be taken
  // after the count is known.
  EXPECT_EQ(bits(first, 7, 0, 15), checksum_of(first));
  for (const size_t at : {size_t(152), size_t(304)}) {
    const uint8_t* d = first + at;
    EXPECT_EQ(bits(d, 0, 0, 15), 100u);
    EXPECT_EQ(bits(d, 7, 24, 31), 0u) << "the count is the first descriptor's";
    EXPECT_EQ(std::vector<uint8_t>(d + 48, d + 148), dot11(100));
  }
  EXPECT_EQ(bits(out[1].bytes.data(), 7, 24, 31), 2u);
  const auto agg = rig.events("tx.agg");
  ASSERT_EQ(agg.size(), 2u);
  // The JSON type keeps keys in insertion order, so this text also fixes the order in which the
  // event writes them.
  EXPECT_EQ(agg[0].dump(), R"({"ev":"tx.agg","frames":3,"bytes":452,"sent":452,"shim":false,"ok":true})");
  EXPECT_EQ(agg[1].dump(), R"({"ev":"tx.agg","frames":2,"bytes":300,"sent":300,"shim":false,"ok":true})");
}

TEST(Jaguar2Tx, RunsSplitAtAChannelChangeAndAtDataAfterManagement) {
  {
    TxRig rig([](quarnell::DeviceConfig& c) { c.tx.agg_max = 3; }, 3);
    auto f = frames(1, 100);
    auto other = frames(2, 100, 5180);
    f.insert(f.end(), other.begin(), other.end());
    const auto v = views_of(f);
    EXPECT_EQ(rig.tx->send_packets(v.data(), v.size()), 3u);
    const auto out = rig.sent();
    ASSERT_EQ(out.size(), 2u);
    // The first frame has no channel field and belongs to channel 6. Sharing a transfer with the
    // others would put frames for two channels on whichever one is tuned.
    EXPECT_EQ(out[0].bytes.size(), 148u) << "the first alone";
    EXPECT_EQ(out[1].bytes.size(), 300u) << "the two on channel 36 together";
    EXPECT_EQ(rig.retunes, (std::vector<uint8_t>{36}));
  }
  {
    TxRig rig(
        [](quarnell::DeviceConfig& c) {
          c.tx.agg_max = 3;
          c.tx.data_on_be = true;
        },
        3);
    std::vector<std::vector<uint8_t>> f = {Radiotap().frame(dot11(100, 0xD0)), Radiotap().frame(dot11(100, 0x08)),
                                           Radiotap().frame(dot11(100, 0x08))};
    const auto v = views_of(f);
    EXPECT_EQ(rig.tx->send_packets(v.data(), v.size()), 3u);
    const auto out = rig.sent();
    ASSERT_EQ(out.size(), 2u);
    // A bulk transfer goes to one endpoint, so the management frame cannot share one with the data
    // frames, which use another.
    EXPECT_EQ(out[0].endpoint, rig.adapter->usb.bulk_out[0]);
    EXPECT_EQ(out[1].endpoint, rig.adapter->usb.bulk_out[2]);
    EXPECT_EQ(bits(out[1].bytes.data(), 7, 24, 31), 2u);
  }
}

TEST(Jaguar2Tx, AShortAggregatedTransferCountsNone) {
  TxRig rig([](quarnell::DeviceConfig& c) { c.tx.agg_max = 3; }, 3);
  rig.usb.fail(sim::usb::Op::bulk_out, -1, 1, 1, 0, 400);
  const auto f = frames(3, 100);
  const auto v = views_of(f);
  // The first two frames end at byte 300, inside the 400 bytes that went out, yet none is counted:
  // a short transfer is a failure as a whole and its frames are not sent again.
  EXPECT_EQ(rig.tx->send_packets(v.data(), v.size()), 0u);
  const auto ep = rig.adapter->usb.bulk_out[0];
  char want[96];
  std::snprintf(want, sizeof want, "8822B aggregated TX short on EP 0x%02x: 400/452 (3 frames dropped)", ep);
  EXPECT_TRUE(rig.usb.log.has(want));
  const auto agg = rig.events("tx.agg");
  ASSERT_EQ(agg.size(), 1u);
  EXPECT_EQ(agg[0].dump(), R"({"ev":"tx.agg","frames":3,"bytes":452,"sent":400,"shim":false,"ok":false})");
}

TEST(Jaguar2Tx, FramesThePlanLeavesOutGoInTheNextTransfer) {
  TxRig rig([](quarnell::DeviceConfig& c) { c.tx.agg_max = 3; }, 3);
  // Each block is 9048 bytes, already a multiple of 8. Two make 18096 and fit; a third would make
  // 27144. It is left for the next transfer even though agg_max allows three.
  const auto f = frames(3, 9000);
  const auto v = views_of(f);
  EXPECT_EQ(rig.tx->send_packets(v.data(), v.size()), 3u);
  const auto out = rig.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(bits(out[0].bytes.data(), 7, 24, 31), 2u);
  EXPECT_EQ(out[1].bytes.size(), 9048u);

  // A frame that alone is over the transfer limit still goes, alone.
  TxRig big([](quarnell::DeviceConfig& c) { c.tx.agg_max = 3; }, 3);
  const auto g = frames(2, 21000);
  const auto w = views_of(g);
  EXPECT_EQ(big.tx->send_packets(w.data(), w.size()), 2u);
  EXPECT_EQ(big.sent().size(), 2u);
}

TEST(Jaguar2Tx, NullViewsAreSkippedAndABadFrameEndsItsRun) {
  TxRig rig([](quarnell::DeviceConfig& c) { c.tx.agg_max = 3; }, 3);
  const auto f = frames(4, 100);
  std::vector<uint8_t> bad = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2};  // radiotap length 0
  std::vector<TxPacketView> v = {{f[0].data(), f[0].size()}, {nullptr, 50}, {f[1].data(), f[1].size()},
                                 {bad.data(), bad.size()},   {f[2].data(), f[2].size()}, {f[3].data(), f[3].size()}};
  // The null view is stepped over without ending the run, so the frames on either side of it share
  // a transfer. The bad frame closes the run, and the last two form a new one. Only the four
  // frames sent are counted, not the six views.
  EXPECT_EQ(rig.tx->send_packets(v.data(), v.size()), 4u);
  const auto out = rig.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes.size(), 300u);
  EXPECT_EQ(out[1].bytes.size(), 300u);

  TxRig single;  // no aggregation: each non-null view alone
  EXPECT_EQ(single.tx->send_packets(v.data(), v.size()), 4u);
  EXPECT_EQ(single.sent().size(), 4u);
  EXPECT_EQ(single.tx->send_packets(nullptr, 3), 0u);
}

TEST(Jaguar2Tx, FramesOfAnyShapeAreRefusedOrBuiltInTheirBlock) {
  TxRig rig;
  std::vector<uint8_t> rt_only = Radiotap().header();
  std::vector<uint8_t> long_rt = Radiotap().frame(dot11(4));
  // Bytes 2 and 3 hold the header length, low byte first, so the header now claims 200 bytes, well
  // past the end of the frame.
  long_rt[2] = 200;
  std::vector<uint8_t> bad_version = Radiotap().rate(24).frame(dot11(30));
  bad_version[0] = 1;  // the iterator refuses it: defaults
  const struct {
    const char* what;
    std::vector<uint8_t> frame;
    bool built;
  } rows[] = {
      {"7 bytes", {0, 0, 7, 0, 0, 0, 0}, false},
      {"radiotap length 0", {0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"nothing after the header", rt_only, false},
      {"header longer than the frame", long_rt, false},
      {"an 802.11 frame of one byte", Radiotap().frame({0x08}), true},
      {"a header the iterator refuses", bad_version, true},
  };
  for (const auto& row : rows) {
    const auto b = rig.build(row.frame);
    EXPECT_EQ(!b.empty(), row.built) << row.what;
    // Building and sending must agree for every shape, so that a refused frame never reaches the
    // bus.
    EXPECT_EQ(rig.tx->send_packet(row.frame.data(), row.frame.size()), row.built) << row.what;
  }
  const auto b = rig.build(bad_version);
  // The requested rate 24 is lost with the rest of the header fields and 1 Mb/s is used. The frame
  // can still be built because the header's length is readable.
  EXPECT_EQ(bits(b.data(), 4, 0, 6), MRateToHwRate(2)) << "defaults";
  EXPECT_FALSE(rig.tx->send_packet(nullptr, 100));

  // An 802.11 frame too long for the descriptor's 16-bit length.
  const auto huge = Radiotap().frame(std::vector<uint8_t>(0x10000, 0x08));
  // 0x10000 would wrap to 0 in the length field, so the frame is refused rather than sent with a
  // false length.
  EXPECT_TRUE(rig.build(huge).empty());
  EXPECT_FALSE(rig.tx->send_packet(huge.data(), huge.size()));
}

TEST(Jaguar2Tx, StbcOnAOneStreamChipIsDroppedWithOneWarning) {
  TxRig rig({}, 4, 3, jaguar2::ChipVariant::kRtl8821c);
  rig.stbc = false;
  for (int i = 0; i < 2; ++i) {
    // 0x22 marks the index and STBC as known, and 0x20 asks for one STBC stream. The request would
    // be honoured if the chip could do it.
    const auto b = rig.build(Radiotap().mcs(0x22, 0x20, 3).frame(dot11(40)));
    EXPECT_EQ(bits(b.data(), 5, 8, 9), 0u);
  }
  // The warning is remembered for the whole process, not per rig. The count of 1 therefore needs
  // this to be the first such request in the process; an earlier test doing the same would make it
  // 0.
  EXPECT_EQ(rig.usb.log.count(
                "STBC requested on a 1T1R chip (8821C) — dropping the STBC flag to keep frames decodable"),
            1);
  TxRig other({}, 4, 3, jaguar2::ChipVariant::kRtl8821c);
  other.stbc = false;
  other.build(Radiotap().mcs(0x22, 0x20, 3).frame(dot11(40)));
  EXPECT_EQ(other.usb.log.count(
                "STBC requested on a 1T1R chip (8821C) — dropping the STBC flag to keep frames decodable"),
            0)
      << "once per process";
}

}  // namespace
}  // namespace j2tx
