// Banks made in two steps: the window at the antennas, then the receive
// chain at each path's gain; and runs placed at an air time.
#include "air_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace sim {
namespace {

using testing::scene_of;

// Scenes that reach every branch of a bank: events inside the bank, both
// noises, a gain-dependent filter, offsets, a delayed and turned path B.
const char* const kScenes[] = {
    R"({"seed": 7, "noise_db": -50, "adc_noise_db": -70,
        "adapter": {"tau_by_gain": [[0, 3], [20, 8]], "dc_offset_a": [3, -2], "dc_offset_b": [-1, 4]},
        "paths": {"b_lead": 3, "b_phase_deg": 40, "b_gain_db": -2},
        "emitters": [{"type": "cw", "mhz": 5801, "level_db": -20, "events": [{"at_ms": 0.3, "level_db": -10}]}],
        "events": [{"at_ms": 0.1, "slip": "drop"}, {"at_ms": 0.25, "adapter_gain_db": 3},
                   {"at_ms": 0.6, "fade": "b", "db": -6}],
        "top_bits": "random"})",
    R"({"seed": 3, "noise_db": -40, "noise_shared": true, "adapter": {"clip_after_filter": true},
        "emitters": [{"type": "cw", "mhz": 5799, "level_db": 0}]})",
};

std::vector<uint8_t> banks_by_render_bank(const Scene& scene, double gain_db, int banks) {
  Air air(scene);
  air.begin_run(5800e6, 1);
  air.set_gain_db(gain_db);
  std::vector<uint8_t> out(size_t(banks) * kBankBytes);
  for (int k = 0; k < banks; ++k) air.render_bank(out.data() + size_t(k) * kBankBytes);
  return out;
}

uint64_t path_bits(const uint8_t* bank, int word, int path) {
  uint64_t w;
  std::memcpy(&w, bank + 8 * size_t(word), 8);
  return (w >> (24 * path)) & 0xFFFFFF;
}

TEST(AirWindow, TheChainAtOneGainGivesRenderBanksBytes) {
  for (const char* text : kScenes) {
    const Scene scene = scene_of(text);
    const auto expected = banks_by_render_bank(scene, 12, 4);
    Air air(scene);
    air.begin_run(5800e6, 1);
    AirWindow w;
    std::vector<uint8_t> out(kBankBytes);
    for (int k = 0; k < 4; ++k) {
      air.render_window(w);
      air.apply_model(w, 12, 12, out.data());
      EXPECT_EQ(0, std::memcmp(out.data(), expected.data() + size_t(k) * kBankBytes, kBankBytes)) << k;
    }
  }
}

TEST(AirWindow, WindowsRenderedAheadGiveTheSameBanks) {
  const Scene scene = scene_of(kScenes[0]);
  const auto expected = banks_by_render_bank(scene, 20, 6);
  Air air(scene);
  air.begin_run(5800e6, 1);
  std::deque<AirWindow> ahead(3);
  for (int k = 0; k < 3; ++k) air.render_window(ahead[size_t(k)]);
  std::vector<uint8_t> out(kBankBytes);
  for (int k = 0; k < 6; ++k) {
    air.apply_model(ahead.front(), 20, 20, out.data());
    EXPECT_EQ(0, std::memcmp(out.data(), expected.data() + size_t(k) * kBankBytes, kBankBytes)) << k;
    ahead.push_back(std::move(ahead.front()));
    ahead.pop_front();
    air.render_window(ahead.back());
  }
}

TEST(AirWindow, EachPathTakesItsOwnGain) {
  // The two paths' chains are independent: with A at 5 dB and B at 25 dB
  // each path's bits are those of a whole render at its own gain.
  const Scene scene = scene_of(kScenes[0]);
  const auto at5 = banks_by_render_bank(scene, 5, 3);
  const auto at25 = banks_by_render_bank(scene, 25, 3);
  Air air(scene);
  air.begin_run(5800e6, 1);
  AirWindow w;
  std::vector<uint8_t> out(kBankBytes);
  for (int k = 0; k < 3; ++k) {
    air.render_window(w);
    air.apply_model(w, 5, 25, out.data());
    const size_t at = size_t(k) * kBankBytes;
    int differ_a = 0, differ_b = 0;
    for (int i = 0; i < kBankSamples; ++i) {
      differ_a += path_bits(out.data(), i, 0) != path_bits(at5.data() + at, i, 0);
      differ_b += path_bits(out.data(), i, 1) != path_bits(at25.data() + at, i, 1);
    }
    EXPECT_EQ(differ_a, 0) << k;
    EXPECT_EQ(differ_b, 0) << k;
  }
  EXPECT_NE(0, std::memcmp(at5.data(), at25.data(), kBankBytes));
}

TEST(AirWindow, RunsArePlacedAtTheGivenAirTime) {
  const Scene scene = scene_of(kScenes[1]);
  constexpr int64_t kTick = 5 * 8192 * 2;
  // Reaching the same air time by dropped banks gives the same first bank.
  Air skipped(scene);
  skipped.begin_run(5800e6, 1);
  skipped.skip_banks(5);
  Air placed(scene);
  placed.begin_run_at(kTick, 5800e6, 1);
  EXPECT_EQ(placed.now_ticks(), kTick);
  std::vector<uint8_t> a(kBankBytes), b(kBankBytes);
  skipped.render_bank(a.data());
  placed.render_bank(b.data());
  // Bits 48-63 count the adapter's samples, which the skip counted too.
  int differ = 0;
  for (int i = 0; i < kBankSamples; ++i) differ += path_bits(a.data(), i, 0) != path_bits(b.data(), i, 0);
  EXPECT_EQ(differ, 0);

  // A later placement adds no restart gap of its own; the filter starts
  // from rest, as at a fresh run.
  placed.begin_run_at(3 * kTick, 5800e6, 2);
  EXPECT_EQ(placed.now_ticks(), 3 * kTick);
  placed.render_bank(b.data());
  EXPECT_EQ(placed.now_ticks(), 3 * kTick + 8192 * 4);
  Air fresh(scene);
  fresh.begin_run_at(3 * kTick, 5800e6, 2);
  fresh.render_bank(a.data());
  differ = 0;
  for (int i = 0; i < kBankSamples; ++i) differ += path_bits(a.data(), i, 0) != path_bits(b.data(), i, 0);
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace sim
