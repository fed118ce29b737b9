/*
 * Runs the baseband's load and histogram measurements and turns their raw counts into percentages.
 * read_nhm starts both and waits for the result, while ArmChannelBusy starts a load measurement
 * alone and GetChannelBusy collects it later. That second path keeps its state in busy_arm, where
 * mark_ccx_disturbed notes that a running measurement has been spoiled. When nothing is armed,
 * GetChannelBusy builds its answer from GetRxEnergy instead.
 */
#include "driver/channel_busy.h"

#include "driver/clock.h"
#include "driver/radio.h"

#include <algorithm>
#include <chrono>

namespace quarnell {

namespace {

constexpr uint32_t kDoneBit = 1u << 16;
constexpr int kNhmPolls = 15;
constexpr int kThresholds = 11;
constexpr int kBins = 12;
// A bin whose level is at most this is counted as the noise floor.
constexpr int kNoiseLevel = 60;

// Tick shifts are 0-2 on every chip; a larger one must still not shift a
// 32-bit value out of range.
uint32_t safe_shift(int64_t shift) { return uint32_t(std::clamp<int64_t>(shift, 0, 16)); }

}  // namespace

void read_nhm(const NhmRegs& regs, uint8_t igi, const CcxRead& read, const CcxWrite& write,
              RxEnergy& out, uint16_t period_ticks, uint32_t tick_shift) {
  out.tick_us = uint8_t(4u << safe_shift(tick_shift));

  // Thresholds follow the gain, so the histogram is read relative to the
  // receiver's own floor.
  std::array<uint8_t, kThresholds> th{};
  // A gain of 32 gives a base of 36 and thresholds 36, 40 and so on up to 76. Gains of 14 or less
  // all give base 0.
  const int base = std::max(2 * int(igi) - 28, 0);
  for (int i = 0; i < kThresholds; ++i) th[i] = uint8_t(std::min(base + 4 * i, 255));

  // Values are given unshifted: the 3 lands in bits 8-9, and bits 10-11 are cleared.
  write(regs.control, 0x00000F00, 3);
  // The upper half of the register times the histogram and the lower half the channel load, so
  // both run equally long.
  write(regs.period, 0xFFFF0000, period_ticks);
  write(regs.period, 0x0000FFFF, period_ticks);
  write(regs.th0_3, 0xFFFFFFFF, uint32_t(th[0]) | th[1] << 8 | th[2] << 16 | uint32_t(th[3]) << 24);
  write(regs.th4_7, 0xFFFFFFFF, uint32_t(th[4]) | th[5] << 8 | th[6] << 16 | uint32_t(th[7]) << 24);
  write(regs.th8, 0xFFu << (regs.th8_shift & 31), th[8]);
  write(regs.control, 0xFFFF0000, uint32_t(th[9]) | th[10] << 8);
  // Both triggers need a rising edge.
  write(regs.control, 0x1, 0);
  write(regs.control, 0x2, 0);
  write(regs.control, 0x1, 1);
  write(regs.control, 0x2, 1);

  uint32_t status = 0;
  for (int i = 0; i < kNhmPolls; ++i) {
    clock().sleep_for(std::chrono::milliseconds(1));
    status = read(regs.nhm_status);
    if (status & kDoneBit) break;
  }

  // The load is read before the histogram's time-out is judged, so a histogram that never finishes
  // does not cost a valid load.
  const uint32_t clm = read(regs.clm_result);
  if (clm & kDoneBit) {
    out.clm_count = uint16_t(clm & 0xFFFF);
    out.clm_period = period_ticks;
    // Half a period is added to round to nearest: 1250 busy ticks of 5000 give (125000 + 2500) /
    // 5000 = 25. The count is not limited to the period, hence the cap at 255.
    const uint32_t busy =
        period_ticks == 0 ? 0 : (uint32_t(out.clm_count) * 100 + period_ticks / 2) / period_ticks;
    out.clm_busy = uint8_t(std::min<uint32_t>(busy, 255));
    out.clm_valid = true;
  }

  if (!(status & kDoneBit)) {
    out.nhm_valid = false;
    return;
  }
  const uint16_t counts[3] = {regs.nhm_cnt0_3, regs.nhm_cnt4_7, regs.nhm_cnt8_11};
  for (int r = 0; r < 3; ++r) {
    const uint32_t v = read(counts[r]);
    // Each register packs four bins, the lowest bin in the lowest byte.
    for (int b = 0; b < 4; ++b) out.nhm_bins[r * 4 + b] = uint8_t(v >> (8 * b));
  }
  out.nhm_duration = uint16_t(read(regs.nhm_status) & 0xFFFF);
  out.nhm_thresholds = th;
  out.nhm_valid = true;
  const NhmUtility u = nhm_utility(out.nhm_bins.data(), out.nhm_thresholds.data());
  if (!u.ok) {
    out.nhm_valid = false;
  } else {
    out.nhm_ratio = u.ratio;
    out.nhm_utility = u.utility;
  }
}

NhmUtility nhm_utility(const uint8_t* bins, const uint8_t* th) {
  NhmUtility u;
  int total = 0;
  for (int i = 0; i < kBins; ++i) total += bins[i];
  u.total = total;
  u.ok = total >= 1 && total <= 255;

  // The power level each bin stands for: halfway between its thresholds,
  // and 2 beyond the outer ones.
  int level[kBins];
  // With thresholds 36 to 76 the levels are 34, 38, 42 and so on up to 78.
  level[0] = th[0] < 2 ? 0 : th[0] - 2;
  for (int i = 1; i < kThresholds; ++i) level[i] = (th[i - 1] + th[i]) / 2;
  level[kBins - 1] = std::min(th[kThresholds - 1] + 2, 255);

  // Noise is the lowest occupied bin and at most the three after it, as long as their levels stay
  // at or below kNoiseLevel. If the lowest occupied bin is already above that, this step counts no
  // noise.
  int k = 0;
  while (k < kBins && bins[k] == 0) ++k;
  int noise = 0;
  if (k < kBins && level[k] <= kNoiseLevel) {
    noise += bins[k];
    for (int j = k + 1; j <= std::min(k + 3, kBins - 1); ++j) {
      if (level[j] > kNoiseLevel) break;
      noise += bins[j];
    }
  }
  // At high gain even the lowest bin lies above the noise level, so it is taken as the floor. With
  // rising thresholds the step above found nothing then, and bin 0 is not subtracted twice.
  if (level[0] >= kNoiseLevel + 1) noise += bins[0];
  const int busy = std::max(total - noise, 0);
  // The divisor is 255, not the total: 200 samples with 100 in bin 0 give (10000 + 127) / 255 =
  // 39.
  u.ratio = uint8_t(std::min(((total - bins[0]) * 100 + 127) / 255, 255));
  u.utility = uint8_t(std::min((busy * 100 + 127) / 255, 255));
  return u;
}

// Leaves the histogram's half of the period, its thresholds and its trigger bit as they are.
void arm_clm_only(const NhmRegs& regs, uint16_t period_ticks, const CcxWrite& write) {
  write(regs.control, 0x00000F00, 3);
  write(regs.period, 0x0000FFFF, period_ticks);
  write(regs.control, 0x1, 0);
  write(regs.control, 0x1, 1);
}

}  // namespace quarnell

