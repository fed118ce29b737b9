// The Jaguar3 dies (RTL8822C, RTL8822E) on the chip core: power-on state,
// the RTL8822E efuse engine, the firmware's boot and H2C boxes, the
// reserved page, the RF windows with what the RF answers by itself
// (thermal meter, TX pause, LCK, the RX filter and gain tables), counters
// and the PCIe DBI bit.  The calibration engines are in
// jaguar3_engines.cpp.

#include "sim/chip/rtl8822b.h"
#include "sim/chip/rx_aggregate.h"

#include "sim/chip/hooks.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::chip {

namespace {

// Gives the Jaguar3 dies their register behaviour by marking addresses in three per-byte tables:
// hook_ for writes that act, filter_ for bytes the host cannot change, view_ for words worked out
// at read time. A read of a viewed word first advances the poll counters in j3_ and is then
// answered by j3_word_locked, so faults of the "after n reads" kind depend on that order. Writes
// to the RF windows and hooked registers end in j3_rf_store_locked, and j3_rf_locked lays what the
// RF answers by itself over the stored value. Power-on replaces j3_ as a whole, which restarts
// counts, tables and events together.
constexpr size_t kEventLimit = 4096;

// One 4-byte word per RF register, by path: the register number is the offset from the base
// divided by 4, so 0x3C60 is RF 0x18 of path A.
constexpr uint32_t kRfWindow[2] = {0x3C00, 0x4C00};
// The host can only read these; they go back to 0 together at a rising edge of 0x1EB4 bit 25.
constexpr uint32_t kCounters[] = {0x2D04, 0x2D08, 0x2D0C, 0x2D10, 0x2D20, 0x1A5C, 0x2C08};

// The band settings the RTL8822E's gain table is read in: RF 0x18 bits 0-7,
// bit 8, bits 16-18, and RF 0x1A bits 0 and 16 (both the same).
struct GainBand {
  uint32_t channel, bit8, band, rf1a;
};
// The row number is also the band index into Jaguar3Knobs::gain_table, so rows must keep their
// order.
constexpr GainBand kGainBands[5] = {{1, 0, 0, 1}, {1, 1, 1, 0}, {36, 1, 3, 0}, {100, 1, 5, 0}, {149, 0, 1, 0}};

std::string hex(uint64_t v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return b;
}

// Each byte is widened before its shift: a plain byte becomes a signed int, and one of 0x80 or
// more shifted by 24 would not fit it.
uint32_t le32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

int rf_path_of(uint32_t a) {
  if (a >= 0x3C00 && a < 0x4000) return 0;
  if (a >= 0x4C00 && a < 0x5000) return 1;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- descriptors

uint16_t tx_desc_checksum_j3(uint8_t const* desc) {
  // The checksum covers 48 bytes plus 8 for each pad unit, counted in half-words: pad 1 gives 28
  // half-words, or 56 bytes. The caller must make sure that many bytes are there, since no length
  // is passed in.
  const unsigned pad = desc[7] & 0x1F;  // word 1 bits 24-28
  const unsigned halves = 24 + 4 * pad;
  uint16_t x = 0;
  for (unsigned k = 0; k < halves; ++k) {
    if (k == 14) continue;  // the checksum's own half-word counts as 0
    x ^= uint16_t(desc[2 * k] | desc[2 * k + 1] << 8);
  }
  return x;
}

TxDescJ3 decode_tx_desc_j3(uint8_t const* data, size_t len) {
  TxDescJ3 d;
  // A transfer too short for a descriptor gives back the defaults with whole left unset.
  if (data == nullptr || len < 48) return d;
  d.whole = true;
  uint32_t w[12];
  for (int i = 0; i < 12; ++i) w[i] = le32(data + 4 * i);
  d.length = uint16_t(w[0]);
  d.offset = uint8_t(w[0] >> 16);
  d.queue = uint8_t((w[1] >> 8) & 0x1F);
  d.rate_id = uint8_t((w[1] >> 16) & 0x1F);
  d.pad_units = uint8_t((w[1] >> 24) & 0x1F);
  d.agg_enable = (w[2] >> 12) & 1;
  d.no_agg = (w[2] >> 16) & 1;
  d.report = (w[2] >> 19) & 1;
  d.density = uint8_t((w[2] >> 20) & 7);
  d.max_agg = uint8_t((w[3] >> 17) & 0x1F);
  d.rate = uint8_t(w[4] & 0x7F);
  d.bandwidth = uint8_t((w[5] >> 5) & 3);
  d.power_type = uint8_t((w[5] >> 28) & 3);
  d.tag = uint16_t(w[6] & 0xFFF);
  d.checksum = uint16_t(w[7]);
  d.block_count = uint8_t(w[7] >> 24);
  d.covered = 48 + 8u * d.pad_units;
  // The length test must come first: the pad count comes from the data itself and can make the
  // checksum reach past a short transfer.
  d.checksum_ok = len >= d.covered && tx_desc_checksum_j3(data) == d.checksum;
  return d;
}

// Default measurement results, different for each path, bank and step in msbk, so a swapped index
// gives a different number: msbk[1][0][3] is 0x20 + 32 + 3 = 0x43.
Jaguar3Knobs::Jaguar3Knobs() {
  for (int p = 0; p < 2; ++p) {
    for (int b = 0; b < 2; ++b) {
      for (int k = 0; k < 16; ++k) msbk[size_t(p)][size_t(b)][size_t(k)] = uint8_t(0x20 + 32 * p + 16 * b + k);
      bias[size_t(p)][size_t(b)] = uint8_t(0x60 + 4 * p + b);
      addc[size_t(p)][size_t(b)] = 0x800;
    }
    dadck[size_t(p)] = uint16_t(0x200 + 0x21 * p);
    // Steps k and k + 1 (k even) share bits 5-11, as a real table's
    // neighbours sometimes do.
    for (uint32_t b = 0; b < 5; ++b) {
      for (uint32_t k = 0; k < 11; ++k) {
        // For path 0 and band 0, steps 2 and 3 give 0x1222 and 0x1223: the same bits 5-11 (0x11),
        // and only the low five bits differ.
        gain_table[size_t(p)][b][k] = (b + 1) << 12 | (k / 2 + 8 * b + 16) << 5 | ((k + uint32_t(p)) & 0x1F);
      }
    }
  }
}

// ---------------------------------------------------------------- set-up and power

void Rtl8822b::j3_setup() {
  // The tables hold one entry per byte, so a write that touches only part of a register still
  // finds its hook.
  auto hook = [&](uint32_t from, uint32_t n, uint8_t h) {
    for (uint32_t a = from; a < from + n; ++a) hook_[a] = h;
  };
  auto read_only = [&](uint32_t from, uint32_t n) {
    for (uint32_t a = from; a < from + n; ++a) filter_[a] = kReadOnly;
  };
  // Marks must cover whole aligned words: j3_read_locked tests only a word's first byte when it
  // counts a poll, but every byte when it picks the value.
  auto view = [&](uint32_t from, uint32_t n) {
    for (uint32_t a = from; a < from + n; ++a) view_[a] = 1;
  };
  hook(0x1808, 4, kRf0AHook);
  hook(0x4108, 4, kRf0BHook);
  hook(0x1B10, 1, kIqkClearHook);
  hook(0x1BD8, 4, kTapHook);
  hook(0x1B9C, 4, kTxGainHook);
  // The path-B registers lie 0x100 above those of path A.
  for (uint32_t base : {0x3800u, 0x3900u}) {
    for (uint32_t off : {0x04u, 0x0Cu, 0x1Cu}) hook(base + off, 4, kDackHook);
  }
  hook(0x1EB4, 4, kCounterResetHook);
  hook(0x03F2, 1, kDbiHook);
  hook(0x1E70, 1, kTxPauseHook);

  read_only(0x1BFC, 4);
  read_only(0x2D9C, 4);
  for (uint32_t c : kCounters) read_only(c, 4);

  view(0x0080, 4);
  view(0x1208, 4);
  view(0x3C00, 0x400);
  view(0x4C00, 0x400);
  view(0x3800, 4);
  view(0x3900, 4);
  // The two dies report their DAC calibration at different addresses. These words are both
  // computed and read-only, so a host write cannot replace a result.
  if (profile_.die == 'e') {
    for (uint32_t base : {0x3800u, 0x3900u}) {
      for (uint32_t off : {0x5Cu, 0x70u, 0x74u, 0x78u, 0x8Cu, 0xA0u, 0xA4u, 0xA8u}) {
        view(base + off, 4);
        read_only(base + off, 4);
      }
    }
  } else {
    for (uint32_t a : {0x2DBCu, 0x2808u, 0x2834u, 0x2824u, 0x2850u, 0x4508u, 0x4534u, 0x4524u, 0x4550u}) {
      view(a, 4);
      read_only(a, 4);
    }
  }
}

void Rtl8822b::j3_power_on_locked() {
  // This must come before anything sets j3_ state for the new power cycle. It also restarts the
  // noise generator, so the same reads after a power-on draw the same noise.
  j3_ = Jaguar3State{};
  for (auto& path : rf_) {
    path[0x00] = 0x30000;  // RX mode
    path[0x18] = 0x80400;  // bits a channel set on the RTL8822C carries over
  }
  // Bits 0-1 of this register equal to 1 are what j3_preset_locked takes as USB 2 mode 1.
  if (link_.speed < 4) reg_[0xFE11] = 0x01;
}

// ---------------------------------------------------------------- reads

bool Rtl8822b::j3_viewed(uint32_t addr, uint16_t len) const {
  if (addr >= 0x10000) return false;
  // The end is clamped so that a read running over 0xFFFF does not index past view_.
  const uint32_t end = std::min<uint32_t>(addr + len, 0x10000);
  for (uint32_t a = addr; a < end; ++a) {
    if (view_[a]) return true;
  }
  return false;
}

// Takes an aligned word address and counts once per word and read, however many of its bytes are
// read. It runs before the value is worked out, so the first poll already sees a count of 1.
void Rtl8822b::j3_count_read_locked(uint32_t dword) {
  const int rf_path = rf_path_of(dword);
  if (rf_path >= 0) {
    // RF 0 reads count only while the pause is on; kTxPauseHook sets the count back to 0 when a
    // write leaves the pause set.
    if (dword == kRfWindow[rf_path] && (reg_[0x1E70] & 0x0F) == 2) ++j3_.pause_reads;
    return;
  }
  if (dword == 0x3800 || dword == 0x3900) {
    // Both paths share this one count, so reads of either register use up afe_zero_reads.
    ++j3_.afe_reads;
    return;
  }
  if (profile_.die != 'e' || dword < 0x3800 || dword >= 0x3A00) return;
  const int path = dword >= 0x3900 ? 1 : 0;
  // The first index is the kind as in dack_after. Both registers of a kind advance the same count,
  // so a host polling the two in turn reaches the limit in half as many rounds.
  switch (dword & 0xFF) {
    case 0x78:
    case 0xA8: ++j3_.dack_polls[0][size_t(path)]; break;
    case 0x5C:
    case 0x8C: ++j3_.dack_polls[1][size_t(path)]; break;
    case 0x70:
    case 0xA0: ++j3_.dack_polls[2][size_t(path)]; break;
    default: break;
  }
}

void Rtl8822b::j3_read_locked(uint32_t addr, uint8_t* data, uint16_t len) {
  // All touched words are counted before a byte is answered: six bytes from 0x3802 count 0x3800
  // and 0x3804 once each.
  const uint32_t first = addr & ~3u, last = (addr + len - 1) & ~3u;
  // The draws are made once per read and passed down, so all bytes of the offsets word come from
  // the same sample.
  int noise[2] = {0, 0};
  for (uint32_t d = first; d <= last && d < 0x10000; d += 4) {
    if (!view_[d]) continue;
    j3_count_read_locked(d);
    if (d == 0x2DBC && profile_.die == 'c' && j3_knobs_.offset_noise > 0) {
      for (int& n : noise) {
        // SplitMix64: a fresh draw per read, the same run for the same reads.
        uint64_t z = (j3_.noise_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The remainder is shifted to lie evenly around 0: with offset_noise 2, z % 5 is 0 to 4
        // and n is -2 to 2.
        n = int(z % uint64_t(2 * j3_knobs_.offset_noise + 1)) - j3_knobs_.offset_noise;
      }
    }
  }
  // The start value is not a multiple of 4, so it matches no word address and the first viewed
  // byte always computes its word.
  uint32_t cached_at = ~0u, cached = 0;
  for (uint16_t i = 0; i < len; ++i) {
    const uint32_t a = addr + i;
    if (a < 0x10000 && view_[a]) {
      if ((a & ~3u) != cached_at) {
        cached_at = a & ~3u;
        cached = j3_word_locked(cached_at, noise[0], noise[1]);
      }
      data[i] = uint8_t(cached >> (8 * (a & 3)));
    } else {
      data[i] = byte_locked(a);
    }
  }
}

// Changes no state: polls were counted before the call, so working out a word twice cannot advance
// a fault.
uint32_t Rtl8822b::j3_word_locked(uint32_t dword, int noise1, int noise2) const {
  const uint16_t at = uint16_t(dword);
  const int rf_path = rf_path_of(dword);
  if (rf_path >= 0) {
    // The register's content in the low 20 bits; the upper 12 as written.
    const uint8_t reg = uint8_t((dword - kRfWindow[rf_path]) >> 2);
    return (reg32(at) & 0xFFF00000u) | j3_rf_locked(rf_path, reg);
  }
  switch (dword) {
    // The ready bit is laid over the stored word and never stored itself, so a host write to
    // 0x0080 cannot clear it.
    case 0x0080: return reg32(at) | (j3_.fw_ready ? 0x8000u : 0u);
    case 0x1208: return reg32(at) | (faults_.j3.ddma_stuck_busy ? 0x80000000u : 0u);
    case 0x3800:
    case 0x3900: {
      const int path = dword == 0x3900 ? 1 : 0;
      const int zero = faults_.j3.afe_zero_reads;
      // The current read is already in afe_reads: with a setting of 3, reads 1 to 3 give 0 and the
      // fourth gives the real word.
      if (zero < 0 || (zero > 0 && j3_.afe_reads <= zero)) return 0;
      const int passes = faults_.j3.dack_check_passes[size_t(path)];
      // With 0 passes the check is good at once; with 2 it needs two rises of the start bit; a
      // negative number never passes. Bit 17 as written by the host is ignored.
      const bool good = passes >= 0 && j3_.dack_rises[size_t(path)] >= passes;
      return (reg32(at) & ~0x20000u) | (good ? 0x20000u : 0u);
    }
    default: break;
  }
  // 0x3800 and 0x3900 have returned above, so the DACK code does not see them.
  if (profile_.die == 'e' && dword >= 0x3800 && dword < 0x3A00) return j3_dack_word_locked(dword);
  if (profile_.die == 'c') {
    switch (dword) {
      case 0x2DBC: return j3_offsets_word_locked(noise1, noise2);
      case 0x2808:
      case 0x2834: return faults_.j3.dack_busy_stuck[0] ? 0x7FFF80u : 0u;
      case 0x4508:
      case 0x4534: return faults_.j3.dack_busy_stuck[1] ? 0x7FFF80u : 0u;
      case 0x2824:
      case 0x2850:
      case 0x4524:
      case 0x4550: {
        const int path = dword >= 0x4500 ? 1 : 0;
        if (faults_.j3.dack_result_stuck[size_t(path)]) return 0;
        // The low address byte tells a path's two result words apart, 0x24 from 0x50; the code
        // sits from bit 19 up.
        return j3_offset_code_locked(path, (dword & 0xFF) == 0x50) << 19;
      }
      default: break;
    }
  }
  return reg32(at);
}

// ---------------------------------------------------------------- writes

bool Rtl8822b::j3_store_window_locked(uint32_t addr, uint8_t const* data, uint32_t n) {
  const int path = rf_path_of(addr);
  if (path < 0) return false;
  const uint32_t dword = addr & ~3u;
  const uint8_t reg = uint8_t((dword - kRfWindow[path]) >> 2);
  // Starts from what the host would read, so bytes it does not write keep the RF's present answer:
  // one byte written at 0x3C60 changes only bits 0-7 of RF 0x18.
  uint32_t word = (reg32(uint16_t(dword)) & 0xFFF00000u) | j3_rf_locked(path, reg);
  // Stops at the end of this register: four bytes offered at 0x3C62 give two.
  const uint32_t count = std::min<uint32_t>(n, 4 - (addr & 3));
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t shift = 8 * ((addr & 3) + k);
    word = (word & ~(0xFFu << shift)) | uint32_t(data[k]) << shift;
  }
  // The whole word is stored for the sake of its upper 12 bits, which the RF side does not keep;
  // the low 20 go to the RF store.
  set_reg32(uint16_t(dword), word);
  j3_rf_store_locked(path, reg, word & 0xFFFFF);
  return true;
}

// Hooks take their input from reg_, so they must run after the written bytes are stored.
void Rtl8822b::j3_hook_locked(uint8_t hook, uint32_t addr) {
  switch (hook) {
    case kEfuseEHook: j3_efuse_start_locked(); break;
    case kRf0AHook: j3_rf_store_locked(0, 0x00, reg32(0x1808) & 0xFFFFF); break;
    case kRf0BHook: j3_rf_store_locked(1, 0x00, reg32(0x4108) & 0xFFFFF); break;
    case kIqkClearHook:
      // Only a written 0 withdraws the done marker; other values leave it.
      if (reg_[0x1B10] == 0) reg_[0x2D9C] = 0;
      break;
    case kTapHook: j3_tap_locked(); break;
    case kTxGainHook: j3_tx_gain_locked(); break;
    case kDackHook: j3_dack_write_locked(addr & ~3u); break;
    case kCounterResetHook: {
      const bool bit = reg_[0x1EB7] & 0x02;  // 0x1EB4 bit 25
      // Acts on the rising edge alone: a host that leaves the bit set and writes again resets
      // nothing until it has cleared the bit.
      if (bit && !j3_.reset_bit) {
        for (uint32_t c : kCounters) set_reg32(uint16_t(c), 0);
        j3_event_locked({EngineEvent::Kind::counters_reset, 0, reg32(0x1EB4), 0});
      }
      j3_.reset_bit = bit;
      break;
    }
    case kDbiHook:
      if (reg_[0x03F2] & 0x01) answer_locked(Answer::dbi, 0);
      break;
    case kTxPauseHook:
      // Reads count from the pause on.
      if ((reg_[0x1E70] & 0x0F) == 2) j3_.pause_reads = 0;
      break;
    default: break;
  }
}

void Rtl8822b::j3_event_locked(EngineEvent const& e) {
  // Drops the older half when full, so 2048 events remain before the new one is added. Positions
  // into the list do not stay valid across this.
  if (j3_.events.size() >= kEventLimit) j3_.events.erase(j3_.events.begin(), j3_.events.begin() + kEventLimit / 2);
  j3_.events.push_back(e);
}

// ---------------------------------------------------------------- efuse (RTL8822E)

void Rtl8822b::j3_efuse_start_locked() {
  // A write leaving bit 29 clear asks for the byte named in bits 16-26.
  const uint32_t v = reg32(0x0030);
  if (v & 0x20000000u) return;
  // 0x00120000 asks for byte 0x12.
  const uint32_t addr = (v >> 16) & 0x7FF;
  // Bit 7 of 0x0001 is bit 15 of 0x0000. Outside strict mode the power state does not matter.
  const bool powered = (reg_[0x00CC] & 0x04) && (reg_[0x0001] & 0x80);
  if (options_.strict && !powered) {
    log_locked("efuse read of " + hex(addr, 3) + " while the efuse is not powered (0x00cc bit 2, 0x0000 bit 15): no answer");
    return;
  }
  answer_locked(Answer::efuse, addr);
}

// ---------------------------------------------------------------- CPU, firmware, H2C boxes

void Rtl8822b::j3_boot_locked() {
  // The size is checked before hashing, so the hash stays inside the memory; an absent or empty
  // blob matches nothing.
  auto holds = [](uint8_t const* p, size_t room, standin::Blob const* b) {
    return b != nullptr && b->size != 0 && b->size <= room && standin::fnv1a(p, b->size) == b->fnv1a;
  };
  // The stream image must sit directly behind the prologue. The subtraction below cannot wrap,
  // because it is reached only once the prologue is known to fit in IMEM.
  const size_t stub = profile_.prologue->size;
  if (holds(mem_.imem(), profile_.imem_size, profile_.prologue) &&
      holds(mem_.imem() + stub, profile_.imem_size - stub, profile_.stream_image)) {
    program_ = Program::stream;
    // Counted before the lookup, so the script key is the number of this very start.
    ++image_starts_;
    log_locked("CPU enabled: the sampler's stream image runs");
    // The image's own stream is not modelled here; a test's scripted
    // packets for this start stand for it.
    if (auto script = scripts_.find(image_starts_); script != scripts_.end()) {
      const int64_t now = quarnell::clock().now().time_since_epoch().count();
      for (std::vector<uint8_t> const& frame : script->second) {
        // The byte total must move together with the queue.
        fifo_bytes_ += frame.size();
        fifo_.push_back({frame, now});
      }
      log_locked("stream image: start " + std::to_string(image_starts_) + " sends " +
                 std::to_string(script->second.size()) + " scripted frames");
    }
    return;
  }
  if (holds(mem_.dmem(), profile_.dmem_size, profile_.fw_dmem) &&
      holds(mem_.imem(), profile_.imem_size, profile_.fw_imem) &&
      holds(mem_.emem(), profile_.emem_size, profile_.fw_emem)) {
    // The refusal leaves before the boot answer, so the ready bit does not come from this start.
    if (faults_.chip.illegal_key) {
      set_reg32(0x10FC, 0xFAAAAA00u);
      program_ = Program::other;
      log_locked("CPU enabled: the maker's firmware refuses its key");
      return;
    }
    program_ = Program::maker;
    log_locked("CPU enabled: the maker's firmware runs");
    // Readiness goes through the answer path instead of being set here, which lets a boot delay
    // fault hold it back.
    answer_locked(Answer::boot, 0);
    return;
  }
  program_ = Program::other;
  log_locked("CPU enabled: DMEM, IMEM and EMEM hold nothing known; the CPU runs and does nothing");
}

void Rtl8822b::j3_mailbox_answer_locked(int box) {
  // The box is freed whichever program runs, but only the maker's firmware goes on to act on the
  // command.
  reg_[0x01CC] &= uint8_t(~(1u << box));
  if (program_ != Program::maker) return;
  // Searched from the newest back, so an older command in the same box is not marked in its place.
  for (auto it = mailbox_.rbegin(); it != mailbox_.rend(); ++it) {
    if (it->box == box) {
      it->consumed = true;
      break;
    }
  }
  const uint32_t word = reg32(uint16_t(0x01D0 + 4 * box));
  if ((word & 0xFF) != 0x1D) return;
  if (faults_.chip.mailbox_not_landing) {
    log_locked("H2C channel switch in box " + std::to_string(box) + " not landing (fault)");
    return;
  }
  // The firmware's channel switch: the central channel into RF 0x18 of
  // both paths.
  const uint32_t central = (word >> 8) & 0xFF;
  for (int path = 0; path < 2; ++path) {
    // Only the channel byte changes; band and width bits stay as they were. A word of 0x241D puts
    // 0x24, channel 36, into both paths.
    j3_rf_store_locked(path, 0x18, (rf_[size_t(path)][0x18] & ~0xFFu) | central);
  }
}

std::vector<TxDescJ3> decode_tx_block_j3(uint8_t const* data, size_t len) {
  std::vector<TxDescJ3> out;
  if (data == nullptr || len < 48) return out;
  const TxDescJ3 first = decode_tx_desc_j3(data, len);
  // A count of 0 stands for a single frame.
  const size_t count = first.block_count == 0 ? 1 : first.block_count;
  size_t at = 0;
  // A block cut short gives fewer descriptors than its count claims.
  while (out.size() < count && at + 48 <= len) {
    const TxDescJ3 d = decode_tx_desc_j3(data + at, len - at);
    out.push_back(d);
    // Each frame starts on an 8-byte boundary: one pad unit and 100 bytes of payload make 156, so
    // the next is 160 bytes on.
    at += (48 + 8 * size_t(d.pad_units) + d.length + 7) / 8 * 8;
  }
  return out;
}

void Rtl8822b::j3_tx_reports_locked(BulkOutRecord const& rec) {
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  for (const TxDescJ3& d : rec.block) {
    if (d.queue == 0x10 || !d.report) continue;
    TxReportJ3 r;
    r.macid = 1;
    // The report carries the low 8 bits of the 12-bit tag: 0x123 comes back as 0x23.
    r.tag = uint8_t(d.tag);
    r.state = j3_knobs_.tx_report_state;
    r.retries = j3_knobs_.tx_report_retries;
    r.final_rate = j3_knobs_.tx_report_rate;
    // A fresh aggregate for each report makes each one a FIFO frame of its own.
    RxAggregateJ3 a;
    a.tx_report(r);
    fifo_bytes_ += a.bytes().size();
    fifo_.push_back({a.bytes(), now});
  }
}

int Rtl8822b::j3_bulk_out_locked(BulkOutRecord& rec, uint8_t const* data, size_t len) {
  TxDescJ3 const& d = rec.desc;
  if (d.queue != 0x10) {  // data frames: a report for each that asks
    j3_tx_reports_locked(rec);
    return int(len);
  }
  if (faults_.chip.page_refused) {
    log_locked("reserved-page transfer refused (fault)");
    return LIBUSB_ERROR_PIPE;
  }
  // The transfer still counts as fully taken, so the host sees no USB error. The log recomputes
  // the checksum only when all the covered bytes were sent.
  if (!d.checksum_ok) {
    log_locked("reserved-page transfer of " + std::to_string(len) + " bytes: descriptor checksum " + hex(d.checksum, 4) +
               (len < d.covered ? " over " + std::to_string(d.covered) + " bytes, more than were sent"
                                : " != " + hex(tx_desc_checksum_j3(data), 4)) +
               ", nothing stored");
    return int(len);
  }
  return store_reserved_page_locked(data, len, "reserved-page");
}

void Rtl8822b::j3_preset_locked(int channel, int width_mhz) {
  // Puts the chip where a finished bring-up would leave it, without the boot check; bytes go
  // straight into reg_, so no write hooks run for them.
  program_ = Program::maker;
  cpu_enabled_ = true;
  ++boots_;
  // Needed for the ready bit: the bytes written below make 0x4078, and j3_word_locked turns it
  // into 0xC078.
  j3_.fw_ready = true;
  reg_[0x0003] |= 0xDC;
  reg_[0x001D] |= 0x01;
  reg_[0x0080] = 0x78;
  reg_[0x0081] = 0x40;
  reg_[0x0002] |= 0x03;
  reg_[0x001F] |= 0x07;
  const uint16_t boundary = 0x0792;
  for (uint16_t at : {uint16_t(0x0204), uint16_t(0x0424), uint16_t(0x0206), uint16_t(0x0456)}) {
    reg_[at] = uint8_t(boundary);
    reg_[at + 1] = uint8_t(boundary >> 8);
  }
  // The receive DMA mode a USB set-up writes: USB 3, USB 2 mode 1, other.
  reg_[0x0290] = link_.speed >= 4 ? 0x0E : (reg_[0xFE11] & 0x03) == 1 ? 0x1E : 0x2E;
  // RF 0x18 as a full channel set leaves it: channel, width, band bits,
  // and on the RTL8822C the carried bits of 0x8CC00.
  const uint32_t ch = uint32_t(channel) & 0xFF;
  // Widths other than 80 and 40 count as 20 MHz. Channel 36 at 80 MHz gives 0x24 | 0x1000 |
  // 0x10100 = 0x11124; with the RTL8822C's power-on bits 0x80400 it becomes 0x91524.
  uint32_t rf18 = ch | (width_mhz == 80 ? 0x1000u : width_mhz == 40 ? 0x2000u : 0x3000u);
  if (ch >= 15) rf18 |= ch < 80 ? 0x10100u : ch <= 144 ? 0x30100u : 0x50100u;
  // Must read path A's old value before it is overwritten; both paths then get the same word.
  if (profile_.die == 'c') rf18 |= rf_[0][0x18] & 0x8CC00;
  rf_[0][0x18] = rf18;
  rf_[1][0x18] = rf18;
  set_reg32(0x1D70, 0x2020);
  log_locked("preset: brought up at channel " + std::to_string(channel) + ", " + std::to_string(width_mhz) + " MHz");
}

// ---------------------------------------------------------------- RF

void Rtl8822b::j3_rf_store_locked(int path, uint8_t reg, uint32_t value) {
  value &= 0xFFFFF;
  auto& rf = rf_[size_t(path & 1)];
  // Bit 19 going from 0 to 1 arms the thermal meter, so the old value has to be compared before it
  // is replaced. The meter then stays armed until power-on.
  if (reg == 0x42 && (value & 0x80000) && !(rf[0x42] & 0x80000)) j3_.thermal_armed[size_t(path & 1)] = true;
  // With the table open, the value is filed under RF 0xEE and RF 0x33, and RF 0x3F itself keeps
  // its old content.
  if (reg == 0x3F && rf[0xEE] != 0) {
    // The path's table (the RX filter on the RTL8822C, the TX gain on the
    // RTL8822E) while RF 0xEE opens it.
    j3_.lut[size_t(path & 1)][{rf[0xEE], rf[0x33]}] = value;
    return;
  }
  rf[reg] = value;
}

// Overlays are made on a copy, so the stored register keeps what the host wrote.
uint32_t Rtl8822b::j3_rf_locked(int path, uint8_t reg) const {
  auto const& rf = rf_[size_t(path & 1)];
  uint32_t v = rf[reg];
  switch (reg) {
    case 0x00:
      // Mode 2 is shown even when no pause is asked for.
      if (faults_.j3.tx_pause_stuck) return (v & ~0xF0000u) | 0x20000u;
      // With tx_pause_after_reads at 2, the first two reads show the stored mode and the third
      // shows mode 3; at 0 the first read already does.
      if ((reg_[0x1E70] & 0x0F) == 2 && j3_.pause_reads > faults_.j3.tx_pause_after_reads) {
        return (v & ~0xF0000u) | 0x30000u;
      }
      return v;
    case 0x42: {
      // An unarmed meter reads 0. A value of 30 appears as 0x3C, since the field starts at bit 1.
      const int t = j3_.thermal_armed[size_t(path & 1)] ? j3_thermal_locked(path) : 0;
      return (v & ~0x7Eu) | uint32_t(t & 0x3F) << 1;
    }
    case 0x3F:
      if (rf[0xEE] != 0) {
        auto const& lut = j3_.lut[size_t(path & 1)];
        auto it = lut.find({rf[0xEE], rf[0x33]});
        // An entry that was never written reads 0.
        return it == lut.end() ? 0 : it->second;
      }
      return v;
    case 0x5F: return profile_.die == 'e' ? j3_gain_word_locked(path) : v;
    case 0xCA:
      // The busy bit reads 0 unless stuck, so the calibration looks finished at the first poll.
      if (profile_.die == 'c') return (v & ~0x1000u) | (faults_.j3.lck_stuck ? 0x1000u : 0u);
      return v;
    case 0xC9:
      if (profile_.die == 'e') return (v & ~0x20u) | (faults_.j3.lck_stuck ? 0x20u : 0u);
      return v;
    case 0xCE:
      if (profile_.die == 'e') return (v & ~0x800u) | (faults_.j3.lck_stuck ? 0x800u : 0u);
      return v;
    default: return v;
  }
}

int Rtl8822b::j3_thermal_locked(int path) const {
  const double t = double(quarnell::clock().now().time_since_epoch().count() - power_ns_) * 1e-9;
  // Used until the first scripted point is reached: a fault value of 0 or more wins over the
  // profile's.
  int value = faults_.chip.thermal >= 0 ? faults_.chip.thermal : int(profile_.rf_thermal);
  double latest = -1;
  for (auto const& point : faults_.j3.thermal[size_t(path & 1)]) {
    // Picks the latest point already reached, so the list need not be sorted; at equal times the
    // later entry wins. With 30 at 0 s and 35 at 10 s, the answer at 12 s is 35.
    if (point.at_s <= t && point.at_s >= latest) {
      latest = point.at_s;
      value = point.value;
    }
  }
  return value;
}

uint32_t Rtl8822b::j3_gain_word_locked(int path) const {
  auto const& rf = rf_[size_t(path & 1)];
  if (j3_knobs_.gain_table_zero[size_t(path & 1)]) return 0;
  const uint32_t rf18 = rf[0x18], rf1a = rf[0x1A];
  for (size_t b = 0; b < 5; ++b) {
    GainBand const& g = kGainBands[b];
    // Every field must match; a half-finished band change finds no row and reads 0.
    if ((rf18 & 0xFF) != g.channel || ((rf18 >> 8) & 1) != g.bit8 || ((rf18 >> 16) & 7) != g.band) continue;
    if ((rf1a & 1) != g.rf1a || ((rf1a >> 16) & 1) != g.rf1a) continue;
    const uint32_t code = rf[0x00] & 0xFF;
    // Only codes 1, 4, 7 up to 31 select a step: 7 gives step 2, 8 gives 0. Code 0 is tested first
    // because the subtraction would wrap.
    if (code == 0 || (code - 1) % 3 != 0 || (code - 1) / 3 > 10) return 0;
    return j3_knobs_.gain_table[size_t(path & 1)][b][(code - 1) / 3] & 0xFFFFF;
  }
  return 0;
}

// ---------------------------------------------------------------- the stream model's tuning

Rtl8822b::Tuning Rtl8822b::tuning_locked() const {
  Tuning t;
  const uint32_t rf18 = rf_[0][0x18];
  const uint32_t ch = rf18 & 0xFF;
  // Channel 14 lies off the 5 MHz grid. Channel 6 gives 2437 MHz and channel 36 gives 5180 MHz;
  // path A's RF 0x18 decides for both paths.
  t.centre_hz = (ch == 14 ? 2484.0 : ch < 14 ? 2407.0 + 5.0 * ch : 5000.0 + 5.0 * ch) * 1e6;
  if (jaguar3()) {
    // The IGIs of both paths in 0x1D70 bits 0-6 and 8-14, 1 dB a step.
    t.width = int(rf18 >> 12) & 3;
    // A higher IGI means less gain: the preset's 0x20 gives 80 - 32 = 48 dB.
    t.gain_db[0] = 80 - (reg_[0x1D70] & 0x7F);
    t.gain_db[1] = 80 - (reg_[0x1D71] & 0x7F);
  } else {
    t.width = int(rf18 >> 10) & 3;
    // A step here is 0.95 dB, so 0x20 gives 45.6 dB.
    for (int p = 0; p < 2; ++p) t.gain_db[p] = (80 - (reg_[p == 0 ? 0x0C50 : 0x0E50] & 0x7F)) * 0.95;
  }
  return t;
}

}  // namespace sim::chip
