// The firmware download onto the emulated chip: what lands in DMEM and
// IMEM, the reserved pages and DMA copies that carry it, and every way it
// can fail.
#include "driver/jaguar2/firmware_8822b.h"
#include "tests/driver/jaguar2/rig.h"

#include <algorithm>
#include <functional>

namespace j2test {
namespace {

// Each byte is widened to uint32_t before its shift; as a plain int, a high p[3] shifted by 24
// would run into the sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A copy that tests can lengthen, cut or corrupt without touching the compiled array.
std::vector<uint8_t> standin() {
  return {array_mp_8822b_fw_nic, array_mp_8822b_fw_nic + array_mp_8822b_fw_nic_len};
}

// The LTE-coex register the download must leave as it found it.
constexpr uint32_t kCoex38 = 0x5A5AC3C3;
void set_coex38(Rig& rig) {
  rig.transport->write32(0x1704, kCoex38);
  // Data first, command second: the low bits of the command name coex register 0x38, and writing
  // it stores what 0x1704 holds at that moment.
  rig.transport->write32(0x1700, 0xC00F0038);
}

TEST(Jaguar2Firmware, TheDownloadLandsBothSectionsAndTheFirmwareComesUp) {
  Rig rig;
  auto fw = rig.fw();
  set_coex38(rig);
  // Recognisable values in registers that must read the same after the download, so a skipped
  // restore shows up.
  rig.transport->write8(0x010D, 0x12);
  rig.transport->write8(0x0100, 0x34);
  rig.transport->write16(0x0230, 0x0456);
  rig.transport->write8(0x0550, 0xFF);
  rig.mark();
  const auto image = standin();
  ASSERT_TRUE(fw.download_firmware(image.data(), image.size()));

  // The header is 64 bytes: DMEM address at 32 and size at 36, IMEM size at 48 and address at 60.
  // Each section is followed by 8 bytes not counted in its size, which is why 8 is added below.
  // IMEM therefore begins at 64 + dmem + 8 = 72 + dmem and the image ends at 80 + dmem + imem.
  const uint32_t dmem = le32(&image[36]), imem = le32(&image[48]);
  // Bit 31 of the address in the header is not part of the memory address and is masked off.
  EXPECT_EQ(rig.chip->memory(le32(&image[32]) & 0x7FFFFFFF, dmem + 8),
            std::vector<uint8_t>(image.begin() + 64, image.begin() + 64 + dmem + 8));
  EXPECT_EQ(rig.chip->memory(le32(&image[60]) & 0x7FFFFFFF, imem + 8),
            std::vector<uint8_t>(image.begin() + 72 + dmem, image.begin() + 80 + dmem + imem));
  EXPECT_EQ(rig.reg(0x0080, 2), 0xC078u);
  EXPECT_TRUE(fw.boot.started && fw.boot.started_too && fw.boot.checksums_verified &&
              fw.boot.ready);
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                             "Jaguar2 DLFW: download OK, CPU enabled — polling FW boot",
                             "Jaguar2 DLFW: FW ready (0x80 = 0xC078)"}));
  EXPECT_EQ(rig.reg(0x010D, 1), 0x12u);
  EXPECT_EQ(rig.reg(0x0100, 1), 0x34u);
  EXPECT_EQ(rig.reg(0x0230, 2), 0x0456u);
  EXPECT_EQ(rig.reg(0x0550, 1), 0xFFu);
  EXPECT_EQ(rig.reg(0x022C) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(rig.chip->coex(0x38), kCoex38);
  EXPECT_EQ(rig.chip->firmware().program, sim::chip::Program::maker);
}

// One reserved page and the copy that follows it, as the chip saw them.
struct Chunk {
  // length is the payload alone, without the descriptor in front of it; source and control are the
  // values written to 0x1200 and 0x1208 for the copy.
  uint32_t length, word0, word1, checksum, source, control;
  // Lets EXPECT_EQ compare whole vectors of chunks.
  bool operator==(const Chunk&) const = default;
};

// Pairs the i-th bulk transfer with the i-th copy. Writes to 0x1208 count when bit 31, which
// starts a copy, is set. A page without a matching copy gets zeros, so the comparison fails
// instead of reading past the end.
std::vector<Chunk> chunks_seen(Rig& rig) {
  std::vector<Chunk> out;
  const auto sources = rig.at('w', 0x1200);
  std::vector<uint32_t> controls;
  for (const auto& a : rig.at('w', 0x1208))
    if (a.value & 0x80000000u) controls.push_back(a.value);
  const auto pages = rig.chip->bulk_outs();
  for (size_t i = 0; i < pages.size(); ++i) {
    const uint8_t* d = pages[i].bytes.data();
    // Bits 16-23 of the first word give the descriptor size, 0x30 = 48 or 0x38 = 56 with padding,
    // and are subtracted from the transfer length.
    out.push_back({uint32_t(pages[i].length - (le32(d) >> 16 & 0xFF)), le32(d), le32(d + 4),
                   le32(d + 28) & 0xFFFF, i < sources.size() ? sources[i].value : 0,
                   i < controls.size() ? controls[i] : 0});
  }
  return out;
}

