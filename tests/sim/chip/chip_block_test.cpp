// The bus record's "chip" block: what it sets up, and every kind of bad
// input refused with the key's name.
#include "host.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace sim::chip::testing {
namespace {

// Both tests pass this same link to make_chip, so only the block differs from one call to the
// next.
struct ChipBlockTest : ChipFixture {
  Link link;
  ChipBlockTest() {
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    link.speed = 4;
  }
};

// Sets many keys in one block and then reads a good part of them back through the host's own
// accesses, so a key that is parsed but not applied shows up here.
TEST_F(ChipBlockTest, AFullBlockSetsUpTheChip) {
  const std::string efuse_path = ::testing::TempDir() + "efuse.bin";
  {
    // The stream has a scope of its own so that it is flushed and closed before make_chip reads
    // the file.
    std::ofstream out(efuse_path, std::ios::binary);
    const unsigned char bytes[] = {0x01, 0x34, 0x12};
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  // Register keys may be hexadecimal or decimal: "10" is address 0x000A, as the read below shows.
  // The file path is pasted in unescaped, so it must hold no quote or backslash.
  const auto block = nlohmann::json::parse(R"({
    "model": "rtl8822b",
    "efuse": {"file": ")" + efuse_path + R"("},
    "registers": {"0x00fc": 80, "10": 16},
    "pacing": {"mode": "realtime", "clock_start": 4000000000, "link_mb_s": 42, "render_ahead": false},
    "strict": false,
    "fifo_bytes": 32768,
    "faults": [{"kind": "delay", "answer": "efuse", "after_reads": "never", "from_addr": 512},
               {"kind": "register", "dir": "read", "addr": 255, "error": "short"},
               {"kind": "stream", "what": "strays", "start": "every", "bank": 3, "part": 1, "count": 2, "form": "len23"},
               {"kind": "psd", "point": 64615, "path": 1, "value": 200},
               {"kind": "thermal", "value": 40},
               {"kind": "illegal_key"}]
  })");
  // f owns the chip and the cast pointer only borrows it, so f has to live until the last check.
  std::unique_ptr<Function> f = make_chip(block, link);
  auto* chip = dynamic_cast<Rtl8822b*>(f.get());
  ASSERT_NE(chip, nullptr);
  Host h(*chip);
  EXPECT_EQ(h.rd(0x00FC, 1), 80u);
  EXPECT_EQ(h.rd(0x000A, 1), 16u);
  // This start needs all 32 bits unsigned, as it lies above 2147483647. The largest that fits is
  // 4294967295, and the cases below refuse the next value up.
  EXPECT_EQ(h.rd(0x0568), 4000000000u);
  EXPECT_EQ(h.efuse_read(1).value, 0x34);
  EXPECT_EQ(h.efuse_read(3).value, 0xFF) << "a short file reads unprogrammed beyond its end";
  // The delay fault starts at from_addr 512, which is 0x200, and never answers from there on; that
  // is why the reads at 1 and 3 still succeed.
  EXPECT_FALSE(h.efuse_read(0x200, 50).ok);
  uint8_t b = 0;
  // Address 255 is 0x00FF, where the "short" fault makes the one-byte read return 0 bytes instead
  // of 1.
  EXPECT_EQ(chip->control_read(0x00FF, &b, 1, 500), 0);
  EXPECT_EQ((h.rd(0x2908) >> 10) & 0x3F, 40u);
}

TEST_F(ChipBlockTest, BadInputIsRefusedNamingTheKey) {
  struct Case {
    const char* block;
    // The text the error message must begin with, which is the path of the offending key.
    const char* named;
  };
  // Several values sit just past a limit: 256 for a register byte, 0x10000 for the address space,
  // 64 for the six-bit thermal reading. What a key accepts can depend on its neighbours, so "form"
  // is tried under both "strays" and "pulses".
  const Case cases[] = {
      {R"([])", "chip"},
      {R"({"colour": "red"})", "chip.colour"},
      {R"({"model": "rtl8814a"})", "chip.model"},
      {R"({"model": 8822})", "chip.model"},
      {R"({"efuse": "shiny"})", "chip.efuse"},
      {R"({"efuse": 3})", "chip.efuse"},
      {R"({"efuse": {"file": "/nonexistent/efuse.bin"}})", "chip.efuse.file"},
      {R"({"efuse": {"path": "x"}})", "chip.efuse.path"},
      {R"({"registers": {"0x10000": 1}})", "chip.registers.0x10000"},
      {R"({"registers": {"0x00fc": 256}})", "chip.registers.0x00fc"},
      {R"({"registers": {"fc": 1}})", "chip.registers.fc"},
      {R"({"registers": {"0x00fc": "a"}})", "chip.registers.0x00fc"},
      {R"({"registers": [1]})", "chip.registers"},
      {R"({"pacing": "fast"})", "chip.pacing"},
      {R"({"pacing": {"mode": 1}})", "chip.pacing.mode"},
      {R"({"pacing": {"cap": -1}})", "chip.pacing.cap"},
      {R"({"pacing": {"link_mb_s": 0}})", "chip.pacing.link_mb_s"},
      {R"({"pacing": {"clock_start": 4294967296}})", "chip.pacing.clock_start"},
      {R"({"pacing": {"render_ahead": 1}})", "chip.pacing.render_ahead"},
      {R"({"pacing": {"speed": 1}})", "chip.pacing.speed"},
      {R"({"strict": "yes"})", "chip.strict"},
      {R"({"fifo_bytes": 1000})", "chip.fifo_bytes"},
      {R"({"faults": {}})", "chip.faults"},
      {R"({"faults": [3]})", "chip.faults[0]"},
      {R"({"faults": [{"answer": "efuse"}]})", "chip.faults[0].kind"},
      {R"({"faults": [{"kind": "bogus"}]})", "chip.faults[0].kind"},
      {R"({"faults": [{"kind": "delay", "answer": "nope"}]})", "chip.faults[0].answer"},
      {R"({"faults": [{"kind": "delay", "answer": "efuse", "after_reads": -1}]})", "chip.faults[0].after_reads"},
      {R"({"faults": [{"kind": "delay", "answer": "efuse", "after_reads": "soon"}]})", "chip.faults[0].after_reads"},
      {R"({"faults": [{"kind": "delay", "answer": "efuse", "colour": 1}]})", "chip.faults[0]"},
      {R"({"faults": [{"kind": "register", "error": "BOOM"}]})", "chip.faults[0].error"},
      {R"({"faults": [{"kind": "register", "dir": "sideways"}]})", "chip.faults[0].dir"},
      {R"({"faults": [{"kind": "register", "from": 0}]})", "chip.faults[0].from"},
      {R"({"faults": [{"kind": "stream", "what": "x"}]})", "chip.faults[0].what"},
      {R"({"faults": [{"kind": "stream", "what": "strays", "start": 0}]})", "chip.faults[0].start"},
      {R"({"faults": [{"kind": "stream", "what": "strays", "form": "huge"}]})", "chip.faults[0].form"},
      {R"({"faults": [{"kind": "stream", "what": "pulses", "form": "sideways"}]})", "chip.faults[0].form"},
      {R"({"faults": [{"kind": "stream", "what": "wedge", "cleared_by_pulse": "no"}]})",
       "chip.faults[0].cleared_by_pulse"},
      {R"({"faults": [{"kind": "psd", "point": 70000}]})", "chip.faults[0].point"},
      {R"({"faults": [{"kind": "thermal", "value": 64}]})", "chip.faults[0].value"},
      {R"({"faults": [{"kind": "fw_ready_from", "download": 0}]})", "chip.faults[0].download"},
      {R"({"faults": [{"kind": "iqk_fail", "value": 1}]})", "chip.faults[0]"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.block);
    try {
      // The result is dropped because a return at all is the failure. ADD_FAILURE records it and
      // lets the remaining cases run, while an exception of another type is not caught here and
      // ends the test as failed.
      make_chip(nlohmann::json::parse(c.block), link);
      ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& e) {
      // rfind with position 0 matches only at the start of the message. A short entry such as
      // "chip.faults[0]" therefore also accepts a message that goes on to name a key below it.
      EXPECT_EQ(std::string(e.what()).rfind(c.named, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace sim::chip::testing
