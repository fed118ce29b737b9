#include "sim/chip/efuse.h"

#include <algorithm>
#include <stdexcept>

namespace sim::chip {

namespace {

constexpr int kBlocks = kEfuseMapBytes / 8;

// The word enables of a block: bit k clear when word k holds a programmed
// byte.
uint8_t enables_of(std::array<uint8_t, kEfuseMapBytes> const& map, int block) {
  uint8_t en = 0x0F;
  for (int k = 0; k < 4; ++k) {
    const int at = block * 8 + 2 * k;
    if (map[size_t(at)] != 0xFF || map[size_t(at + 1)] != 0xFF) en &= uint8_t(~(1u << k));
  }
  return en;
}

void put_header(std::vector<uint8_t>& chain, int block, uint8_t en, bool long_form) {
  if (!long_form && block < 16) {
    chain.push_back(uint8_t(block << 4 | en));
  } else {
    chain.push_back(uint8_t((block & 7) << 5 | 0x0F));
    chain.push_back(uint8_t((block >> 3) << 4 | en));
  }
}

void put_words(std::vector<uint8_t>& chain, uint8_t const* block_bytes, uint8_t en, uint8_t flip) {
  for (int k = 0; k < 4; ++k) {
    if (en & (1u << k)) continue;
    chain.push_back(uint8_t(block_bytes[2 * k] ^ flip));
    chain.push_back(uint8_t(block_bytes[2 * k + 1] ^ flip));
  }
}

}  // namespace

EfuseImage encode_efuse(std::array<uint8_t, kEfuseMapBytes> const& logical, std::vector<EfuseExtra> const& extras,
                        size_t physical_bytes) {
  EfuseImage image;
  image.logical = logical;
  image.physical.assign(physical_bytes, 0xFF);

  std::vector<uint8_t> chain;
  int first = -1;
  for (int b = 0; b < kBlocks && first < 0; ++b) {
    if (enables_of(logical, b) != 0x0F) first = b;
  }
  if (first >= 0) {
    // A long header that carries no words, then the first block with other
    // values: both must leave the map as the later entries say.
    chain.push_back(0x0F);
    chain.push_back(0x0F);
    const uint8_t en = enables_of(logical, first);
    put_header(chain, first, en, false);
    put_words(chain, &logical[size_t(first) * 8], en, 0x5A);
  }
  for (int b = 0; b < kBlocks; ++b) {
    const uint8_t en = enables_of(logical, b);
    if (en == 0x0F) continue;
    put_header(chain, b, en, false);
    put_words(chain, &logical[size_t(b) * 8], en, 0);
  }

  size_t room = physical_bytes;
  for (EfuseExtra const& e : extras) room = std::min<size_t>(room, e.addr);
  if (chain.size() >= room) throw std::length_error("efuse: the entries run into the bytes read by address");
  std::copy(chain.begin(), chain.end(), image.physical.begin());
  for (EfuseExtra const& e : extras) {
    if (e.addr < physical_bytes) image.physical[e.addr] = e.value;
  }
  return image;
}

namespace {

constexpr char const* kProfiles[] = {"programmed", "blank",   "no_thermal", "rfe_ff",  "rfe3",
                                      "rfe5",       "no_trims", "no_path_b_txpower", "xtal_ff", "xtal_9f"};

std::array<uint8_t, kEfuseMapBytes> programmed_map(uint16_t vid, uint16_t pid) {
  std::array<uint8_t, kEfuseMapBytes> m;
  m.fill(0xFF);
  m[0x00] = 0x29;  // the efuse's signature
  m[0x01] = 0x81;
  // TX-power blocks of path A at 0x10 and path B 42 bytes later: CCK and
  // 2.4 GHz HT40 bases by channel group, their differences, the 5 GHz HT40
  // bases and differences.
  constexpr uint8_t kPathA[34] = {0x2D, 0x2D, 0x2C, 0x2C, 0x2B, 0x2B,                          // CCK
                                  0x2B, 0x2B, 0x2A, 0x2A, 0x29,                                // HT40 2.4 GHz
                                  0xF2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,                    // differences
                                  0x28, 0x28, 0x27, 0x27, 0x26, 0x26, 0x25, 0x25, 0x24, 0x24,  // HT40 5 GHz
                                  0x23, 0x23, 0x22, 0x22,                                      //
                                  0xF1, 0xEE};                                                 // differences
  for (int i = 0; i < 34; ++i) {
    const bool base = kPathA[i] < 0x80;
    m[size_t(0x10 + i)] = kPathA[i];
    m[size_t(0x3A + i)] = base ? uint8_t(kPathA[i] - 1) : kPathA[i];
  }
  m[0xB8] = 0x20;  // channel plan
  m[0xB9] = 0x20;  // crystal cap
  m[0xBA] = 30;    // thermal baseline
  m[0xC8] = 0x22;  // TX calibration
  m[0xCA] = 0;     // RFE type
  m[0x100] = uint8_t(vid);
  m[0x101] = uint8_t(vid >> 8);
  m[0x102] = uint8_t(pid);
  m[0x103] = uint8_t(pid >> 8);
  constexpr uint8_t kMac[6] = {0x02, 0x54, 0x4F, 0x56, 0x41, 0x01};  // locally administered
  std::copy(kMac, kMac + 6, m.begin() + 0x107);
  return m;
}

std::vector<EfuseExtra> programmed_extras() {
  return {
      {0x3EE, 0x53},  // 2.4 GHz trims: path A 3, path B 5
      {0x3EC, 0x21}, {0x3EB, 0x12}, {0x3E8, 0x34}, {0x3E7, 0x43}, {0x3E4, 0x25},  // 5 GHz trims by sub-band
      {0x3E3, 0x52}, {0x3E0, 0x16}, {0x3DF, 0x61}, {0x3DC, 0x37}, {0x3DB, 0x73},  //
      {0x3D5, 0x05}, {0x3D6, 0x04},  // PA bias: +2 on path A, -2 on path B
  };
}

// "rfe<N>": the programmed map with RFE type N (0-254) in byte 0xCA.
int rfe_of(std::string const& name) {
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "rfe") != 0) return -1;
  int v = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    v = v * 10 + (name[i] - '0');
  }
  return v <= 254 ? v : -1;
}

}  // namespace

