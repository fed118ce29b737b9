// Firmware download onto the emulated chip: the pieces land in CPU memory,
// the wire format of reserved-page writes and DMA commands, the boot, and
// every failure with its line.

#include "driver/jaguar3/firmware_jaguar3.h"
#include "driver/jaguar3/tx_desc.h"
#include "tests/driver/jaguar3/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Die;
using j3test::Rig;

// Runs the firmware download against an emulated chip with two kinds of image: the built-in one
// for each die, which boots, and synthetic ones from make_image, which get as far as the boot
// check. A download checks the sizes, copies each piece in chunks through a reserved page and a
// DMA channel into CPU memory, then starts the CPU and polls for readiness. Tests call mark()
// first and then compare memory, register trace, bulk transfers, log lines and virtual time with
// what pieces_of and the register values predict. Faults and presets in the chip options must be
// in place before the step they are meant to disturb.
struct Access16 {
  char op;
  uint32_t value;
};

// The EMEM flag and the EMEM size are separate, so an image can claim the piece and still give it
// no bytes.
struct ImageSpec {
  std::string name;
  uint32_t dmem, imem, emem;  // piece sizes without the trailer
  bool emem_flag = true;
  uint32_t dmem_dest = 0x00200000, imem_dest = 0x00030000, emem_dest = 0x00100000;
};

// A 64-byte header and random pieces, each with an 8-byte trailer.
std::vector<uint8_t> make_image(const ImageSpec& s, uint32_t seed = 1) {
  // The destinations do not follow the order of the sizes: IMEM's size is at 48 and EMEM's at 52,
  // but EMEM's destination is at 56 and IMEM's at 60.
  std::vector<uint8_t> img(64, 0);
  jaguar3::put_le32(&img[0], 0x00008822);
  img[24] = s.emem_flag ? 0x10 : 0x00;
  jaguar3::put_le32(&img[32], s.dmem_dest);
  jaguar3::put_le32(&img[36], s.dmem);
  jaguar3::put_le32(&img[48], s.imem);
  jaguar3::put_le32(&img[52], s.emem);
  jaguar3::put_le32(&img[56], s.emem_dest);
  jaguar3::put_le32(&img[60], s.imem_dest);
  std::mt19937 rng(seed);
  size_t body = size_t(s.dmem) + 8 + s.imem + 8;
  // Without the flag or with size 0, EMEM leaves out its trailer as well. Sizes 5000 and 9000 then
  // give 5008 + 9008 bytes behind the header.
  if (s.emem_flag && s.emem) body += size_t(s.emem) + 8;
  for (size_t i = 0; i < body; ++i) img.push_back(uint8_t(rng()));
  return img;
}

std::vector<uint8_t> standin(Die d) {
  return d == Die::c ? std::vector<uint8_t>(array_mp_8822c_fw_nic, array_mp_8822c_fw_nic + array_mp_8822c_fw_nic_len)
                     : std::vector<uint8_t>(array_mp_8822e_fw_nic, array_mp_8822e_fw_nic + array_mp_8822e_fw_nic_len);
}

// Where each piece of an image lies and where it goes.
struct Piece {
  size_t at;
  uint32_t dest, length;
};
// Lengths include the trailers, because those are copied to the chip too. DMEM starts at 64, IMEM
// 8 bytes behind DMEM's end at 72 + d, and EMEM after a second trailer at 80 + d + i.
std::vector<Piece> pieces_of(const std::vector<uint8_t>& img) {
  const uint32_t d = jaguar3::le32(&img[36]), i = jaguar3::le32(&img[48]), e = jaguar3::le32(&img[52]);
  // Bit 31 of a destination is not part of the address: 0x80200000 means 0x00200000.
  std::vector<Piece> out = {{64, jaguar3::le32(&img[32]) & 0x7FFFFFFF, d + 8},
                            {72 + size_t(d), jaguar3::le32(&img[60]) & 0x7FFFFFFF, i + 8}};
  if ((img[24] & 0x10) && e) out.push_back({80 + size_t(d) + i, jaguar3::le32(&img[56]) & 0x7FFFFFFF, e + 8});
  return out;
}

