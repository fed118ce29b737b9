// Options the radio applies at bring-up and on hops, on the emulated chip:
// the CW tone's arm with its retries, a configured ACK responder that
// cannot be armed, and TX power carried across a band-changing hop.

#include "tests/driver/jaguar3/device_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Access3;
using j3test::DeviceRig;
using j3test::Die;

constexpr uint16_t kCwReadBack = 0x3C00;  // RF A 0x00, read once by each arm attempt
constexpr uint16_t kCwFirst = 0x1D58;     // the first register each attempt at 5 GHz changes

// Which read of the CW arm's read-back register the bring-up makes last:
// the arm's own (counted from the chip's power-up, as its faults count).
uint64_t arm_read_index(Die die) {
  DeviceRig r(die);
  r.config.tx.cw_tone = 0x25;
  r.mark();
  auto& dev = r.make();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  return r.at('r', kCwReadBack).size();
}

std::string run_failing(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(CwToneArm, RetriesAGlitchUpToThreeTimesThenGivesUp) {
  for (const Die die : {Die::c, Die::e}) {
    const uint64_t index = arm_read_index(die);
    ASSERT_GT(index, 0u);
    for (const int failures : {1, 3, 4}) {
      SCOPED_TRACE(std::string(j3test::die_name(die)) + " failures " + std::to_string(failures));
      sim::chip::Options o;
      sim::chip::RegisterFault f;
      f.dir = sim::chip::RegisterFault::Dir::read;
      f.addr = kCwReadBack;
      f.from = index;
      f.count = uint64_t(failures);
      f.result = -1;  // IO
      o.faults.registers.push_back(f);
      DeviceRig r(die, o);
      r.config.tx.cw_tone = 0x25;
      auto& dev = r.make();
      r.mark();
      dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});

      const int retries = std::min(failures, 3);
      const auto glitches = r.lines_with("CW tone arm: USB glitch (");
      ASSERT_EQ(glitches.size(), size_t(retries));
      for (int i = 0; i < retries; ++i) {
        const std::string tail = ") — retry " + std::to_string(i + 1) + "/3";
        EXPECT_EQ(glitches[size_t(i)].substr(glitches[size_t(i)].size() - tail.size()), tail);
      }
      const bool gave_up = failures > 3;
      EXPECT_EQ(r.lines_with("CW tone arm failed after retries (").size(), gave_up ? 1u : 0u);
      EXPECT_EQ(r.lines_with("CW single-tone armed @ ch36").size(), gave_up ? 0u : 1u);
      EXPECT_EQ(Access3::cw_active(dev), !gave_up);

      // Every attempt starts over, 150 ms after the one before.
      const auto starts = r.at('r', kCwFirst);
      const int attempts = std::min(failures + 1, 4);
      ASSERT_GE(starts.size(), size_t(attempts));
      for (size_t i = starts.size() - size_t(attempts) + 1; i < starts.size(); ++i) {
        const auto gap = starts[i].at - starts[i - 1].at;
        EXPECT_GE(gap, 150ms) << i;
        EXPECT_LT(gap, 200ms) << i;
      }
      // The hold ends as it always does: no radio up, its own line last.
      EXPECT_EQ(r.stages().back(), "j3init.total");
      EXPECT_EQ(r.lines().back(), "Jaguar3: CW tone hold (minimal bring-up, no coex thread)");
      EXPECT_FALSE(r.up());
      EXPECT_FALSE(r.ready());
    }
  }
}

TEST(AckResponderAtBringUp, NotArmedFailsTheBringUpWithTheRadioDown) {
  struct Row {
    std::string what;
    quarnell::MacAddr mac;
    std::optional<uint16_t> refused;  // a register write the chip refuses
    std::string line;
  };
  const Row rows[] = {
      {"group address", {0x01, 0x11, 0x22, 0x33, 0x44, 0x55}, std::nullopt,
       "Jaguar3: ACK responder needs a UNICAST MAC (I/G set in 01) — not armed"},
      {"arm write refused", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, uint16_t(0x0610),
       "Jaguar3: ACK responder arm register write failed"},
  };
  for (const auto& row : rows) {
    for (const bool init_write : {true, false}) {
      SCOPED_TRACE(row.what + (init_write ? " (InitWrite)" : " (Init)"));
      DeviceRig r(Die::c);
      r.config.rx.ack_responder = row.mac;
      auto& dev = r.make();
      if (row.refused) {
        sim::chip::RegisterFault f;
        f.dir = sim::chip::RegisterFault::Dir::write;
        f.addr = *row.refused;
        f.count = 1;
        f.result = -9;  // PIPE
        // Only the responder's arm writes the address outside the bring-up's
        // batch: refuse its next write from the arm on.
        f.from = r.at('w', *row.refused).size() + 1;
        r.chip->add_fault(f);
      }
      r.mark();
      bool rx_started = false;
      const std::string text = run_failing([&] {
        if (init_write) {
          dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
        } else {
          dev.Init([&](const Packet&) { rx_started = true; }, {36, 0, CHANNEL_WIDTH_20, 0});
        }
      });
      EXPECT_EQ(text, "Jaguar3: configured ACK responder could not be armed");
      EXPECT_TRUE(r.logged(row.line));
      EXPECT_FALSE(r.up());
      EXPECT_FALSE(r.ready());
      EXPECT_FALSE(Access3::rx_running(dev));
      EXPECT_FALSE(r.logged("Jaguar3: ready for TX (monitor inject)"));
      if (init_write) {
        const auto stages = r.stages();
        EXPECT_EQ(std::count(stages.begin(), stages.end(), "j3init.total"), 1);
        EXPECT_EQ(stages.back(), "j3init.total");
      }
    }
  }
}

TEST(TxPowerOnHops, ReappliedOnABandChangingAcceptedHopOnlyWhenSet) {
  struct Row {
    std::string what;
    int override_index;  // -1: none
    int offset_qdb;
    uint8_t to;
    std::string applied;  // the reference line's start, empty: none
  };
  const Row rows[] = {
      {"nothing set, band change", -1, 0, 36, ""},
      {"override, band change", 50, 0, 36, "Jaguar3: TX power reference set to 0x32 "},
      {"offset, band change", -1, 8, 36, "Jaguar3: TX power reference set to 0x30 "},
      {"override, same band", 50, 0, 11, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DeviceRig r(Die::c);
    r.config.tuning.fw_retune = 2;  // the firmware path takes a band change
    auto& dev = r.make();
    dev.InitWrite({6, 0, CHANNEL_WIDTH_20, 0});
    if (row.override_index >= 0) dev.SetTxPowerIndexOverride(row.override_index);
    if (row.offset_qdb != 0) dev.SetTxPowerOffsetQdb(row.offset_qdb);
    r.mark();
    dev.FastRetune(row.to, false);
    EXPECT_EQ(dev.GetSelectedChannel().channel, row.to);
    EXPECT_TRUE(r.lines_with("Jaguar3: central ch ").empty()) << "an accepted hop, not a full set";
    const auto refs = r.lines_with("Jaguar3: TX power reference set to ");
    if (row.applied.empty()) {
      EXPECT_TRUE(refs.empty());
    } else {
      ASSERT_EQ(refs.size(), 1u);
      EXPECT_EQ(refs[0].rfind(row.applied, 0), 0u) << refs[0];
    }
  }
}

}  // namespace
