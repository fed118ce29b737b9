// The two efuse walks over bytes in memory: packing, ends of the map,
// failed reads, blanks, and what falls beyond the map length.

#include "driver/jaguar3/efuse_walk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Physical efuse bytes (the rest reads 0xFF) with positions whose read
// fails, and a count of reads.
struct Efuse {
  std::vector<uint8_t> bytes;
  std::set<uint16_t> failing = {};
  int reads = 0;
  jaguar3::EfuseByteReader reader() {
    return [this](uint16_t p, uint8_t& out) {
      ++reads;
      if (failing.count(p)) {
        out = 0xFF;
        return false;
      }
      out = p < bytes.size() ? bytes[p] : 0xFF;
      return true;
    };
  }
};

std::vector<uint8_t> walk_c(Efuse& e, size_t len) {
  std::vector<uint8_t> map(len, 0x00);
  jaguar3::decode_efuse_8822c(e.reader(), map.data(), map.size());
  return map;
}
std::vector<uint8_t> walk_e(Efuse& e, size_t len) {
  std::vector<uint8_t> map(len, 0x00);
  jaguar3::decode_efuse_8822e(e.reader(), map.data(), map.size());
  return map;
}

// The map as expected: 0xFF but for the bytes given.
std::vector<uint8_t> map_with(size_t len, std::vector<std::pair<size_t, uint8_t>> bytes) {
  std::vector<uint8_t> m(len, 0xFF);
  for (auto [at, v] : bytes) m[at] = v;
  return m;
}

TEST(EfuseWalk8822c, Packing) {
  struct Row {
    std::string name;
    std::vector<uint8_t> efuse;
    std::set<uint16_t> failing;
    std::vector<std::pair<size_t, uint8_t>> expected;
    int reads;
  };
  const Row rows[] = {
      {"all 0xFF", {}, {}, {}, 1},
      {"one-byte header, all words",
       {0x10, 1, 2, 3, 4, 5, 6, 7, 8},
       {},
       {{8, 1}, {9, 2}, {10, 3}, {11, 4}, {12, 5}, {13, 6}, {14, 7}, {15, 8}},
       10},
      {"word enables 0x0E store word 0 only", {0x2E, 0xAA, 0xBB}, {}, {{16, 0xAA}, {17, 0xBB}}, 4},
      {"word enables 0x04 store words 0, 1 and 3",
       {0x04, 1, 2, 3, 4, 5, 6},
       {},
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {6, 5}, {7, 6}},
       8},
      {"an empty two-byte header is skipped", {0x0F, 0x0F, 0x1E, 0x11, 0x22}, {}, {{8, 0x11}, {9, 0x22}}, 6},
      // Block 0x2B: bits 0-2 (3) in bits 5-7 of the first byte, bits 3-6
      // (5) in bits 4-7 of the second.
      {"two-byte header", {0x6F, 0x5E, 0xCD, 0xEF}, {}, {{0x158, 0xCD}, {0x159, 0xEF}}, 5},
      {"a failed header read ends the walk", {0x1E, 1, 2, 0x2E, 3, 4}, {3}, {{8, 1}, {9, 2}}, 4},
      {"a failed data read gives 0xFF", {0x1E, 1, 2, 0x2E, 3, 4}, {1}, {{9, 2}, {16, 3}, {17, 4}}, 7},
  };
  for (const auto& row : rows) {
    Efuse e{row.efuse, row.failing};
    EXPECT_EQ(walk_c(e, 512), map_with(512, row.expected)) << row.name;
    EXPECT_EQ(e.reads, row.reads) << row.name;
  }
}

TEST(EfuseWalk8822c, BlocksBeyondTheMapLengthAreDroppedNotSkipped) {
  const std::vector<uint8_t> image = {0x0E, 1, 2, 0x2E, 3, 4, 0x1E, 5, 6};
  Efuse whole{image};
  const auto full = walk_c(whole, 512);
  Efuse cut{image};
  const auto part = walk_c(cut, 16);
  EXPECT_EQ(cut.reads, whole.reads);
  EXPECT_EQ(part, std::vector<uint8_t>(full.begin(), full.begin() + 16));
  EXPECT_EQ(part[8], 5);
}

