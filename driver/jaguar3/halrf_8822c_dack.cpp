// The RTL8822C DAC calibration: the DC offsets of the ADC (ADCK) and of
// the DACs (DACK) of both paths, measured by sampling the loop-back in
// 0x2DBC, compensated and verified, path A first.
//
// Offsets are 10-bit two's complement: 0-511 positive, 512-1023 negative.

#include "driver/jaguar3/halrf_8822c.h"

#include <algorithm>

namespace jaguar3 {

namespace {

constexpr uint32_t kSampleReads = 10000;
constexpr int kSamples = 100;
constexpr int kSpreadPasses = 100;
constexpr int kPasses = 10;
constexpr uint32_t kPollReads = 100000;

// Backed up at the start and written back at the end, in this order.
constexpr std::array<uint16_t, 16> kDackBb{0x180C, 0x1810, 0x410C, 0x4110, 0x1C3C, 0x1C24,
                                           0x1D70, 0x09B4, 0x1A00, 0x1A14, 0x1D58, 0x1C38,
                                           0x1E24, 0x1E28, 0x1860, 0x4160};

struct PathRegs {
  uint16_t afe1, afe2, afe3;
  uint16_t adc_offset;
  std::array<uint16_t, 6> words;  // the DAC calibration words
  std::array<uint16_t, 2> start;
  std::array<uint16_t, 2> busy;
  std::array<uint16_t, 2> result;
  uint32_t loopback1, loopback2;
  uint32_t engine_path;
  uint16_t afe_power;
};
constexpr PathRegs kPath[2] = {
    {0x180C, 0x1810, 0x1860, 0x1868, {0x18B0, 0x18BC, 0x18C0, 0x18CC, 0x18D8, 0x18DC}, {0x18B8, 0x18D4},
     {0x2808, 0x2834}, {0x2824, 0x2850}, 0x88003, 0x88103, 0x08, 0x1830},
    {0x410C, 0x4110, 0x4160, 0x4168, {0x41B0, 0x41BC, 0x41C0, 0x41CC, 0x41D8, 0x41DC}, {0x41B8, 0x41D4},
     {0x4508, 0x4534}, {0x4524, 0x4550}, 0xA8003, 0xA8103, 0x0A, 0x4130},
};

uint32_t magnitude(uint32_t x) { return x <= 511 ? x : 1024 - x; }
// Two's-complement order of a 10-bit offset.
int signed_of(uint32_t x) { return x < 512 ? int(x) : int(x) - 1024; }

// The trimmed mean of a sorted field: positions 10-89. 512 is -512 here
// as everywhere else.
uint32_t trimmed_mean(std::array<uint32_t, kSamples> const& s) {
  uint32_t positive = 0, negative = 0;
  for (int i = 10; i < 90; ++i) {
    if (s[size_t(i)] < 512) {
      positive += s[size_t(i)];
    } else {
      negative += 1024 - s[size_t(i)];
    }
  }
  if (positive > negative) return (positive - negative) / 80;
  if (negative - positive < 80) return 0;
  return 1024 - (negative - positive) / 80;
}

}  // namespace

void Halrf8822c::dack_mode(uint32_t& first, uint32_t& second) {
  std::array<uint32_t, kSamples> f1{}, f2{};
  auto take = [&](int at) {
    const uint32_t v = r32(0x2DBC);
    f1[size_t(at)] = (v >> 12) & 0x3FF;
    f2[size_t(at)] = v & 0x3FF;
  };
  // A sample counts once both fields are within +-100; one that is not is
  // overwritten by the next read.
  int settled = 0;
  for (uint32_t reads = 0; reads < kSampleReads && settled < kSamples; ++reads) {
    take(settled);
    if (magnitude(f1[size_t(settled)]) <= 100 && magnitude(f2[size_t(settled)]) <= 100) ++settled;
  }
  if (settled < kSamples) {
    logger->info("Jaguar3: DACK sample loop timed out ({}/{} settled)", settled, kSamples);
  }

  auto by_value = [](uint32_t a, uint32_t b) { return signed_of(a) < signed_of(b); };
  auto spread = [](std::array<uint32_t, kSamples> const& s) {
    return signed_of(s.back()) - signed_of(s.front());
  };
  for (int pass = 0; pass < kSpreadPasses; ++pass) {
    std::sort(f1.begin(), f1.end(), by_value);
    std::sort(f2.begin(), f2.end(), by_value);
    if (spread(f1) <= 5 && spread(f2) < 6) break;
    // Replace both extremes with fresh reads and look again.
    take(0);
    take(kSamples - 1);
  }
  first = trimmed_mean(f1);
  second = trimmed_mean(f2);
}

uint32_t Halrf8822c::dack_code(uint32_t offset) {
  const uint32_t m = offset == 0 ? 0 : 1024 - offset;
  if (m <= 767) return (12 * m % 65536) / 5 + 128;
  return 127 - (12288 - 12 * m) / 5;
}

uint32_t Halrf8822c::dack_poll(uint16_t addr, uint32_t mask, uint32_t expected) {
  uint32_t reads = 0;
  while (reads < kPollReads) {
    ++reads;
    if (bb_get(addr, mask) == expected) break;
  }
  return reads;
}

void Halrf8822c::dac_calibrate() {
  // Each bring-up power-cycles the chip and calibrates the DAC first: what
  // an earlier IQ calibration left open is gone with that.
  mac_bb_pending = false;
  rf_pending = false;
  grant_pending = false;
  if (dack_pending) dack_restore();

  for (size_t i = 0; i < kDackBb.size(); ++i) dack_bb_backup[i] = r32(kDackBb[i]);
  dack_rf_backup[0] = rf_read(0, 0x8F, 0xFFFFF);
  dack_rf_backup[1] = rf_read(1, 0x8F, 0xFFFFF);
  dack_pending = true;

  bb(0x1D58, 0xFF8, 0x1FF);
  bb(0x1A00, 0x3, 2);
  bb(0x1A14, 0x300, 3);
  w32(0x1D70, 0x7E7E7E7E);
  bb(0x180C, 0x3, 0);
  bb(0x410C, 0x3, 0);
  w32(0x1B00, 0x08);
  w8(0x1BCC, 0x3F);
  w32(0x1B00, 0x0A);
  w8(0x1BCC, 0x3F);
  bb(0x1E24, 0x80000000, 0);
  bb(0x1E28, 0xF, 3);

  dack_path(0);
  dack_path(1);

  w32(0x1B00, 0x08);
  w8(0x1BCC, 0x00);
  w32(0x1B00, 0x0A);
  w8(0x1BCC, 0x00);
  dack_restore();
  logger->info("Jaguar3: DACK (DAC calibration) complete");
}

void Halrf8822c::dack_restore() {
  for (size_t i = 0; i < kDackBb.size(); ++i) w32(kDackBb[i], dack_bb_backup[i]);
  rf_write(0, 0x8F, 0xFFFFF, dack_rf_backup[0]);
  rf_write(1, 0x8F, 0xFFFFF, dack_rf_backup[1]);
  dack_pending = false;
}

void Halrf8822c::dack_path(int path) {
  const PathRegs& r = kPath[path & 1];
  bb(r.afe_power, 0x40000000, 0);
  if (path == 1) w32(0x4130, 0x30DB8041);

  w32(r.afe3, 0xF0040FF0);
  w32(r.afe1, 0xDFF00220);
  w32(r.afe2, 0x02DD08C4);
  w32(r.afe1, 0x10000260);
  w32(0x1808, 0x00010000);
  w32(0x4108, 0x00010000);

  // ADCK. A field measured as 0 needs no compensation: 0, not 1024.
  uint32_t adck_word = 0;
  uint32_t c1 = 0, c2 = 0;  // the last non-zero compensation of each field
  for (int pass = 0; pass < kPasses; ++pass) {
    w32(0x1C3C, r.loopback1);
    w32(0x1C24, 0x00010002);
    uint32_t x1 = 0, x2 = 0;
    dack_mode(x1, x2);
    const uint32_t k1 = x1 == 0 ? 0 : (1024 - x1) & 0x3FF;
    const uint32_t k2 = x2 == 0 ? 0 : (1024 - x2) & 0x3FF;
    if (k1 != 0) c1 = k1;
    if (k2 != 0) c2 = k2;
    adck_word = k1 | (k2 << 10 & 0xFFC00);
    w32(r.adc_offset, adck_word);
    w32(0x1C3C, r.loopback2);
    uint32_t m1 = 0, m2 = 0;
    dack_mode(m1, m2);
    if (magnitude(m1) <= 4 && magnitude(m2) <= 4) break;
  }

  w32(0x1C3C, 0x00000003);
  w32(r.afe1, 0x10000260);
  w32(r.afe2, 0x02D508C4);
  rf_write(path, 0x8F, 1u << 13, 1);
  // The verify measures with the compensation moved by 16, so that a
  // residual DAC offset shows on either side of it.
  const uint32_t dac_step_word = ((c2 + 16) << 10 & 0xFFFFF) | ((c1 + 16) & 0x3FF);

  const auto& w = r.words;
  for (int pass = 0; pass < kPasses; ++pass) {
    w32(r.adc_offset, adck_word);
    w32(r.afe1, 0xDFF00220);
    if (path == 0) {
      w32(r.afe3, 0xF0040FF0);
      w32(0x1C38, 0xFFFFFFFF);
    }
    w32(r.afe2, 0x02D508C5);
    w32(0x09B4, 0xDB66DB00);
    const uint32_t defaults[6] = {0x0A11FB88, 0x0008FF81, 0x0003D208, 0x0A11FB88, 0x0008FF81, 0x0003D208};
    for (size_t i = 0; i < 6; ++i) w32(w[i], defaults[i]);
    w32(r.start[0], 0x60000000);
    delay_ms(2);
    w32(w[1], 0x000AFF8D);
    delay_ms(2);
    w32(w[0], 0x0A11FB89);
    w32(w[3], 0x0A11FB89);
    delay_ms(1);
    w32(r.start[0], 0x62000000);
    w32(r.start[1], 0x62000000);
    delay_ms(1);

    dack_poll(r.busy[0], 0x7FFF80, 0);
    dack_poll(r.busy[1], 0x7FFF80, 0);
    w32(r.start[0], 0x02000000);
    delay_ms(1);
    w32(w[1], 0x0008FF87);
    w32(0x09B4, 0xDB6DB600);
    w32(r.afe2, 0x02D508C5);
    w32(w[1], 0x0008FF87);
    w32(r.afe3, 0xF0000000);
    bb(w[1], 0xF0000000, 0);
    bb(w[2], 0xF, 8);
    bb(w[4], 0xF0000000, 0);
    bb(w[5], 0xF, 8);

    // Measure the DAC offsets with the codes at mid-scale (128).
    w32(0x1B00, r.engine_path);
    w8(0x1BCC, 0x3F);
    w32(r.afe1, 0xDFF00220);
    w32(r.afe2, 0x02D508C5);
    w32(0x1C3C, r.loopback2);
    uint32_t y1 = 0, y2 = 0;
    dack_mode(y1, y2);
    const uint32_t code1 = dack_code(y1), code2 = dack_code(y2);

    // Program the codes: low nibble in bits 28-31 of the second (fifth)
    // word, high nibble in bits 0-3 of the third (sixth).
    w32(r.afe1, 0xDFF00220);
    w32(r.afe2, 0x02D508C5);
    w32(0x09B4, 0xDB66DB00);
    w32(w[0], 0x0A11FB88);
    w32(w[1], (0xC008FF81 & 0x0FFFFFFF) | (code1 & 0xF) << 28);
    w32(w[2], (0x0003D208 & ~0xFu) | ((code1 >> 4) & 0xF));
    w32(w[3], 0x0A11FB88);
    w32(w[4], (0xE008FF81 & 0x0FFFFFFF) | (code2 & 0xF) << 28);
    w32(w[5], (0x0003D208 & ~0xFu) | ((code2 >> 4) & 0xF));
    w32(r.start[0], 0x60000000);
    delay_ms(2);
    bb(w[1], 0xE, 6);
    delay_ms(2);
    w32(w[0], 0x0A11FB89);
    w32(w[3], 0x0A11FB89);
    delay_ms(1);
    w32(r.start[0], 0x62000000);
    w32(r.start[1], 0x62000000);
    delay_ms(1);
    dack_poll(r.result[0], 0xFFF80000, code1);
    dack_poll(r.result[1], 0xFFF80000, code2);
    w32(r.start[0], 0x02000000);
    delay_ms(1);
    bb(w[1], 0xE, 3);
    w32(0x09B4, 0xDB6DB600);

    // Verify.
    w32(r.adc_offset, dac_step_word);
    w32(r.afe2, 0x02D508C5);
    w32(r.afe3, 0xF0000000);
    uint32_t v1 = 0, v2 = 0;
    dack_mode(v1, v2);
    v1 = (v1 - 16) & 0x3FF;
    v2 = (v2 - 16) & 0x3FF;
    if (magnitude(v1) <= 4 && magnitude(v2) <= 4) break;
  }

  w32(r.adc_offset, 0);
  w32(r.afe2, 0x02D508C4);
  bb(w[1], 0x1, 0);
  bb(r.afe_power, 0x40000000, 1);
}

}  // namespace jaguar3
