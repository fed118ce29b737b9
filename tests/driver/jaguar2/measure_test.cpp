// The Jaguar2 read-outs on the emulated RTL8822B: the noise-floor probe,
// efuse read stability, packet-buffer reads through the debug window and
// the logic analyser's register sets.
#include "driver/jaguar2/efuse_map.h"
#include "driver/jaguar2/measure.h"
#include "tests/driver/jaguar2/rig.h"

#include <climits>
#include <cstring>

namespace j2test {
namespace {

using jaguar2::ChipVariant;

// Feeds the read-out functions an emulated chip whose answers are known and checks both the result
// and the way the registers were used. Noise samples come from a script, efuse errors from a byte
// that flips on a chosen read, and packet-buffer contents from bytes written through the same
// window the reader uses. For that window the tests also follow the page register 0x0140, which
// belongs to other users too and therefore has to be put back on each way out: success, a refused
// page write or a thrown read error. The last test needs no chip, as it only looks at values
// derived from the variant, cut, width or boot flags.
TEST(Jaguar2Measure, NoiseFloorFromTheProbedPowerReports) {
  struct Case {
    const char* name;
    std::vector<uint32_t> script;  // 0x0FF0 while the probe is on, the last repeating
    bool two_paths;
    bool valid;
    int floor;
  };
  // Each byte is a signed count of half decibels, path A in the low one: 0xA8 is -88, or -44 dB.
  // Taking IGI 0x40 as 64 - 110 = -46 gives -44 - 46 = -90, and 0xD4 gives -22 - 46 = -68. A zero
  // byte yields no sample. In the mixed case the last value repeats, so the mean lies near -40 and
  // the floor is -86.
  const Case cases[] = {
      {"-44 dB on both paths at IGI 0x40", {0xA8A8}, true, true, -90},
      {"a floor of -68 is above the plausible", {0xD4D4}, true, false, -68},
      {"two path-A samples are too few", {0xA8A8, 0xA8A8, 0xA800}, true, false, 0},
      {"path B silent on a 2T2R chip", {0x00A8}, true, false, 0},
      {"path B is not asked on a 1T1R chip", {0x00A8}, false, true, -90},
      {"means of mixed samples", {0xA8A8, 0xB0B0}, true, true, -86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.chip->preset_brought_up(36, 20);
    rig.chip->set_noise({c.script});
    const jaguar2::NoiseFloor nf = jaguar2::probe_noise_floor(*rig.adapter, c.two_paths);
    EXPECT_EQ(nf.valid, c.valid);
    // A floor of 0 in the table means it is not compared. The implausible -68 is compared, because
    // the probe reports the number it rejects.
    if (c.floor != 0) {
      EXPECT_EQ(nf.floor_dbm, c.floor);
    }
    // The number of reads is the same in each case, so missing samples neither shorten nor prolong
    // the probe.
    EXPECT_EQ(rig.chip->noise_reads(), 48u);
    EXPECT_EQ(rig.bits(0x09E4, 30, 30), 0u) << "the probe is switched off after each sample";
  }
}

TEST(Jaguar2Measure, EfuseStabilityOfAStableChipAndOfAByteThatFlipsOnce) {
  Rig stable;
  auto hal = stable.hal();
  stable.mark();
  EfuseStability s = jaguar2::probe_efuse_stability(hal, *stable.log.logger, 3);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.reads, 3);
  EXPECT_EQ(s.mismatched, 0);
  EXPECT_EQ(s.wrong_id, 0);
  EXPECT_EQ(s.last_id, 0x8129);
  EXPECT_EQ(s.map_size, 512);
  EXPECT_EQ(s.first_diff_offset, 0xFFFF);
  EXPECT_TRUE(stable.logged("efuse-stability: reads=3 mismatched=0 invalid_id=0 id=0x8129"));

  // Zero passes must give an invalid result, with 0xFFFF again standing for no difference found.
  s = jaguar2::probe_efuse_stability(hal, *stable.log.logger, 0);
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.reads, 0);
  EXPECT_EQ(s.map_size, 0);
  EXPECT_EQ(s.first_diff_offset, 0xFFFF);

  // The physical byte that carries logical byte 0x45 alone: the one whose
  // inversion changes only it when the chip's own bytes are walked.
  const std::vector<uint8_t> physical = stable.chip->efuse();
  // Decodes the chip's physical bytes into a 512-byte logical map with the byte at flipped
  // inverted. Passing -1 inverts nothing, and addresses past the end read as 0xFF, like
  // unprogrammed efuse.
  auto walk = [&](int flipped) {
    std::vector<uint8_t> map(512);
    jaguar2::walk_efuse(
        [&](uint16_t a, uint8_t* out) {
          *out = a < physical.size() ? uint8_t(int(a) == flipped ? ~physical[a] : physical[a]) : 0xFF;
          return true;
        },
        map.data(), 512);
    return map;
  };
  const std::vector<uint8_t> plain = walk(-1);
  int address = -1;
  // Inverting a byte that steers the decoding can move or drop other logical bytes, so an address
  // is taken only if exactly one map byte changes and it is 0x45. The search stops at the first
  // such address and leaves -1 if there is none.
  for (int a = 0; a < int(physical.size()) && address < 0; ++a) {
    const std::vector<uint8_t> m = walk(a);
    int differing = 0;
    for (size_t i = 0; i < m.size(); ++i) differing += m[i] != plain[i];
    if (differing == 1 && m[0x45] != plain[0x45]) address = a;
  }
  ASSERT_GE(address, 0);

