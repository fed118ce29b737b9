// The RTL8822C IQ and DAC calibrations over a chip whose every answer is
// arbitrary: each run ends within its loops' bounds, says it is done, and
// writes only values that fit the fields they go to.

#include "driver/clock.h"
#include "driver/jaguar3/halrf_8822c.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Cal = jaguar3::Halrf8822c;

// Reads answer from a seeded generator: zeros, all ones, the engine's done
// byte, settled offset pairs and plain noise; 0x2D9C can be made never to
// answer the done byte. Writes are counted by address, with the last value.
class NoiseTransport final : public quarnell::ITransport {
 public:
  explicit NoiseTransport(uint32_t seed, bool engine_dead) : rng_(seed), engine_dead_(engine_dead) {}
  uint64_t reads = 0;
  std::map<uint16_t, std::vector<uint32_t>> written;

  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t a) override { return uint8_t(next(a)); }
  uint16_t read16(uint16_t a) override { return uint16_t(next(a)); }
  uint32_t read32(uint16_t a) override { return next(a); }
  bool write8(uint16_t a, uint8_t v) override { return keep(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return keep(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return keep(a, v); }
  bool write_bytes(uint16_t, const uint8_t*, size_t) override { return true; }
  bool write32_wide(uint32_t a, uint32_t v) override { return keep(uint16_t(a), v); }
  uint32_t read32_wide(uint32_t a) override { return next(uint16_t(a)); }
  void write_batch_begin() override {}
  bool write_batch_end() override { return true; }
  void flush_writes() override {}
  uint64_t ctrl_xfers() const override { return reads; }
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return true; }
  int tx_sync(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return 0; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return {}; }
  TxStats tx_stats() const override { return {}; }

 private:
  bool keep(uint16_t a, uint32_t v) {
    // Only the registers the checks look at: a run writes millions of words.
    if (a == 0x1BE8 || a == 0x1BF0 || a == 0x1808 || a == 0x4108 || a == 0x1868 || a == 0x4168) {
      written[a].push_back(v);
    }
    return true;
  }
  uint32_t next(uint16_t a) {
    ++reads;
    const uint32_t r = uint32_t(rng_());
    uint32_t v = 0;
    switch (r & 7) {
      case 0:
      case 1: v = 0; break;
      case 2: v = 0xFFFFFFFF; break;
      case 3: v = 0x55; break;
      case 4: {
        auto offset = [&] { return uint32_t(int(rng_() % 201) - 100) & 0x3FF; };
        v = offset() << 12 | offset();
        break;
      }
      default: v = uint32_t(rng_()); break;
    }
    if (engine_dead_ && a == 0x2D9C && (v & 0xFF) == 0x55) v = 0x54;
    return v;
  }
  std::mt19937 rng_;
  bool engine_dead_;
};

struct NoiseRig {
  testing_driver::LogCapture log;
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  std::shared_ptr<NoiseTransport> t;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<Cal> cal;

  NoiseRig(uint32_t seed, bool engine_dead = false) : t(std::make_shared<NoiseTransport>(seed, engine_dead)) {
    adapter = std::make_unique<RtlAdapter>(t, log.logger, config);
    cal = std::make_unique<Cal>(*adapter, log.logger);
  }
  size_t lines_before = 0;

  std::vector<uint32_t> const& writes(uint16_t a) { return t->written[a]; }
  // Lines since the adapter was made (which has its own to say).
  void mark() { lines_before = log.messages().size(); }
  std::vector<std::string> lines() {
    auto all = log.messages();
    return {all.begin() + long(lines_before), all.end()};
  }
};

bool starts_with(std::string const& s, std::string const& p) { return s.compare(0, p.size(), p) == 0; }

TEST(Halrf8822cBadInput, IqCalibrationOverArbitraryAnswers) {
  struct Row {
    ChannelWidth_t width;
    uint8_t channel;
    bool engine_dead;
  };
  // Per path at most 13 engine waits (LOK for RXK, RXK1, 6 gain searches,
  // RXK2, 3 LOK gains, TXK) of 30,000 reads; 3 coexistence waits of 10
  // reads around each; the rest is a few thousand reads of settings.
  constexpr uint64_t kBound = 26 * 30000 + 26 * 3 * 10 + 10000;
  const Row rows[] = {{CHANNEL_WIDTH_20, 36, false}, {CHANNEL_WIDTH_80, 149, false}, {CHANNEL_WIDTH_10, 6, false},
                      {CHANNEL_WIDTH_40, 1, false},  {CHANNEL_WIDTH_20, 36, true}};
  uint32_t seed = 1;
  for (Row const& row : rows) {
    for (int k = 0; k < 6; ++k, ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " width " << row.width);
      NoiseRig r(seed, row.engine_dead);
      r.mark();
      const uint64_t reads = r.t->reads;
      r.cal->phy_iq_calibrate(row.width, row.channel);
      EXPECT_LE(r.t->reads - reads, kBound);
      const auto lines = r.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(starts_with(lines.back(), "Jaguar3: IQK done (LOK fail A/B="));
      for (auto const& line : lines) {
        EXPECT_TRUE(starts_with(line, "Jaguar3: IQK done") || line == "Jaguar3 IQK: check_cal timeout") << line;
      }
      if (row.engine_dead) {
        EXPECT_EQ(lines.back(), "Jaguar3: IQK done (LOK fail A/B=1/1, TXK A/B=1/1, RXK A/B=1/1)");
      }
      // Gain words carry a step of the scale and 8 bits of RF 0; the flags
      // take their bits of the low half only; RF 0 stays 20 bits wide.
      for (uint32_t w : r.writes(0x1BE8)) {
        EXPECT_LT(w, 0x10000u);
        EXPECT_TRUE(std::count(Cal::IQMUX.begin(), Cal::IQMUX.end(), w >> 8) == 1 || w == 0) << std::hex << w;
      }
      for (uint32_t w : r.writes(0x1BF0)) EXPECT_EQ(w & 0xFFCC, 0u) << std::hex << w;
      for (uint16_t a : {uint16_t(0x1808), uint16_t(0x4108)})
        for (uint32_t w : r.writes(a)) EXPECT_LT(w, 0x100000u);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(Halrf8822cBadInput, DacCalibrationOverArbitraryAnswers) {
  // Per path at most 10 ADCK passes of two measurements and 10 DACK passes
  // of two measurements and four polls; a measurement reads at most 10,000
  // samples and 200 spread re-reads, a poll 100,000 words.
  constexpr uint64_t kMeasure = 10000 + 200;
  constexpr uint64_t kBound = 2 * (10 * 2 * kMeasure + 10 * (2 * kMeasure + 4 * 100000)) + 5000;
  for (uint32_t seed = 100; seed < 103; ++seed) {
    SCOPED_TRACE(seed);
    NoiseRig r(seed);
    r.mark();
    const uint64_t reads = r.t->reads;
    r.cal->dac_calibrate();
    EXPECT_LE(r.t->reads - reads, kBound);
    const auto lines = r.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Jaguar3: DACK (DAC calibration) complete");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(starts_with(lines[i], "Jaguar3: DACK sample loop timed out (")) << lines[i];
    }
    // The compensation words hold two 10-bit fields, and end at 0.
    for (uint16_t a : {uint16_t(0x1868), uint16_t(0x4168)}) {
      ASSERT_FALSE(r.writes(a).empty());
      for (uint32_t w : r.writes(a)) EXPECT_LT(w, 0x100000u) << std::hex << w;
      EXPECT_EQ(r.writes(a).back(), 0u);
    }
  }
}

}  // namespace
