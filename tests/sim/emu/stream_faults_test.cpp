// The chip's stream faults, set in the bus record's chip block, as a host
// reading over libusb meets them: in the transfers' lengths, descriptors,
// trailer words and bank bytes; a halt and what the FIFO still holds; a
// wedged path and the pulses that clear it.

#include "tests/sim/emu/emu.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace sim::emu::test {
namespace {

using nlohmann::json;
constexpr int P = int(kPartBytes), T = int(kTrailerBytes);

class StreamFaults : public EmuTest {
 protected:
  // The first n packets of a test-pattern stream whose chip has these
  // faults.
  std::vector<Packet> packets(json faults, int n, size_t depth = 256) {
    Adapter a = brought_up(with_faults(std::move(faults)));
    InOrderReader reader(a.handle(), a.ctx(), depth);
    StreamSetup s;
    s.test_pattern = true;
    EXPECT_EQ(start_stream(*a.reg, reader, s), 1);
    std::vector<Packet> out;
    Packet p;
    while (int(out.size()) < n && take(reader, p)) out.push_back(p);
    return out;
  }
};

json stream_fault(std::string what, int bank, json more = json::object()) {
  json f = {{"kind", "stream"}, {"what", std::move(what)}, {"bank", bank}};
  f.update(more);
  return f;
}

std::vector<int> lengths(std::vector<Packet> const& t, size_t from = 0) {
  std::vector<int> v;
  for (size_t i = from; i < t.size(); ++i) v.push_back(int(t[i].bytes.size()));
  return v;
}

uint32_t word(Packet const& p, int w) { return le32(p.bytes.data() + 152 + 4 * w); }

// Bank 1's bytes from packets 5-9 of a stream without strays.
std::vector<uint8_t> bank1(std::vector<Packet> const& t) {
  std::vector<uint8_t> b(kBankBytes);
  for (int p = 0; p < 4; ++p) std::memcpy(b.data() + 128 + p * kPartData, t[size_t(5 + p)].bytes.data() + 24, kPartData);
  std::memcpy(b.data(), t[9].bytes.data() + 24, 128);
  return b;
}

TEST_F(StreamFaults, EachFaultShowsInTheTransfersOfItsBank) {
  const std::vector<Packet> plain = packets(json::array(), 15);
  // Words: seq, due, part 0, ended, pulses, part 1, part 2, part 3, taken, skipped.
  auto words_moved = [&](std::array<int64_t, 10> bank1_by, std::array<int64_t, 10> bank2_by) {
    return [=, &plain](std::vector<Packet> const& got) {
      for (int w = 0; w < 10; ++w) {
        EXPECT_EQ(word(got[9], w), uint32_t(word(plain[9], w) + uint64_t(bank1_by[size_t(w)]))) << "bank 1 word " << w;
        EXPECT_EQ(word(got[14], w), uint32_t(word(plain[14], w) + uint64_t(bank2_by[size_t(w)]))) << "bank 2 word " << w;
      }
    };
  };
  const int64_t J = 3 * 1024;  // three banks' time
  struct Case {
    const char* what;
    json faults;
    std::vector<int> lengths;  // from bank 1 on; empty: four parts and a trailer
    std::function<void(std::vector<Packet> const&)> check;
    int packets = 15;
  };
  const Case cases[] = {
      {"two 300-byte strays before part 1", {stream_fault("strays", 1, {{"part", 1}, {"count", 2}})},
       {P, 300, 300, P, P, P, T}, nullptr},
      {"a stray that is no chip-to-host packet, before part 0",
       {stream_fault("strays", 1, {{"part", 0}, {"form", "non_c2h"}})}, {64, P, P, P, P, T},
       [](auto const& got) { EXPECT_EQ(got[5].bytes[11] & 0x10, 0); }},
      {"an empty stray before the trailer", {stream_fault("strays", 1, {{"part", 4}, {"form", "len0"}})},
       {P, P, P, P, 0, T}, nullptr},
      {"a 23-byte stray", {stream_fault("strays", 1, {{"part", 2}, {"form", "len23"}})}, {P, P, 23, P, P, T},
       nullptr},
      {"257 strays in one bank", {stream_fault("strays", 1, {{"part", 2}, {"count", 257}})}, {},
       [](auto const& got) {
         const auto v = lengths(got);
         EXPECT_EQ(std::count(v.begin(), v.end(), 300), 257);
         EXPECT_EQ(v.back(), T);
       },
       10 + 257},
      {"the trailer after two parts", {stream_fault("early_trailer", 1, {{"part", 2}})}, {P, P, T, P}, nullptr},
      {"part 1's first 8,192 bytes, then the whole part",
       {stream_fault("head_twice", 1, {{"part", 1}, {"value", 8192}})}, {P, 16384, 8184, P, P, T}, nullptr},
      {"part 1 cut to 15,360 bytes, then part 2", {stream_fault("cut_part", 1, {{"part", 1}})},
       {P, 16384, 15352, P, T}, nullptr},
      {"part 3 cut, the trailer behind it", {stream_fault("cut_part", 1, {{"part", 3}})}, {P, P, P, 15552, P},
       nullptr},
      {"part 2's descriptor byte 3 and the trailer's byte 0",
       {stream_fault("bad_descriptor", 1, {{"part", 2}, {"value", 3}}),
        stream_fault("bad_descriptor", 1, {{"part", 4}, {"value", 0}})},
       {},
       [](auto const& got) {
         EXPECT_EQ(got[7].bytes[3], 0x7F);
         EXPECT_EQ(got[6].bytes[3], 0x80) << "part 1 untouched";
         EXPECT_EQ(got[9].bytes[0], 0xA8 ^ 0xFF);
       }},
      {"a jump of 3 with its skips", {stream_fault("seq_jump", 1, {{"value", 3}})}, {},
       words_moved({3, J, J, J, 0, J, J, J, J, 3}, {3, J, J, J, 0, J, J, J, J, 3})},
      {"a jump of 3 without", {stream_fault("seq_jump", 1, {{"value", 3}, {"with_skips", false}})}, {},
       words_moved({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"due moved by 7", {stream_fault("move_stamp", 1, {{"part", 1}, {"value", 7}})}, {},
       words_moved({0, 7, 0, 0, 0, 0, 0, 0, 0, 0}, {})},
      {"part 2 late by 2000", {stream_fault("late_part", 1, {{"part", 2}, {"value", 2000}})}, {},
       words_moved({0, 0, 0, 2000, 0, 0, 2000, 2000, 2000, 0}, {})},
      {"the bank ends 3000 late", {stream_fault("late_bank", 1, {{"value", 3000}})}, {},
       words_moved({0, 0, 0, 3000, 0, 0, 0, 0, 3000, 0}, {})},
      {"pulses up by 5", {stream_fault("pulses", 1, {{"value", 5}})}, {},
       words_moved({0, 0, 0, 0, 5, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 0, 0, 0, 0, 0})},
      {"pulses back by one", {stream_fault("pulses", 1, {{"form", "back"}})}, {},
       words_moved({0, 0, 0, 0, -1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, -1, 0, 0, 0, 0, 0})},
      {"pulses up by 2^31", {stream_fault("pulses", 1, {{"form", "half"}})}, {},
       words_moved({0, 0, 0, 0, 1ll << 31, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1ll << 31, 0, 0, 0, 0, 0})},
      {"stale windows, the sentinel, flipped ring bytes",
       {stream_fault("stale_window", 1, {{"part", 2}}), stream_fault("stale_window", 1, {{"part", 0}}),
        stream_fault("sentinel", 1), stream_fault("flip_ring", 1, {{"value", 30000}}),
        stream_fault("flip_ring", 1, {{"value", 77}})},
       {},
       [&plain](auto const& got) {
         const auto a = bank1(plain), b = bank1(got);
         for (uint32_t at : {104u, 104u + 2 * kPartData}) {
           EXPECT_TRUE(std::equal(kPartTemplate.begin(), kPartTemplate.end(), b.begin() + at)) << at;
         }
         uint64_t last;
         std::memcpy(&last, b.data() + kBankBytes - 8, 8);
         EXPECT_EQ(last, 0xA5A5A5A55E47F1E1ull);
         EXPECT_EQ(b[30000], uint8_t(a[30000] ^ 0xFF));
         EXPECT_EQ(b[77], uint8_t(a[77] ^ 0xFF));
         size_t differ = 0;
         for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
         EXPECT_LE(differ, 24u + 24u + 8u + 2u);
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = size_t(c.packets);
    const auto got = packets(c.faults, c.packets);
    ASSERT_EQ(got.size(), n);
    const std::vector<int> all = lengths(got);
    const std::vector<int> bank0 = {P, P, P, P, T};
    EXPECT_EQ(std::vector<int>(all.begin(), all.begin() + 5), bank0) << "bank 0 as it was";
    if (!c.lengths.empty()) {
      ASSERT_GE(all.size(), 5 + c.lengths.size());
      EXPECT_EQ(std::vector<int>(all.begin() + 5, all.begin() + 5 + long(c.lengths.size())), c.lengths);
    }
    if (c.check) c.check(got);
  }
}

TEST_F(StreamFaults, NoFramesForTwoStartsThenTheThird) {
  Adapter a = brought_up(with_faults({stream_fault("no_frames", 0, {{"start", 1}, {"count", 2}})}));
  StreamSetup s;
  s.test_pattern = true;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    InOrderReader reader(a.handle(), a.ctx(), 16);
    start_stream(*a.reg, reader, s, start > 1);
    Packet p;
    EXPECT_EQ(take(reader, p, 40), start == 3);
    Cpu(*a.reg).halt();
  }
}

TEST_F(StreamFaults, AHaltEndsTheFramesAtItsControlTransferButTheFifosFramesStillCome) {
  for (int left : {0, 3}) {
    SCOPED_TRACE(left);
    Adapter a = brought_up(left > 0 ? with_faults({stream_fault("fifo_at_halt", 0, {{"count", left}})})
                                    : json{{"model", "rtl8822b"}});
    InOrderReader reader(a.handle(), a.ctx(), 2);
    StreamSetup s;
    s.test_pattern = true;
    ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
    Packet p;
    ASSERT_TRUE(take(reader, p, 200, false));
    ASSERT_TRUE(take(reader, p, 200, false));
    const uint64_t frames = a.chip->stream().frames;
    EXPECT_EQ(frames, 2u) << "parts 0 and 1, one per transfer posted";
    Cpu(*a.reg).halt();
    EXPECT_FALSE(a.chip->stream().running);
    // Transfers posted after the halt get what the FIFO held, nothing more.
    reader.repost_held();
    std::vector<int> got;
    for (int k = 0; k < 8 && take(reader, p, 50); ++k) got.push_back(int(p.bytes.size()));
    const std::vector<int> leftovers = left == 0 ? std::vector<int>{} : std::vector<int>{P, P, T};
    EXPECT_EQ(got, leftovers) << "parts 2 and 3, the trailer";
    EXPECT_EQ(a.chip->stream().frames, frames + uint64_t(left));
  }
}

TEST_F(StreamFaults, AWedgeAndThePulsesThatClearIt) {
  struct Case {
    const char* what;
    bool cleared_by_pulse;
    uint32_t wedge_us;
    bool host_pulse;
    bool continues;
    uint32_t pulses;  // in the trailer after the wedge
  } const cases[] = {
      {"a host pulse clears it", true, 0, true, true, 0},
      {"a host pulse does not", false, 0, true, false, 0},
      {"the image pulses by itself", true, 300, false, true, 1},
      {"nothing clears it", false, 300, false, false, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Adapter a = brought_up(with_faults({stream_fault("wedge", 2, {{"cleared_by_pulse", c.cleared_by_pulse}})}));
    InOrderReader reader(a.handle(), a.ctx(), 256);
    StreamSetup s;
    s.test_pattern = true;
    s.wedge_us = c.wedge_us;
    ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
    Bank b;
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    if (c.wedge_us == 0) {
      Packet p;
      EXPECT_FALSE(take(reader, p, 20));
      EXPECT_EQ(a.reg->rd(0x0294, 4) & 0x10000u, 0x10000u);
    }
    if (c.host_pulse) {
      const uint32_t v = a.reg->rd(0x0100, 2);
      a.reg->wr(0x0100, v & 0xFFF5, 2);
      a.reg->wr(0x0100, v, 2);
    }
    const bool more = read_bank(reader, b, 20);
    EXPECT_EQ(more, c.continues) << b.error;
    if (more) {
      EXPECT_EQ(b.stamp[0], 2u);
      EXPECT_EQ(a.reg->rd(0x0294, 4) & 0x10000u, 0u);
      EXPECT_EQ(b.stamp[4], c.pulses);
    }
  }
}

}  // namespace
}  // namespace sim::emu::test
