// Outside data for the Jaguar3 dies: a bus file's chip block is refused by
// key; whatever a host sends stays inside the chip, and what the chip
// refuses leaves a line in its event log.
#include "j3_drive.h"
#include "j3_fixture.h"

#include <nlohmann/json.hpp>

#include <random>

namespace sim::chip::testing {
namespace {

using BadInput = J3Fixture;

// Each block is parsed and handed to make_chip, which must throw std::invalid_argument with a
// message that opens with the offending key. An exception of another type is not caught here and
// fails the test.
TEST_F(BadInput, ChipBlocksAreRefusedNamingTheKey) {
  struct Case {
    char const* block;
    char const* named;
  };
  // Several values sit on a power of two: nibble 16, word 1048576 (2^20) and thermal value 64
  // (2^6). Indices in the expected text count from 0, so faults[0].sequence[0] is the first
  // element of the first fault's sequence.
  const Case cases[] = {
      {R"({"model": "rtl8822x"})", "chip.model: unknown model"},
      {R"({"model": "rtl8822c", "efuse": "no_pa_bias"})", "chip.efuse: unknown profile"},
      {R"({"model": "rtl8822e", "efuse": "rfe3"})", "chip.efuse: unknown profile"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "one_shot", "what": "late"}]})", "chip.faults[0].what"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "one_shot", "path": 2}]})", "chip.faults[0].path"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "one_shot", "nibble": 16}]})", "chip.faults[0].nibble"},
      {R"({"model": "rtl8822c", "faults": [{"kind": "lok_word", "word": 1048576, "path": 0}]})", "chip.faults[0].word"},
      {R"({"model": "rtl8822c", "faults": [{"kind": "lok_word"}]})", "chip.faults[0].path: missing"},
      {R"({"model": "rtl8822c", "faults": [{"kind": "gain_script", "path": "B", "sequence": [40]}]})",
       "chip.faults[0].sequence[0]"},
      {R"({"model": "rtl8822c", "faults": [{"kind": "thermal_script", "value": 64}]})", "chip.faults[0].value"},
      {R"({"model": "rtl8822c", "faults": [{"kind": "thermal_script", "at_s": -1}]})", "chip.faults[0].at_s"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "dack", "what": "ddck"}]})", "chip.faults[0].what"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "dack", "what": "msbk", "after_polls": "soon"}]})",
       "chip.faults[0].after_polls"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "afe_check", "zero_reads": "never"}]})", "chip.faults[0].zero_reads"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "tx_pause", "stuck": 1}]})", "chip.faults[0].stuck"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "lck_stuck", "path": 0}]})", "chip.faults[0]"},
      {R"({"model": "rtl8822e", "faults": [{"kind": "delay", "answer": "dbi", "after_reads": "later"}]})",
       "chip.faults[0].after_reads"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.block);
    try {
      make_chip(nlohmann::json::parse(c.block), link_at(Die::e, 4));
      // Reached only when make_chip returns; the failure is not fatal, so the remaining blocks are
      // still tried.
      ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& e) {
      // With position 0, rfind can match only at the start: it gives 0 for a prefix and npos
      // otherwise. The text after the key is left free.
      EXPECT_EQ(std::string(e.what()).rfind(c.named, 0), 0u) << e.what();
    }
  }
  // And what is right is taken.
  const char* good = R"({"model": "rtl8822e", "efuse": "blank_run_63", "faults": [
      {"kind": "one_shot", "what": "never_done", "nibble": 4, "path": "B", "occurrence": 2},
      {"kind": "lok_word", "path": 1, "gain": 5, "word": 1000},
      {"kind": "gain_script", "path": 0, "selector": 6, "answer": 2},
      {"kind": "gain_script", "path": 0, "sequence": [1, 2]},
      {"kind": "thermal_script", "path": "A", "at_s": 2.5, "value": 40},
      {"kind": "tx_pause", "after_reads": 3},
      {"kind": "dack", "what": "dadck", "path": 1, "after_polls": "never"},
      {"kind": "dack_check", "passes": 2},
      {"kind": "afe_check", "zero_reads": "always"},
      {"kind": "dack_busy_stuck", "path": 0}, {"kind": "lck_stuck"}, {"kind": "ddma_stuck_busy"},
      {"kind": "adc_comp_ignored", "path": "B"},
      {"kind": "register", "dir": "read", "from": 3, "count": 5, "after_write": 1314},
      {"kind": "delay", "answer": "power", "after_reads": "pulse"}]})";
  auto chip = make_chip(nlohmann::json::parse(good), link_at(Die::e, 4));
  // f is a copy of the parsed faults. The cast to a reference throws std::bad_cast if make_chip
  // built another type.
  auto const f = dynamic_cast<Rtl8822c&>(*chip).jaguar3_faults();
  ASSERT_EQ(f.one_shots.size(), 1u);
  // The letter "B" is stored as index 1, just as "A" in the thermal entry becomes index 0.
  EXPECT_EQ(f.one_shots[0].path, 1);
  EXPECT_EQ(f.one_shots[0].occurrence, 2);
  // Both gain_script entries for path 0 merge into gain[0]: one adds answer 2 for selector 6, the
  // other the sequence 1, 2.
  EXPECT_EQ(f.gain[0].by_selector.at(6), 2);
  EXPECT_EQ(f.gain[0].sequence, (std::vector<int>{1, 2}));
  ASSERT_EQ(f.thermal[0].size(), 1u);
  EXPECT_TRUE(f.thermal[1].empty());
  // "never" is stored as -1 on the path the entry names, and path 0 keeps 0. The "always" of
  // zero_reads is held as -1 too.
  EXPECT_EQ(f.dack_after[2][1], -1);
  EXPECT_EQ(f.dack_after[2][0], 0);
  // The dack_check entry names no path, so its count goes to both.
  EXPECT_EQ(f.dack_check_passes, (std::array<int, 2>{2, 2}));
  EXPECT_EQ(f.afe_zero_reads, -1);
  EXPECT_TRUE(f.lck_stuck);
  EXPECT_EQ(f.adc_comp_ignored, (std::array<bool, 2>{false, true}));
}