bool is_efuse_profile(std::string const& name) {
  return rfe_of(name) >= 0 ||
         std::find_if(std::begin(kProfiles), std::end(kProfiles), [&](char const* p) { return name == p; }) !=
             std::end(kProfiles);
}

EfuseImage efuse_profile(std::string const& name, uint16_t vid, uint16_t pid, size_t physical_bytes) {
  if (!is_efuse_profile(name)) throw std::invalid_argument("unknown efuse profile \"" + name + "\"");
  std::array<uint8_t, kEfuseMapBytes> m = programmed_map(vid, pid);
  std::vector<EfuseExtra> extras = programmed_extras();
  if (name == "blank") {
    m.fill(0xFF);
    extras.clear();
  } else if (name == "no_thermal") {
    m[0xBA] = 0xFF;
  } else if (name == "rfe_ff") {
    m[0xCA] = 0xFF;
  } else if (rfe_of(name) >= 0) {
    m[0xCA] = uint8_t(rfe_of(name));
  } else if (name == "no_trims") {
    extras.clear();
  } else if (name == "no_path_b_txpower") {
    std::fill(m.begin() + 0x3A, m.begin() + 0x3A + 34, uint8_t(0xFF));
  } else if (name == "xtal_ff") {
    m[0xB9] = 0xFF;
  } else if (name == "xtal_9f") {
    m[0xB9] = 0x9F;  // bits 6-7 set: only the low six are the cap
  }
  return encode_efuse(m, extras, physical_bytes);
}

// ---------------------------------------------------------------- Jaguar3

EfuseImage encode_efuse_8822e(std::array<uint8_t, kEfuseMapBytes> const& logical, std::vector<EfuseExtra> const& extras,
                              size_t physical_bytes, EfuseEOptions const& options) {
  EfuseImage image;
  image.logical = logical;
  image.physical.assign(physical_bytes, 0xFF);
  std::vector<uint8_t> chain;
  for (int b = 0; b < kBlocks; ++b) {
    const uint8_t en = enables_of(logical, b);
    if (en == 0x0F) continue;
    if (b == options.blank_before_block) chain.insert(chain.end(), size_t(options.blank_run), 0xFF);
    chain.push_back(uint8_t(0x30 | (b >> 4)));
    chain.push_back(uint8_t((b & 0x0F) << 4 | en));
    put_words(chain, &logical[size_t(b) * 8], en, 0);
  }
  if (!chain.empty()) chain.push_back(options.terminator);
  size_t room = physical_bytes;
  for (EfuseExtra const& e : extras) room = std::min<size_t>(room, e.addr);
  if (chain.size() > room) throw std::length_error("efuse: the entries run into the bytes read by address");
  std::copy(chain.begin(), chain.end(), image.physical.begin());
  for (EfuseExtra const& e : extras) {
    if (e.addr < physical_bytes) image.physical[e.addr] = e.value;
  }
  // Blocks behind a run of 64 blanks are never reached: the map is what a
  // walk finds.
  if (options.blank_run >= 64 && options.blank_before_block >= 0) {
    for (size_t i = size_t(options.blank_before_block) * 8; i < image.logical.size(); ++i) image.logical[i] = 0xFF;
  }
  return image;
}

