// Radiotap walking, rate decoding, the hardware rate table and the
// sequence number.

#include "driver/radiotap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using quarnell::decode_radiotap_tx;
using quarnell::RadiotapTx;

// Builds a header: the present words, then fields appended at their
// alignment from the header's start; the length is filled in at the end.
struct Rt {
  // The four fixed bytes come first: version 0, a pad byte, and the two length bytes that done()
  // fills in.
  std::vector<uint8_t> b = {0, 0, 0, 0};
  explicit Rt(std::vector<uint32_t> present) {
    for (uint32_t p : present) put32(p);
  }
  // Pads with zeros until the size is a multiple of a, so it has to run just before the field it
  // aligns. At 17 bytes, align(2) adds one and the next field starts at 18.
  Rt& align(size_t a) {
    while (b.size() % a) b.push_back(0);
    return *this;
  }
  Rt& put(std::vector<uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Rt& put16(uint16_t v) { return put({uint8_t(v), uint8_t(v >> 8)}); }
  Rt& put32(uint32_t v) { return put({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  // Patches the length low byte first and returns a copy, so the builder stays usable and a test
  // may call this twice.
  std::vector<uint8_t> done() {
    b[2] = uint8_t(b.size());
    b[3] = uint8_t(b.size() >> 8);
    return b;
  }
};

constexpr uint32_t bit(int n) { return 1u << n; }

// An MCS field: known, flags, index.
std::vector<uint8_t> mcs(uint8_t known, uint8_t flags, uint8_t index) { return {known, flags, index}; }

// A VHT field: known, flags, bandwidth, four MCS/NSS bytes, coding, group, partial AID.
Rt& vht(Rt& r, uint16_t known, uint8_t flags, uint8_t bw, uint8_t mcs_nss, uint8_t coding) {
  // The field is 12 bytes: two for known, then ten more. Only the first of the four MCS/NSS bytes
  // is set; its high nibble is the MCS and its low nibble the stream count, so 0x92 is MCS 9 with
  // 2 streams.
  r.align(2).put16(known).put({flags, bw, mcs_nss, 0, 0, 0, coding, 0, 0, 0});
  return r;
}

RadiotapTx decode(const std::vector<uint8_t>& h) { return decode_radiotap_tx(h.data(), int(h.size())); }

// The offset is counted from the header's first byte so that tests can check alignment; standard
// is false for a field that belongs to a vendor namespace.
struct Field {
  int index;
  size_t offset;
  int size;
  bool standard;
};

// Every field the walker returns, and the walk's final result.
std::vector<Field> walk(const std::vector<uint8_t>& h, int* end_rc,
                        const ieee80211_radiotap_vendor_namespaces* vns = nullptr) {
  std::vector<Field> out;
  ieee80211_radiotap_iterator it;
  // When init refuses the header, the loop is skipped: the list comes back empty and end_rc holds
  // init's own error.
  int rc = ieee80211_radiotap_iterator_init(&it, h.data(), int(h.size()), vns);
  while (rc == 0) {
    // A nonzero result ends the walk and brings no field. The tests expect -2 after the last field
    // and -22 for a malformed header.
    rc = ieee80211_radiotap_iterator_next(&it);
    if (rc == 0) {
      out.push_back({it.this_arg_index, size_t(it.this_arg - h.data()), it.this_arg_size,
                     it.is_radiotap_ns != 0});
    }
  }
  *end_rc = rc;
  return out;
}

// A legacy rate is kept in 500 kb/s units, so 0x6C is 108. HT codes are 128 plus the index, and an
// index above 31 falls back to 128. VHT codes are 160 + 10 * (streams - 1) + MCS: 2 streams at MCS
// 9 give 160 + 10 + 9 = 179.
TEST(Radiotap, DecodesRateFields) {
  struct Row {
    const char* name;
    std::vector<uint8_t> header;
    RadiotapTx want;
  };
  // Bit 29 keeps the second word in the radiotap namespace, so its bit 19 means MCS again. The
  // first field sets 40 MHz; the second gives index 5 and a 20 MHz flag. The row expects 128 + 5 =
  // 133 with bw still 1, so the first field's 40 MHz has to stay.
  Rt two_mcs({bit(19) | bit(29) | bit(31), bit(19)});
  two_mcs.put(mcs(0x01, 0x01, 3)).put(mcs(0x03, 0x00, 5));
  Rt rate_then_vht_nss0({bit(2) | bit(21)});
  rate_then_vht_nss0.put({0x6C});
  // The stream nibble of 0x90 is 0, which names no valid rate, so the 108 from the rate field
  // before it must survive.
  vht(rate_then_vht_nss0, 0x0000, 0, 0, 0x90, 0);
  Rt vht_2x9({bit(21)});
  vht(vht_2x9, 0x0040, 0, 4, 0x92, 0);
  Rt vht_6x12({bit(21)});
  // 6 streams at MCS 12 are both beyond the table. The row expects 199, which is 160 + 30 + 9, the
  // code for 4 streams at MCS 9.
  vht(vht_6x12, 0x0040 | 0x0005, 0x05, 11, 0xC6, 1);
  const Row rows[] = {
      {"rate 0x6C", Rt({bit(2)}).put({0x6C}).done(), {108, false, 0, false, 0}},
      {"MCS 7 with every option", Rt({bit(19)}).put(mcs(0x37, 0x15, 7)).done(), {135, true, 1, true, 0}},
      {"MCS index 32", Rt({bit(19)}).put(mcs(0x02, 0, 32)).done(), {128, false, 0, false, 0}},
      {"MCS index 127", Rt({bit(19)}).put(mcs(0x02, 0, 127)).done(), {128, false, 0, false, 0}},
      {"MCS index 128", Rt({bit(19)}).put(mcs(0x02, 0, 128)).done(), {128, false, 0, false, 0}},
      {"MCS index 200", Rt({bit(19)}).put(mcs(0x02, 0, 200)).done(), {128, false, 0, false, 0}},
      {"MCS STBC 2 known", Rt({bit(19)}).put(mcs(0x20, 0x40, 0)).done(), {2, false, 0, false, 2}},
      {"VHT 2 streams MCS 9, 80 MHz", vht_2x9.done(), {179, false, 2, false, 0}},
      {"VHT 6 streams MCS 12, bw code 11", vht_6x12.done(), {199, true, 0, true, 1}},
      {"VHT NSS 0 keeps the rate", rate_then_vht_nss0.done(), {108, false, 0, false, 0}},
      {"second MCS field without 40 MHz", two_mcs.done(), {133, false, 1, false, 0}},
  };
  for (const Row& row : rows) {
    const RadiotapTx got = decode(row.header);
    EXPECT_EQ(got.rate_code, row.want.rate_code) << row.name;
    EXPECT_EQ(got.short_gi, row.want.short_gi) << row.name;
    EXPECT_EQ(got.bw, row.want.bw) << row.name;
    EXPECT_EQ(got.ldpc, row.want.ldpc) << row.name;
    EXPECT_EQ(got.stbc, row.want.stbc) << row.name;
  }
}

TEST(Radiotap, ReferenceDecoderPrintsItsSample) {
  testing::internal::CaptureStdout();
  const int rc = parse_radiotap();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1);
  // The text is compared character by character, so a change to the decoder's print format has to
  // be made here too. Rate 129 is HT index 1.
  EXPECT_EQ(out, "fixed rate:129\nsgi =0, bandwdith=0, ldpc=0, stbc=0\n");
}

TEST(Radiotap, InitRefusesMalformedHeaders) {
  const std::vector<uint8_t> ok = Rt({bit(2)}).put({0x6C}).done();
  struct Row {
    const char* name;
    std::vector<uint8_t> header;
    // The buffer size told to init, kept apart from the length inside the header so that a row can
    // make the two disagree.
    int max_length;
  };
  // Three bitmaps fill bytes 4 to 15. With the length cut to 12, the second bitmap still announces
  // a third one that lies outside the header.
  std::vector<uint8_t> truncated_ext = Rt({bit(31), bit(31), 0}).done();
  truncated_ext[2] = 12;  // ends inside the third bitmap
  std::vector<uint8_t> version1 = ok;
  version1[0] = 1;
  std::vector<uint8_t> length4 = ok;
  // A length of 4 is less than the 8 bytes that the fixed part and one bitmap take.
  length4[2] = 4;
  const Row rows[] = {
      {"extended bitmaps past the length", truncated_ext, int(truncated_ext.size())},
      {"length above the maximum", ok, int(ok.size()) - 1},
      {"version 1", version1, int(version1.size())},
      {"buffer of 7 bytes", ok, 7},
      {"negative maximum", ok, -1},
      {"header length 4", length4, int(length4.size())},
  };
  for (const Row& row : rows) {
    ieee80211_radiotap_iterator it;
    EXPECT_EQ(ieee80211_radiotap_iterator_init(&it, row.header.data(), row.max_length, nullptr), -22)
        << row.name;
  }
  ieee80211_radiotap_iterator it;
  // The unchanged header is accepted, which shows that each refusal above comes from the one thing
  // its row altered.
  EXPECT_EQ(ieee80211_radiotap_iterator_init(&it, ok.data(), int(ok.size()), nullptr), 0);
  EXPECT_EQ(ieee80211_radiotap_iterator_init(&it, nullptr, 64, nullptr), -22);
}

TEST(Radiotap, FieldsAreAlignedFromTheHeaderStart) {
  // Two present words put the TSFT at byte 12 before alignment.
  Rt r({bit(0) | bit(1) | bit(31), 0});
  r.align(8).put({1, 2, 3, 4, 5, 6, 7, 8}).put({0x10});
  int rc = 0;
  const std::vector<Field> f = walk(r.done(), &rc);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].index, 0);
  // Byte 12 rounded up to a multiple of 8 is 16. Alignment counted from the end of the bitmaps
  // would have given 12.
  EXPECT_EQ(f[0].offset, 16u);
  EXPECT_EQ(f[0].size, 8);
  EXPECT_EQ(f[1].index, 1);
  EXPECT_EQ(f[1].offset, 24u);
  EXPECT_EQ(rc, -2);
}

TEST(Radiotap, UnassignedFieldEndsTheStandardNamespace) {
  Rt r({bit(2) | bit(18) | bit(19)});
  r.put({0x6C}).put(mcs(0x02, 0, 5));
  int rc = 0;
  const std::vector<Field> f = walk(r.done(), &rc);
  // The walker has no size for bit 18 and so cannot step over it. The MCS field behind it is not
  // returned, and decoding keeps 108 instead of 128 + 5 = 133.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].index, 2);
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(decode(r.done()).rate_code, 108);
}

TEST(Radiotap, FieldEndingPastTheHeaderFails) {
  std::vector<uint8_t> h = Rt({bit(21)}).put16(0).done();  // VHT needs 12 bytes
  int rc = 0;
  EXPECT_TRUE(walk(h, &rc).empty());
  // The field would run from byte 8 to 20 in a header of 10 bytes. The result is -22, not the -2
  // of a normal end, so a caller can tell the two apart.
  EXPECT_EQ(rc, -22);
}

TEST(Radiotap, VendorNamespaces) {
  // Bitmap 0: rate, vendor namespace, more. Bitmap 1 (the vendor's): its
  // fields 0 and 1, back to radiotap, more. Bitmap 2: MCS.
  auto header = [](uint8_t subns) {
    // Only the sub-namespace byte varies, so the same layout serves both a vendor block that the
    // list knows (5) and one it does not (6).
    Rt r({bit(2) | bit(30) | bit(31), bit(0) | bit(1) | bit(29) | bit(31), bit(19)});
    r.put({0x0C});                                     // rate at 16
    r.align(2).put({0x00, 0x11, 0x22, subns, 8, 0});   // vendor header at 18, 8 data bytes
    r.put({0xA1});                                     // vendor field 0 (1 byte) at 24
    // The 8 data bytes are one for field 0, three of padding and four for field 1, which ends at
    // 32 where the MCS starts.
    r.align(4).put({0xB1, 0xB2, 0xB3, 0xB4});          // vendor field 1 (align 4) at 28
    r.put({0x02, 0x00, 9});                            // MCS at 32
    return r.done();
  };
  static const radiotap_align_size kVendorFields[] = {{1, 1}, {4, 4}};
  static const ieee80211_radiotap_namespace kNs[] = {{kVendorFields, 2, 0x001122, 5}};
  const ieee80211_radiotap_vendor_namespaces vns = {kNs, 1};

  int rc = 0;
  std::vector<Field> f = walk(header(5), &rc, &vns);
  // With a known namespace the vendor header itself is not returned, just the two fields inside
  // it.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].index, 2);
  EXPECT_EQ(f[1].index, 0);
  EXPECT_FALSE(f[1].standard);
  EXPECT_EQ(f[1].offset, 24u);
  EXPECT_EQ(f[2].index, 1);
  EXPECT_EQ(f[2].offset, 28u);
  EXPECT_EQ(f[2].size, 4);
  EXPECT_EQ(f[3].index, 19);
  EXPECT_TRUE(f[3].standard);
  EXPECT_EQ(f[3].offset, 32u);
  EXPECT_EQ(rc, -2);

  // Another sub-namespace: one raw block of header and data, then the walk
  // goes on in the standard namespace.
  f = walk(header(6), &rc, &vns);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1].index, 30);
  EXPECT_EQ(f[1].offset, 18u);
  EXPECT_EQ(f[1].size, 6 + 8);
  EXPECT_EQ(f[2].index, 19);
  EXPECT_EQ(f[2].offset, 32u);
  EXPECT_EQ(rc, -2);

  // Without a namespace list the same; the MCS after it still decodes.
  EXPECT_EQ(walk(header(5), &rc, nullptr).size(), 3u);
  // The MCS index after the vendor block is 9, so the code is 128 + 9 = 137. The temporary vector
  // lives until the full expression ends, which keeps its pointer valid during the call.
  EXPECT_EQ(decode_radiotap_tx(header(5).data(), 64, &vns).rate_code, 137);
}