void IRtlRadio::mark_ccx_disturbed(uint8_t code) {
  // The first disturbance wins, and its code stays until GetChannelBusy collects it or a new arm
  // clears it.
  if (busy_arm.armed && busy_arm.abort_code == 0) busy_arm.abort_code = code;
}

uint32_t IRtlRadio::ArmChannelBusy(uint32_t period_us) {
  // Taken before the trigger, so a frame submitted in between counts as the radio's own.
  const uint64_t baseline = GetTxStats().submitted;
  uint32_t answer = 0;
  const bool ran = with_ccx([&](const quarnell::NhmRegs& regs, const CcxRead&,
                                const CcxWrite& write) {
    if (period_us == 0) return;
    // Disarmed while the registers change, so a write that throws leaves no measurement marked as
    // armed.
    busy_arm.armed = false;
    const uint32_t shift = quarnell::safe_shift(ccx_tick_shift_now());
    const uint32_t tick_us = 4u << shift;
    // Shifting by shift + 2 divides by the tick length. At 4 us ticks, 100000 us become 25000
    // ticks, while 500 us become 125, are raised to 250 and are answered as 1000 us. The upper
    // limit keeps the count within 16 bits.
    const uint32_t ticks = std::clamp<uint32_t>(period_us >> (shift + 2), 250, 60000);
    quarnell::arm_clm_only(regs, uint16_t(ticks), write);
    busy_arm.armed = true;
    busy_arm.period_ticks = uint16_t(ticks);
    busy_arm.tick_us = tick_us;
    busy_arm.abort_code = 0;
    busy_arm.tx_baseline = baseline;
    answer = ticks * tick_us;
  });
  return ran ? answer : 0;
}

ChannelBusy IRtlRadio::GetChannelBusy() {
  const uint64_t now = GetTxStats().submitted;
  ChannelBusy r;
  bool handled = false;
  const bool ran = with_ccx([&](const quarnell::NhmRegs& regs, const CcxRead& read,
                                const CcxWrite&) {
    if (!busy_arm.armed) return;
    handled = true;
    // An abandoned measurement is reported once: collecting its code disarms it, and the next call
    // takes the fallback below.
    if (busy_arm.abort_code != 0) {
      busy_arm.armed = false;
      r.status = busy_arm.abort_code;
    } else {
      const uint32_t clm = read(regs.clm_result);
      if (!(clm & quarnell::kDoneBit)) {
        r.status = 3;  // still running: stays armed
      } else {
        busy_arm.armed = false;
        const uint32_t ticks = busy_arm.period_ticks;
        // Limiting the count to the period keeps the percentage at or below 100.
        const uint32_t count = std::min<uint32_t>(clm & 0xFFFF, ticks);
        r.period_us = ticks * busy_arm.tick_us;
        r.clm_busy = ticks == 0 ? 0 : uint8_t((count * 100 + ticks / 2) / ticks);
        r.own_tx = now > busy_arm.tx_baseline;
        r.own_frames = now > busy_arm.tx_baseline
                           ? uint32_t(std::min<uint64_t>(now - busy_arm.tx_baseline, 0xFFFFFFFF))
                           : 0;
        r.valid = true;
        r.period_valid = true;
        r.clm_valid = true;
        r.status = 0;
      }
    }
    busy_arm.last_status = r.status;
  });
  if (ran && handled) return r;

  // Reached when nothing was armed or with_ccx did not run. The percentages are cut to 100 because
  // read_nhm allows up to 255, and the own-frame fields keep their defaults for want of a
  // baseline.
  const RxEnergy e = GetRxEnergy(true);
  ChannelBusy now_busy;
  if (e.clm_valid) {
    now_busy.valid = true;
    now_busy.period_valid = true;
    now_busy.clm_valid = true;
    now_busy.period_us = uint32_t(e.clm_period) * e.tick_us;
    now_busy.clm_busy = std::min<uint8_t>(e.clm_busy, 100);
    if (e.nhm_valid) {
      now_busy.nhm_valid = true;
      now_busy.nhm_utility = std::min<uint8_t>(e.nhm_utility, 100);
    }
  }
  return now_busy;
}