TEST(EfuseWalk8822c, StopsAtTheEndOfTheEfuse) {
  // A two-byte header in the last byte ends the walk; a block whose data
  // runs past 1023 stores 0xFF for the missing bytes without reading them.
  Efuse last{std::vector<uint8_t>(1024, 0x00)};
  for (size_t i = 0; i < 1023; i += 3) last.bytes[i] = 0x0E, last.bytes[i + 1] = 0x11, last.bytes[i + 2] = 0x22;
  last.bytes[1023] = 0x0F;
  walk_c(last, 16);
  EXPECT_EQ(last.reads, 1024);

  Efuse tail{std::vector<uint8_t>(1024, 0x00)};
  for (size_t i = 0; i < 1020; i += 3) tail.bytes[i] = 0x0E, tail.bytes[i + 1] = 0x11, tail.bytes[i + 2] = 0x22;
  tail.bytes[1020] = 0x1C;  // block 1, words 0 and 1 from 1021
  tail.bytes[1021] = 0xA1;
  tail.bytes[1022] = 0xA2;
  tail.bytes[1023] = 0xA3;
  const auto map = walk_c(tail, 16);
  EXPECT_EQ(tail.reads, 1024);
  EXPECT_EQ(map[8], 0xA1);
  EXPECT_EQ(map[9], 0xA2);
  EXPECT_EQ(map[10], 0xA3);
  EXPECT_EQ(map[11], 0xFF);
}

// RTL8822E packing: two header bytes, 0x3 in the high nibble of the first.
std::vector<uint8_t> block_e(uint8_t block, uint8_t enables, std::vector<uint8_t> data) {
  std::vector<uint8_t> out = {uint8_t(0x30 | block >> 4), uint8_t((block & 0x0F) << 4 | enables)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(EfuseWalk8822e, PackingAndEnds) {
  struct Row {
    std::string name;
    std::vector<uint8_t> efuse;
    std::set<uint16_t> failing;
    std::vector<std::pair<size_t, uint8_t>> expected;
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Row> rows = {
      {"all 0xFF", {}, {}, {}},
      {"a high block", block_e(0x2A, 0x0E, {7, 8}), {}, {{0x150, 7}, {0x151, 8}}},
      {"a 0x2X header ends the map",
       cat({block_e(1, 0x0E, {1, 2}), {0x21, 0x0E, 3, 4}, block_e(2, 0x0E, {5, 6})}),
       {},
       {{8, 1}, {9, 2}}},
      {"a failed header read is a blank", cat({{0x00}, block_e(1, 0x0E, {1, 2})}), {0}, {{8, 1}, {9, 2}}},
      {"a failed data read gives 0xFF", block_e(1, 0x0E, {1, 2}), {2}, {{9, 2}}},
  };
  for (int run : {63, 64}) {
    // A run of blank positions between two blocks.
    auto image = block_e(1, 0x0E, {1, 2});
    image.insert(image.end(), size_t(run), 0xFF);
    auto more = block_e(2, 0x0E, {3, 4});
    image.insert(image.end(), more.begin(), more.end());
    std::vector<std::pair<size_t, uint8_t>> expected = {{8, 1}, {9, 2}};
    if (run == 63) expected.insert(expected.end(), {{16, 3}, {17, 4}});
    rows.push_back({std::to_string(run) + " blanks in a row", image, {}, expected});
  }
  for (const auto& row : rows) {
    Efuse e{row.efuse, row.failing};
    EXPECT_EQ(walk_e(e, 512), map_with(512, row.expected)) << row.name;
  }
}

TEST(EfuseWalk8822e, BlanksAtTheStartEndTheMapAfter64Reads) {
  Efuse e;
  walk_e(e, 512);
  EXPECT_EQ(e.reads, 64);
}

}  // namespace
