// The spur notch of the few channels a crystal harmonic falls into, and the
// factory RF power trims and PA bias offsets from the efuse.

#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/tonemask.h"
#include "driver/tonemask_nbi.h"

#include <algorithm>
#include <cstdlib>

namespace jaguar2 {

namespace {

// PSD measurement points around each spur (the point itself and its
// neighbours are measured).
constexpr uint16_t kFreq2g[14] = {0xFC67, 0xFC27, 0xFFE6, 0xFFA6, 0xFC67, 0xFCE7, 0xFCA7,
                                  0xFC67, 0xFC27, 0xFFE6, 0xFFA6, 0xFF66, 0xFF26, 0xFCE7};
constexpr uint16_t kFreq5g[10] = {0xFFC0, 0xFFC0, 0xFC81, 0xFC81, 0xFC41,
                                  0xFC40, 0xFF80, 0xFF80, 0xFF40, 0xFD42};
constexpr uint32_t kSpurThreshold = 140;

// The measurement point of a channel, or -1 when no spur falls into it.
int measurement_point(uint8_t channel, uint8_t width) {
  // The 2.4 GHz points are indexed by channel: at 20 MHz channels 5-8 take entries 0-3 and channel
  // 13 entry 4; at 40 MHz channels 3-11 take entries 5-13. Changing a range means changing the
  // table with it.
  if (channel <= 14) {
    if (width == 0) {
      if (channel >= 5 && channel <= 8) return kFreq2g[channel - 5];
      if (channel == 13) return kFreq2g[4];
    } else if (width == 1 && channel >= 3 && channel <= 11) {
      return kFreq2g[channel + 2];
    }
    return -1;
  }
  switch (channel) {
    case 153: return kFreq5g[0];
    case 161: return kFreq5g[1];
    case 54: return kFreq5g[2];
    case 118: return kFreq5g[3];
    case 151: return kFreq5g[4];
    case 159: return kFreq5g[5];
    case 58: return kFreq5g[6];
    case 122: return kFreq5g[7];
    case 155: return kFreq5g[8];
    default: return -1;
  }
}

// The spur's frequency in MHz for a channel and width, 0 when the pair has
// none.
uint32_t spur_mhz(uint8_t channel, uint8_t width) {
  if (width == 0) {
    if (channel == 153) return 5760;
    if (channel == 161) return 5800;
    if (channel >= 5 && channel <= 8) return 2440;
    if (channel == 13) return 2480;
  } else if (width == 1) {
    if (channel == 54) return 5280;
    if (channel == 118) return 5600;
    if (channel == 151) return 5760;
    if (channel == 159) return 5800;
    if (channel >= 4 && channel <= 6) return 2440;
    if (channel == 11) return 2480;
  } else if (width == 2) {
    if (channel == 58) return 5280;
    if (channel == 122) return 5600;
    if (channel == 155) return 5760;
  }
  return 0;
}

// Efuse bytes of the 5 GHz trims by sub-band, path A then path B.
constexpr uint16_t kTrim5g[5][2] = {
    {0x3EC, 0x3EB}, {0x3E8, 0x3E7}, {0x3E4, 0x3E3}, {0x3E0, 0x3DF}, {0x3DC, 0x3DB}};

}  // namespace

void HalJaguar2::notch_reset() {
  // Undoes the notch in the order enable bit, per-path bits, the eight mask words from 0x0880 to
  // 0x089C, then the mask enable. The 0x082C change made by spur_calibration is not undone here.
  bb(0x087C, 0x00002000, 0);
  bb(0x0C20, 0x10000000, 0);
  bb(0x0E20, 0x10000000, 0);
  for (uint16_t reg = 0x0880; reg <= 0x089C; reg += 4) w32(reg, 0);
  bb(0x0874, 0x00000001, 0);
  notch_active = false;
}

void HalJaguar2::spur_calibration(uint8_t channel, uint8_t c, uint8_t w) {
  if (!is_8822b()) return;
  // Comes before the lookup so that the previous channel's notch is removed even when the new
  // channel has no measurement point.
  notch_reset();
  const int point = measurement_point(channel, w);
  if (point < 0) return;

  const bool two = two_paths();
  uint32_t max_a = 0, max_b = 0;
  // Three neighbouring points are measured three times each and the largest reading per path is
  // kept. At 500 us a reading, the pauses alone take 4.5 ms on one path and 9 ms on two.
  for (int p = point - 1; p <= point + 1; ++p) {
    for (int round = 0; round < 3; ++round) {
      bb(0x0C00, 0x000000FF, 4);
      bb(0x0E00, 0x000000FF, 4);
      // The measurement overwrites all of 0x0910, so bits 12-15 are kept here and put back at the
      // end of the round.
      const uint32_t saved = (r32(0x0910) >> 12) & 0xF;
      bb(0x0808, 0x000000FF, 0x11);
      // Bit 22 is set for the length of the measurement and cleared once the result has been read
      // from 0x0F44. The path B word below adds bit 16.
      w32(0x0910, uint32_t(p) | 0x400000);
      pause_us(500);
      max_a = std::max(max_a, r32(0x0F44) & 0xFFFF);
      bb(0x0910, 0x00400000, 0);
      if (two) {
        bb(0x0808, 0x000000FF, 0x22);
        w32(0x0910, uint32_t(p) | 0x410000);
        pause_us(500);
        max_b = std::max(max_b, r32(0x0F44) & 0xFFFF);
        bb(0x0910, 0x00400000, 0);
      }
      bb(0x0C00, 0x000000FF, 7);
      bb(0x0E00, 0x000000FF, 7);
      bb(0x0910, 0x0000F000, saved);
      bb(0x0808, 0x000000FF, two ? 0x33 : 0x11);
      igi_toggle();
    }
  }
  // One path above the limit is enough for a notch on both. A reading of exactly 140 still counts
  // as below, and on a one-path chip max_b stays 0.
  if (max_a <= kSpurThreshold && max_b <= kSpurThreshold) {
    logger->info("Jaguar2 spur-cal: ch{} bw{} psd A={} B={} — below threshold, no notch", channel,
                 w, max_a, max_b);
    return;
  }

  notch_active = true;
  bb(0x082C, 0x000FF000, 0x97);
  bb(0x082C, 0x0000F000, 7);
  const uint32_t f = spur_mhz(channel, w);
  // More channels have a measurement point than a spur frequency: channel 7 at 40 MHz is measured,
  // yet has none. Such a channel keeps notch_active and the 0x082C values but gets no notch filter
  // or mask.
  if (f == 0) return;

  // Channel 14 lies off the 5 MHz grid and needs its own case; otherwise channel 6 gives 2437 MHz
  // and channel 54 gives 5270 MHz.
  const uint32_t fc = c == 14 ? 2484 : c < 14 ? 2407 + 5 * uint32_t(c) : 5000 + 5 * uint32_t(c);
  const uint32_t bw = w == 1 ? 40 : w == 2 ? 80 : 20;
  if (fc - bw / 2 <= f && f <= fc + bw / 2) {
    // The distance from the centre is counted in 1/32 MHz: a spur at 5280 MHz with the centre at
    // 5270 MHz gives 320. The tone is the 1-based position of the first bound above that distance,
    // or 0 when no bound is.
    const uint32_t d = uint32_t(std::abs(int(f) - int(fc))) * 32;
    const uint16_t* bounds = w == 2 ? quarnell::tonemask::nbi_256.data()
                                    : quarnell::tonemask::nbi_128.data();
    const size_t n = w == 2 ? quarnell::tonemask::nbi_256.size()
                            : quarnell::tonemask::nbi_128.size();
    uint32_t tone = 0;
    for (size_t i = 0; i < n; ++i) {
      if (d < bounds[i]) {
        tone = uint32_t(i + 1);
        break;
      }
    }
    bb(0x087C, 0x000FC000, tone);
    bb(0x087C, 0x00002000, 1);
    bb(0x0C20, 0x10000000, 1);
    if (two) bb(0x0E20, 0x10000000, 1);
  }
  quarnell::tonemask::CsiMaskSpec spec;
  spec.valid = true;
  // The masked range reaches 600 kHz to either side, so 5280 MHz covers 5279400 to 5280600 kHz.
  spec.start_khz = f * 1000 - 600;
  spec.end_khz = f * 1000 + 600;
  spec.weight = 7;
  quarnell::tonemask::csi_mask_apply_11ac(adapter, fc, bw, spec);
  logger->info("Jaguar2 spur-cal: ch{} bw{} psd A={} B={} — NBI+CSI notch at {} MHz", channel, w,
               max_a, max_b, f);
}

void HalJaguar2::kfree_init() {
  if (!is_8822b()) return;
  auto efuse = [this](uint16_t address) {
    uint8_t b = 0xFF;
    if (!adapter.efuse_OneByteRead(address, &b)) b = 0xFF;
    return b;
  };
  const uint8_t b = efuse(0x3EE);
  if (b != 0xFF) {
    // One byte carries both paths, path A in the low nibble: 0x52 gives A = 2 and B = 5.
    kfree_2g = {uint8_t(b & 0xF), uint8_t(b >> 4)};
    kfree_2g_valid = true;
  }
  // The path A byte of the first sub-band decides for all ten 5 GHz trims.
  if (efuse(0x3EC) != 0xFF) {
    for (int band = 0; band < 5; ++band)
      for (int path = 0; path < 2; ++path) kfree_5g[band][path] = efuse(kTrim5g[band][path]);
    kfree_5g_valid = true;
  }
  logger->info("Jaguar2 kfree: power trim 2g={} 5g={} (0x3EE={:#04x})", kfree_2g_valid,
               kfree_5g_valid, b);

  const uint8_t bias_a = efuse(0x3D5);
  if (bias_a == 0xFF) return;
  const int paths = two_paths() ? 2 : 1;
  for (int p = 0; p < paths; ++p) {
    const uint8_t path = uint8_t(p);
    const uint8_t o = p == 0 ? bias_a : efuse(0x3D6);
    const int magnitude = (o >> 1) & 7;
    // Bit 0 is the sign, set for positive, and bits 1-3 are the size: 0x05 means +2 and 0x04 means
    // -2.
    const int offset = (o & 1) ? magnitude : -magnitude;
    rf_write(path, 0xEF, 0);
    const uint32_t r51 = rf_read(path, 0x51);
    const uint32_t r52 = rf_read(path, 0x52);
    const uint32_t ref = rf_read(path, 0xEF);
    // The sum is limited to 0-7 because the bias has only three bits, 9-11, in the word built
    // next; a larger value would spill into the bits above.
    const uint32_t bias = uint32_t(std::clamp(int((r51 >> 3) & 0xF) + offset, 0, 7));
    // Repacks register 0x52: bits 17-19 move to 0-2, bits 15-16 to 3-4 and bits 0-3 to 5-8, while
    // bit 13 stays in place.
    const uint32_t rf3f = ((r52 >> 17) & 7) | ((r52 >> 12) & 0x18) | ((r52 & 0xF) << 5) |
                          (bias << 9) | (r52 & 0x2000);
    // Bit 10 of 0xEF opens the table for writing. The same word then goes to rows 0-3, selected
    // through 0x33, and the bit is cleared afterwards.
    rf_write(path, 0xEF, (ref & 0xFFBFF) | 0x400);
    rf_write(path, 0x33, 0);
    rf_write(path, 0x3F, rf3f);
    for (uint32_t index = 1; index <= 3; ++index) {
      rf_set(path, 0x33, 0x3, index);
      rf_write(path, 0x3F, rf3f);
    }
    rf_set(path, 0xEF, 0x400, 0);
    logger->info("Jaguar2 kfree: PA bias path {} = {} (r51={:#07x} r52={:#07x} rf3f={:#07x})", p,
                 offset, r51, r52, rf3f);
  }
}

void HalJaguar2::kfree_apply(uint8_t channel) {
  if (!is_8822b()) return;
  // Without a valid trim the zeros are still written below, which clears what an earlier channel
  // left in the register.
  std::array<uint8_t, 2> trims{0, 0};
  if (channel <= 14) {
    if (kfree_2g_valid) trims = kfree_2g;
  } else if (kfree_5g_valid) {
    // Channels outside the listed ranges, such as 50, keep the zero trims.
    int band = -1;
    if (channel >= 36 && channel <= 48) band = 0;
    else if (channel >= 52 && channel <= 64) band = 1;
    else if (channel >= 100 && channel <= 120) band = 2;
    else if (channel >= 122 && channel <= 144) band = 3;
    else if (channel >= 149) band = 4;
    if (band >= 0) trims = kfree_5g[size_t(band)];
  }
  const int paths = two_paths() ? 2 : 1;
  for (int p = 0; p < paths; ++p) {
    const uint8_t path = uint8_t(p);
    const uint32_t t = trims[size_t(p)];
    rf_set(path, 0xDE, 0x00001, 1);
    rf_set(path, 0xDE, 0x00010, 1);
    rf_write(path, 0x65, (rf_read(path, 0x65) & 0xF0000) | 0x09000);
    rf_set(path, 0x55, 0x00020, 1);
    // The five trim bits are split: bit 0 goes to bit 19, and bits 1-4 go to bits 14-17 in the
    // next write. A trim of 0x0B thus sets 0x80000 and 0x14000. The second mask also clears bit
    // 18.
    rf_write(path, 0x55, (rf_read(path, 0x55) & 0x7FFFF) | ((t & 1) << 19));
    rf_write(path, 0x55, (rf_read(path, 0x55) & 0x83FFF) | ((t & 0x1E) << 13));
    // The off sequence follows every time; it leaves the trim bits (19 and
    // 14-17) as they are.
    rf_set(path, 0xDE, 0x00001, 0);
    rf_set(path, 0xDE, 0x00010, 1);
    rf_write(path, 0x65, (rf_read(path, 0x65) & 0xF0000) | 0x09000);
    rf_set(path, 0x55, 0x00020, 0);
    rf_set(path, 0x55, 0x00080, 0);
  }
}

}  // namespace jaguar2
