// The calibration engine's answers and misbehaviours, the thermal meter
// over time and the baseband reset flag, as a calibrating host sees them.
#include "host.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace sim::chip::testing {
namespace {

using Chip = std::unique_ptr<Rtl8822b>;
using namespace std::chrono_literals;

// Gives each test its own name over ChipFixture, which supplies make() and the clock that the
// thermal test advances.
struct CalibrationTest : ChipFixture {};

// A one-shot as the calibration fires it: the command word, then the word
// with bit 0 set; true when the done marker shows in the path's RF 0x08.
bool fire(Host& h, uint32_t word, int path) {
  // Clearing RF 0x08 first keeps a marker left by an earlier shot from passing for this one's.
  h.rf_write(path, 0x08, 0);
  h.wr(0x1B00, word);
  h.wr(0x1B00, word | 1);
  return h.rf_read(path, 0x08) == 0x12345;
}

// Runs eight shots on both paths of one chip per case, so a withheld marker must also leave the
// shots after it unaffected.
TEST_F(CalibrationTest, AMissingKindKeepsOnlyItsOwnMarkerBack) {
  struct Shot {
    const char* kind;
    // Path B's word is this plus 0x10: 0xF8000018 becomes 0xF8000028. Bit 0 has to be clear here,
    // since fire() sets it with the second write.
    uint32_t word;  // path A
  };
  // Bits 8-11 tell the steps apart, and one fault name can cover two of them: "txk" holds back
  // both 4 (20 MHz) and 6 (80 MHz).
  const Shot shots[] = {
      {"lok", 0xF8000018},         {"txk 20 MHz", 0xF8000418}, {"txk 80 MHz", 0xF8000618},
      {"rxk1", 0xF8000718},        {"rxk1 80 MHz", 0xF8000818}, {"rxk2", 0xF8000918},
      {"gain search 1", 0xF8000218}, {"gain search 2", 0xF8000318},
  };
  struct Case {
    const char* missing;
    // Indexed in step with shots, so a shot added there needs an entry in every case here.
    std::vector<bool> marker;  // by shot
  };
  const Case cases[] = {
      {"[]", {true, true, true, true, true, true, true, true}},
      {R"(["lok"])", {false, true, true, true, true, true, true, true}},
      {R"(["txk"])", {true, false, false, true, true, true, true, true}},
      {R"(["rxk1"])", {true, true, true, false, false, true, true, true}},
      {R"(["rxk2"])", {true, true, true, true, true, false, true, true}},
      {R"(["gain_search"])", {true, true, true, true, true, true, false, false}},
      {R"(["lok", "txk", "rxk1", "rxk2", "gain_search"])", {false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    Options o;
    parse_faults(nlohmann::json::parse(R"([{"kind": "iqk_missing", "steps": )" + std::string(c.missing) + "}]"),
                 o.faults);
    Chip chip = make(o);
    Host h(*chip);
    for (size_t i = 0; i < std::size(shots); ++i) {
      SCOPED_TRACE(std::string(c.missing) + " " + shots[i].kind);
      EXPECT_EQ(fire(h, shots[i].word, 0), c.marker[i]);
      EXPECT_EQ(fire(h, shots[i].word + 0x10, 1), c.marker[i]) << "path B";
    }
  }
}

// The faults hold one scripted reading for each path, and -1 scripts none. The reading lands in RF
// 0x00 from bit 5 and the index from 0x1B24 goes in from bit 10. With reading 10 and index 2 that
// is 0x10000 | 0x140 | 0x800 = 0x10940.
TEST_F(CalibrationTest, TheStageTwoGainSearchReportsItsScriptedReadingAndIndex) {
  Chip chip = make();
  Host h(*chip);
  ChipFaults f;
  f.gain_search_m = {-1, 10};
  chip->set_chip_faults(f);
  h.rf_write(0, 0x00, 0x10000);
  h.rf_write(1, 0x00, 0x10000);
  for (uint32_t index : {2u, 7u}) {
    h.wr(0x1B24, 0x00460048 | index << 10);
    fire(h, 0xF8000328, 1);
    EXPECT_EQ(h.rf_read(1, 0x00), 0x10000u | 10u << 5 | index << 10);
  }
  fire(h, 0xF8000318, 0);
  EXPECT_EQ(h.rf_read(0, 0x00), 0x10000u) << "no reading scripted for path A";
  // Wipes the reading the loop left behind, so that the next check can tell whether stage 1 wrote
  // one.
  h.rf_write(1, 0x00, 0x10000);
  fire(h, 0xF8000228, 1);
  EXPECT_EQ(h.rf_read(1, 0x00), 0x10000u) << "stage 1 reports nothing";
}

TEST_F(CalibrationTest, TheBasebandResetFlagCanStick) {
  for (bool stuck : {false, true}) {
    Options o;
    o.faults.chip.bb_reset_stuck = stuck;
    Chip chip = make(o);
    Host h(*chip);
    h.wr(0x0FA0, 0);
    EXPECT_EQ(h.rd(0x0FA0) & 0x08, stuck ? 0x08u : 0u);
    // A read from 0x0F9E has 0x0FA0 as its third byte, hence the shift by 16 before bit 3 is
    // tested.
    EXPECT_EQ(h.rd(0x0F9E) >> 16 & 0x08, stuck ? 0x08u : 0u) << "also inside a wider read";
  }
}

TEST_F(CalibrationTest, TheThermalScriptFollowsTheClock) {
  Options o;
  parse_faults(nlohmann::json::parse(R"([{"kind": "thermal_script", "path": 0, "at_s": 0, "value": 30},
                                          {"kind": "thermal_script", "path": 0, "at_s": 2, "value": 40},
                                          {"kind": "thermal_script", "path": 1, "at_s": 3, "value": 50},
                                          {"kind": "thermal_script", "path": 0, "at_s": 5, "value": 0}])"),
               o.faults);
  Chip chip = make(o);
  Host h(*chip);
  // The meter is the six bits from bit 10 up, so a reading lies between 0 and 63.
  auto reading = [&] { return (h.rd(0x2908) >> 10) & 0x3F; };
  EXPECT_EQ(reading(), 30u);
  // One millisecond short of the entry at 2 s; the next step lands exactly on it, which shows that
  // an entry counts from its own time on.
  clock.advance(1999ms);
  EXPECT_EQ(reading(), 30u);
  clock.advance(1ms);
  EXPECT_EQ(reading(), 40u);
  clock.advance(1s);
  EXPECT_EQ(reading(), 40u) << "path B's script is not the meter's";
  // Now at 5 s, where the scripted 0 is a reading like the others and does not hand the meter back
  // to 40.
  clock.advance(2s);
  EXPECT_EQ(reading(), 0u);
}

// Each input breaks one rule. The 32 is the first m too wide for its field: shifted up by 5 it
// would reach bit 10, where the index starts.
TEST_F(CalibrationTest, BadCalibrationFaultsAreRefusedNamingTheKey) {
  const char* cases[] = {
      R"([{"kind": "iqk_missing", "steps": ["lok", "dpk"]}])",
      R"([{"kind": "iqk_missing", "steps": "lok"}])",
      R"([{"kind": "gain_search", "path": 2, "m": 1}])",
      R"([{"kind": "gain_search", "path": 0, "m": 32}])",
      R"([{"kind": "bb_reset_stuck", "value": 1}])",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Faults f;
    EXPECT_THROW(parse_faults(nlohmann::json::parse(c), f), std::invalid_argument);
  }
}

}  // namespace
}  // namespace sim::chip::testing
