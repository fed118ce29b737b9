// The Jaguar3 calibration engines as minimal models: they answer what a
// calibration polls and reads, with scripts for the values it computes
// from.  The IQK engine (one-shots, CFIR taps and TX gain offsets through
// 0x1BFC) on both dies, the RTL8822E DACK status words, and the RTL8822C
// ADC / DAC offset read-out, which cancels: a correct calibration drives
// the measured fields to 0.

#include "sim/chip/rtl8822b.h"

#include <cmath>
#include <cstdio>

namespace sim::chip {

namespace {

std::string hex(uint64_t v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return b;
}

bool matches(int want, int got) { return want < 0 || want == got; }

}  // namespace

// ---------------------------------------------------------------- IQK engine

void Rtl8822b::j3_one_shot_locked() {
  // A write with bits 0 and 3 set starts a one-shot unless it changes no
  // more than the path select (bits 1-2) of what the register held.
  const uint32_t v = reg32(0x1B00);
  const uint32_t held = j3_.held_1b00;
  j3_.held_1b00 = v;
  if ((v & 0x9) != 0x9 || ((v ^ held) & ~0x6u) == 0) return;
  const int path = (v & 0x10) ? 0 : (v & 0x20) ? 1 : -1;
  if (path < 0) {
    log_locked("IQK command " + hex(v, 8) + " names no path (bits 4-5): nothing runs");
    return;
  }
  const int nibble = int(v >> 8) & 0xF;
  const int occurrence = ++j3_.shots[{nibble, path}];
  bool fail = false, never_55 = false, never_done = false;
  for (auto const& f : faults_.j3.one_shots) {
    if (!matches(f.nibble, nibble) || !matches(f.path, path) || (f.occurrence != 0 && f.occurrence != occurrence)) {
      continue;
    }
    switch (f.what) {
      case Jaguar3Faults::OneShot::What::fail: fail = true; break;
      case Jaguar3Faults::OneShot::What::never_55: never_55 = true; break;
      case Jaguar3Faults::OneShot::What::never_done: never_done = true; break;
    }
  }
  auto& rf = rf_[size_t(path)];
  if (nibble == 0x3 || nibble == 0xF) {
    // A gain search: the gain the path settled on for the selector.
    const int selector = profile_.die == 'c' ? reg_[0x1BCC] : int(reg32(0x1B24) >> 10) & 7;
    auto const& script = faults_.j3.gain[size_t(path)];
    int h = 5;
    if (j3_.gain_next[size_t(path)] < script.sequence.size()) {
      h = script.sequence[j3_.gain_next[size_t(path)]++];
    } else if (auto it = script.by_selector.find(selector); it != script.by_selector.end()) {
      h = it->second;
    } else if (profile_.die == 'c' && selector != 9 && selector != 18 && selector != 27 && selector != 36) {
      log_locked("IQK gain search with selector " + std::to_string(selector) + " (not 9, 18, 27, 36): default gain");
    }
    rf[0x00] = (rf[0x00] & ~0x3E0u) | uint32_t(h & 0x1F) << 5;
    if (profile_.die == 'e') rf[0x00] = (rf[0x00] & ~0x1C00u) | uint32_t(selector) << 10;
  }
  // The LOK word for the gain in RF 0x08 bits 4-6: a script for that gain
  // wins over one for any gain.
  const int gain = int(rf[0x08] >> 4) & 7;
  uint32_t lok = 0x8A800;
  bool exact = false;
  for (auto const& w : faults_.j3.lok_words) {
    if (w.path != path || !matches(w.gain, gain) || (exact && w.gain < 0)) continue;
    lok = w.word;
    exact = w.gain >= 0;
  }
  rf[0x58] = lok & 0xFFFFF;
  if (profile_.die == 'c') {
    auto const& words = j3_knobs_.narrow_words[size_t(path)];
    if (nibble == 0x1 && words[0] != 0) set_reg32(0x1B38, words[0]);
    if (nibble == 0x3 && words[1] != 0) set_reg32(0x1B3C, words[1]);
  }
  reg_[0x2D9C] = never_55 ? 0 : 0x55;
  reg_[0x1B0B] = uint8_t((reg_[0x1B0B] & ~0x04) | (fail ? 0x04 : 0));  // 0x1B08 bit 26
  set_reg32(0x1BFC, never_done ? 0 : 0x8000);
  j3_event_locked({EngineEvent::Kind::one_shot, path, v, fail ? 1u : 0u});
}

void Rtl8822b::j3_tap_locked() {
  const uint32_t v = reg32(0x1BD8);
  int tap = -1;
  if (profile_.die == 'e') {
    tap = int(v >> 20) & 0x1F;
  } else if (v >= 0xE0000001u && (v - 0xE0000001u) % 4 == 0) {
    tap = int((v - 0xE0000001u) / 4);
  } else {
    return;  // not a tap read-back
  }
  const int path = int(reg32(0x1B00) >> 1) & 3;
  const int kind = int(reg32(0x1B20) >> 30);
  uint32_t answer = 0;
  if (tap > 16) {
    log_locked("CFIR read-back of tap " + std::to_string(tap) + " (taps 0-16): answered 0");
  } else if (path > 1) {
    log_locked("CFIR read-back with path select " + std::to_string(path) + ": answered 0");
  } else if (kind == 3 || kind == 1) {
    auto const& taps = j3_knobs_.taps;
    if (auto it = taps.find({path, kind, tap}); it != taps.end()) {
      answer = uint32_t(it->second.first & 0xFFF) << 16 | (it->second.second & 0xFFF);
    }
  }
  set_reg32(0x1BFC, answer);
  j3_event_locked({EngineEvent::Kind::cfir_tap, path & 1, v, answer});
}

void Rtl8822b::j3_tx_gain_locked() {
  const uint32_t v = reg32(0x1B9C);
  const uint32_t sel = (v >> 8) & 0xF;
  if ((sel != 3 && sel != 4) || ((reg32(0x1BD4) >> 16) & 0x1F) != 0x12) return;
  const int path = int(reg32(0x1B00) >> 1) & 3;
  uint32_t answer = 0;
  if (path > 1) {
    log_locked("TX gain read-back with path select " + std::to_string(path) + ": answered 0");
  } else {
    auto const& n = j3_knobs_.tx_gain_nibbles[size_t(path)];
    if (sel == 3) {
      for (uint32_t j = 0; j < 8; ++j) answer |= uint32_t(n[j] & 0xF) << (4 * j);
    } else {
      answer = uint32_t(n[8] & 0xF) | uint32_t(n[9] & 0xF) << 4;
    }
  }
  set_reg32(0x1BFC, answer);
  j3_event_locked({EngineEvent::Kind::tx_gain, path & 1, v, answer});
}

// ---------------------------------------------------------------- DACK (RTL8822E) and the AFE check

void Rtl8822b::j3_dack_write_locked(uint32_t dword) {
  const int path = dword >= 0x3900 ? 1 : 0;
  const uint32_t v = reg32(uint16_t(dword));
  auto start = [&](int kind) {
    j3_.dack_polls[size_t(kind)][size_t(path)] = 0;
    j3_event_locked({EngineEvent::Kind::dack_start, path, uint32_t(kind), v});
  };
  switch (dword & 0xFF) {
    case 0x04: {  // MSBK start, bit 0; each rise is a pass of the check bit 17 counts
      const bool bit = v & 1;
      if (bit && !j3_.msbk_start[size_t(path)]) {
        ++j3_.dack_rises[size_t(path)];
        start(1);
      }
      j3_.msbk_start[size_t(path)] = bit;
      break;
    }
    case 0x0C: {  // DADCK start, bit 1
      const bool bit = v & 2;
      if (bit && !j3_.dadck_start[size_t(path)]) start(2);
      j3_.dadck_start[size_t(path)] = bit;
      break;
    }
    case 0x1C:  // ADDCK start, bit 16
      if (v & 0x10000) start(0);
      break;
    default: break;
  }
}

bool Rtl8822b::j3_dack_done_locked(int kind, int path) const {
  const int after = faults_.j3.dack_after[size_t(kind)][size_t(path)];
  return after >= 0 && j3_.dack_polls[size_t(kind)][size_t(path)] > after;
}

uint32_t Rtl8822b::j3_dack_word_locked(uint32_t dword) const {
  const int path = dword >= 0x3900 ? 1 : 0;
  const uint32_t base = dword & ~0xFFu;
  auto const& k = j3_knobs_;
  auto selector = [&](uint32_t at) { return (reg32(uint16_t(at)) >> 1) & 0xF; };
  const size_t p = size_t(path);
  switch (dword & 0xFF) {
    case 0x78:  // ADDCK I: done, reading; the DADCK code above
      return uint32_t(k.dadck[p] & 0x3FF) << 22 | (j3_dack_done_locked(0, path) ? 0x1000u : 0u) | (k.addc[p][0] & 0xFFF);
    case 0xA8:
      return (j3_dack_done_locked(0, path) ? 0x1000u : 0u) | (k.addc[p][1] & 0xFFF);
    case 0x5C:
    case 0x8C: return j3_dack_done_locked(1, path) ? 0x2u : 0u;
    case 0x70:
      return uint32_t(k.msbk[p][0][selector(base)]) << 24 | (j3_dack_done_locked(2, path) ? 0x4u : 0u);
    case 0xA0:
      return uint32_t(k.msbk[p][1][selector(base + 0x2C)]) << 24 | (j3_dack_done_locked(2, path) ? 0x4u : 0u);
    case 0x74: return uint32_t(k.bias[p][0]) << 24;
    case 0xA4: return uint32_t(k.bias[p][1]) << 24;
    default: return reg32(uint16_t(dword));
  }
}

// ---------------------------------------------------------------- ADC / DAC offsets (RTL8822C)

uint32_t Rtl8822b::j3_offset_code_locked(int path, bool q) const {
  // The programmed code: bits 28-31 of the second (fifth) word, bits 0-3 of
  // the third (sixth) above them.
  const uint16_t b = path == 0 ? 0x1800 : 0x4100;
  const uint16_t lo = uint16_t(b + (q ? 0xD8 : 0xBC)), hi = uint16_t(b + (q ? 0xDC : 0xC0));
  return (reg32(lo) >> 28) | (reg32(hi) & 0xF) << 4;
}

uint32_t Rtl8822b::j3_offsets_word_locked(int noise1, int noise2) const {
  if (faults_.j3.offsets_unsettled) return 0x200u << 12 | 0x200u;  // magnitude 512 in both fields
  const uint32_t sel = reg32(0x1C3C);
  const int path = (sel >> 17) & 1;
  const size_t p = size_t(path);
  const uint16_t b = path == 0 ? 0x1800 : 0x4100;
  int f[2] = {j3_knobs_.adc_offset[p][0], j3_knobs_.adc_offset[p][1]};
  if (sel & 0x100) {
    // Loop-back 2: the ADC compensation adds, and with the DAC looped in
    // (AFE control 2 bit 0) its residual: what the code leaves of the
    // DAC's own offset, 5/12 of a count per code step from 128.
    const uint32_t comp = faults_.j3.adc_comp_ignored[p] ? 0 : reg32(uint16_t(b + 0x68));
    f[0] += int(comp & 0x3FF);
    f[1] += int((comp >> 10) & 0x3FF);
    if (reg32(uint16_t(b + 0x10)) & 1) {
      for (int i = 0; i < 2; ++i) {
        const int c = int(j3_offset_code_locked(path, i == 1));
        f[i] += j3_knobs_.dac_offset[p][size_t(i)] + int(std::lround(5.0 * (c - 128) / 12.0));
      }
    }
  }
  f[0] += noise1;
  f[1] += noise2;
  auto field = [](int x) { return uint32_t(((x % 1024) + 1024) % 1024); };
  return field(f[0]) << 12 | field(f[1]);
}

}  // namespace sim::chip