TEST(Jaguar2Firmware, SectionsGoInChunksOfAtMost4096Bytes) {
  const Chunk full = {4096, 0x00301000, 0x00001000, 0x0030, 0x18780030, 0};
  // 464 + 48 = 512 would fill a high-speed USB bulk packet exactly, so 8 bytes of padding follow
  // the descriptor: the offset becomes 0x38, the copy source moves to 0x18780038 and bit 24 of the
  // second word is set. The checksum is the XOR of the 16-bit halves: 0x01D0 ^ 0x0038 ^ 0x1000 ^
  // 0x0100 = 0x10E8.
  const Chunk pad464 = {464, 0x003801D0, 0x01001000, 0x10E8, 0x18780038, 0};
  // Takes the chunk by value, so the shared constants keep control 0. In the rows the low bits of
  // control are the length, and bit 24 is set on chunks after the first, which carry on the
  // section's checksum.
  auto with = [](Chunk c, uint32_t control) {
    c.control = control;
    return c;
  };
  auto plain = [](uint32_t length) {
    // XOR of the descriptor's 16-bit halves; for one byte 0x0001 ^ 0x0030 ^ 0x1000 = 0x1031. In a
    // full chunk the length 0x1000 cancels the 0x1000 of the second word and leaves 0x0030.
    const uint32_t sum = length ^ 0x0030 ^ 0x1000;
    return Chunk{length, 0x00300000 | length, 0x00001000, sum, 0x18780030, 0};
  };
  struct Case {
    uint32_t section;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {4096, {with(full, 0xA0001000)}},
      {464, {with(pad464, 0xA00001D0)}},
      {8192, {with(full, 0xA0001000), with(full, 0xA1001000)}},
      {4097, {with(full, 0xA0001000), with(plain(1), 0xA1000001)}},
      {4096 + 464, {with(full, 0xA0001000), with(pad464, 0xA10001D0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Rig rig;
    auto fw = rig.fw();
    std::vector<uint8_t> section(c.section);
    for (size_t i = 0; i < section.size(); ++i) section[i] = uint8_t(i * 7);
    rig.mark();
    ASSERT_TRUE(fw.dlfw_to_mem(section.data(), 0, 0x200000, c.section));
    EXPECT_EQ(chunks_seen(rig), c.chunks);
    // The memory check complements the chunk list: a wrong destination for the second chunk would
    // show here.
    EXPECT_EQ(rig.chip->memory(0x200000, c.section), section);
  }
}

TEST(Jaguar2Firmware, ABeaconPageIsMarkedAndAPageOverSixteenBitsIsRefused) {
  Rig rig;
  auto fw = rig.fw();
  fw.rsvd_boundary = 1938;
  const std::vector<uint8_t> data(100, 0x42);
  rig.mark();
  ASSERT_TRUE(fw.send_fw_page(7, data.data(), data.size(), true));
  const auto page = rig.chip->bulk_outs().back().bytes;
  // Low half 0x0064 is the length 100 and 0x30 the descriptor size; the top byte differs from the
  // 0x00 of the download pages.
  EXPECT_EQ(le32(&page[0]), 0x81300064u);
  EXPECT_EQ(le32(&page[32]) & 0x8000u, 0x8000u);
  // Pages are 128 bytes and the payload follows the 48-byte descriptor, so page 7 puts it at
  // 0x18780000 + 896 + 48 = 0x187803B0.
  EXPECT_EQ(rig.chip->memory(0x18780000 + 7 * 128 + 48, 100), data);
  EXPECT_EQ(rig.reg(0x0204, 2), 1938u) << "the head page back at the boundary";

  const size_t pages = rig.chip->bulk_outs().size();
  // One more than a 16-bit length field can hold: 65536 would be stored as 0. The refusal has to
  // come before any register write or transfer.
  const std::vector<uint8_t> big(65536, 1);
  rig.mark();
  EXPECT_FALSE(fw.send_fw_page(0, big.data(), big.size(), false));
  EXPECT_EQ(rig.chip->bulk_outs().size(), pages);
  EXPECT_EQ(rig.writes(), 0u);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Jaguar2 DLFW: rsvd-page bulk-OUT failed"});
  EXPECT_FALSE(fw.send_fw_page(0, data.data(), 0, false));
}

TEST(Jaguar2Firmware, ImagesTheSizeRuleRefusesWriteNoRegister) {
  const auto good = standin();
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // DMEM size 0xFFFFFFF0 and IMEM size 0x60: in 32 bits they and the 80
  // bytes of headers sum to 160.
  std::vector<uint8_t> wraps(160, 0);
  // Both sizes are little-endian. In 64 bits the sum is 4294967280 + 96 + 80 = 4294967456; cut to
  // 32 bits it would equal the real size of 160 and pass the check.
  wraps[36] = 0xF0, wraps[37] = 0xFF, wraps[38] = 0xFF, wraps[39] = 0xFF;
  wraps[48] = 0x60;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::string line;
  };
  const Case cases[] = {
      {"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63),
       "Jaguar2 DLFW: fw size < header"},
      {"one byte too many", longer, "Jaguar2 DLFW: size 161241 != computed 161240"},
      {"sizes that wrap 32 bits", wraps, "Jaguar2 DLFW: size 160 != computed 4294967456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto fw = rig.fw();
    rig.mark();
    EXPECT_FALSE(fw.download_firmware(c.image.data(), c.image.size()));
    // Stricter than no writes: the chip is not even read before the size rule has passed.
    EXPECT_EQ(rig.trace().size(), 0u);
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line});
  }
}

TEST(Jaguar2Firmware, FailuresAfterTheSizeCheckRestoreCoexAndRestartTheCpu) {
  using sim::chip::Answer;
  auto never = [](Answer a) {
    sim::chip::DelayFault f;
    f.answer = a;
    f.never = true;
    return f;
  };
  std::vector<uint8_t> unknown = standin();
  // The length stays the same, so the image passes the size rule and fails no earlier than the
  // ready poll.
  unknown[100000] ^= 0x01;  // an IMEM byte: nothing the chip knows runs
  struct Case {
    const char* what;
    std::function<void(sim::chip::Options&)> set;
    std::vector<uint8_t> image;
    std::vector<std::string> lines;  // the error lines, in order (prefixes)
  };
  const Case cases[] = {
      {"checksum error", [](sim::chip::Options& o) { o.faults.chip.iddma_checksum = true; },
       standin(), {"Jaguar2 DLFW: fw checksum fail"}},
      {"channel 0 stays busy",
       [&](sim::chip::Options& o) {
         // 0x120B is the top byte of 0x1208, so 0x80 sets its bit 31 and the channel looks busy
         // before the first copy. The next row has the same delay fault without the preset: there
         // the copy starts and then never ends.
         o.presets[0x120B] = 0x80;
         o.faults.delays.push_back(never(Answer::ddma));
       },
       standin(), {"Jaguar2 DLFW: ch0 not ready (CH0CTRL=0x8"}},
      {"the copy never ends", [&](sim::chip::Options& o) { o.faults.delays.push_back(never(Answer::ddma)); },
       standin(), {"Jaguar2 DLFW: iddma_en failed"}},
      {"the page never turns valid",
       [&](sim::chip::Options& o) { o.faults.delays.push_back(never(Answer::beacon)); }, standin(),
       {"Jaguar2 DLFW: rsvd-page (bcn valid) poll failed (pg=0 size=4096)"}},
      {"the page is refused", [](sim::chip::Options& o) { o.faults.chip.page_refused = true; },
       standin(), {"Jaguar2 DLFW: rsvd-page bulk-OUT failed"}},
      {"the checksum bits never hold",
       [](sim::chip::Options& o) {
         sim::chip::RegisterFault f;
         f.dir = sim::chip::RegisterFault::Dir::write;
         f.addr = 0x0080;
         f.from = 2;  // past the download enable
         // Two lost writes cover the DMEM and IMEM marks, leaving just the enable bit, hence
         // 0x0001 in the message.
         f.count = 2;
         f.result = sim::chip::RegisterFault::kNotHeld;
         o.faults.registers.push_back(f);
       },
       standin(), {"Jaguar2 DLFW: IMEM/DMEM checksum not ready (0x0001)"}},
      {"never ready", nullptr, unknown, {"Jaguar2 DLFW: FW ready check failed (0x80 != 0xC078)"}},
      {"an illegal key",
       [](sim::chip::Options& o) {
         const uint8_t key[4] = {0x5A, 0xAA, 0xAA, 0xFA};
         for (int i = 0; i < 4; ++i) o.presets[uint16_t(0x10FC + i)] = key[i];
       },
       unknown,
       {"Jaguar2 DLFW: illegal key", "Jaguar2 DLFW: FW ready check failed (0x80 != 0xC078)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::chip::Options o;
    // The row for an image that is never ready has no fault to set, and calling an empty function
    // would throw.
    if (c.set) c.set(o);
    Rig rig(o);
    auto fw = rig.fw();
    set_coex38(rig);
    rig.mark();
    EXPECT_FALSE(fw.download_firmware(c.image.data(), c.image.size()));
    std::vector<std::string> errors;
    // Failures after the last section log this progress line first; it is dropped so that the rows
    // list errors alone.
    for (const auto& l : rig.lines())
      if (l.rfind("Jaguar2 DLFW: download OK", 0) != 0) errors.push_back(l);
    ASSERT_EQ(errors.size(), c.lines.size());
    // Compares prefixes, since some messages end with register contents. The ASSERT above keeps
    // both indexes in range.
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.lines[i], 0), 0u) << errors[i];
    EXPECT_EQ(rig.chip->coex(0x38), kCoex38);
    EXPECT_EQ(rig.reg(0x0003, 1) & 0x04, 0x04u);
    EXPECT_FALSE(fw.boot.ready);
  }
}

TEST(Jaguar2Firmware, TheChecksumMarksAre8BitWritesOf0x0080) {
  sim::chip::Options o;
  o.faults.chip.iddma_checksum = true;
  Rig rig(o);
  auto fw = rig.fw();
  // Lands in byte 0x0081, which an 8-bit write to 0x0080 cannot disturb; the last check finds 0x28
  // still there.
  rig.transport->write16(0x0080, 0x2800);  // bits the download keeps
  rig.mark();
  EXPECT_FALSE(fw.download_firmware(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len));
  const auto marks = rig.at('w', 0x0080);
  // The first write is the download enable, so the mark for DMEM is the second.
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ(marks[1].width, 1) << "DMEM failed: its mark";
  EXPECT_EQ(marks[1].value, 0x21u) << "download enable kept, DMEM written, checksum bad";
  EXPECT_EQ(rig.reg(0x0081, 1), 0x28u);
}

TEST(Jaguar2Firmware, TheReadyPollIsOneReadAndThen5000) {
  std::vector<uint8_t> unknown = standin();
  unknown[100000] ^= 0x01;
  Rig rig;
  auto fw = rig.fw();
  rig.mark();
  EXPECT_FALSE(fw.download_firmware(unknown.data(), unknown.size()));
  size_t polls = 0;
  bool after_enable = false;
  for (const Access& a : rig.trace()) {
    // Setting bit 2 of 0x0003 starts the CPU. Reads of 0x0080 before that belong to the checksum
    // marks and must not be counted as polls.
    if (a.op == 'w' && a.addr == 0x0003 && (a.value & 0x04)) after_enable = true;
    if (after_enable && a.op == 'r' && a.addr == 0x0080 && a.width == 2) ++polls;
  }
  EXPECT_EQ(polls, 5001u);
}

TEST(Jaguar2Firmware, LteCoexNotReadyIsLoggedAndTheDownloadGoesOn) {
  sim::chip::Options o;
  o.presets[0x1703] = 0x00;
  Rig rig(o);
  auto fw = rig.fw();
  rig.mark();
  EXPECT_TRUE(fw.download_firmware(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len));
  EXPECT_TRUE(rig.logged("Jaguar2 DLFW: ltecoex not ready (R)"));
  EXPECT_TRUE(rig.logged("Jaguar2 DLFW: ltecoex not ready (W)"));
  // Saving the coex register and putting it back each wait the full 10000 reads, then go on.
  EXPECT_EQ(rig.at('r', 0x1703).size(), 2u * 10000);
}

TEST(Jaguar2Firmware, TheDefaultImageIsTriedTwiceAndOnlyOnTheRtl8822b) {
  sim::chip::Options o;
  // The first boot does not come up and the second does, so success depends on the retry.
  o.faults.chip.fw_ready_from = 2;
  Rig rig(o);
  auto fw = rig.fw();
  rig.mark();
  EXPECT_TRUE(fw.download_default_firmware());
  const auto lines = rig.lines();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), "Jaguar2 DLFW: cpu-reset retry 1/2"), 1);
  EXPECT_EQ(lines.back(), "Jaguar2 DLFW: FW ready (0x80 = 0xC078)");
  EXPECT_EQ(rig.chip->firmware().boots, 2u);

  Rig other;
  auto fw_8821c = other.fw(jaguar2::ChipVariant::kRtl8821c);
  other.mark();
  EXPECT_FALSE(fw_8821c.download_default_firmware());
  EXPECT_EQ(other.lines(), std::vector<std::string>{
                               "HalmacJaguar2Fw: no firmware blob compiled for this variant"});
  // The variant is checked before the chip is touched, so the refusal leaves no access at all.
  EXPECT_EQ(other.trace().size(), 0u);
}

}  // namespace
}  // namespace j2test