void expect_pieces_in_memory(Rig& r, const std::vector<uint8_t>& img, const std::string& name) {
  for (const auto& p : pieces_of(img)) {
    EXPECT_EQ(r.chip->memory(p.dest, p.length),
              std::vector<uint8_t>(img.begin() + long(p.at), img.begin() + long(p.at + p.length)))
        << name << " piece at 0x" << std::hex << p.dest;
  }
}

TEST(FirmwareDownload, PiecesLandInCpuMemory) {
  // With its trailer, 4088 makes exactly one 4096-byte chunk and 4089 makes two, the second of a
  // single byte.
  const ImageSpec specs[] = {
      {"three pieces", 5000, 9000, 3000},
      {"no EMEM", 5000, 9000, 0, false},
      {"EMEM flag set with size 0", 5000, 9000, 0, true},
      {"pieces of 4096 and 4097 bytes with their trailers", 4088, 4089, 100},
      {"destinations with bit 31 set", 700, 900, 300, true, 0x80200000, 0x80030000, 0x80100000},
  };
  for (const auto& s : specs) {
    Rig r(Die::c);
    auto fw = r.fw();
    const auto img = make_image(s);
    r.mark();
    // Only the die's own image boots; these stop at the boot check.
    EXPECT_FALSE(fw.download_firmware(img.data(), img.size())) << s.name;
    expect_pieces_in_memory(r, img, s.name);
    EXPECT_TRUE(r.logged("Jaguar3 DLFW: download OK, CPU enabled — polling FW boot")) << s.name;
    size_t chunks = 0;
    // Each piece is rounded up to whole chunks by itself, since a chunk does not span two pieces.
    // The first row needs 2 + 3 + 1 = 6 transfers.
    for (const auto& p : pieces_of(img)) chunks += (p.length + 4095) / 4096;
    EXPECT_EQ(r.bulk_outs().size(), chunks) << s.name;
  }
}

