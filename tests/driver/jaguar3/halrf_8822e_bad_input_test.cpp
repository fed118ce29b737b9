// Chip answers are outside data: whatever every read answers, each
// calibration of the RTL8822E ends within its poll budgets, throws
// nothing and indexes no table out of range (the sanitizer tree runs this
// too).

#include "driver/clock.h"
#include "driver/jaguar3/halrf_8822e.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;

TEST(Halrf8822eBadInput, AnyAnswerEndsWithinItsBudgets) {
  struct Row {
    const char* what;
    std::function<uint32_t()> answer;
  };
  uint64_t state = 0;
  auto random = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state >> 32);
  };
  const Row rows[] = {
      {"every read 0", [] { return 0u; }},
      {"every read all ones", [] { return 0xFFFFFFFFu; }},
      {"random words", random},
      {"random words, another run", random},
  };
  for (const Row& row : rows) {
    quarnell::ManualClock clock;
    quarnell::ScopedClock installed(clock);
    testing_driver::LogCapture log;
    auto t = std::make_shared<test::MemTransport>();
    t->on_read = [&](uint16_t, int) -> std::optional<uint32_t> { return row.answer(); };
    const quarnell::DeviceConfig config;
    RtlAdapter adapter(t, log.logger, config);
    jaguar3::Halrf8822e e(adapter, log.logger, config);

    // The worst cases: eleven passes of four 10,001-poll waits; two passes
    // of nine 3,500-read checks per path and the gap measurements; two
    // 100-poll re-lock waits a call; 24 coexistence windows given up after
    // 1 ms each.
    struct Step {
      const char* name;
      std::function<void()> call;
      milliseconds budget;
    };
    const Step steps[] = {
        {"dac_calibrate", [&] { e.dac_calibrate(); }, milliseconds(600)},
        {"phy_iq_calibrate 36", [&] { e.phy_iq_calibrate(CHANNEL_WIDTH_20, 36); }, milliseconds(500)},
        {"phy_iq_calibrate 6", [&] { e.phy_iq_calibrate(CHANNEL_WIDTH_20, 6); }, milliseconds(500)},
        {"phy_iq_calibrate 80", [&] { e.phy_iq_calibrate(CHANNEL_WIDTH_80, 80); }, milliseconds(500)},
        {"pwr_track on 149", [&] {
           e.set_pwr_track_ctx(uint8_t(row.answer()), uint8_t(row.answer()), 149);
           for (int k = 0; k < 6; ++k) e.pwr_track();
         }, milliseconds(1300)},
        {"read_thermal", [&] { uint8_t th = 0, base = 0xFF; e.read_thermal(th, base); }, milliseconds(1)},
        {"coexistence", [&] {
           e.coex_wlan_only_init();
           e.coex_run_5g();
           e.coex_keepalive();
         }, milliseconds(24)},
    };
    for (const Step& step : steps) {
      const auto start = clock.now();
      ASSERT_NO_THROW(step.call()) << row.what << ", " << step.name;
      EXPECT_LE(clock.now() - start, step.budget) << row.what << ", " << step.name;
    }
    EXPECT_EQ(log.count("Jaguar3(8822e): TXGAPK done (ch=36)"), 1) << row.what;
  }
}

}  // namespace