TEST(Radiotap, AnyBytesStayInsideTheHeader) {
  // Each header sits in a heap block of exactly its length: a read past it
  // is an address-sanitizer finding.
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    const size_t len = 8 + rng() % 56;
    auto buf = std::make_unique<uint8_t[]>(len);
    for (size_t i = 0; i < len; ++i) buf[i] = uint8_t(rng());
    buf[0] = 0;
    // The stated length runs from 0 to len + 3, so it may be too short for a header or point past
    // the block. It stays below 256, which is why the high byte can be 0.
    buf[2] = uint8_t(rng() % (len + 4));
    buf[3] = 0;
    const int max_length = int(len) - int(rng() % 3);
    ieee80211_radiotap_iterator it;
    int rc = ieee80211_radiotap_iterator_init(&it, buf.get(), max_length, nullptr);
    int fields = 0;
    // The cap keeps a walker that stops advancing from hanging the test; rc would then still be 0
    // and fail the check after the loop.
    while (rc == 0 && fields < 1000) {
      rc = ieee80211_radiotap_iterator_next(&it);
      if (rc == 0) {
        ++fields;
        ASSERT_GE(it.this_arg, buf.get());
        ASSERT_LE(it.this_arg + it.this_arg_size, buf.get() + len);
      }
    }
    ASSERT_TRUE(rc == -2 || rc == -22) << rc;
    decode_radiotap_tx(buf.get(), max_length);
  }
}

