/*
 * Masks or notches out interference at given frequencies inside the tuned channel. apply works out
 * the channel's centre frequency, then handles the CSI mask and the notch separately: each text is
 * parsed, turned into tones counted from the centre, and written in the register layout of the
 * chip family. Negative tones wrap to the upper half of the mask and the Jaguar3 tables. The
 * csi_mask_apply and nbi_apply functions reach the same register code without the text parsing and
 * logging.
 */
#include "driver/tonemask.h"

#include "driver/tonemask_nbi.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <string>

namespace quarnell::tonemask {

namespace {

// Family 3 takes the Jaguar3 registers and other values the 11ac ones. Within the 11ac notch, 2
// adds the per-path bits and 0 selects the nbi_256 table at every width.
constexpr Family kJaguar3 = 3;
constexpr Family kJaguar2 = 2;
constexpr Family kWideTable = 0;

// The largest whole-MHz value whose kHz still fits 32 bits.
constexpr uint64_t kMaxMhz = 4294967;

// Lowest 20 MHz channel of each 40 and 80 MHz block above 5 GHz.
constexpr uint8_t start_40m[] = {20,  28,  36,  44,  52,  60,  68,  76,  84,  92,
                                 100, 108, 116, 124, 132, 140, 149, 157, 165, 173,
                                 181, 189, 197, 205, 213, 221, 229, 237, 245};
constexpr uint8_t start_80m[] = {20, 36, 52, 68, 84, 100, 116, 132, 149, 165, 181, 197, 213, 229};

// Registers of the 11ac layout.
constexpr uint16_t kCsiEnable11ac = 0x0874;  // bit 0
constexpr uint16_t kCsiMask11ac = 0x0880;    // eight words, 0x880-0x89C
constexpr uint16_t kNbi11ac = 0x087C;        // tone in bits 14-19, enable bit 13
constexpr uint16_t kNbiPathA = 0x0C20;       // bit 28
constexpr uint16_t kNbiPathB = 0x0E20;

// Registers of the Jaguar3 layout.
constexpr uint16_t kRfMode = 0x09B0;        // bits 2-3 = 2: wide mode
constexpr uint16_t kTableAccess = 0x1EE8;   // bits 0-1 = 3 while the table is written
constexpr uint16_t kTablePort = 0x1D94;     // bits 30-31 select, 16-23 index, 0-7 byte
constexpr uint16_t kCsiEnableJgr3 = 0x0C0C;  // bit 3
constexpr uint16_t kNbiCtrl = 0x0818;
constexpr uint16_t kNbiGate = 0x1D3C;
constexpr std::array<uint16_t, 2> kToneReg = {0x1944, 0x4044};  // tone in bits 12-20
constexpr std::array<uint16_t, 2> kEnReg = {0x1940, 0x4040};    // enable in bit 31

// Widths other than 40 and 80 MHz are treated as 20 MHz.
uint32_t bw_mhz_of(ChannelWidth_t w) {
  return w == CHANNEL_WIDTH_40 ? 40 : w == CHANNEL_WIDTH_80 ? 80 : 20;
}
// An offset other than 1 or 2 counts as no secondary channel.
uint8_t sec_of(const SelectedChannel& c) {
  return c.primary_offset == 1 || c.primary_offset == 2 ? c.primary_offset : 0;
}

// Integer division truncates toward zero, which would round negative offsets the wrong way: -7 / 2
// gives -3, while the floor is -4.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Reads the digits at text[i...] into value, saturating above kMaxMhz.
bool read_number(std::string_view text, size_t& i, uint64_t& value) {
  const size_t begin = i;
  value = 0;
  // Excess digits are still consumed but no longer added, so value peaks at 42949679: too small to
  // overflow, yet above kMaxMhz for the callers to refuse.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value <= kMaxMhz) value = value * 10 + uint64_t(text[i] - '0');
    ++i;
  }
  return i > begin;
}

// The mode decides the table size: 128 tones on each side of the centre when wide, otherwise 64.
bool wide_mode(RtlAdapter& a) { return (a.transport->read8(kRfMode) & 0x0C) == 0x08; }

int csi_11ac(RtlAdapter& a, uint32_t fc, uint32_t bw, const CsiMaskSpec& spec) {
  const std::vector<int> tones = enumerate_tones(fc, bw, spec.start_khz, spec.end_khz);
  std::array<uint32_t, 8> mask{};
  for (const int k : tones) {
    // Positive tones from bit 0 up, negative ones from bit 255 down; the
    // outermost bit of each half stands for everything beyond it.
    const int bit = k >= 0 ? std::min(k, 127) : k < -128 ? 128 : 256 + k;
    // Tone 5 sets bit 5 of word 0; tone -5 becomes bit 251, which is bit 27 of word 7.
    mask[size_t(bit / 32)] |= 1u << (bit % 32);
  }
  // Words without tones are written too, which clears what an earlier mask left there.
  for (size_t i = 0; i < mask.size(); ++i) {
    a.rtw_write<uint32_t>(uint16_t(kCsiMask11ac + 4 * i), mask[i]);
  }
  // Enabled after the words are in place; with no tones the mask is switched off instead.
  a.phy_set_bb_reg(kCsiEnable11ac, 0x1, tones.empty() ? 0 : 1);
  return int(tones.size());
}

int csi_jgr3(RtlAdapter& a, uint32_t fc, uint32_t bw, const CsiMaskSpec& spec) {
  const int n = wide_mode(a) ? 128 : 64;
  const std::vector<int> tones = enumerate_tones(fc, bw, spec.start_khz, spec.end_khz);
  // 2n four-bit entries, two to a byte, the even one in the low nibble.
  std::vector<uint8_t> table(size_t(n), 0);
  // Bit 3 is set in each masked entry, so weight 0 still differs from an unmasked entry; weight 7
  // gives 0xF.
  const uint8_t entry = uint8_t((spec.weight & 0x07) | 0x08);
  for (const int k : tones) {
    // Tones beyond the table are clamped to its edge. In narrow mode tone -5 becomes entry 123,
    // the high nibble of byte 61.
    const int e = k >= 0 ? std::min(k, n - 1) : 2 * n - std::min(-k, n);
    table[size_t(e / 2)] |= uint8_t(e % 2 == 0 ? entry : entry << 4);
  }
  // Table access must be open before the first byte and is closed again after the last.
  a.phy_set_bb_reg(kTableAccess, 0x00000003, 3);
  a.phy_set_bb_reg(kTablePort, 0xC0000000, 1);
  // The index is set before its byte, and the zero bytes are written as well, so no entry of an
  // earlier mask survives.
  for (int i = 0; i < n; ++i) {
    a.phy_set_bb_reg(kTablePort, 0x00FF0000, uint32_t(i));
    a.phy_set_bb_reg(kTablePort, 0x000000FF, table[size_t(i)]);
  }
  a.phy_set_bb_reg(kTableAccess, 0x00000003, 0);
  a.phy_set_bb_reg(kCsiEnableJgr3, 0x00000008, tones.empty() ? 0 : 1);
  return int(tones.size());
}

// Both edges count as inside: a 20 MHz channel at 5180 MHz accepts 5170000 to 5190000 kHz.
bool notch_inside(uint32_t fc_mhz, uint32_t bw_mhz, uint32_t notch_khz) {
  const int64_t centre = int64_t(fc_mhz) * 1000;
  const int64_t half = int64_t(bw_mhz) * 500;
  return int64_t(notch_khz) >= centre - half && int64_t(notch_khz) <= centre + half;
}

bool nbi_jgr3(RtlAdapter& a, uint32_t fc, uint32_t bw, uint32_t notch_khz, int paths) {
  // Returns before any write, so a refused notch leaves the registers as they are.
  if (!notch_inside(fc, bw, notch_khz)) return false;
  const int64_t offset = int64_t(notch_khz) - int64_t(fc) * 1000;
  // About one tone per 312 kHz.
  const int64_t d = (std::abs(offset) / 8) / 39;
  const int64_t n = wide_mode(a) ? 128 : 64;
  // At 5180 MHz a notch 5 MHz up gives 5000 / 8 / 39 = 16, so tone 16; 5 MHz down in narrow mode
  // gives 128 - 16 = 112.
  const uint32_t tone = uint32_t(offset < 0 ? 2 * n - std::min(d, n) : std::min(d, n - 1));
  // There are registers for two paths, so larger counts are cut to 2 and negative ones to 0.
  const int used = std::clamp(paths, 0, 2);
  // The tone is set on each path before the enable bits, so that the notch does not start at an
  // old position.
  for (int p = 0; p < used; ++p) a.phy_set_bb_reg(kToneReg[size_t(p)], 0x001FF000, tone);
  a.phy_set_bb_reg(kNbiCtrl, 0x00000008, 0);
  a.phy_set_bb_reg(kNbiCtrl, 0x00000800, 1);
  a.phy_set_bb_reg(kNbiGate, 0x78000000, 0xF);
  for (int p = 0; p < used; ++p) a.phy_set_bb_reg(kEnReg[size_t(p)], 0x80000000, 1);
  return true;
}

void apply_csi(RtlAdapter& a, Logger& log, Family family, uint32_t fc, uint32_t bw,
               const char* text) {
  const std::optional<CsiMaskSpec> spec = parse_csi_spec(text);
  if (!spec) {
    log.error("QUARNELL_RX_CSI_MASK — bad spec '{}' (want <fstart>[-<fend>][/wgt], MHz)", text);
    return;
  }
  int masked = 0;
  if (family == kJaguar3) {
    masked = csi_jgr3(a, fc, bw, *spec);
    log.info("QUARNELL_RX_CSI_MASK: {} tones masked (fc={} MHz, wgt={}), 0xc0c=0x{:08x}", masked,
             fc, spec->weight, a.transport->read32(kCsiEnableJgr3));
  } else {
    masked = csi_11ac(a, fc, bw, *spec);
    // The log shows values read back from the chip rather than the ones computed.
    std::array<uint32_t, 8> words{};
    const uint32_t enable = a.transport->read32(kCsiEnable11ac);
    for (size_t i = 0; i < words.size(); ++i) {
      words[i] = a.transport->read32(uint16_t(kCsiMask11ac + 4 * i));
    }
    log.info(
        "QUARNELL_RX_CSI_MASK: {} tones masked (fc={} MHz), 0x874=0x{:08x} "
        "mask[0x880..0x89c]={:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x}",
        masked, fc, enable, words[0], words[1], words[2], words[3], words[4], words[5], words[6],
        words[7]);
  }
  // A range outside the channel is valid text but selects no tones; the call above has then
  // already cleared the enable bit.
  if (masked == 0) {
    log.warn(
        "QUARNELL_RX_CSI_MASK: spec '{}' covers no tone inside the tuned {} MHz channel — mask "
        "disabled",
        text, bw);
  }
}

void apply_nbi(RtlAdapter& a, Logger& log, Family family, uint32_t fc, uint32_t bw, int paths,
               const char* text) {
  const std::optional<uint32_t> mhz = parse_nbi_mhz(text);
  if (!mhz) {
    log.error("QUARNELL_RX_NBI — bad frequency '{}' (want MHz)", text);
    return;
  }
  // Multiplying by 1000 fits 32 bits because the parser refuses anything above kMaxMhz.
  if (!notch_inside(fc, bw, *mhz * 1000)) {
    log.warn("QUARNELL_RX_NBI: {} MHz outside the tuned {} MHz channel (fc={}) — notch not armed",
             *mhz, bw, fc);
    return;
  }
  if (family == kJaguar3) {
    if (nbi_jgr3(a, fc, bw, *mhz * 1000, paths)) {
      log.info("QUARNELL_RX_NBI: notch at {} MHz (fc={}), 0x818=0x{:08x} 0x1944=0x{:08x}", *mhz,
               fc, a.transport->read32(kNbiCtrl), a.transport->read32(kToneReg[0]));
    }
    return;
  }
  // The table is searched in 1/32 MHz steps: 5 MHz from the centre becomes 160. Just the distance
  // counts, so a notch above and one equally far below give the same tone.
  const uint32_t offset = (*mhz > fc ? *mhz - fc : fc - *mhz) * 32;
  const bool wide_table = bw == 80 || family == kWideTable;
  const uint16_t* table = wide_table ? nbi_256.data() : nbi_128.data();
  const size_t entries = wide_table ? std::size(nbi_256) : std::size(nbi_128);
  uint32_t tone = 0;
  // Takes the first entry greater than the offset and numbers it from 1, so a match at index 0 is
  // tone 1. The search relies on the table rising.
  for (size_t i = 0; i < entries; ++i) {
    if (table[i] > offset) {
      tone = uint32_t(i + 1);
      break;
    }
  }
  a.phy_set_bb_reg(kNbi11ac, 0x000FC000, tone);
  a.phy_set_bb_reg(kNbi11ac, 0x00002000, 1);
  if (family == kJaguar2) {
    a.phy_set_bb_reg(kNbiPathA, 0x10000000, 1);
    // The second path's bit is set when more than one path is in use.
    if (paths > 1) a.phy_set_bb_reg(kNbiPathB, 0x10000000, 1);
  }
  log.info("QUARNELL_RX_NBI: notch at {} MHz (fc={}), 0x87c=0x{:08x}", *mhz, fc,
           a.transport->read32(kNbi11ac));
}

}  // namespace

