// The Jaguar3 CPU and what runs on it: the die's firmware after a download
// through reserved pages and DMA channel 0, the sampler's stream image,
// anything else; bulk-OUT records and the H2C channel switch.
#include "j3_fixture.h"

#include "sampler/chip_images.h"

#include <libusb-1.0/libusb.h>

#include <cstring>

namespace sim::chip::testing {
namespace {

using Firmware = J3Fixture;

// Reads a little-endian word byte by byte, so the pointer needs no alignment.
uint32_t get32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Downloads a whole image, then compares the chip's memory with the file piece by piece. The
// result must be the die's own firmware running, with 0xC078 in the ready register.
TEST_F(Firmware, TheDownloadLandsEachPieceAndBootsAtTheFirstRead) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    J3Bench b(make(die));
    const std::vector<uint8_t> fw = firmware_of(die);
    ASSERT_TRUE(b.host.download_firmware(fw.data(), fw.size()));
    EXPECT_TRUE(b.host.every_poll_first_read());
    EXPECT_EQ(b.host.polls.back().what, "firmware ready");
    EXPECT_EQ(b.chip->firmware().program, Program::maker);
    EXPECT_EQ(b.host.rd(0x0080, 2), 0xC078u);
    // The header gives the three piece sizes without their 8-byte trailers. The first piece
    // follows the 64-byte header, so the second starts at 64 + d + 8 and the third another i + 8
    // further on, which gives the offsets 72 + d and 80 + d + i below.
    const uint32_t d = get32(&fw[36]), i = get32(&fw[48]), e = get32(&fw[52]);
    struct Piece {
      uint32_t at, dest, len;
    };
    for (Piece const& p : {Piece{64, 0x200000, d + 8}, Piece{72 + d, 0x030000, i + 8}, Piece{80 + d + i, 0x100000, e + 8}}) {
      EXPECT_EQ(b.chip->memory(p.dest, p.len), std::vector<uint8_t>(fw.begin() + p.at, fw.begin() + p.at + p.len))
          << std::hex << p.dest;
    }
  }
}