TEST(FirmwareDownload, TheStandInImageBootsAndTheTxPathIsPutBack) {
  for (Die die : {Die::c, Die::e}) {
    sim::chip::Options o;
    // Presets give the registers recognisable contents, so putting them back can be told from
    // leaving them at a default.
    o.presets[0x010D] = 0x12;
    o.presets[0x0550] = 0x0F;
    // The bytes go in lowest first, so 0x022C reads 0x44332211 with bit 31 clear. The check
    // further down expects that bit set and the others unchanged.
    for (int i = 0; i < 4; ++i) o.presets[uint16_t(0x022C + i)] = uint8_t(0x44332211 >> (8 * i));
    o.presets[0x0230] = 0x56;
    o.presets[0x0231] = 0x01;
    Rig r(die, o);
    auto fw = r.fw();
    // The expected values are read back from the chip before the download, not taken from the
    // presets.
    const uint32_t r10d = r.reg(0x010D, 1), r100 = r.reg(0x0100, 1), r230 = r.reg(0x0230, 2),
                   r550 = r.reg(0x0550, 1), r22c = r.reg(0x022C, 4);
    r.mark();
    ASSERT_TRUE(fw.download_default_firmware()) << j3test::die_name(die);
    expect_pieces_in_memory(r, standin(die), j3test::die_name(die));
    // The low byte 0x78 holds both pairs of checksum bits, 0x08 and 0x10 for IMEM and 0x20 and
    // 0x40 for DMEM.
    EXPECT_EQ(r.reg(0x0080, 2), 0xC078u);
    EXPECT_EQ(fw.boot_status, (std::array<uint8_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(fw.boot_status_word(), 0x01010101u);
    EXPECT_EQ(r.lines(), (std::vector<std::string>{"Jaguar3 DLFW: download OK, CPU enabled — polling FW boot",
                                                   "Jaguar3 DLFW: FW ready (0x80 = 0xC078)"}));
    EXPECT_EQ(r.reg(0x010D, 1), r10d);
    EXPECT_EQ(r.reg(0x0100, 1), r100);
    EXPECT_EQ(r.reg(0x0230, 2), r230);
    EXPECT_EQ(r.reg(0x0550, 1), r550);
    EXPECT_EQ(r.reg(0x022C, 4), r22c | 0x80000000u);
    EXPECT_EQ(r.reg(0x1330, 4), 0x80000000u);
    // Every poll was answered at its first look: no pause at all.
    EXPECT_EQ(r.elapsed(), 0ns) << j3test::die_name(die);
    // 200,624 bytes in at most 4096-byte chunks.
    EXPECT_LE(r.bulk_outs().size(), 51u);
  }
}

TEST(FirmwareDownload, ReservedPageAndDmaWords) {
  Rig r(Die::c);
  auto fw = r.fw();
  fw.rsvd_boundary = 0x0792;
  // The trailers bring the pieces to 4097 and 464 bytes, which covers a full chunk, a one-byte
  // remainder and a short piece in a single download.
  const ImageSpec s{"4097-byte DMEM, 464-byte IMEM", 4089, 456, 0, false};
  const auto img = make_image(s);
  // The boot is held off so that the download stops once all pieces are sent, leaving their
  // transfers in the trace.
  r.chip->add_fault(sim::chip::DelayFault{sim::chip::Answer::boot, 0, true});
  r.mark();
  EXPECT_FALSE(fw.download_firmware(img.data(), img.size()));

  const auto outs = r.bulk_outs();
  ASSERT_EQ(outs.size(), 3u);
  const uint32_t lengths[] = {4096, 1, 464};
  for (size_t i = 0; i < 3; ++i) {
    const auto& b = outs[i].bytes;
    // A 48-byte descriptor precedes the data. Its first word carries the payload length in the low
    // 16 bits, so the three begin 0x04301000, 0x04300001 and 0x043001D0.
    ASSERT_EQ(b.size(), 48 + lengths[i]);
    EXPECT_EQ(outs[i].endpoint, 0x05);
    EXPECT_EQ(jaguar3::le32(&b[0]), 0x04300000u | lengths[i]) << i;
    EXPECT_EQ(jaguar3::le32(&b[4]), 0x00001000u) << i;
    EXPECT_EQ(jaguar3::le32(&b[12]), 0x00000500u) << i;
    EXPECT_EQ(jaguar3::le32(&b[32]), 0u) << i;
    EXPECT_TRUE(outs[i].desc.checksum_ok) << i;
  }
  // The checksum is the XOR of the descriptor's 16-bit halves. For the first chunk, 0x1000 ^
  // 0x0430 ^ 0x1000 ^ 0x0500 = 0x0130; for the third, 0x01D0 replaces the first 0x1000 and the
  // result is 0x10E0.
  EXPECT_EQ(jaguar3::le32(&outs[0].bytes[28]) & 0xFFFF, 0x0130u);
  EXPECT_EQ(jaguar3::le32(&outs[2].bytes[28]) & 0xFFFF, 0x10E0u);

  // DMA channel 0: source, destination, then the command, per chunk; the
  // checksum state reset before each piece.
  std::vector<std::pair<uint32_t, uint32_t>> dma;
  for (const auto& a : r.trace())
    if (a.op == 'w' && (a.addr == 0x1200 || a.addr == 0x1204 || a.addr == 0x1208)) dma.emplace_back(a.addr, a.value);
  // The low bits of a command are the chunk length, 0x1D0 being 464. The second DMEM chunk goes
  // 0x1000 higher and has bit 24 set, which marks it as continuing the piece. The source is the
  // same each time and ends in 0x30, the 48 descriptor bytes being skipped.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x1208, 0x02000000}, {0x1200, 0x18780030}, {0x1204, 0x00200000}, {0x1208, 0xA0001000},
      {0x1200, 0x18780030}, {0x1204, 0x00201000}, {0x1208, 0xA1000001}, {0x1208, 0x02000000},
      {0x1200, 0x18780030}, {0x1204, 0x00030000}, {0x1208, 0xA00001D0}};
  EXPECT_EQ(dma, expected);

  // Every chunk goes to page 0, and 0x0204 returns to the boundary; 0x0422
  // bit 6 is off for each write and back after it.
  std::vector<uint32_t> page_writes;
  for (const auto& a : r.at('w', 0x0204)) page_writes.push_back(a.value);
  // Bit 15 is set in both values: 0x8000 selects page 0 and 0x8792 is the boundary 0x0792. Three
  // chunks make three such pairs.
  EXPECT_EQ(page_writes, (std::vector<uint32_t>{0x8000, 0x8792, 0x8000, 0x8792, 0x8000, 0x8792}));
  const auto w422 = r.at('w', 0x0422);
  ASSERT_EQ(w422.size(), 6u);
  const uint32_t before = r.at('r', 0x0422).front().value;
  for (size_t i = 0; i < w422.size(); ++i) {
    // Even entries clear bit 6 and odd ones put the whole original byte back.
    EXPECT_EQ(w422[i].value, i % 2 ? before : (before & ~0x40u)) << i;
  }
  EXPECT_EQ(r.reg(0x0204, 2) & 0x0FFF, 0x0792u);
}

TEST(FirmwareDownload, DownloadModeKeepsTheBootSelectBits) {
  sim::chip::Options o;
  // 0x0081 is the upper half of the 16-bit register at 0x0080. Filling it with ones shows which
  // bits the driver keeps and which it drops.
  o.presets[0x0081] = 0xFF;
  Rig r(Die::c, o);
  auto fw = r.fw();
  const auto img = make_image({"small", 100, 100, 0, false});
  r.mark();
  // The result does not matter here; only the first 16-bit read and write of 0x0080 are examined.
  fw.download_firmware(img.data(), img.size());
  std::vector<Access16> writes;
  for (const auto& a : r.trace())
    if (a.addr == 0x0080 && a.width == 2) writes.push_back({a.op, a.value});
  ASSERT_GE(writes.size(), 2u);
  ASSERT_EQ(writes[0].op, 'r');
  ASSERT_EQ(writes[1].op, 'w');
  // Bits 11 to 13 survive, all others are cleared and bit 0 is set, so the expected word is
  // 0x3801.
  EXPECT_EQ(writes[1].value, (writes[0].value & 0x3800) | 0x0001);
  // Without this the line above would also hold if the chip had ignored the preset and read those
  // bits as zero.
  EXPECT_EQ(writes[1].value & 0x3800, 0x3800u);
}

TEST(FirmwareDownload, ABeaconPage) {
  Rig r(Die::e);
  auto fw = r.fw();
  fw.rsvd_boundary = 0x0792;
  std::vector<uint8_t> beacon(100, 0x5A);
  r.mark();
  EXPECT_TRUE(fw.send_fw_page(0x0792, beacon.data(), uint32_t(beacon.size()), true));
  const auto outs = r.bulk_outs();
  ASSERT_EQ(outs.size(), 1u);
  // 0x64 is the length of 100. Compared with the 0x0430 of a firmware page, a beacon adds bits 24
  // and 31, and word 32 below is no longer zero.
  EXPECT_EQ(jaguar3::le32(&outs[0].bytes[0]), 0x85300064u);
  EXPECT_EQ(jaguar3::le32(&outs[0].bytes[32]), 0x00008000u);
  // With the 0x1000 and 0x0500 that firmware pages carry, 0x0064 ^ 0x8530 ^ 0x1000 ^ 0x0500 ^
  // 0x8000 = 0x1054. The last term is the word at 32, so the checksum reaches that far.
  EXPECT_EQ(jaguar3::le32(&outs[0].bytes[28]) & 0xFFFF, 0x1054u);
  EXPECT_EQ(r.reg(0x0422, 1), r.at('r', 0x0422).front().value) << "bit 6 untouched";
  // A write to 0x0422 is allowed as long as it stores the value first read.
  for (const auto& w : r.at('w', 0x0422)) EXPECT_EQ(w.value, r.at('r', 0x0422).front().value);
}

TEST(FirmwareDownload, PageLengthsOutsideTheDescriptorAreRefused) {
  Rig r(Die::c);
  auto fw = r.fw();
  std::vector<uint8_t> big(65536, 1);
  r.mark();
  // Length 0 is refused silently, while a length too large is logged. 65535 is the most the 16-bit
  // length field can hold, and the last call shows that it still goes through.
  EXPECT_FALSE(fw.send_fw_page(0, big.data(), 0, false));
  EXPECT_TRUE(r.lines().empty());
  EXPECT_FALSE(fw.send_fw_page(0, big.data(), 65536, false));
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3 DLFW: rsvd-page bulk-OUT failed"});
  EXPECT_TRUE(r.bulk_outs().empty());
  EXPECT_TRUE(r.trace().empty());
  EXPECT_TRUE(fw.send_fw_page(0, big.data(), 65535, false));
}

TEST(FirmwareDownload, TheSizeRuleComesBeforeAnyRegister) {
  // Sizes whose total wraps 32 bits: 80 + 0xFFFFFFF0 + 0x10 + 0x20 + 8 is
  // 0x1_0000_0078, which a 32-bit sum would take for a 120-byte image.
  std::vector<uint8_t> wrapping(120, 0);
  // EMEM's size and trailer only count with this flag; without it the sum would be a different
  // one.
  wrapping[24] = 0x10;
  jaguar3::put_le32(&wrapping[36], 0xFFFFFFF0);
  jaguar3::put_le32(&wrapping[48], 0x10);
  jaguar3::put_le32(&wrapping[52], 0x20);
  auto one_more = standin(Die::c);
  one_more.push_back(0);
  struct Row {
    std::string name;
    std::vector<uint8_t> image;
    std::string line;
  };
  // 4294967416 is 2^32 + 120, so the size in the message shows that the sum was made in more than
  // 32 bits.
  const Row rows[] = {
      {"63 bytes", std::vector<uint8_t>(63, 0), "Jaguar3 DLFW: fw size < header"},
      {"the stand-in image and one byte", one_more, "Jaguar3 DLFW: size 200625 != computed 200624"},
      {"sizes wrapping 32 bits", wrapping, "Jaguar3 DLFW: size 120 != computed 4294967416"},
  };
  for (const auto& row : rows) {
    Rig r(Die::c);
    auto fw = r.fw();
    r.mark();
    EXPECT_FALSE(fw.download_firmware(row.image.data(), row.image.size())) << row.name;
    EXPECT_EQ(r.full_lines(), std::vector<std::string>{"quarnell [E] " + row.line}) << row.name;
    // An image that fails the size rule leaves the chip as it was: no register access, no transfer
    // and no boot status.
    EXPECT_TRUE(r.trace().empty()) << row.name;
    EXPECT_TRUE(r.bulk_outs().empty()) << row.name;
    EXPECT_EQ(fw.boot_status_word(), 0u) << row.name;
  }
}

TEST(FirmwareDownload, FailuresEndWithTheirLinesAndTheCpuOn) {
  using sim::chip::Answer;
  using sim::chip::DelayFault;
  struct Row {
    std::string name;
    std::function<void(sim::chip::Options&)> fault;
    ImageSpec image;  // empty name: the stand-in image
    // Each entry is the beginning of a line, because some messages go on with register values.
    std::vector<std::string> errors;
    bool cpu_started;
    std::chrono::nanoseconds elapsed;
  };
  const std::string key_line = "Jaguar3 DLFW: illegal key";
  const std::string not_ready = "Jaguar3 DLFW: FW ready check failed (0x80 != 0xC078)";
  // Boot is kept from answering and the four bytes at 0x10FC are preset, lowest first. Only the
  // first of the two values used below must add the illegal key line; both end in the not-ready
  // line.
  auto key = [](uint32_t v) {
    return [v](sim::chip::Options& o) {
      o.faults.delays.push_back(DelayFault{Answer::boot, 0, true});
      for (int i = 0; i < 4; ++i) o.presets[uint16_t(0x10FC + i)] = uint8_t(v >> (8 * i));
    };
  };
  // A piece bound below 0x00200000 counts as IMEM. With DMEM sent to 0x00100000, both pieces set
  // IMEM's checksum bits and DMEM's stay clear, so the download fails although no fault is
  // injected. The valid-bit row takes 9,990 us because 1,000 looks have 999 pauses of 10 us
  // between them.
  const std::vector<Row> rows = {
      {"channel 0 stuck busy", [](auto& o) { o.faults.j3.ddma_stuck_busy = true; }, {}, {"Jaguar3 DLFW: ch0 not ready ("}, false, 0ns},
      {"the copy never ends",
       [](auto& o) { o.faults.delays.push_back(DelayFault{Answer::ddma, 0, true}); },
       {},
       {"Jaguar3 DLFW: iddma_en failed"},
       false,
       0ns},
      {"checksum error in DMEM", [](auto& o) { o.faults.chip.iddma_checksum = true; }, {}, {"Jaguar3 DLFW: fw checksum fail"}, false, 0ns},
      {"checksum error in IMEM",
       [](auto& o) { o.faults.chip.iddma_checksum = true; },
       {"first piece below DMEM", 500, 600, 0, false, 0x00100000},
       {"Jaguar3 DLFW: fw checksum fail"},
       false,
       0ns},
      {"DMEM counted as IMEM",
       [](auto&) {},
       {"no EMEM, DMEM at 0x00100000", 500, 600, 0, false, 0x00100000},
       {"Jaguar3 DLFW: IMEM/DMEM checksum not ready (0x"},
       false,
       0ns},
      {"valid bit never set",
       [](auto& o) { o.faults.delays.push_back(DelayFault{Answer::beacon, 0, true}); },
       {},
       {"Jaguar3 DLFW: rsvd-page (bcn valid) poll failed"},
       false,
       std::chrono::microseconds(9990)},
      {"page refused", [](auto& o) { o.faults.chip.page_refused = true; }, {}, {"Jaguar3 DLFW: rsvd-page bulk-OUT failed"}, false, 0ns},
      {"never ready, illegal key", key(0xFAAAAA5A), {}, {key_line, not_ready}, true, 250ms},
      {"never ready, another key", key(0xFAAAAB00), {}, {not_ready}, true, 250ms},
  };
  for (const auto& row : rows) {
    sim::chip::Options o;
    row.fault(o);
    Rig r(Die::c, o);
    auto fw = r.fw();
    const auto img = row.image.name.empty() ? standin(Die::c) : make_image(row.image);
    r.mark();
    EXPECT_FALSE(fw.download_firmware(img.data(), img.size())) << row.name;
    std::vector<std::string> errors, others;
    // The error prefix is 13 characters long. The same cut is applied to the other lines, whose
    // level tag has the same width.
    for (const auto& l : r.full_lines()) (l.rfind("quarnell [E] ", 0) == 0 ? errors : others).push_back(l.substr(13));
    ASSERT_EQ(errors.size(), row.errors.size()) << row.name;
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(row.errors[i], 0), 0u) << row.name << ": " << errors[i];
    EXPECT_EQ(others, row.cpu_started
                          ? std::vector<std::string>{"Jaguar3 DLFW: download OK, CPU enabled — polling FW boot"}
                          : std::vector<std::string>{})
        << row.name;
    // The third status byte is set only once the pieces are in and the CPU is started, even if the
    // boot then fails.
    EXPECT_EQ(fw.boot_status[2], row.cpu_started ? 1 : 0) << row.name;
    // On every failure the driver must leave download mode, which is bit 0, and switch the CPU
    // back on through bit 2 of 0x0003.
    EXPECT_EQ(r.reg(0x0080, 1) & 0x01, 0u) << row.name;
    EXPECT_EQ(r.reg(0x0003, 1) & 0x04, 0x04u) << row.name;
    EXPECT_EQ(r.elapsed(), row.elapsed) << row.name;
  }
}