// Returns 0 when the channel has no centre at that width, and callers must test for it before
// computing offsets.
uint32_t find_fc_mhz(uint8_t ch, uint32_t bw, uint8_t sec) {
  if (ch >= 1 && ch <= 14) {
    if (bw == 80) return 0;
    // The centre moves 10 MHz toward the secondary channel: channel 6 at 2437 MHz becomes 2447
    // with sec 1 and 2427 with sec 2. With sec 0, a 40 MHz width falls through to the 20 MHz
    // centre.
    if (bw == 40 && sec == 1) return ch > 9 ? 0 : 5u * ch + 2417;
    if (bw == 40 && sec == 2) return ch < 3 ? 0 : 5u * ch + 2397;
    // Channel 14 sits apart from the 5 MHz raster.
    if (ch == 14) return 2484;
    return 5u * ch + 2407;
  }
  if (ch < 16 || ch > 253) return 0;
  uint32_t centre = ch;
  if (bw == 40) {
    // The block is the one whose successor starts above ch. Channel 40 lies before 44, so its
    // block starts at 36 and the centre is channel 38, or 5190 MHz.
    for (size_t i = 0; i < 28; ++i) {
      if (start_40m[i + 1] > ch) {
        centre = start_40m[i] + 2u;
        break;
      }
    }
  } else if (bw == 80) {
    // The same search with wider blocks: channel 44 lies in the block from 36, giving channel 42
    // and 5210 MHz.
    for (size_t i = 0; i < 13; ++i) {
      if (start_80m[i + 1] > ch) {
        centre = start_80m[i] + 6u;
        break;
      }
    }
  }
  return 5 * centre + 5000;
}

