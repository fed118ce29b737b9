/*
 * Reads the false-alarm counters over the bus, derives the next gain and writes it back, on a
 * thread that repeats this. dig_step publishes into the shared DigStats, and the decision itself
 * sits in dig_next_igi, which touches no hardware. DigLoop knows neither: it repeats the callable
 * given to start, and that callable must bring whatever locking the registers need.
 */
#include "driver/jaguar2/dig.h"

#include "driver/clock.h"
#include "driver/stop_flag.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace jaguar2 {

namespace {

constexpr uint16_t kOfdmFalseAlarms = 0x0F48;  // bits 0-15
constexpr uint16_t kCckFalseAlarms = 0x0A5C;   // bits 0-15
constexpr uint16_t kCca = 0x0F08;              // OFDM bits 16-31, CCK bits 0-15
constexpr uint16_t kIgiA = 0x0C50;
constexpr uint16_t kIgiB = 0x0E50;
constexpr auto kPeriod = std::chrono::milliseconds(100);

}  // namespace

// Counts of 250 to 500 hold the gain. The clamp applies to every outcome: 0x1D with 100 alarms
// gives 0x1B and comes out as 0x1C.
uint8_t dig_next_igi(uint8_t igi, uint32_t total) {
  int next = igi;
  if (total >= 751) {
    next = igi + 2;
  } else if (total >= 501) {
    next = igi + 1;
  } else if (total < 250 && igi >= 2) {
    next = igi - 2;
  }
  return uint8_t(std::clamp(next, int(kIgiMin), int(kIgiMax)));
}

void dig_step(RtlAdapter& adapter, DigStats& stats) {
  quarnell::ITransport& t = *adapter.transport;
  DigRecord r = stats.get();
  r.ofdm_false_alarms = t.read32(kOfdmFalseAlarms) & 0xFFFF;
  r.cck_false_alarms = t.read32(kCckFalseAlarms) & 0xFFFF;
  r.total_false_alarms = r.ofdm_false_alarms + r.cck_false_alarms;
  const uint32_t cca = t.read32(kCca);
  r.ofdm_cca = cca >> 16;
  r.cck_cca = cca & 0xFFFF;
  r.counters_valid = true;
  // Stored before the resets, so a later access that throws still leaves this period's counters
  // readable, beside the IGI of an earlier step.
  stats.set(r);

  // Counter resets: OFDM false alarms and the CCA counts pulse high, the
  // CCK false alarms pulse low.
  adapter.phy_set_bb_reg(0x09A4, 1u << 17, 1);
  adapter.phy_set_bb_reg(0x09A4, 1u << 17, 0);
  adapter.phy_set_bb_reg(0x0A2C, 1u << 15, 0);
  adapter.phy_set_bb_reg(0x0A2C, 1u << 15, 1);
  adapter.phy_set_bb_reg(0x0B58, 1u << 0, 1);
  adapter.phy_set_bb_reg(0x0B58, 1u << 0, 0);

  const uint8_t igi = t.read8(kIgiA) & 0x7F;
  r.igi = igi;
  r.igi_valid = true;
  stats.set(r);

  const uint8_t next = dig_next_igi(igi, r.total_false_alarms);
  if (next != igi) {
    adapter.phy_set_bb_reg(kIgiA, 0x7F, next);
    adapter.phy_set_bb_reg(kIgiB, 0x7F, next);
  }
}

void DigLoop::start(Step step) {
  stop();
  // Cleared only after the join; otherwise the old thread could miss its stop request.
  stop_ = false;
  failures_ = 0;
  thread_ = std::thread([this, step = std::move(step)] { run(step); });
}

void DigLoop::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void DigLoop::run(const Step& step) {
  while (!stop_ && !g_quarnell_should_stop) {
    quarnell::clock().sleep_for(kPeriod);
    if (stop_ || g_quarnell_should_stop) break;
    const char* what = nullptr;
    // Holds a copy of the message, because the exception is gone once its handler ends.
    std::string text;
    try {
      step();
    } catch (const std::exception& e) {
      text = e.what();
      what = text.c_str();
    } catch (...) {
      what = "unknown error";
    }
    if (what == nullptr) continue;
    const uint64_t n = ++failures_;
    if (n % 100 == 1) {
      logger_->warn("Jaguar2 DIG: tick skipped after a failed register access ({}), {} so far", what, n);
    }
  }
}

}  // namespace jaguar2
