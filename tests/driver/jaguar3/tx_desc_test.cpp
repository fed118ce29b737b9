// The reserved-page frame: its descriptor words and checksum.

#include "driver/jaguar3/tx_desc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Word n starts at byte 4 * n, and there is no bounds check: f must hold at least 4 * n + 4 bytes.
uint32_t word(const std::vector<uint8_t>& f, int n) { return jaguar3::le32(f.data() + 4 * n); }

TEST(ReservedPageFrame, DescriptorWords) {
  struct Row {
    std::string name;
    uint16_t length;
    bool beacon;
    uint32_t w0;
    uint32_t w8;
    // XOR of the descriptor's little-endian 16-bit halves. First row: 0x1000 ^ 0x0430 ^ 0x1000 ^
    // 0x0500 = 0x0130.
    uint16_t checksum;
  };
  // The low half of w0 is the payload length (0x01D0 = 464) and the byte above it, 0x30, is the 48
  // bytes of descriptor.
  const Row rows[] = {
      {"4096-byte chunk", 4096, false, 0x04301000, 0, 0x0130},
      {"464-byte chunk", 464, false, 0x043001D0, 0, 0x10E0},
      {"100-byte beacon", 100, true, 0x85300064, 0x00008000, 0x1054},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> payload(row.length);
    // 7 is odd, so 256 neighbouring bytes all differ and a shifted payload shows.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> f;
    jaguar3::build_rsvd_page_frame(payload.data(), row.length, row.beacon, f);
    // ASSERT, because the word reads below would run past a shorter frame.
    ASSERT_EQ(f.size(), 48u + row.length) << row.name;
    EXPECT_EQ(word(f, 0), row.w0) << row.name;
    EXPECT_EQ(word(f, 1), 0x00001000u) << row.name;
    EXPECT_EQ(word(f, 2), 0u) << row.name;
    EXPECT_EQ(word(f, 3), 0x00000500u) << row.name;
    EXPECT_EQ(word(f, 4), 0u) << row.name;
    EXPECT_EQ(word(f, 7), row.checksum) << row.name;
    EXPECT_EQ(word(f, 8), row.w8) << row.name;
    for (int n : {5, 6, 9, 10, 11}) EXPECT_EQ(word(f, n), 0u) << row.name << " word " << n;
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 48, f.end()), payload) << row.name;
  }
}

TEST(ReservedPageFrame, ChecksumCoversThePadUnits) {
  // With P pad units the sum runs over 48 + 8 P bytes: a change in them
  // must show, a change after them must not.
  std::vector<uint8_t> d(48 + 16 + 8, 0);
  // P sits in word 1 from bit 24. Two units take the sum to byte 63 and leave the last 8 of the 72
  // bytes outside.
  jaguar3::put_le32(d.data() + 4, 2u << 24);
  const uint16_t base = jaguar3::tx_desc_checksum(d.data());
  d[48 + 15] = 0x5A;
  // Byte 63 is the high half of its 16-bit unit, hence 0x5A00 and not 0x005A.
  EXPECT_EQ(jaguar3::tx_desc_checksum(d.data()), uint16_t(base ^ 0x5A00));
  d[48 + 16] = 0x77;
  EXPECT_EQ(jaguar3::tx_desc_checksum(d.data()), uint16_t(base ^ 0x5A00));
  // The checksum field itself counts as 0.
  jaguar3::fill_tx_desc_checksum(d.data());
  EXPECT_EQ(jaguar3::tx_desc_checksum(d.data()), uint16_t(base ^ 0x5A00));
}

}  // namespace