std::optional<CsiMaskSpec> parse_csi_spec(std::string_view text) {
  size_t i = 0;
  uint64_t start = 0;
  if (!read_number(text, i, start) || start > kMaxMhz) return std::nullopt;
  // A single frequency is a range whose ends are equal; enumerate_tones treats that case
  // specially.
  uint64_t end = start;
  if (i < text.size() && text[i] == '-') {
    ++i;
    if (!read_number(text, i, end) || end > kMaxMhz) return std::nullopt;
  }
  uint64_t weight = 7;
  if (i < text.size() && text[i] == '/') {
    ++i;
    // An out-of-range or absent weight falls back to 7, so "5180/9" is accepted. Non-digits after
    // the slash stay unread and fail the length check below.
    if (!read_number(text, i, weight) || weight > 7) weight = 7;
  }
  if (i != text.size() || end < start) return std::nullopt;
  CsiMaskSpec spec;
  spec.valid = true;
  spec.start_khz = uint32_t(start * 1000);
  spec.end_khz = uint32_t(end * 1000);
  spec.weight = uint8_t(weight);
  return spec;
}

std::optional<uint32_t> parse_nbi_mhz(std::string_view text) {
  size_t i = 0;
  uint64_t mhz = 0;
  if (!read_number(text, i, mhz) || mhz > kMaxMhz || i != text.size()) return std::nullopt;
  return uint32_t(mhz);
}

