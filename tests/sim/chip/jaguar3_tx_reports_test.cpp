// The Jaguar3 dies' bulk-OUT record of aggregated blocks and the firmware
// TX reports of frames that ask for one.
#include "j3_fixture.h"

#include "driver/jaguar3/tx_build.h"
#include "driver/jaguar3/tx_desc.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rx_aggregate.h"

#include <vector>

namespace sim::chip::testing {
namespace {

using J3TxReports = J3Fixture;

// A data descriptor with its payload at offset at of block.
void put_frame(std::vector<uint8_t>& block, size_t at, uint16_t length, bool report, uint8_t tag) {
  // Grows the block for the 48-byte descriptor and its payload but never shrinks it, so frames can
  // be added one after another. The resize may move the buffer, so pointers into it are taken only
  // afterwards.
  block.resize(std::max(block.size(), at + 48 + length), 0);
  jaguar3::fill_data_tx_desc_8822c(block.data() + at, length, 0x0C, 7, 0, false, false, 0, false, false, 0, 0, 0,
                                   false);
  uint8_t* d = block.data() + at;
  d[5] = 0;  // queue 0
  if (report) d[10] |= 0x08;  // word 2 bit 19
  d[24] = tag;
  // The checksum has to be filled again because the bytes above were changed after the descriptor
  // was built.
  jaguar3::fill_tx_desc_checksum(d);
  block[at + 48] = 0x08;
}

TEST_F(J3TxReports, EveryDescriptorOfABlockAndTheReportsTheyAskFor) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    Options o;
    o.strict = false;  // the sampler's receive-path gate is not this driver's
    auto chip = make(die, o);
    chip->preset_brought_up(36, 20);
    Jaguar3Knobs k = chip->knobs();
    k.tx_report_state = 1;
    k.tx_report_retries = 4;
    k.tx_report_rate = 0x13;
    chip->set_knobs(k);
    ChipTransport t(*chip);
    std::vector<uint8_t> block;
    // Each frame starts at the next multiple of 8 after the one before it: 48 + 61 = 109 gives
    // 112, and 112 + 48 + 30 = 190 gives 192.
    put_frame(block, 0, 61, true, 7);
    put_frame(block, 112, 30, false, 8);
    put_frame(block, 192, 20, true, 9);
    block[31] = 3;  // word 7 bits 24-31 of the first: three frames
    // The frame count was patched in after put_frame had summed the first descriptor, so that one
    // needs a new checksum; the other two are unchanged.
    jaguar3::fill_tx_desc_checksum(block.data());
    ASSERT_EQ(t.tx_sync_data(0x07, block.data(), block.size(), 20), int(block.size()));
    const auto rec = chip->bulk_outs().back();
    ASSERT_EQ(rec.block.size(), 3u);
    EXPECT_EQ(rec.block[1].length, 30);
    EXPECT_EQ(rec.block[2].tag, 9);
    for (const auto& d : rec.block) EXPECT_TRUE(d.checksum_ok);

    std::vector<uint8_t> in(4096);
    std::vector<uint8_t> tags;
    // Allows one read more than the two reports expected, so an extra report would reach the tag
    // list and fail the comparison at the end.
    for (int i = 0; i < 3; ++i) {
      const int n = t.rx_raw(in.data(), int(in.size()), 0);
      if (n <= 0) break;
      // 24 bytes of receive descriptor come before the report, whose bytes up to index 13 are read
      // below.
      ASSERT_GE(n, 24 + 16);
      EXPECT_EQ(in[11] >> 4 & 1, 1);  // chip-to-host
      const uint8_t* f = in.data() + 24;
      EXPECT_EQ(f[0], 0xFF);
      EXPECT_EQ(f[2], 0x0F);
      tags.push_back(f[10]);  // w bits 16-23
      EXPECT_EQ(f[11] >> 6, 1);  // state
      EXPECT_EQ(f[12] & 0x3F, 4);
      EXPECT_EQ(f[13] & 0x7F, 0x13);
    }
    // Tag 8 is absent because the middle frame did not ask for a report; the other two come back
    // in block order.
    EXPECT_EQ(tags, (std::vector<uint8_t>{7, 9}));
  }
}

TEST_F(J3TxReports, BlocksThatEndEarlyAndReservedPagesAskForNoReport) {
  Options o;
  o.strict = false;
  auto chip = make(Die::c, o);
  chip->preset_brought_up(36, 20);
  ChipTransport t(*chip);
  std::vector<uint8_t> block;
  put_frame(block, 0, 100, true, 1);
  block[31] = 5;  // claims five, holds one
  jaguar3::fill_tx_desc_checksum(block.data());
  t.tx_sync_data(0x07, block.data(), block.size(), 20);
  EXPECT_EQ(chip->bulk_outs().back().block.size(), 1u);
  std::vector<uint8_t> page;
  const uint8_t payload[16] = {0x80};
  jaguar3::build_rsvd_page_frame(payload, sizeof payload, true, page);
  // Sets the same request bit that put_frame uses, so the page does ask, and the count of 1 below
  // can only come from the data frame.
  page[10] |= 0x08;
  jaguar3::fill_tx_desc_checksum(page.data());
  t.tx_sync_data(0x05, page.data(), page.size(), 20);
  std::vector<uint8_t> in(4096);
  int reports = 0;
  while (t.rx_raw(in.data(), int(in.size()), 0) > 0) ++reports;
  EXPECT_EQ(reports, 1);
  // 47 bytes is one short of a descriptor, so nothing may be decoded.
  EXPECT_TRUE(decode_tx_block_j3(block.data(), 47).empty());
}

TEST_F(J3TxReports, TsfLowWordWrapsRightAfterAHighWordRead) {
  auto chip = make(Die::c);
  ChipTransport t(*chip);
  ASSERT_TRUE(t.write32(0x0560, 0xFFFFFF00));
  ASSERT_TRUE(t.write32(0x0564, 7));
  ChipFaults f;
  f.tsf_wrap = true;
  chip->set_chip_faults(f);
  EXPECT_EQ(t.read32(0x0560), 0xFFFFFF00u);  // a low read does not trip it
  // The high word reads 7, and straight after it the low word wraps to 0x10. A host joining these
  // two reads would get 0x700000010, almost a full low-word turn behind the true 0x800000010.
  EXPECT_EQ(t.read32(0x0564), 7u);
  EXPECT_EQ(t.read32(0x0560), 0x10u);
  EXPECT_EQ(t.read32(0x0564), 8u);
  EXPECT_EQ(chip->tsf(), 0x0000000800000010ull);
}

}  // namespace
}  // namespace sim::chip::testing
