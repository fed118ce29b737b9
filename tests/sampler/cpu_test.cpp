// The 8822B CPU loader on the emulated chip: the splice behind the maker's
// prologue, the refusals that guard it, the hold and start sequences, and
// DMEM access.
#include "tests/sampler/sampler_fixture.h"

#include "driver/jaguar2/firmware_8822b.h"
#include "sampler/chip_images.h"
#include "sampler/cpu8822b.h"

#include <cstring>

namespace wsdr::test {
namespace {

// Points the loader at a changed copy of the maker's array for one test.
class FirmwareCopy {
 public:
  FirmwareCopy() : bytes_(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic + array_mp_8822b_fw_nic_len) {}
  // Takes the loader off the copy before bytes_ is freed, as the destructor's body runs ahead of
  // the members' own destruction.
  ~FirmwareCopy() { detail::set_maker_firmware_8822b_for_tests(nullptr, 0); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  // The loader gets a pointer into bytes_, so the vector must not be resized after this call. len
  // may be less than the copy, to pose as a shorter array.
  void use(size_t len) { detail::set_maker_firmware_8822b_for_tests(bytes_.data(), len); }
  void use() { use(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// The DMEM size is the 32-bit word at 0x24 of the array's header. memcpy is used because a byte
// array promises no alignment.
uint32_t dmem_size() {
  uint32_t v;
  std::memcpy(&v, array_mp_8822b_fw_nic + 0x24, 4);
  return v;
}

// Values wrap at 256 and, 13 being odd, repeat only after 256 bytes, so a lost or shifted byte
// shows in a comparison.
std::vector<uint8_t> ramp(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

using CpuTest = SamplerTest;

TEST_F(CpuTest, TheImageIsSplicedBehindThePrologueAndPaddedToEightBytes) {
  struct Case {
    size_t image;
    size_t joined;
  };
  // The prologue takes 560 bytes: 560 + 512 = 1072 and 560 + 28112 = 28672 are multiples of 8
  // already, while 560 + 13 = 573 is padded to 576. 28112 is the largest image taken.
  for (Case const& c : {Case{512, 1072}, Case{28112, 28672}, Case{13, 576}}) {
    SCOPED_TRACE(c.image);
    open();
    Cpu8822b cpu(reg());
    const std::vector<uint8_t> image = ramp(c.image, 5);
    cpu.load(image.data(), image.size());
    EXPECT_EQ(cpu.loaded(), c.joined);
    // In the maker's array a 72-byte header comes first, then the DMEM part, then the IMEM part,
    // whose first 560 bytes are the prologue.
    std::vector<uint8_t> want(array_mp_8822b_fw_nic + 72 + dmem_size(), array_mp_8822b_fw_nic + 72 + dmem_size() + 560);
    want.insert(want.end(), image.begin(), image.end());
    want.resize(c.joined, 0);
    EXPECT_EQ(chip->memory(0, c.joined), want);
    session.reset();
  }
}

TEST_F(CpuTest, TheStreamImageIsTheOneTheChipRecognises) {
  EXPECT_EQ(stream8822b_bin_len, 512u) << "the start sequence loads exactly 512 bytes";
  open();
  Cpu8822b cpu(reg());
  cpu.load(stream8822b_bin, stream8822b_bin_len);
  // load() only places the image; the chip reports the program once the CPU is started, and none
  // again after halt().
  cpu.start();
  EXPECT_EQ(chip->firmware().program, sim::chip::Program::stream);
  cpu.halt();
  EXPECT_EQ(chip->firmware().program, sim::chip::Program::none);
}

TEST_F(CpuTest, RefusalsTouchNoRegister) {
  struct Case {
    const char* name;
    std::function<void(FirmwareCopy&)> damage;  // null: the array as built
    size_t image;
    const char* what;
  };
  const Case cases[] = {
      {"an image one byte too large", nullptr, 28113, "custom image too large"},
      {"a changed prologue byte", [](FirmwareCopy& f) { f.bytes()[72 + dmem_size() + 300] ^= 1; f.use(); }, 512,
       "8822B IMEM prologue differs from the validated build; refusing to splice"},
      {"an array under 64 bytes", [](FirmwareCopy& f) { f.use(63); }, 512,
       "quarnell 8822B firmware array missing/invalid"},
      {"another chip's signature", [](FirmwareCopy& f) { f.bytes()[0] = 0x21; f.use(); }, 512,
       "quarnell 8822B firmware array missing/invalid"},
      {"a DMEM size leaving 559 IMEM bytes",
       [](FirmwareCopy& f) {
         // Leaves the IMEM part one byte short of the 560-byte prologue: 72 + size + 559 is
         // exactly the array's length.
         const uint32_t size = uint32_t(f.bytes().size()) - 72 - 559;
         std::memcpy(f.bytes().data() + 0x24, &size, 4);
         f.use();
       },
       512, "8822B firmware image too short"},
      {"a DMEM size that would wrap 32 bits",
       [](FirmwareCopy& f) {
         // In 32 bits 0xFFFFFFF0 + 72 wraps to 56, and adding 560 gives 616, which would pass a
         // length check. The sum has to be made in a wider type.
         const uint32_t size = 0xFFFFFFF0u;
         std::memcpy(f.bytes().data() + 0x24, &size, 4);
         f.use();
       },
       512, "8822B firmware image too short"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    FirmwareCopy fw;
    // With no damage, use() is never called and the loader stays on the array as built; there only
    // the image size is at fault.
    if (c.damage) c.damage(fw);
    Cpu8822b cpu(reg());
    const std::vector<uint8_t> image(c.image, 0x5A);
    const uint64_t before = reg().transfers();
    try {
      cpu.load(image.data(), image.size());
      ADD_FAILURE() << "loaded";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    // Each check comes before the first transfer, so a refused load leaves the chip's CPU as it
    // was.
    EXPECT_EQ(reg().transfers(), before);
    EXPECT_EQ(cpu.loaded(), 0u);
    session.reset();
  }
}

TEST_F(CpuTest, ACorruptedReadBackIsRefused) {
  open();
  sim::chip::ChipFaults f;
  f.imem_flip = 700;
  chip->set_chip_faults(f);
  Cpu8822b cpu(reg());
  try {
    cpu.load(stream8822b_bin, 512);
    ADD_FAILURE() << "loaded";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "IMEM read-back mismatch after DDMA load");
  }
  // This failure shows only after the bytes went to the chip, and loaded() must still report
  // nothing.
  EXPECT_EQ(cpu.loaded(), 0u);
}

TEST_F(CpuTest, TheCpuIsHeldInOrderBeforeTheLoadAndReleasedAfterIt) {
  open();
  reg().wr(0x0080, 0xF878, 2);  // boot status bits 11-13 set: they are kept
  Cpu8822b cpu(reg());
  log();
  cpu.load(stream8822b_bin, 512);
  std::vector<Ctl> hold = controls();
  // The load goes on with more transfers after the hold, so only the first 16 are kept: eight
  // reads, each followed by its write.
  hold.resize(16);
  std::vector<std::string> order;
  for (Ctl const& c : hold) order.push_back(std::string(c.write ? "w " : "r ") + text(c).substr(2, 6));
  // Bit 0 of 0x1082 and bit 6 of 0x0009 are first cleared, then set again, in that order. 0x1082
  // is byte 2 of the word at 0x1080, so bit 16 in the later 4-byte write is the same bit and stays
  // set.
  EXPECT_EQ(order, (std::vector<std::string>{"r 0003/1", "w 0003/1", "r 001d/1", "w 001d/1", "r 1082/1", "w 1082/1",
                                             "r 0009/1", "w 0009/1", "r 1082/1", "w 1082/1", "r 0009/1", "w 0009/1",
                                             "r 1080/4", "w 1080/4", "r 0080/2", "w 0080/2"}));
  // Each write must equal the read before it with only the named bits changed; a fixed value would
  // lose whatever else the register holds.
  EXPECT_EQ(hold[1].value, hold[0].value & 0xFB);
  EXPECT_EQ(hold[3].value, hold[2].value & 0xFE);
  EXPECT_EQ(hold[5].value, hold[4].value & 0xFE);
  EXPECT_EQ(hold[7].value, hold[6].value & 0xBF);
  EXPECT_EQ(hold[9].value, hold[8].value | 0x01);
  EXPECT_EQ(hold[11].value, hold[10].value | 0x40);
  EXPECT_EQ(hold[13].value, hold[12].value | 0x00010100u);
  // 0xF878 & 0x3800 is 0x3800, plus 1 gives 0x3801: bits 14 and 15 and the old low bits are gone.
  EXPECT_EQ(hold[15].value, 0x3801u) << "(v & 0x3800) + 1";

  log();
  cpu.start();
  const std::vector<Ctl> start = controls();
  // Three read and write pairs. The two bits the hold cleared first come back in reverse: bit 0 of
  // 0x001D, then bit 2 of 0x0003 as the last step.
  ASSERT_EQ(start.size(), 6u);
  EXPECT_EQ(text(start[1]), "w 0080/2=7878") << "(v & 0x3800) | 0x4078";
  EXPECT_EQ(text(start[3]).substr(0, 8), "w 001d/1");
  EXPECT_EQ(start[3].value & 1, 1u);
  EXPECT_EQ(text(start[5]).substr(0, 8), "w 0003/1");
  EXPECT_EQ(start[5].value & 4, 4u);
}

TEST_F(CpuTest, DmemRoundTripsOnWordsAndRefusesAnythingElse) {
  open();
  Cpu8822b cpu(reg());
  const std::vector<uint8_t> data = ramp(60, 9);
  cpu.dmem_write(0x1000, data.data(), data.size());
  // The chip sees DMEM from 0x200000, while dmem_write() takes offsets within it.
  EXPECT_EQ(chip->memory(0x200000 + 0x1000, 60), data);
  std::vector<uint8_t> back(60);
  cpu.dmem_read(0x1000, back.data(), back.size());
  EXPECT_EQ(back, data);

  log();
  uint8_t buf[8] = {};
  // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the type.
  // This call has a bad offset with a good length (60); the read below has a good offset with a
  // bad length (6).
  EXPECT_THROW(
      try { cpu.dmem_write(0x1002, data.data(), data.size()); } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "dmem_write alignment");
        throw;
      },
      std::invalid_argument);
  EXPECT_THROW(
      try { cpu.dmem_read(0x1100, buf, 6); } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "dmem_read alignment");
        throw;
      },
      std::invalid_argument);
  // Both calls were refused before any register was touched.
  EXPECT_TRUE(controls().empty());
}

}  // namespace
}  // namespace wsdr::test