std::vector<int> enumerate_tones(uint32_t fc, uint32_t bw, uint32_t start_khz, uint32_t end_khz) {
  std::vector<int> tones;
  // An unknown centre or a reversed range gives an empty list, which the callers treat as mask
  // off.
  if (fc == 0 || end_khz < start_khz) return tones;
  const int64_t ds = int64_t(start_khz) - int64_t(fc) * 1000;
  const int64_t de = int64_t(end_khz) - int64_t(fc) * 1000;
  // Tones are 312.5 kHz apart: tone = 2 x offset / 625, exactly.
  int64_t first = -floor_div(-2 * ds, 625);
  // The lower bound rounds up and this one down, keeping just tones inside the range: offsets of
  // 1000 to 2000 kHz are 3.2 to 6.4 tones, so 4, 5 and 6.
  int64_t last = floor_div(2 * de, 625);
  if (first > last) {
    // A range that falls between two tones selects none, but a single frequency takes the nearest
    // one.
    if (start_khz != end_khz) return tones;
    // Rounds the magnitude to the nearest tone, halves away from zero: at 1000 kHz it is (4000 +
    // 625) / 1250 = 3.
    const int64_t mag = (2 * std::abs(2 * ds) + 625) / 1250;
    first = last = ds < 0 ? -mag : mag;
  }
  // Half the channel width in tones: 32, 64 or 128 for 20, 40 or 80 MHz. Tones beyond it are
  // dropped.
  const int64_t limit = int64_t(bw) * 8 / 5;
  for (int64_t k = std::max(first, -limit); k <= std::min(last, limit); ++k) {
    tones.push_back(int(k));
  }
  return tones;
}

