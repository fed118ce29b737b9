// Thermal power tracking of the RTL8822B: the output power falls as the
// die warms and rises as it cools. Every tick reads the thermal meter,
// averages the last four readings and looks up, for the distance from the
// efuse baseline, a swing in TXAGC steps; the swing goes first into the
// TXAGC offset (as far as the current index leaves headroom below 63),
// the rest into the baseband TX scaling.
#include "driver/jaguar2/halrf_8822b.h"

#include <algorithm>
#include <cstdlib>

namespace jaguar2 {

// Each entry is roughly 6% above the one before, and one step of swing moves one entry. Index 24
// holds 512, the default that set_pwr_track_ctx falls back on.
const std::array<uint16_t, 37> Halrf8822b::kTxScaling = {
    129, 136, 144, 153, 162, 172, 182, 192, 204, 216, 229, 242, 257, 272, 288, 305, 323, 342, 362,
    384, 407, 431, 456, 483, 512, 542, 574, 609, 645, 683, 723, 766, 811, 860, 910, 964, 1022};

// The _p tables serve a die warmer than the baseline. The index is the distance in thermal steps,
// and the curve flattens at the end.
const std::array<uint8_t, 30> Halrf8822b::k2ga_p = {0,  1,  2,  3,  3,  4,  5,  6,  6,  7,
                                                    8,  9,  9,  10, 11, 12, 12, 13, 14, 15,
                                                    16, 17, 18, 19, 19, 20, 21, 22, 22, 22};
const std::array<uint8_t, 30> Halrf8822b::k2gb_p = {0,  1,  1,  2,  3,  4,  4,  5,  6,  7,
                                                    7,  8,  9,  10, 11, 12, 12, 13, 14, 15,
                                                    16, 17, 17, 18, 19, 20, 21, 22, 22, 22};
const std::array<std::array<uint8_t, 30>, 3> Halrf8822b::k5ga_p = {{
    {0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 9, 9, 10, 11, 12, 13, 14, 14, 15, 16, 17, 18, 19, 19, 20, 20, 20, 20, 20},
    {0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 7, 8, 9, 9, 10, 11, 11, 12, 13, 14, 15, 16, 16, 17, 17, 18, 18, 18, 18},
    {0, 1, 2, 3, 3, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 11, 12, 12, 13, 14, 15, 15, 16, 17, 17, 18, 18, 18, 18, 18},
}};
const std::array<std::array<uint8_t, 30>, 3> Halrf8822b::k5gb_p = {{
    {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 15, 15, 16, 17, 18, 18, 19, 19, 19, 19, 19, 19},
    {0, 1, 2, 2, 3, 4, 5, 6, 6, 7, 8, 8, 9, 9, 10, 11, 12, 12, 13, 14, 15, 16, 17, 17, 18, 18, 18, 18, 18, 18},
    {0, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 10, 11, 12, 13, 14, 15, 15, 16, 16, 17, 17, 17, 17, 17, 17},
}};
// The _n tables serve a die cooler than the baseline. They hold magnitudes; pwr_track applies the
// minus sign.
const std::array<uint8_t, 30> Halrf8822b::k2ga_n = {0,  1,  2,  3,  3,  4,  5,  6,  6,  7,
                                                    8,  9,  10, 11, 12, 13, 13, 14, 15, 16,
                                                    17, 18, 18, 18, 18, 18, 18, 18, 18, 18};
const std::array<uint8_t, 30> Halrf8822b::k2gb_n = {0,  1,  2,  3,  3,  4,  4,  5,  6,  7,
                                                    8,  9,  10, 11, 12, 13, 13, 14, 15, 16,
                                                    16, 17, 18, 18, 18, 18, 18, 18, 18, 18};
const std::array<std::array<uint8_t, 30>, 3> Halrf8822b::k5ga_n = {{
    {0, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 8, 9, 9, 10, 11, 11, 12, 12, 12, 13, 13, 14, 14, 14, 15, 15, 15, 15, 15},
    {0, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 14, 14, 14, 14, 14},
    {0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 12, 12, 13, 13, 14, 14, 14, 14, 14, 14, 14},
}};
const std::array<std::array<uint8_t, 30>, 3> Halrf8822b::k5gb_n = {{
    {0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 10, 11, 11, 12, 12, 12, 13, 13, 14, 14, 14, 15, 15, 15, 15, 15},
    {0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 8, 9, 10, 10, 11, 12, 12, 13, 13, 14, 14, 14, 14, 14, 14, 14},
    {0, 1, 2, 2, 3, 3, 4, 4, 5, 6, 6, 7, 7, 8, 9, 9, 10, 10, 11, 12, 12, 13, 13, 14, 14, 14, 14, 14, 14, 14},
}};

namespace {

constexpr uint16_t kTxagcOffset[2] = {0x0C94, 0x0E94};  // bits 25-29
constexpr uint16_t kTxScale[2] = {0x0C1C, 0x0E1C};      // bits 21-31
// The IQ correction bits 0, 10 and 11 live in the same registers, so the offset must be written
// through this mask.
constexpr uint32_t kOffsetMask = 0x3E000000;
constexpr uint32_t kScaleMask = 0xFFE00000;
// Last valid index of the 30-entry swing tables; raise it only together with them.
constexpr int kMaxDelta = 29;

int row_5g(uint8_t channel) { return channel < 65 ? 0 : channel <= 144 ? 1 : 2; }

}  // namespace

void Halrf8822b::set_pwr_track_ctx(uint8_t baseline, uint8_t channel) {
  baseline_ = baseline;
  channel_ = channel;
  samples_ = {};
  sample_pos_ = 0;
  // No real swing equals INT_MAX, so the first tick after arming writes both tracked paths, even
  // for a swing of 0.
  last_swing_ = {INT_MAX, INT_MAX};
  default_ofdm_ = 24;
  // The tables may have left another scaling than 512 as the default.
  const uint32_t scale = bb_get(kTxScale[0], kScaleMask);
  // Reads the scaling now in path A's register and uses its index for both paths: 542 gives 25,
  // while a value outside the table leaves 24. Call this before tracking has changed the register,
  // or a tracked value would become the default.
  for (size_t i = 0; i < kTxScaling.size(); ++i) {
    if (kTxScaling[i] == scale) default_ofdm_ = uint8_t(i);
  }
  logger_->info("Jaguar2 8822B thermal-track: baseline={} ch={} default_ofdm={}", baseline_,
                channel_, default_ofdm_);
}

void Halrf8822b::pwr_track(int ofdm_index) {
  // 0xFF means no baseline, which is also the state before set_pwr_track_ctx has run.
  if (baseline_ == 0xFF) return;
  // The reading sits in bits 10-15, so it ranges from 0 to 63: 0x8C00 gives 35. The address is the
  // read port of path A's RF register 0x42 (0x2800 + 4 * 0x42).
  const int thermal = int((r32(0x2908) & 0xFFFF) >> 10) & 0x3F;
  samples_[size_t(sample_pos_)] = thermal;
  sample_pos_ = (sample_pos_ + 1) % 4;
  int sum = 0, count = 0;
  for (int s : samples_) {
    sum += s;
    // Only non-zero slots count, so the first ticks average what has arrived: 30 and 32 with two
    // empty slots give 31.
    count += s != 0;
  }
  if (count == 0) return;  // a reading of 0 is no reading
  const int average = sum / count;
  const int delta = std::min(std::abs(average - int(baseline_)), kMaxDelta);
  const bool warmer = average > int(baseline_);
  const bool is_2g = channel_ < 15;
  const int row = row_5g(channel_);
  // On a 2.4 GHz channel with baseline 30, an average of 36 gives delta 6 and swing 5, and an
  // average of 24 gives -5. An average equal to the baseline takes the cooler branch, where entry
  // 0 gives no swing.
  const int swing_a = warmer ? (is_2g ? k2ga_p[size_t(delta)] : k5ga_p[size_t(row)][size_t(delta)])
                             : -(is_2g ? k2ga_n[size_t(delta)] : k5ga_n[size_t(row)][size_t(delta)]);
  auto write = [&](int path, int swing) {
    // Only a changed swing causes a write; a new ofdm_index alone does not.
    if (swing == last_swing_[size_t(path)]) return;
    pwr_track_write(path, swing, ofdm_index);
    logger_->info("Jaguar2 8822B thermal-track: path{} avg={} d={} swing={}", path, average, delta,
                  swing);
  };
  write(0, swing_a);
  if (!path_b_) return;
  const int swing_b = warmer ? (is_2g ? k2gb_p[size_t(delta)] : k5gb_p[size_t(row)][size_t(delta)])
                             : -(is_2g ? k2gb_n[size_t(delta)] : k5gb_n[size_t(row)][size_t(delta)]);
  write(1, swing_b);
}

void Halrf8822b::pwr_track_write(int path, int swing, int ofdm_index) {
  // Headroom: TXAGC steps left below index 63, at most 15.
  const int headroom = ofdm_index < 0 ? 0 : std::min(63 - std::min(ofdm_index, 63), 15);
  const int d = default_ofdm_;
  int offset = 0;
  int scaling = d;
  if (swing >= 0 && swing <= headroom) {
    offset = swing;
  } else if (swing > headroom) {
    offset = headroom;
    // With default 24, index 55 and swing 12, the offset takes 8 and the scaling moves up 4
    // entries to 28, which is 645. The scaling part is limited to 10 entries.
    scaling = d + std::min(swing - headroom, 10);
  } else {
    // A negative swing uses scaling alone and leaves the offset at 0: -5 from 24 gives entry 19,
    // which is 384. Swings reaching below the table stop at entry 0.
    scaling = -swing < d ? d + swing : 0;
  }
  bb_set(kTxagcOffset[path], kOffsetMask, uint32_t(offset));
  // The clamp matters for a high default: 30 plus 10 would run past the last entry, 36.
  bb_set(kTxScale[path], kScaleMask, kTxScaling[size_t(std::clamp(scaling, 0, 36))]);
  // Recorded here rather than in pwr_track, so a direct call also counts for the next comparison.
  last_swing_[size_t(path)] = swing;
}

}  // namespace jaguar2