namespace {

constexpr char const* kProfilesC[] = {"programmed", "blank", "rfe_ff"};
constexpr char const* kProfilesE[] = {"programmed", "blank",  "no_pa_bias",   "no_thermal",
                                      "rfe_01",     "rfe_25", "blank_run_63", "blank_run_64"};
constexpr uint16_t kUsbMac = 0x157;

std::array<uint8_t, kEfuseMapBytes> jaguar3_map(char die) {
  std::array<uint8_t, kEfuseMapBytes> m;
  m.fill(0xFF);
  m[0x00] = 0x29;  // the efuse's signature
  m[0x01] = 0x81;
  m[0xB9] = 0x20;  // crystal cap
  const uint8_t mac[6] = {0x02, 0x54, 0x4F, 0x56, 0x41, uint8_t(die == 'c' ? 0x03 : 0x05)};  // locally administered
  std::copy(mac, mac + 6, m.begin() + kUsbMac);
  if (die == 'c') {
    m[0xCA] = 0x15;
    m[0xD0] = 0x1C;
    m[0xD1] = 0x1E;
  } else {
    // 5 GHz TX power bases by channel group, path A then B, each with the
    // signed nibble added to all of them (path A -2, path B +3).
    for (int g = 0; g < 14; ++g) {
      m[size_t(0x22 + g)] = uint8_t(0x30 + g);
      m[size_t(0x4C + g)] = uint8_t(0x2A + g);
    }
    m[0x30] = 0xFE;
    m[0x5A] = 0x03;
    m[0xCA] = 0xFF;
    m[0xD0] = 0x1E;
    m[0xD1] = 0x20;
  }
  return m;
}

}  // namespace

bool is_jaguar3_efuse_profile(char die, std::string const& name) {
  auto in = [&](auto const& list) {
    return std::find_if(std::begin(list), std::end(list), [&](char const* p) { return name == p; }) != std::end(list);
  };
  return die == 'c' ? in(kProfilesC) : in(kProfilesE);
}

EfuseImage jaguar3_efuse_profile(char die, std::string const& name) {
  if (!is_jaguar3_efuse_profile(die, name)) {
    throw std::invalid_argument("unknown efuse profile \"" + name + "\" of the RTL8822" + std::string(1, char(die - 32)));
  }
  std::array<uint8_t, kEfuseMapBytes> m = jaguar3_map(die);
  if (name == "blank") m.fill(0xFF);
  if (die == 'c') {
    if (name == "rfe_ff") m[0xCA] = 0xFF;
    return encode_efuse(m, {}, 1024);
  }
  // PA bias: 2.4 GHz path A at 0x5C6 and B at 0x5C5, 5 GHz A at 0x5C8 and
  // B at 0x5C7 (low nibbles).
  std::vector<EfuseExtra> extras = {{0x5C5, 0x0B}, {0x5C6, 0x0A}, {0x5C7, 0x0D}, {0x5C8, 0x0C}};
  EfuseEOptions options;
  if (name == "blank") {
    extras.clear();
  } else if (name == "no_pa_bias") {
    extras[1].value = 0xFF;
  } else if (name == "no_thermal") {
    m[0xD0] = m[0xD1] = 0xFF;
  } else if (name == "rfe_01") {
    m[0xCA] = 0x01;
  } else if (name == "rfe_25") {
    m[0xCA] = 25;
  } else if (name == "blank_run_63" || name == "blank_run_64") {
    options.blank_run = name == "blank_run_63" ? 63 : 64;
    options.blank_before_block = kUsbMac / 8;
  }
  return encode_efuse_8822e(m, extras, 2048, options);
}

}  // namespace sim::chip