  sim::chip::Options o;
  o.faults.chip.efuse_flip_addr = address;
  o.faults.chip.efuse_flip_read = 2;  // in the second pass of the map
  Rig flipping(o);
  auto hal2 = flipping.hal();
  s = jaguar2::probe_efuse_stability(hal2, *flipping.log.logger, 3);
  EXPECT_EQ(s.reads, 3);
  // One mismatch and not two: the third pass agrees with the first again, while a comparison with
  // the pass before would count the flip twice.
  EXPECT_EQ(s.mismatched, 1);
  EXPECT_EQ(s.first_diff_offset, 0x45);
  EXPECT_EQ(s.wrong_id, 0);
}

// Fills the TX packet buffer from page 0x780 on through the window, as the
// chip's DMA would.
void fill_tx_buffer(Rig& rig, uint32_t offset, const std::vector<uint8_t>& bytes) {
  // Offset 0x1FF0 goes to page 0x781 at 0x8FF0, and offset 0x2000 to page 0x782 at 0x8000. The
  // whole page register is overwritten, so a test that cares about its high bits must set them
  // after filling.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = offset + uint32_t(i);
    rig.transport->write16(0x0140, uint16_t(0x780 + at / 4096));
    rig.transport->write8(uint16_t(0x8000 + at % 4096), bytes[i]);
  }
}

TEST(Jaguar2Measure, PacketBufferReadsRefuseWhatTheWindowCannotShow) {
  struct Case {
    const char* name;
    int kind;
    uint32_t offset;
    size_t length;
    bool null_out;
    bool result;
  };
  // The limits follow from a 12-bit page number: from 0x780 up to 0xFFF there are 0x880 pages of
  // 4096 bytes, and from 0x650 there are 0x9B0. In the wrapping case 0xFFFFFFFC + 8 is 4 in 32
  // bits, which would pass a check on the sum alone. A null buffer is accepted only with length 0.
  const Case cases[] = {
      {"offset not a word", 0, 2, 8, false, false},
      {"length not a word", 0, 0, 6, false, false},
      {"kind 2", 2, 0, 8, false, false},
      {"kind -1", -1, 0, 8, false, false},
      {"offset wraps past the check", 0, 0xFFFFFFFC, 8, false, false},
      {"last byte past the TX window", 0, 0x880000 - 4, 8, false, false},
      {"last byte at the TX window's end", 0, 0x880000 - 8, 8, false, true},
      {"last byte at the RX window's end", 1, 0x9B0000 - 4, 4, false, true},
      {"last byte past the RX window", 1, 0x9B0000, 4, false, false},
      {"over 16 MiB", 1, 0, (16u << 20) + 4, false, false},
      {"nothing to read", 0, 0, 0, true, true},
      {"no buffer", 0, 0, 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.mark();
    // Sixteen bytes cover the reads that succeed. Larger lengths rely on being refused before
    // anything is stored.
    std::vector<uint8_t> out(16);
    EXPECT_EQ(jaguar2::read_packet_buffer(*rig.adapter, *rig.log.logger, c.kind, c.offset,
                                          c.null_out ? nullptr : out.data(), c.length),
              c.result);
    if (!c.result) {
      EXPECT_TRUE(rig.trace().empty()) << "the window is not touched";
    }
  }
}

TEST(Jaguar2Measure, PacketBufferReadAcrossAPageKeepsTheHighBitsAndRestores) {
  Rig rig;
  std::vector<uint8_t> bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xA0 + i);
  fill_tx_buffer(rig, 0x1FF0, bytes);
  rig.transport->write16(0x0140, 0x3123);  // bits 12-15 belong to another user
  rig.mark();

  std::vector<uint8_t> out(32);
  ASSERT_TRUE(jaguar2::read_packet_buffer(*rig.adapter, *rig.log.logger, 0, 0x1FF0, out.data(), out.size()));
  EXPECT_EQ(out, bytes);
  // Offset 0x1FF0 leaves 16 bytes in page 0x781 and 16 in 0x782. The 3 of 0x3123 stays on top in
  // both page writes.
  std::vector<uint32_t> pages;
  for (const auto& a : rig.at('w', 0x0140)) pages.push_back(a.value);
  EXPECT_EQ(pages, (std::vector<uint32_t>{0x3781, 0x3782, 0x3123})) << "one page switch, then the restore";
  EXPECT_EQ(rig.reg(0x0140, 2), 0x3123u);

  // The RX buffer's pages start at 0x650.
  rig.mark();
  ASSERT_TRUE(jaguar2::read_packet_buffer(*rig.adapter, *rig.log.logger, 1, 0x3000, out.data(), 4));
  EXPECT_EQ(rig.at('w', 0x0140).front().value, 0x3653u);
}