// A result of 0 covers both a range without tones and a failed register access.
int csi_mask_apply_11ac(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz,
                        const CsiMaskSpec& spec) {
  try {
    return csi_11ac(adapter, fc_mhz, bw_mhz, spec);
  } catch (const std::exception&) {
    return 0;
  }
}

int csi_mask_apply_jgr3(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz,
                        const CsiMaskSpec& spec) {
  try {
    return csi_jgr3(adapter, fc_mhz, bw_mhz, spec);
  } catch (const std::exception&) {
    return 0;
  }
}

// False means that the notch lies outside the channel or that a register access threw.
bool nbi_apply_jgr3(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz, uint32_t notch_khz,
                    int paths) {
  try {
    return nbi_jgr3(adapter, fc_mhz, bw_mhz, notch_khz, paths);
  } catch (const std::exception&) {
    return false;
  }
}

void apply(RtlAdapter& adapter, std::shared_ptr<Logger> logger, Family family,
           const SelectedChannel& channel, int paths, const char* csi_spec, const char* nbi_spec) {
  // With neither option given, nothing is computed, logged or written.
  if (csi_spec == nullptr && nbi_spec == nullptr) return;
  const uint32_t bw = bw_mhz_of(channel.width);
  const uint8_t sec = sec_of(channel);
  const uint32_t fc = find_fc_mhz(channel.channel, bw, sec);
  // Tone offsets are measured from the centre, so without one neither option can be applied.
  if (fc == 0) {
    logger->error("ToneMask: no fc for ch={} bw={} sec={} — knobs ignored", channel.channel, bw,
                  sec);
    return;
  }
  // Each knob on its own: a register failure in one leaves the other to try.
  if (csi_spec != nullptr && csi_spec[0] != '\0') {
    try {
      apply_csi(adapter, *logger, family, fc, bw, csi_spec);
    } catch (const std::exception& e) {
      logger->error("ToneMask: register access failed: {}", e.what());
    }
  }
  if (nbi_spec != nullptr) {
    try {
      apply_nbi(adapter, *logger, family, fc, bw, paths, nbi_spec);
    } catch (const std::exception& e) {
      logger->error("ToneMask: register access failed: {}", e.what());
    }
  }
}

}  // namespace quarnell::tonemask