TEST(Radiotap, HardwareRateIndex) {
  struct Row {
    uint8_t code;
    uint8_t index;
  };
  // Legacy codes map to 0 to 11, with 5.5 and 11 Mb/s (11 and 22) ahead of 6 Mb/s (12). From 128
  // to 199 the index is the code minus 116, so 199 gives 83. Codes outside the table give 0, the
  // same index as code 2.
  const Row rows[] = {{2, 0},    {4, 1},    {11, 2},   {22, 3},   {12, 4},  {18, 5},
                      {24, 6},   {36, 7},   {48, 8},   {72, 9},   {96, 10}, {108, 11},
                      {128, 12}, {159, 43}, {160, 44}, {199, 83}, {200, 0}, {3, 0},
                      {127, 0},  {0, 0},    {255, 0}};
  for (const Row& row : rows) EXPECT_EQ(MRateToHwRate(row.code), row.index) << int(row.code);
}

TEST(Radiotap, SequenceNumber) {
  std::vector<uint8_t> frame(24, 0);
  frame[22] = 0x30;
  frame[23] = 0x12;
  // Bytes 22 and 23 hold 0x1230 low byte first. The low four bits are the fragment number, so
  // shifting them out leaves 0x123.
  EXPECT_EQ(GetSequence(frame.data(), frame.size()), 0x123);
  // One byte short of the sequence field, the answer is 0 rather than a read past the end.
  EXPECT_EQ(GetSequence(frame.data(), 23), 0);
  EXPECT_EQ(GetSequence(nullptr, 24), 0);
}

}  // namespace
