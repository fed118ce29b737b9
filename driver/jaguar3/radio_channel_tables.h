#pragma once
// Constants and small rules shared by the channel set, the fast retune and
// the re-clocking of the Jaguar3 chips.

#include "driver/radio_records.h"

#include <cstdint>

namespace jaguar3 {

// RF register r of path A is the 32-bit baseband word 0x3C00 + 4r, of
// path B 0x4C00 + 4r.
inline constexpr uint16_t kRfBaseA = 0x3C00;
inline constexpr uint16_t kRfBaseB = 0x4C00;

// Synthesizer bits of RF 0x18 that the RTL8822C keeps across channel sets.
inline constexpr uint32_t kRf18Carry8822c = 0x8CC00;

// The chips know 20, 40, 80, 5 and 10 MHz; anything else is run as 20 MHz.
inline ChannelWidth_t normal_width(ChannelWidth_t width) {
  switch (width) {
    case CHANNEL_WIDTH_20:
    case CHANNEL_WIDTH_40:
    case CHANNEL_WIDTH_80:
    case CHANNEL_WIDTH_5:
    case CHANNEL_WIDTH_10:
      return width;
    default:
      return CHANNEL_WIDTH_20;
  }
}

inline bool is_narrow_or_20(ChannelWidth_t width) {
  width = normal_width(width);
  return width != CHANNEL_WIDTH_40 && width != CHANNEL_WIDTH_80;
}

inline uint32_t rf18_width_bits(ChannelWidth_t width) {
  width = normal_width(width);
  return width == CHANNEL_WIDTH_80 ? 0x1000 : width == CHANNEL_WIDTH_40 ? 0x2000 : 0x3000;
}

// The 5 GHz band bits of RF 0x18 by central channel; none on 2.4 GHz.
inline uint32_t rf18_band_bits(uint8_t central) {
  if (central < 15) return 0;
  if (central < 80) return 0x10100;
  if (central <= 144) return 0x30100;
  return 0x50100;
}

// Both 7-bit IGI fields of 0x1D70 (bits 0-6 and 8-14) lowered by two, not
// below 0, every other bit kept: a plain subtraction would borrow into the
// neighbouring field when an IGI is below 2.
inline uint32_t igi_lowered_by_two(uint32_t v) {
  for (const int shift : {0, 8}) {
    const uint32_t field = (v >> shift) & 0x7F;
    const uint32_t lowered = field >= 2 ? field - 2 : 0;
    v = (v & ~(0x7Fu << shift)) | lowered << shift;
  }
  return v;
}

// The RTL8822E's CCK TX shaping: one register field each, for channel 14
// and for the other 2.4 GHz channels.
struct CckShapingRow {
  uint16_t address;
  uint32_t mask;
  uint32_t ch14;
  uint32_t other;
};
inline constexpr CckShapingRow kCckShaping8822e[] = {
    {0x1A20, 0xFFFF0000, 0x3DA0, 0x5284},         {0x1A24, 0xFFFFFFFF, 0x4962C931, 0x3E18FEC8},
    {0x1A28, 0xFFFF, 0x6AA3, 0x0A88},             {0x1A98, 0xFFFF0000, 0xAA7B, 0xACC4},
    {0x1A9C, 0xFFFF, 0xF3D7, 0xC8B2},             {0x1AA0, 0xFFFFFFFF, 0x00000000, 0x00FAF0DE},
    {0x1AAC, 0xFFFFFFFF, 0xFE012577, 0x00122344}, {0x1AB0, 0xFFFFFFFF, 0x0000FFFF, 0x0FFFFFFF},
    {0x0818, 0xF8000000, 30, 26},                 {0x0818, 0x07C00000, 7, 12},
    {0x081C, 0x1FC000, 8, 4},
};

// Where the RTL8822E's spurs fall: the channels whose notch and CSI tone
// mask differ from the plain set-up.
struct SpurRow8822e {
  uint8_t central;
  ChannelWidth_t width;
  bool notch;
  uint16_t notch_tone;
  uint16_t csi_tones[3];
  uint8_t csi_count;
  uint8_t weight;
  uint16_t reg_0c24;
};
inline constexpr SpurRow8822e kSpurRows8822e[] = {
    {153, CHANNEL_WIDTH_20, true, 112, {111, 112, 113}, 3, 10, 0x60E0},
    {161, CHANNEL_WIDTH_20, true, 112, {112, 0, 0}, 1, 10, 0x60E0},
    {169, CHANNEL_WIDTH_20, true, 112, {112, 0, 0}, 1, 10, 0x60E0},
    {151, CHANNEL_WIDTH_40, true, 16, {15, 16, 17}, 3, 10, 0x00E0},
    {159, CHANNEL_WIDTH_40, true, 16, {16, 0, 0}, 1, 10, 0x00E0},
    {167, CHANNEL_WIDTH_40, true, 16, {16, 0, 0}, 1, 10, 0x00E0},
    {155, CHANNEL_WIDTH_80, true, 208, {207, 208, 209}, 3, 10, 0xC0E0},
    {171, CHANNEL_WIDTH_80, true, 208, {208, 0, 0}, 1, 10, 0xC0E0},
    {54, CHANNEL_WIDTH_40, false, 0, {32, 0, 0}, 1, 12, 0x00FF},
    {102, CHANNEL_WIDTH_40, false, 0, {32, 0, 0}, 1, 12, 0x00FF},
    {118, CHANNEL_WIDTH_40, false, 0, {32, 0, 0}, 1, 12, 0x00FF},
    {58, CHANNEL_WIDTH_80, false, 0, {224, 0, 0}, 1, 10, 0x00FF},
    {106, CHANNEL_WIDTH_80, false, 0, {224, 0, 0}, 1, 10, 0x00FF},
    {122, CHANNEL_WIDTH_80, false, 0, {224, 0, 0}, 1, 10, 0x00FF},
};

// The row for a central channel and width, or null. Narrow widths have no
// rows; unknown widths are looked up as 20 MHz.
inline const SpurRow8822e* find_spur_row_8822e(uint8_t central, ChannelWidth_t width) {
  width = normal_width(width);
  for (const auto& row : kSpurRows8822e) {
    if (row.central == central && row.width == width) return &row;
  }
  return nullptr;
}

// The CSI mask entries that clearing the mask zeroes.
inline constexpr uint8_t kCsiMaskAddresses8822e[] = {7, 8, 16, 55, 56, 103, 104, 112};

}  // namespace jaguar3