TEST(Jaguar2Measure, ARefusedPageWriteEndsTheReadAndARefusedRestoreIsSaid) {
  using RF = sim::chip::RegisterFault;
  {
    Rig rig;
    rig.transport->write16(0x0140, 0x0000);
    RF f;
    f.dir = RF::Dir::write;
    f.addr = 0x0140;
    // Counting from the moment the fault is added, write 1 selects page 0x780 for the words at
    // 0x0FF8 and 0x0FFC, and write 2 is the switch to 0x781. With a count of one, the restore that
    // follows goes through.
    f.from = 2;  // the switch to the second page
    f.count = 1;
    rig.chip->add_fault(f);
    rig.mark();
    std::vector<uint8_t> out(16, 0xEE);
    EXPECT_FALSE(jaguar2::read_packet_buffer(*rig.adapter, *rig.log.logger, 0, 0x0FF8, out.data(), 16));
    EXPECT_EQ(rig.at('r', 0x8FF8).size() + rig.at('r', 0x8FFC).size(), 2u);
    EXPECT_TRUE(rig.at('r', 0x8000).empty()) << "nothing read behind a refused page";
    EXPECT_EQ(rig.reg(0x0140, 2), 0x0000u) << "restored";
    EXPECT_TRUE(rig.lines_with("Jaguar2 ReadPacketBuffer:").empty());
  }
  {
    Rig rig;
    rig.transport->write16(0x0140, 0x2000);
    RF f;
    f.dir = RF::Dir::write;
    f.addr = 0x0140;
    // Eight bytes at offset 0 stay in one page, so the second write is already the restore. The
    // data is complete by then, which is why the read still returns true and only the log tells of
    // the failure.
    f.from = 2;  // the restore
    f.count = 1;
    rig.chip->add_fault(f);
    rig.mark();
    std::vector<uint8_t> out(8);
    EXPECT_TRUE(jaguar2::read_packet_buffer(*rig.adapter, *rig.log.logger, 0, 0, out.data(), 8));
    EXPECT_TRUE(rig.logged(
        "Jaguar2 ReadPacketBuffer: restoring REG_PKTBUF_DBG_CTRL (0x0140 = 0x2000) failed - the debug window "
        "is left pointing elsewhere"));
  }
  {
    Rig rig;
    rig.transport->write16(0x0140, 0x1000);
    RF f;
    f.dir = RF::Dir::read;
    f.addr = 0x8004;
    f.count = 1;
    rig.chip->add_fault(f);
    std::vector<uint8_t> out(8);
    EXPECT_THROW(jaguar2::read_packet_buffer(*rig.adapter, *rig.log.logger, 0, 0, out.data(), 8),
                 quarnell::RegisterReadError);
    EXPECT_EQ(rig.reg(0x0140, 2), 0x1000u) << "restored before the failure goes on";
  }
}

TEST(Jaguar2Measure, LogicAnalyserRegisterSetsAndTickShift) {
  const quarnell::LaRegs b = jaguar2::la_regs(ChipVariant::kRtl8822b, 0);
  EXPECT_FALSE(b.jaguar3);
  EXPECT_EQ(b.buf_start, 0x20000u);
  EXPECT_EQ(b.buf_end, 0x40000u);
  EXPECT_TRUE(b.dbg_port_regs);
  EXPECT_FALSE(b.clock_bit);
  EXPECT_FALSE(b.full_buffer_option);
  EXPECT_EQ(b.trig_unit_pos, 0x12);

  const quarnell::LaRegs c = jaguar2::la_regs(ChipVariant::kRtl8821c, 1);
  EXPECT_EQ(c.buf_start, 0x8000u);
  EXPECT_EQ(c.buf_end, 0x10000u);
  EXPECT_TRUE(c.dbg_port_regs);
  EXPECT_TRUE(c.clock_bit);
  EXPECT_TRUE(c.full_buffer_option);
  EXPECT_FALSE(jaguar2::la_regs(ChipVariant::kRtl8821c, 0).clock_bit) << "cut A";

  EXPECT_EQ(jaguar2::ccx_tick_shift(CHANNEL_WIDTH_10), 1);
  EXPECT_EQ(jaguar2::ccx_tick_shift(CHANNEL_WIDTH_5), 2);
  // Only the two narrow widths shift: 10 MHz is 20 divided by 2 and 5 MHz is 20 divided by 4,
  // hence 1 and 2.
  for (int w : {0, 1, 2, 3, 4, 7}) EXPECT_EQ(jaguar2::ccx_tick_shift(w), 0);

  jaguar2::FwBootStatus boot;
  EXPECT_EQ(jaguar2::fw_boot_status(boot), 0);
  // Each flag fills one byte with 0 or 1, and ready is the top one: clearing it turns 0x01010101
  // into 0x00010101.
  boot = {true, true, true, true};
  EXPECT_EQ(jaguar2::fw_boot_status(boot), 0x01010101);
  boot.ready = false;
  EXPECT_EQ(jaguar2::fw_boot_status(boot), 0x00010101);
}

}  // namespace
}  // namespace j2test