TEST_F(BadInput, RefusedActionsLeaveAnEventLine) {
  struct Case {
    char const* what;
    Die die;
    std::function<void(J3Host&, Rtl8822c&)> act;
    char const* line;  // the start of the event line
  };
  // In the two one-line actions the refused number sits in the upper bits: 20u << 20 carries tap
  // 20, and 0x07FF0000 >> 16 is efuse address 0x7FF, sent with no efuse_power_e before it.
  const Case cases[] = {
      {"DMA to unmapped space", Die::c,
       [](J3Host& h, Rtl8822c&) {
         // Source and destination go in first, so they are in place when the last word arrives
         // with the length, 0x100 = 256 bytes, in its low bits.
         h.wr(0x1200, 0x18780000);
         h.wr(0x1204, 0x00500000);
         h.wr(0x1208, 0x80000100);
       },
       "DDMA 0x18780000 -> 0x00500000 len 256: outside SRAM, IMEM, DMEM and EMEM"},
      {"a reserved page with a bad checksum", Die::e,
       [](J3Host&, Rtl8822c& c) {
         std::vector<uint8_t> f(100, 0);
         // Byte 5 is the high half of the 16-bit word at bytes 4-5, so the XOR over the otherwise
         // zero descriptor is 0x1000. The checksum field at bytes 28-29 holds 0x0034 and counts as
         // 0 in that sum, hence the two numbers in the event line.
         f[5] = 0x10;
         f[28] = 0x34;
         c.bulk_out(0x05, f.data(), f.size(), false);
       },
       "reserved-page transfer of 100 bytes: descriptor checksum 0x0034 != 0x1000"},
      {"a reserved page past the TX buffer", Die::c,
       [](J3Host& h, Rtl8822c& c) {
         // The low 12 bits of 0x8FFF give page 4095. The frame is the 48-byte descriptor plus 300
         // bytes of data, 348 in all.
         h.wr(0x0204, 0x8FFF, 2);
         std::vector<uint8_t> f(300, 0);
         auto const frame = reserved_page_frame(f.data(), f.size());
         c.bulk_out(0x05, frame.data(), frame.size(), false);
       },
       "reserved-page transfer of 348 bytes at page 4095: runs past the TX buffer"},
      {"a CFIR tap above 16", Die::e, [](J3Host& h, Rtl8822c&) { h.wr(0x1BD8, 20u << 20 | 0x71); },
       "CFIR read-back of tap 20 (taps 0-16): answered 0"},
      {"an efuse read while unpowered", Die::e, [](J3Host& h, Rtl8822c&) { h.wr(0x0030, 0x07FF0000); },
       "efuse read of 0x7ff while the efuse is not powered"},
      {"a one-shot without a path", Die::c,
       [](J3Host& h, Rtl8822c&) {
         h.wr(0x1B00, 0x08);
         h.wr(0x1B00, 0x409);
       },
       "IQK command 0x00000409 names no path"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh chip per case keeps the events of one action out of the next.
    J3Bench b(make(c.die));
    c.act(b.host, *b.chip);
    auto const events = b.chip->events();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind(c.line, 0), 0u) << events.back();
  }
}

TEST_F(BadInput, RandomSequencesAgainstFreshChips) {
  // The fixed seed gives the same byte strings on each run, so a failure can be repeated.
  std::mt19937 rng(24);
  for (Die die : {Die::c, Die::e}) {
    for (int run = 0; run < 40; ++run) {
      std::vector<uint8_t> bytes(size_t(rng() % 3000));
      for (auto& x : bytes) x = uint8_t(rng());
      auto chip = make(die);
      // Odd runs start from a chip preset as brought up, even runs from one just made, so both
      // states meet the random input.
      if (run % 2) chip->preset_brought_up(149, 80);
      EXPECT_GT(drive_j3(*chip, bytes.data(), bytes.size()), 0u);
      // Still a working chip afterwards.
      uint8_t id = 0;
      // The read must report one byte moved before the value, which tells the two dies apart,
      // means anything.
      EXPECT_EQ(chip->control_read(0x00FC, &id, 1, 500), 1);
      EXPECT_EQ(id, die == Die::c ? 0x13 : 0x17);
    }
  }
}

}  // namespace
}  // namespace sim::chip::testing