TEST(FirmwareDownload, FailureDetails) {
  {
    // Channel 0 busy: 1,000 looks, then the three registers for the line.
    sim::chip::Options o;
    o.faults.j3.ddma_stuck_busy = true;
    Rig r(Die::c, o);
    auto fw = r.fw();
    r.mark();
    EXPECT_FALSE(fw.download_default_firmware());
    // The extra read is the one that fetches CH0CTRL for the message.
    EXPECT_EQ(r.at('r', 0x1208).size(), 1001u);
    EXPECT_TRUE(r.at('w', 0x1200).empty()) << "no command while the channel is busy";
    const auto errors = r.lines_with("Jaguar3 DLFW: ch0 not ready");
    ASSERT_EQ(errors.size(), 1u);
    char expect[128];
    std::snprintf(expect, sizeof expect,
                  "Jaguar3 DLFW: ch0 not ready (CH0CTRL=0x%08x SA=0x%08x DA=0x%08x)", r.reg(0x1208),
                  r.reg(0x1200), r.reg(0x1204));
    EXPECT_EQ(errors[0], expect);
  }
  for (bool imem : {false, true}) {
    // The checksum verdict goes into 0x0080 as one byte.
    sim::chip::Options o;
    o.faults.chip.iddma_checksum = true;
    Rig r(Die::c, o);
    auto fw = r.fw();
    // The destination of the first piece alone decides which pair of checksum bits receives the
    // verdict.
    const auto img = make_image({"", 500, 600, 0, false, imem ? 0x00100000u : 0x00200000u});
    r.mark();
    EXPECT_FALSE(fw.download_firmware(img.data(), img.size()));
    uint32_t v = 0;
    std::vector<uint32_t> verdicts;
    bool after_check = false;
    for (const auto& a : r.trace()) {
      if (a.addr == 0x0080 && a.op == 'r' && a.width == 1) v = a.value;
      // Writes to 0x0080 before the first look at the DMA channel belong to entering download
      // mode, so they are skipped. v keeps the latest byte read, from which the verdict is built.
      if (a.addr == 0x1208 && a.op == 'r') after_check = true;
      if (a.addr == 0x0080 && a.op == 'w' && after_check) {
        EXPECT_EQ(a.width, 1);
        verdicts.push_back(a.value);
        break;
      }
    }
    ASSERT_EQ(verdicts.size(), 1u);
    // For IMEM bits 3 and 4 are cleared and bit 3 set again; for DMEM the same happens to bits 5
    // and 6. The upper bit of the pair stays off, so the ready value 0xC078 cannot appear.
    EXPECT_EQ(verdicts[0], imem ? ((v & 0xE7) | 0x08) : ((v & 0x9F) | 0x20)) << imem;
  }
  for (bool refused : {false, true}) {
    // A reserved page that fails puts 0x0204, 0x0422 and 0x0101 back.
    sim::chip::Options o;
    if (refused) {
      o.faults.chip.page_refused = true;
    } else {
      o.faults.delays.push_back(sim::chip::DelayFault{sim::chip::Answer::beacon, 0, true});
    }
    o.presets[0x0101] = 0x20;
    // 0x5C has bit 6 set, so a failure path that forgets to restore it leaves 0x1C and is caught.
    o.presets[0x0422] = 0x5C;
    Rig r(Die::e, o);
    auto fw = r.fw();
    // The page is sent directly, without a download, so the boundary that 0x0204 must return to is
    // set by hand.
    fw.rsvd_boundary = 0x0792;
    std::vector<uint8_t> page(300, 3);
    r.mark();
    EXPECT_FALSE(fw.send_fw_page(0, page.data(), 300, false));
    EXPECT_EQ(r.at('w', 0x0204).back().value, 0x8792u) << refused;
    EXPECT_EQ(r.reg(0x0422, 1), 0x5Cu) << refused;
    EXPECT_EQ(r.reg(0x0101, 1), 0x20u) << refused;
    // A refused transfer ends before the valid bit is looked at. Otherwise the bit, in the upper
    // byte of 0x0204, is polled 1,000 times.
    EXPECT_EQ(r.at('r', 0x0205).size(), refused ? 0u : 1000u) << refused;
  }
}

}  // namespace
