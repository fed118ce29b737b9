#pragma once
// Channel-busy and receive-energy records of the baseband's measurement
// block (channel load and noise histogram).

#include <array>
#include <cstdint>
#include <functional>

namespace quarnell {

// Where a family keeps the measurement block's registers.
struct NhmRegs {
  uint16_t control = 0;
  uint16_t period = 0;
  uint16_t th0_3 = 0;
  uint16_t th4_7 = 0;
  uint16_t th8 = 0;
  uint8_t th8_shift = 0;  // bit position of threshold 8
  uint16_t nhm_status = 0;
  uint16_t nhm_cnt0_3 = 0;
  uint16_t nhm_cnt4_7 = 0;
  uint16_t nhm_cnt8_11 = 0;
  uint16_t clm_result = 0;
};

// State of an armed channel-load measurement; lives in the radio and is
// touched only under its radio-state mutex.
struct ChannelBusyArm {
  bool armed = false;
  uint16_t period_ticks = 0;
  uint32_t tick_us = 4;
  uint64_t tx_baseline = 0;  // TX submitted count when armed
  uint8_t abort_code = 0;    // 1 block reprogrammed, 2 retuned
  uint8_t last_status = 0;
};

}  // namespace quarnell

// Receive energy of one reading: false-alarm counters, gain, noise
// histogram and channel load.
struct RxEnergy {
  bool counters_valid = false;
  uint32_t false_alarms = 0;
  uint32_t cck_false_alarms = 0;
  uint32_t ofdm_cca = 0;
  uint32_t cck_cca = 0;
  bool igi_valid = false;
  uint8_t igi = 0;
  bool nhm_valid = false;
  std::array<uint8_t, 12> nhm_bins{};
  uint16_t nhm_duration = 0;
  std::array<uint8_t, 11> nhm_thresholds{};
  uint8_t nhm_ratio = 0;    // percent
  uint8_t nhm_utility = 0;  // percent
  bool clm_valid = false;
  uint8_t clm_busy = 0;     // percent, at most 255
  uint16_t clm_count = 0;
  uint16_t clm_period = 0;  // ticks
  uint8_t tick_us = 0;
  bool noise_floor_valid = false;
  int8_t noise_floor_dbm = 0;
};

// Result of a channel-busy reading. Status: 0 measured, 1 abandoned because
// the block was reprogrammed, 2 abandoned because the channel changed, 3 not
// finished yet.
struct ChannelBusy {
  bool valid = false;
  bool period_valid = false;
  uint32_t period_us = 0;
  bool clm_valid = false;
  uint8_t clm_busy = 0;  // percent, at most 100
  bool nhm_valid = false;
  uint8_t nhm_utility = 0;  // percent, at most 100
  bool own_tx = false;
  uint32_t own_frames = 0;
  uint8_t status = 0;
};

// Result of a noise-histogram reading armed earlier.
struct NhmBusy {
  bool done = false;
  std::array<uint8_t, 12> bins{};
  uint16_t duration = 0;
  uint16_t period = 0;
};

namespace quarnell {

// Register access of the measurement code: a 32-bit read, and a masked
// baseband write (register, mask, value shifted up to the mask's lowest bit).
using CcxRead = std::function<uint32_t(uint16_t)>;
using CcxWrite = std::function<void(uint16_t, uint32_t, uint32_t)>;

// Measures one noise histogram and channel load of period_ticks ticks of
// 4 << tick_shift us with thresholds that follow the gain (igi), and fills
// the histogram and load fields of out. Blocks for up to 15 ms of polling.
void read_nhm(const NhmRegs& regs, uint8_t igi, const CcxRead& read, const CcxWrite& write,
              RxEnergy& out, uint16_t period_ticks, uint32_t tick_shift);

struct NhmUtility {
  bool ok = false;  // the bins hold 1 to 255 samples
  int total = 0;
  uint8_t ratio = 0;    // percent of samples above threshold 0
  uint8_t utility = 0;  // percent of samples above the noise floor
};

// Evaluates a histogram of 12 bins against its 11 thresholds.
NhmUtility nhm_utility(const uint8_t* bins, const uint8_t* thresholds);

// Starts a channel-load measurement of period_ticks ticks, nothing else.
void arm_clm_only(const NhmRegs& regs, uint16_t period_ticks, const CcxWrite& write);

}  // namespace quarnell
