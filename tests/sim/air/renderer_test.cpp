// Banks rendered ahead on worker threads: the same bytes as one Air bank by
// bank, whatever the caller does between banks; scenes that cannot be split
// and workers that throw.
#include "air_testing.h"
#include "sim/air/basic_emitter.h"
#include "sim/air/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

using testing::scene_of;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBanks = 120;
#else
constexpr int kBanks = 2000;
#endif

// What a caller does before a bank: the simulated receiver's moves (gain
// changes, dropped banks, retunes at another rate) at fixed bank numbers.
struct Step {
  int at;
  enum { gain, skip, retune } what;
  double value;
  int shift = 1;
};
const Step kSteps[] = {
    {0, Step::gain, 15.2},      {40, Step::gain, 9.0},   {55, Step::skip, 3},
    {70, Step::skip, 40},       {90, Step::retune, 5695e6, 2}, {110, Step::gain, 20.0},
    {400, Step::retune, 5800e6, 1}, {700, Step::skip, 1},  {1200, Step::retune, 5658e6, 5},
    {1300, Step::retune, 5745e6, 1},
};

template <class Source>
std::vector<uint8_t> play(Source& source, int banks) {
  std::vector<uint8_t> out(size_t(banks) * kBankBytes);
  source.begin_run(5658e6, 1);
  for (int k = 0; k < banks; ++k) {
    for (const Step& s : kSteps) {
      if (s.at != k) continue;
      switch (s.what) {
        case Step::gain: source.set_gain_db(s.value); break;
        case Step::skip: source.skip_banks(uint64_t(s.value)); break;
        case Step::retune: source.begin_run(s.value, s.shift); break;
      }
    }
    source.render_bank(out.data() + size_t(k) * kBankBytes);
  }
  return out;
}

// The first bank that differs, or -1.
int first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t k = 0; k * kBankBytes < a.size(); ++k) {
    if (std::memcmp(a.data() + k * kBankBytes, b.data() + k * kBankBytes, kBankBytes) != 0) return int(k);
  }
  return -1;
}

TEST(Renderer, FourWorkersGiveOneAirsBytesForEveryScene) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(SIM_AIR_SCENES_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  ASSERT_GE(files.size(), 5u);  // the demo scene among them
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const Scene scene = Scene::load(file);
    Air air(scene);
    const auto expected = play(air, kBanks);
    Renderer renderer(scene, 4);
    ASSERT_EQ(renderer.workers(), 4);
    EXPECT_EQ(first_difference(play(renderer, kBanks), expected), -1);
  }
}

TEST(Renderer, TwoOrThreeWorkersShareTheBanksAsWell) {
  // Workers take stretches of banks as they come, so fewer workers each
  // jump over different stretches; the demo scene has every kind of emitter.
  const Scene scene = Scene::load(std::string(SIM_AIR_SCENES_DIR) + "/demo.json");
  const int banks = std::min(kBanks, 500);  // past the retunes at other rates
  Air air(scene);
  const auto expected = play(air, banks);
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    Renderer renderer(scene, threads);
    ASSERT_EQ(renderer.workers(), threads);
    EXPECT_EQ(first_difference(play(renderer, banks), expected), -1);
  }
}

TEST(Renderer, WindowsAheadTakeTheChainAtTheGainOfTheirMoment) {
  // The emulated chip's way: windows, then the chain at each path's gain.
  const Scene scene = Scene::load(std::string(SIM_AIR_SCENES_DIR) + "/analog_watch.json");
  Air air(scene);
  Renderer renderer(scene, 3);
  air.begin_run(5658e6, 1);
  renderer.begin_run(5658e6, 1);
  AirWindow a, b;
  std::vector<uint8_t> x(kBankBytes), y(kBankBytes);
  for (int k = 0; k < 12; ++k) {
    const double ga = 5 + k, gb = 20 - k;
    air.render_window(a);
    air.apply_model(a, ga, gb, x.data());
    renderer.render_window(b);
    renderer.apply_model(b, ga, gb, y.data());
    EXPECT_EQ(a.tick0, b.tick0);
    EXPECT_EQ(a.counter, b.counter);
    ASSERT_EQ(0, std::memcmp(x.data(), y.data(), kBankBytes)) << k;
  }
  EXPECT_EQ(renderer.now_ticks(), air.now_ticks());
}

TEST(Renderer, ScenesThatCannotBeSplitRenderOnTheCallersThreadWithOneLine) {
  const char* const kCases[] = {
      R"({"emitters": [{"type": "cw", "mhz": 5801, "level_db": -20, "events": [{"at_ms": 0.3, "level_db": -10}]}]})",
      R"({"noise_db": -50, "events": [{"at_ms": 0.1, "slip": "drop"}]})",
  };
  for (const char* text : kCases) {
    const Scene scene = scene_of(text);
    std::vector<std::string> lines;
    Renderer renderer(scene, 4, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(renderer.workers(), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "air: the scene has timed events; rendering on one thread");
    Air air(scene);
    EXPECT_EQ(first_difference(play(renderer, 30), play(air, 30)), -1);
  }
  std::vector<std::string> lines;
  Renderer one(scene_of("{}"), 1, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(one.workers(), 0);
  EXPECT_TRUE(lines.empty());
}

// A transmitter that fails once the air passes 1 ms.
class FailingEmitter final : public BasicEmitter {
 public:
  explicit FailingEmitter(const nlohmann::json& object) {
    Params params(object);
    take_common(params);
    params.finish();
  }
  void render(const RenderRequest& request, std::complex<double>*) override {
    if (request.tick0 > 80'000) throw std::runtime_error("failing: the transmitter broke");
  }
  double half_width_hz() const override { return 1e6; }
};

TEST(Renderer, AWorkerThatThrowsStopsTheStreamWithTheEmittersText) {
  register_emitter("failing", [](const nlohmann::json& p, uint64_t) {
    return std::make_unique<FailingEmitter>(p);
  });
  const Scene scene = scene_of(R"({"emitters": [{"type": "failing", "mhz": 5800, "level_db": -20}]})");
  Renderer renderer(scene, 4);
  renderer.begin_run(5800e6, 1);
  std::vector<uint8_t> bank(kBankBytes);
  std::string what;
  int delivered = 0;
  try {
    for (; delivered < 100; ++delivered) renderer.render_bank(bank.data());
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "failing: the transmitter broke");
  EXPECT_EQ(delivered, 5);  // the banks whose air starts before 1 ms (204.8 us each)
  // A new run is rendered again from its start.
  renderer.begin_run(5800e6, 1);
  EXPECT_THROW(renderer.render_bank(bank.data()), std::runtime_error);
}

}  // namespace
}  // namespace sim
