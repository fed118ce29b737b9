#include "driver/tonemask.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quarnell::tonemask {

namespace {

constexpr uint16_t kCsiEnable = 0x0874;  // bit 0
constexpr uint16_t kCsiMask = 0x0880;    // eight words, 0x0880-0x089C

// a / b rounded toward minus infinity and plus infinity (b > 0).
int64_t div_floor(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t div_ceil(int64_t a, int64_t b) { return -div_floor(-a, b); }

}  // namespace

std::vector<int> enumerate_tones(uint32_t fc_mhz, uint32_t bw_mhz, uint32_t start_khz,
                                 uint32_t end_khz) {
  std::vector<int> tones;
  if (fc_mhz == 0 || end_khz < start_khz) return tones;
  const int64_t centre = int64_t(fc_mhz) * 1000;
  // Offsets in units of 312.5 kHz, computed exactly as 2 x offset / 625.
  const int64_t ds = 2 * (int64_t(start_khz) - centre);
  const int64_t de = 2 * (int64_t(end_khz) - centre);
  int64_t first = div_ceil(ds, 625);
  int64_t last = div_floor(de, 625);
  if (start_khz == end_khz && first > last) {
    // Between two tones: the nearer one, halves away from the centre.
    const int64_t mag = (std::abs(ds) + 312) / 625;
    first = last = ds < 0 ? -mag : mag;
  }
  const int64_t limit = int64_t(bw_mhz) * 8 / 5;
  for (int64_t k = std::max(first, -limit); k <= std::min(last, limit); ++k) tones.push_back(int(k));
  return tones;
}

int csi_mask_apply_11ac(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz,
                        const CsiMaskSpec& spec) {
  const std::vector<int> tones = enumerate_tones(fc_mhz, bw_mhz, spec.start_khz, spec.end_khz);
  std::array<uint32_t, 8> mask{};
  for (const int k : tones) {
    // Positive tones from bit 0 up, negative ones from bit 255 down; the
    // outermost bit of each half stands for everything beyond it.
    const int bit = k >= 0 ? std::min(k, 127) : k < -128 ? 128 : 256 + k;
    mask[size_t(bit / 32)] |= 1u << (bit % 32);
  }
  for (size_t i = 0; i < mask.size(); ++i) {
    adapter.rtw_write<uint32_t>(uint16_t(kCsiMask + 4 * i), mask[i]);
  }
  adapter.phy_set_bb_reg(kCsiEnable, 0x1, tones.empty() ? 0 : 1);
  return int(tones.size());
}

}  // namespace quarnell::tonemask
