// Stream faults as a reader meets them: in the transfers that arrive, their
// lengths, descriptors, trailer words and bank bytes.
#include "host.h"

#include <cstring>
#include <numeric>

namespace sim::chip::testing {
namespace {

// Lengths of a part and of a trailer transfer, each with a 24-byte descriptor. A part carries
// 16352 bank bytes; the trailer carries the bank's first 128 bytes and ten 4-byte words: 24 + 128
// + 40 = 192. Four parts and those 128 bytes make a 65536-byte bank.
constexpr int P = 16376, T = 192;

struct StreamFaultsTest : ChipFixture {
  // The first n transfers of a test-pattern stream with these faults.
  std::vector<BulkIn::Transfer> transfers(std::vector<StreamFault> const& faults, int n,
                                          std::unique_ptr<Rtl8822b>* keep = nullptr, int depth = 256) {
    Options o;
    o.faults.stream = faults;
    auto chip = make(o);
    chip->preset_brought_up(36, 20);
    Host h(*chip);
    StreamSetup s;
    s.test_pattern = true;
    EXPECT_EQ(start_stream(h, s), 1);
    BulkIn in(*chip, clock, depth);
    std::vector<BulkIn::Transfer> out;
    for (int k = 0; k < n; ++k) {
      auto t = in.next();
      // The stream may run dry first, so the result can hold fewer than n transfers.
      if (!t) break;
      out.push_back(std::move(*t));
    }
    // Moving the pointer leaves the chip itself in place, so the BulkIn above keeps a valid
    // reference until it goes out of scope.
    if (keep) *keep = std::move(chip);
    return out;
  }
};

// What part and value mean depends on the kind. For strays and descriptors part 4 is the trailer,
// while move_stamp takes a trailer word index there; value may be a byte index, a length, a delay
// or an offset in the bank.
StreamFault fault(StreamFault::Kind kind, uint64_t bank, int part = 0, int64_t value = 0, int count = 1,
                  std::string form = "") {
  StreamFault f;
  f.kind = kind;
  f.bank = bank;
  f.part = part;
  f.value = value;
  f.count = count;
  f.form = std::move(form);
  return f;
}

std::vector<int> lengths(std::vector<BulkIn::Transfer> const& t) {
  std::vector<int> v;
  for (auto const& x : t) v.push_back(int(x.bytes.size()));
  return v;
}

uint32_t trailer_word(BulkIn::Transfer const& t, int w) {
  uint32_t v;
  std::memcpy(&v, t.bytes.data() + 152 + 4 * w, 4);
  return v;
}

using K = StreamFault::Kind;

TEST_F(StreamFaultsTest, FaultsThatChangeWhatArrives) {
  struct Case {
    const char* what;
    StreamFault fault;
    std::vector<int> expected;  // lengths from bank 1 on
  };
  // Without a short packet a transfer runs on into what follows. Part 1's first 8,192 bytes sent
  // twice make 8192 + 16376 = 24568, which arrive as 16384 and 8184. A cut part stops after 15360
  // bytes, whole packets, so the next one joins it: 15360 + 16376 = 16384 + 15352, or 15360 + 192
  // = 15552 before the trailer.
  const Case cases[] = {
      {"two 300-byte strays before part 1", fault(K::strays, 1, 1, 0, 2, "len300"), {P, 300, 300, P, P, P, T, P}},
      {"a non-C2H stray before part 0", fault(K::strays, 1, 0, 0, 1, "non_c2h"), {64, P, P, P, P, T, P}},
      {"an empty stray before the trailer", fault(K::strays, 1, 4, 0, 1, "len0"), {P, P, P, P, 0, T, P}},
      {"a 23-byte stray", fault(K::strays, 1, 2, 0, 1, "len23"), {P, P, 23, P, P, T, P}},
      {"the trailer after two parts", fault(K::early_trailer, 1, 2), {P, P, T, P}},
      {"the trailer after no part", fault(K::early_trailer, 1, 0), {T, P}},
      {"part 1's first 8,192 bytes twice", fault(K::head_twice, 1, 1, 8192), {P, 16384, 8184, P, P, T, P}},
      {"part 1's first 4,096 bytes twice", fault(K::head_twice, 1, 1, 4096), {P, 16384, 4088, P, P, T, P}},
      {"part 1 cut, then part 2", fault(K::cut_part, 1, 1), {P, 16384, 15352, P, T, P}},
      {"part 3 cut, then the trailer", fault(K::cut_part, 1, 3), {P, P, P, 15552, P}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = transfers({c.fault}, 5 + int(c.expected.size()));
    std::vector<int> expected(5, 0);
    std::fill(expected.begin(), expected.begin() + 4, P);
    expected[4] = T;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(lengths(got), expected);
  }
}

TEST_F(StreamFaultsTest, MoreThan256StraysInOneBank) {
  // 257 strays and bank 0's own five transfers make 262, so the last one must be the trailer.
  const auto got = transfers({fault(K::strays, 0, 2, 0, 257, "len300")}, 262);
  const auto v = lengths(got);
  EXPECT_EQ(std::count(v.begin(), v.end(), 300), 257);
  EXPECT_EQ(v.back(), T);
}

TEST_F(StreamFaultsTest, WrongDescriptorBytes) {
  // The value picks the descriptor byte, which comes out inverted: 0x80 ^ 0xFF = 0x7F. Bank 1
  // starts at transfer 5, so its part 2 is transfer 7 and its trailer, given as part 4, is
  // transfer 9.
  const auto got = transfers({fault(K::bad_descriptor, 1, 2, 3), fault(K::bad_descriptor, 1, 4, 0)}, 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[7].bytes[3], 0x7F) << "part 2's byte 3";
  EXPECT_EQ(got[6].bytes[3], 0x80) << "part 1 untouched";
  EXPECT_EQ(got[9].bytes[0], 0xA8 ^ 0xFF) << "the trailer's byte 0";
}

TEST_F(StreamFaultsTest, TrailerWordFaults) {
  // A run of three banks without faults is the baseline. The trailers of banks 1 and 2 are
  // transfers 9 and 14, and the comparison relies on two chips set up alike giving equal stamps.
  const auto plain = transfers({}, 15);
  struct Case {
    const char* what;
    std::vector<StreamFault> faults;
    std::array<int64_t, 10> change_bank1;  // added to each trailer word of bank 1
    std::array<int64_t, 10> change_bank2;
  };
  auto with_skips = [](bool skips) {
    StreamFault f = fault(K::seq_jump, 1, 0, 3);
    f.with_skips = skips;
    return f;
  };
  auto pulses = [](std::string form, int64_t n) {
    StreamFault f = fault(K::pulses, 1, 0, n);
    f.form = std::move(form);
    return f;
  };
  // Words: seq, due, part 0, ended, pulses, part 1, part 2, part 3, taken, skipped.
  const int64_t J = 3 * 1024;  // three banks' time
  // A jump with skips moves the time words by 3072, adds 3 skipped and lasts into bank 2. Part 2
  // late by 2000 also delays part 3, ended and taken, but bank 2 is back on time, so its changes
  // are all zero.
  const Case cases[] = {
      {"a jump of 3 with its skips", {with_skips(true)}, {3, J, J, J, 0, J, J, J, J, 3}, {3, J, J, J, 0, J, J, J, J, 3}},
      {"a jump of 3 without", {with_skips(false)}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"due moved by 7", {fault(K::move_stamp, 1, 1, 7)}, {0, 7, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"part 2 late by 2000", {fault(K::late_part, 1, 2, 2000)}, {0, 0, 0, 2000, 0, 0, 2000, 2000, 2000, 0}, {}},
      {"the bank ends late by 3000", {fault(K::late_bank, 1, 0, 3000)}, {0, 0, 0, 3000, 0, 0, 0, 0, 3000, 0}, {}},
      {"pulses up by 5", {pulses("", 5)}, {0, 0, 0, 0, 5, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 0, 0, 0, 0, 0}},
      {"pulses back", {pulses("back", 0)}, {0, 0, 0, 0, -1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"pulses by 2^31", {pulses("half", 0)}, {0, 0, 0, 0, 1ll << 31, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1ll << 31, 0, 0, 0, 0, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = transfers(c.faults, 15);
    ASSERT_EQ(got.size(), 15u);
    for (int w = 0; w < 10; ++w) {
      // The sum is taken in 64 bits and cut to 32, so a change of -1 or a counter that wraps comes
      // out right.
      EXPECT_EQ(trailer_word(got[9], w), uint32_t(trailer_word(plain[9], w) + uint64_t(c.change_bank1[size_t(w)])))
          << "bank 1 word " << w;
      EXPECT_EQ(trailer_word(got[14], w), uint32_t(trailer_word(plain[14], w) + uint64_t(c.change_bank2[size_t(w)])))
          << "bank 2 word " << w;
    }
  }
}

TEST_F(StreamFaultsTest, BankBytesAStaleCheckLooksAt) {
  const auto plain = transfers({}, 10);
  const auto got = transfers(
      {fault(K::stale_window, 1, 2), fault(K::sentinel, 1), fault(K::flip_ring, 1, 0, 30000),
       fault(K::stale_window, 1, 0), fault(K::flip_ring, 1, 0, 77)},
      10);
  // Puts bank 1, transfers 5 to 9, back in memory order: the trailer holds its first 128 bytes and
  // the parts hold the rest, 16352 each.
  auto bank = [](std::vector<BulkIn::Transfer> const& t) {
    std::vector<uint8_t> b(65536);
    for (int p = 0; p < 4; ++p) std::memcpy(b.data() + 128 + p * 16352, t[size_t(5 + p)].bytes.data() + 24, 16352);
    std::memcpy(b.data(), t[9].bytes.data() + 24, 128);
    return b;
  };
  const auto a = bank(plain), b = bank(got);
  const uint8_t tmpl[12] = {0xE0, 0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // A window starts 24 bytes before its part's data, for part 2 at 104 + 32704 = 32808. For part 0
  // it falls within the first 128 bytes, so that one arrives with the trailer.
  EXPECT_EQ(0, std::memcmp(b.data() + 104 + 2 * 16352, tmpl, 12));
  EXPECT_EQ(0, std::memcmp(b.data() + 104, tmpl, 12));
  uint64_t last;
  std::memcpy(&last, b.data() + 65528, 8);
  EXPECT_EQ(last, 0xA5A5A5A55E47F1E1ull);
  EXPECT_EQ(b[30000], uint8_t(a[30000] ^ 0xFF));
  EXPECT_EQ(b[77], uint8_t(a[77] ^ 0xFF));
  size_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  // An upper bound, since a written byte may equal the one it replaces: two 24-byte windows, the
  // 8-byte sentinel and two flipped bytes.
  EXPECT_LE(differ, 24u + 24u + 8u + 2u);
}

TEST_F(StreamFaultsTest, TheDeviceAsksToLeaveAtABank) {
  std::unique_ptr<Rtl8822b> chip;
  // Ten transfers are banks 0 and 1. Depth 1 keeps the reader from asking ahead, so bank 2 is
  // still untouched when the flag is first checked.
  auto got = transfers({fault(K::unplug, 2)}, 10, &chip, 1);
  EXPECT_FALSE(chip->wants_unplug());
  BulkIn in(*chip, clock, 1);
  EXPECT_FALSE(in.next().has_value()) << "nothing of bank 2";
  EXPECT_TRUE(chip->wants_unplug());
  EXPECT_EQ(chip->stream().frames, 10u);
}

TEST_F(StreamFaultsTest, NoFramesForTwoStarts) {
  Options o;
  StreamFault f = fault(K::no_frames, 0);
  // Starts count from 1: the first and second stay silent and the third streams.
  f.start = 1;
  f.count = 2;
  o.faults.stream.push_back(f);
  auto chip = make(o);
  chip->preset_brought_up(36, 20);
  Host h(*chip);
  StreamSetup s;
  s.test_pattern = true;
  for (int start = 1; start <= 3; ++start) {
    start_stream(h, s);
    BulkIn in(*chip, clock);
    EXPECT_EQ(in.next().has_value(), start == 3) << start;
  }
}

TEST_F(StreamFaultsTest, AWedgeAndThePulsesThatClearIt) {
  struct Case {
    const char* what;
    bool cleared_by_pulse;
    uint32_t wedge_us;
    bool host_pulse;
    bool continues;
    uint32_t pulses;
  };
  const Case cases[] = {
      {"a host pulse clears it", true, 0, true, true, 0},
      {"a host pulse does not", false, 0, true, false, 0},
      {"the image pulses by itself", true, 300, false, true, 1},
      {"nothing clears it", false, 300, false, false, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    StreamFault f = fault(K::wedge, 2);
    f.cleared_by_pulse = c.cleared_by_pulse;
    o.faults.stream.push_back(f);
    auto chip = make(o);
    chip->preset_brought_up(36, 20);
    Host h(*chip);
    StreamSetup s;
    s.test_pattern = true;
    s.wedge_us = c.wedge_us;
    ASSERT_EQ(start_stream(h, s), 1);
    BulkIn in(*chip, clock);
    Bank b;
    ASSERT_TRUE(read_bank(in, b));
    ASSERT_TRUE(read_bank(in, b));
    // With wedge_us at 0 the image does not pulse by itself, so the stall can be watched. In the
    // 300 cases this next() could bring the stream back and take a transfer that the checks below
    // count on.
    if (c.wedge_us == 0) {
      EXPECT_FALSE(in.next().has_value());
      EXPECT_EQ(h.rd(0x0294) & 0x10000u, 0x10000u);
    }
    if (c.host_pulse) {
      // The pulse drops bits 1 and 3 and then puts the old value back, so the register ends as it
      // began.
      const uint32_t v = h.rd(0x0100, 2);
      h.wr(0x0100, v & 0xFFF5, 2);
      h.wr(0x0100, v, 2);
    }
    auto t = in.next();
    EXPECT_EQ(t.has_value(), c.continues);
    if (t) {
      // The transfer in t was bank 2's first part; these four are its other parts and its trailer,
      // so read_bank below starts at bank 3.
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(in.next().has_value());
      EXPECT_EQ(h.rd(0x0294) & 0x10000u, 0u);
      Bank next;
      ASSERT_TRUE(read_bank(in, next));
      EXPECT_EQ(next.stamp[0], 3u);
      // A pulse by the host does not show in word 4; one by the image does.
      EXPECT_EQ(next.stamp[4], c.pulses);
    }
  }
}

}  // namespace
}  // namespace sim::chip::testing
