// Five seconds of signal at 40 MS/s on the emulated chip's consumed pacing:
// every bank comes, in order, whole, and as the air renders it.
#include "tests/sampler/stream_fixture.h"

#include "sim/air/air.h"
#include "sim/air/scene.h"

namespace wsdr::test {
namespace {

constexpr const char* kScene = R"({
  "seed": 11, "noise_db": -60,
  "emitters": [{"type": "cw", "mhz": 5181.5, "level_db": -50},
               {"type": "fm_video", "mhz": 5170, "standard": "PAL", "content": "bars75", "level_db": -35}]})";

// The copy through memcpy reads a word at any alignment. The checks below split it at bit 48: the
// low 48 bits are compared with the rendered air, the top 16 are a running counter.
uint64_t word(uint8_t const* bank, int i) {
  uint64_t w;
  std::memcpy(&w, bank + 8 * size_t(i), 8);
  return w;
}

using LongStreamTest = StreamTest;

TEST_F(LongStreamTest, FiveSecondsOfBanksComeWholeAndInOrder) {
  open();  // channel 36: 5180 MHz
  const sim::Scene scene = sim::Scene::parse(nlohmann::json::parse(kScene));
  chip->set_scene(scene);
  // 200,000,000 / 8192 is 24,414 in whole numbers, so the 1 added makes 24,415 banks, just past
  // five seconds.
  constexpr uint64_t kBanks = 5 * 40'000'000 / 8192 + 1;  // five seconds
  constexpr uint32_t kCompared = 200;                      // banks checked against the air byte by byte
  sim::Air air(scene);
  std::vector<uint8_t> expected(sim::kBankBytes);
  uint64_t banks = 0, top = 0;
  uint32_t wrong_seq = 0, wrong_words = 0, counter_breaks = 0;
  StreamCfg cfg = worker_cfg();
  cfg.transfers = 64;
  Stream8822b stream(*session, cfg);
  StreamResult r;
  stream.run(
      [&](uint8_t const* bank, BankInfo const& info) {
        // The chip's start tick is known only once the run has begun, so the renderer is set up in
        // the first callback. It then renders bank after bank, so no compared bank may be left
        // out.
        if (banks == 0) {
          air.begin_run_at(chip->stream().air_tick_start, 5180e6, 1);
          air.set_gain_db((80 - 64) * 0.95);
        }
        wrong_seq += info.seq != banks;
        if (banks < kCompared) {
          air.render_bank(expected.data());
          for (int i = 0; i < sim::kBankSamples; ++i) {
            wrong_words += (word(bank, i) & 0xFFFFFFFFFFFFull) != (word(expected.data(), i) & 0xFFFFFFFFFFFFull);
          }
        }
        for (int i = 0; i < sim::kBankSamples; ++i) {
          const uint64_t t = word(bank, i) >> 48;
          // The counter is checked across bank borders too, and 65535 must be followed by 0. The
          // run's very first word has none before it.
          counter_breaks += (banks > 0 || i > 0) && t != ((top + 1) & 0xFFFF);
          top = t;
        }
        return ++banks < kBanks;
      },
      nullptr, r);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.banks, kBanks);
  EXPECT_EQ(wrong_seq, 0u);
  EXPECT_EQ(wrong_words, 0u);
  EXPECT_EQ(counter_breaks, 0u);
  EXPECT_EQ(r.drops + r.start_drops + r.strays + r.stale + r.no_time + r.skipped + r.restarts, 0u);
  // 385.6 us is 1928 fifths, the latest end that the deadline row of the scripted tests still
  // delivers.
  EXPECT_LT(r.max_end_us, 385.6);
}

}  // namespace
}  // namespace wsdr::test