// A refused image still leaves a program of kind "other" in the chip rather than none, and the
// ready value must not appear.
TEST_F(Firmware, AnythingButThisDiesWholeImageRunsNothing) {
  struct Case {
    char const* what;
    Die chip;
    std::function<std::vector<uint8_t>()> image;
  };
  const Case cases[] = {
      {"the RTL8822E image on an RTL8822C", Die::c, [] { return firmware_of(Die::e); }},
      {"the RTL8822C image on an RTL8822E", Die::e, [] { return firmware_of(Die::c); }},
      {"a flipped byte in IMEM", Die::c,
       [] {
         auto fw = firmware_of(Die::c);
         // With a first piece of 40960 bytes, IMEM starts at 72 + 40960 = 41032, so this flips a
         // bit 992 bytes into it.
         fw[64 + 40960 + 1000] ^= 0x01;
         return fw;
       }},
      {"a flipped byte in an EMEM trailer", Die::e,
       [] {
         auto fw = firmware_of(Die::e);
         // The last byte of the image belongs to the trailer, so the piece's data stays intact and
         // the mismatch lies in the trailer alone.
         fw.back() ^= 0x80;
         return fw;
       }},
      {"no EMEM piece", Die::e,
       [] {
         auto fw = firmware_of(Die::e);
         // The header bit and the bytes have to go together: the flag says there is no third
         // piece, and the cut at 80 plus both sizes keeps the first two with their trailers. What
         // is left is consistent in itself but incomplete for this die.
         fw[24] &= ~0x10;
         fw.resize(80 + get32(&fw[36]) + get32(&fw[48]));
         return fw;
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    J3Bench b(make(c.chip));
    const auto fw = c.image();
    EXPECT_FALSE(b.host.download_firmware(fw.data(), fw.size()));
    EXPECT_EQ(b.chip->firmware().program, Program::other);
    EXPECT_NE(b.host.rd(0x0080, 2), 0xC078u);
  }
}

TEST_F(Firmware, FaultsOfTheDownloadAndTheBoot) {
  struct Case {
    char const* what;
    std::function<void(Options&)> set;
    char const* failing_poll;  // null: the download fails elsewhere
  };
  // Builds a fault that withholds one kind of answer for good, so the host's poll for it runs out.
  auto delay = [](Answer a) {
    DelayFault f;
    f.answer = a;
    f.never = true;
    return f;
  };
  const Case cases[] = {
      {"firmware never ready", [&](Options& o) { o.faults.delays.push_back(delay(Answer::boot)); }, "firmware ready"},
      {"illegal key", [](Options& o) { o.faults.chip.illegal_key = true; }, "firmware ready"},
      {"DMA checksum error", [](Options& o) { o.faults.chip.iddma_checksum = true; }, nullptr},
      {"channel 0 never finishing", [&](Options& o) { o.faults.delays.push_back(delay(Answer::ddma)); }, "DMA channel 0 done"},
      {"channel 0 stuck busy", [](Options& o) { o.faults.j3.ddma_stuck_busy = true; }, "DMA channel 0 idle"},
      {"reserved page never valid", [&](Options& o) { o.faults.delays.push_back(delay(Answer::beacon)); },
       "reserved page valid"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    c.set(o);
    J3Bench b(make(Die::c, o));
    const auto fw = firmware_of(Die::c);
    EXPECT_FALSE(b.host.download_firmware(fw.data(), fw.size()));
    // A failed poll is the last one recorded and has 0 reads, which ties the failure to the
    // intended step. The checksum error has no such poll, as it is not a wait that runs out.
    if (c.failing_poll != nullptr) {
      ASSERT_FALSE(b.host.polls.empty());
      EXPECT_EQ(b.host.polls.back().what, c.failing_poll);
      EXPECT_EQ(b.host.polls.back().reads, 0);
    }
    // The boot poll fails here just as in the first case; the pattern in the upper 24 bits of
    // 0x10FC is what tells the two apart.
    if (std::string(c.what) == "illegal key") {
      EXPECT_EQ(b.host.rd(0x10FC) & 0xFFFFFF00u, 0xFAAAAA00u);
    }
  }
}

TEST_F(Firmware, HaltsStopTheFirmware) {
  struct Case {
    char const* what;
    uint32_t addr, value;
  };
  for (Case const& c : {Case{"0x0003 bit 2 cleared", 0x0003, 0xD8}, Case{"card disable", 0x0005, 0x02}}) {
    SCOPED_TRACE(c.what);
    J3Bench b(make(Die::e));
    // Start from a running firmware on channel 149, so that both the stop and an unchanged channel
    // can be observed.
    b.chip->preset_brought_up(149, 20);
    b.host.wr(c.addr, c.value, 1);
    EXPECT_EQ(b.chip->firmware().program, Program::none);
    // This command asks for channel 36 (byte 0x24). It is still recorded in the mailbox after the
    // halt, but without firmware it stays unconsumed.
    b.host.send_h2c(0x0200241D, 0);
    EXPECT_FALSE(b.chip->mailbox().back().consumed);
    EXPECT_EQ(b.chip->rf(0, 0x18) & 0xFF, 149u) << "no firmware switched the channel";
  }
}

TEST_F(Firmware, ReservedPagesCarryTheJaguar3Checksum) {
  J3Bench b(make(Die::c));
  std::vector<uint8_t> payload(200);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 3);
  // One pad unit: the checksum covers 56 bytes.
  std::vector<uint8_t> frame(56 + payload.size(), 0);
  // The length of 200 fits in one byte. The offset in byte 2 is 56, the 48-byte descriptor plus
  // one pad unit of 8, and the payload has to begin there.
  frame[0] = uint8_t(payload.size());
  frame[2] = 56;
  frame[3] = 0x04;
  frame[5] = 0x10;
  frame[7] = 0x01;  // one pad unit
  frame[13] = 0x05;
  // Bytes 32-47 are zero, so this byte is all that separates the 56-byte sum from the 32-byte one.
  // With a zero here both cases would pass.
  frame[48] = 0xA5;  // inside the padding, so inside the sum
  std::copy(payload.begin(), payload.end(), frame.begin() + 56);
  // Works on its own copy and zeroes the checksum field first, because the field lies inside the
  // summed range.
  auto sum = [](std::vector<uint8_t> f, int halves) {
    f[28] = f[29] = 0;
    uint16_t x = 0;
    for (int k = 0; k < halves; ++k) x ^= uint16_t(f[size_t(2 * k)] | f[size_t(2 * k + 1)] << 8);
    f[28] = uint8_t(x);
    f[29] = uint8_t(x >> 8);
    return f;
  };
  struct Case {
    char const* what;
    int halves;
    bool stored;
  };
  for (Case const& c : {Case{"48 + 8 bytes summed", 28, true}, Case{"the RTL8822B's 32 bytes summed", 16, false}}) {
    SCOPED_TRACE(c.what);
    const auto f = sum(frame, c.halves);
    // Aims at page 4. Clearing the valid bit by writing 1 to it matters in the second round, where
    // the bit left by the first would look like a stored page.
    b.host.wr(0x0204, 0x8000 | 4, 2);
    b.host.wr(0x0205, 0x80, 1);  // clear the valid bit
    ASSERT_EQ(b.chip->bulk_out(0x05, f.data(), f.size(), false), int(f.size()));
    EXPECT_EQ((b.host.rd(0x0205, 1) & 0x80) != 0, c.stored);
    // Pages are 128 bytes, and the descriptor is stored along with the payload. In the second
    // round the page still holds the first frame, which differs from this one in its checksum
    // bytes, so the comparison does show that nothing was stored.
    const auto at = b.chip->memory(0x18780000 + 4 * 128, f.size());
    EXPECT_EQ(at == f, c.stored);
    EXPECT_EQ(b.chip->bulk_outs().back().desc.checksum_ok, c.stored);
  }
}

TEST_F(Firmware, APacketMultipleChunkOnUsb2IsStoredAndFlagged) {
  J3Bench b(make(Die::e, {}, 3));
  // 464 bytes plus the 48-byte descriptor make exactly 512, one full high-speed bulk packet. The
  // payload is then found 0x30 bytes into page 0, behind its descriptor.
  std::vector<uint8_t> chunk(464, 0x5A);
  ASSERT_TRUE(b.host.send_fw_page(0, chunk.data(), uint32_t(chunk.size())));
  auto const rec = b.chip->bulk_outs().back();
  EXPECT_EQ(rec.length, 512u);
  EXPECT_TRUE(rec.packet_multiple);
  EXPECT_FALSE(rec.zlp);
  EXPECT_EQ(b.chip->memory(0x18780030, 464), chunk);
}

TEST_F(Firmware, BulkOutRecordsCarryTheDecodedDescriptor) {
  J3Bench b(make(Die::c));
  // A data frame as the transmit path builds it: length 100, MACID 1,
  // queue 0x12, rate ID 9, 40 MHz, short GI, power type 2, report, tag 7,
  // aggregation, block count 2.
  std::vector<uint8_t> f(48 + 100, 0);
  // ORs a value into a little-endian word of the descriptor, so fields of one word can be added in
  // several calls.
  auto put = [&](int word, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[size_t(4 * word + i)] |= uint8_t(v >> (8 * i));
  };
  put(0, 100 | 48u << 16 | 1u << 26 | 1u << 31);
  put(1, 1 | 0x12u << 8 | 9u << 16);
  put(2, 1u << 12 | 1u << 19 | 3u << 20 | 63u << 24);
  put(3, 1u << 8 | 5u << 17);
  put(4, 0x2C | 1u << 17 | 12u << 18);
  put(5, 1u << 4 | 1u << 5 | 2u << 28);
  put(6, 7);
  put(7, 2u << 24);
  // The sum must come after the last field and while its own two bytes are still 0; a later put
  // would make it stale.
  const uint16_t sum = j3_checksum(f.data());
  f[28] = uint8_t(sum);
  f[29] = uint8_t(sum >> 8);
  ASSERT_EQ(b.chip->bulk_out(0x06, f.data(), f.size(), true), int(f.size()));
  auto const r = b.chip->bulk_outs().back();
  EXPECT_EQ(r.endpoint, 0x06);
  EXPECT_EQ(r.length, f.size());
  // The first flag records what the caller asked for, the second whether a zero-length packet was
  // really sent.
  EXPECT_TRUE(r.zero_packet);
  EXPECT_FALSE(r.zlp) << "148 bytes end in a short packet";
  TxDescJ3 const& d = r.desc;
  EXPECT_TRUE(d.whole);
  EXPECT_EQ(d.length, 100);
  EXPECT_EQ(d.offset, 48);
  EXPECT_EQ(d.queue, 0x12);
  EXPECT_EQ(d.rate_id, 9);
  EXPECT_EQ(d.pad_units, 0);
  EXPECT_TRUE(d.agg_enable);
  EXPECT_FALSE(d.no_agg);
  EXPECT_TRUE(d.report);
  EXPECT_EQ(d.density, 3);
  EXPECT_EQ(d.max_agg, 5);
  EXPECT_EQ(d.rate, 0x2C);
  EXPECT_EQ(d.bandwidth, 1);
  EXPECT_EQ(d.power_type, 2);
  EXPECT_EQ(d.tag, 7);
  EXPECT_EQ(d.block_count, 2);
  EXPECT_TRUE(d.checksum_ok);
  EXPECT_EQ(b.chip->memory(0x18780000, 48), std::vector<uint8_t>(48, 0)) << "a data frame is not a reserved page";
}

TEST_F(Firmware, TheH2cChannelSwitchRetunesBothPaths) {
  for (bool landing : {true, false}) {
    SCOPED_TRACE(landing ? "landing" : "not landing");
    Options o;
    o.faults.chip.mailbox_not_landing = !landing;
    J3Bench b(make(Die::c, o));
    b.chip->preset_brought_up(149, 20);
    const uint32_t before = b.host.rf_read(0, 0x18);
    // Boxes are used in turn, so the two fillers move the channel switch on to box 2.
    for (int k = 0; k < 2; ++k) b.host.send_h2c(0x00000060, 0);  // boxes 0 and 1
    b.host.send_h2c(0x0200241D, 0);
    auto const r = b.chip->mailbox().back();
    EXPECT_EQ(r.box, 2);
    EXPECT_EQ(r.word, 0x0200241Du);
    EXPECT_EQ(r.ext, 0u);
    // The fault leaves the command consumed and takes away just its effect, so a host cannot tell
    // from the mailbox that the switch did not land.
    EXPECT_TRUE(r.consumed);
    for (int path = 0; path < 2; ++path) {
      // The switch replaces the low channel byte with 0x24 (channel 36) and keeps the upper bits.
      // The value read from path A also serves for path B, so both paths must have started out
      // equal.
      EXPECT_EQ(b.host.rf_read(path, 0x18), landing ? (before & ~0xFFu) | 0x24 : before) << path;
    }
  }
}

TEST_F(Firmware, TheStubAndStreamImageRunTheSamplersStream) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    J3Bench b(make(die));
    std::vector<uint8_t> image(wsdr::kStub8822c, wsdr::kStub8822c + 60);
    image.insert(image.end(), wsdr::stream8822c_bin, wsdr::stream8822c_bin + wsdr::stream8822c_bin_len);
    // Rounding up to a multiple of 8 also keeps the 4-byte reads in the loop below within the
    // image.
    image.resize((image.size() + 7) / 8 * 8, 0);
    // Staged in SRAM through the debug window, 4 bytes a transfer, then
    // copied to IMEM at 0x30000.
    b.host.wr(0x0140, 0x0781, 2);
    for (size_t i = 0; i < image.size(); i += 4) b.host.wr(0x8000 + uint32_t(i), get32(&image[i]));
    b.host.wr(0x1200, 0x18781000);
    b.host.wr(0x1204, 0x00030000);
    // Bit 31 starts the copy and the low bits give its length. The bit reads 0 again once the copy
    // is done, which must be so before the CPU starts.
    b.host.wr(0x1208, 0x80000000u | uint32_t(image.size()));
    EXPECT_EQ(b.host.rd(0x1208) & 0x80000000u, 0u);
    b.host.wr(0x001D, b.host.rd(0x001D, 1) | 0x01, 1);
    // Bit 2 of 0x0003 lets the CPU run, and clearing it is one of the halts tested above. It is
    // set last, when the image is already in IMEM.
    b.host.wr(0x0003, b.host.rd(0x0003, 1) | 0x04, 1);
    EXPECT_EQ(b.chip->firmware().program, Program::stream);
  }
}

}  // namespace
}  // namespace sim::chip::testing
