// Every generated array pinned by its FNV-1a digest. The data are the
// generator's output for the build's fixed seed; tests elsewhere and the
// emulated chip depend on them, so a change to the generator that moves a
// byte shows here first, and the pins move only on purpose.

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <vector>

#include "driver/jaguar2/firmware_8822b.h"
#include "driver/jaguar2/tables_8822b.h"
#include "driver/jaguar3/firmware_jaguar3.h"
#include "driver/jaguar3/tables_jaguar3.h"
#include "sampler/chip_images.h"
#include "sim/standin/digests.h"

namespace {

// Reduces each generated array to bytes, hashes them with FNV-1a and compares the result with a
// pinned constant. Byte arrays go straight to the hash, while word tables and the limit rows are
// first flattened into a defined byte order, so their digests depend on the values and not on the
// host's memory layout. One test holds the pins and reports mismatches by array name.
template <size_t N>
uint64_t digest_words(uint32_t const (&w)[N]) {
  std::vector<uint8_t> b;
  for (uint32_t v : w) {
    // Low byte first on any host: 0x12345678 is hashed as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  return sim::standin::fnv1a(b.data(), b.size());
}

// Copies the fields one at a time so that struct padding never reaches the hash. The field order
// is part of the digest: reordering the list moves the pin even when the table is unchanged. The
// closing zero row is hashed as well.
uint64_t digest_limits() {
  std::vector<uint8_t> b;
  for (auto const& r : mp_8822b_txpwr_lmt_type3_ww) {
    // The braced list needs a single element type, hence the cast on limit; a value of -1 would be
    // hashed as 0xFF.
    for (uint8_t v : {r.band, r.bw, r.section, r.paths, r.channel, uint8_t(r.limit)}) b.push_back(v);
  }
  return sim::standin::fnv1a(b.data(), b.size());
}

TEST(StandinPinnedDigests, EveryGeneratedArray) {
  using sim::standin::fnv1a;
  struct Pin {
    char const* name;
    uint64_t got, want;
  };
  // The digests are computed while this list is built. Lengths passed to fnv1a count bytes,
  // whereas digest_words takes its length from the array type, so a table that grows or shrinks is
  // hashed in full.
  Pin const pins[] = {
      {"array_mp_8822b_fw_nic", fnv1a(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len), 0x647285EDF8FA152Aull},
      {"array_mp_8822b_mac_reg", digest_words(array_mp_8822b_mac_reg), 0xEFB2E7486F28F0BBull},
      {"array_mp_8822b_phy_reg", digest_words(array_mp_8822b_phy_reg), 0x076D1F84DD4B8920ull},
      {"array_mp_8822b_agc_tab", digest_words(array_mp_8822b_agc_tab), 0x47CF7248EAAAE7C0ull},
      {"array_mp_8822b_radioa", digest_words(array_mp_8822b_radioa), 0xB4FC0C929546ADF6ull},
      {"array_mp_8822b_radiob", digest_words(array_mp_8822b_radiob), 0xF04C32976CB654FCull},
      {"mp_8822b_txpwr_lmt_type3_ww", digest_limits(), 0x14441C27D37FE76Eull},
      {"stream8822b_bin", fnv1a(wsdr::stream8822b_bin, wsdr::stream8822b_bin_len), 0x66EFE3B37E8AC0EAull},
      {"stream8822c_bin", fnv1a(wsdr::stream8822c_bin, wsdr::stream8822c_bin_len), 0x55D4EFFE30BA0CF0ull},
      {"kStub8822c", fnv1a(wsdr::kStub8822c, std::size(wsdr::kStub8822c)), 0x5835FC30D291863Dull},
      {"array_mp_8822c_fw_nic", fnv1a(array_mp_8822c_fw_nic, array_mp_8822c_fw_nic_len), 0x8C0399E1F0C5126Cull},
      {"array_mp_8822e_fw_nic", fnv1a(array_mp_8822e_fw_nic, array_mp_8822e_fw_nic_len), 0xF0693AB3B7D65AA5ull},
      {"array_mp_8822c_phy_reg", digest_words(array_mp_8822c_phy_reg), 0x5D1F4485C6C49E7Aull},
      {"array_mp_8822c_agc_tab", digest_words(array_mp_8822c_agc_tab), 0x1E5556FF0A57CAE2ull},
      {"array_mp_8822c_radioa", digest_words(array_mp_8822c_radioa), 0x1846068C87297F22ull},
      {"array_mp_8822c_radiob", digest_words(array_mp_8822c_radiob), 0x1A34B82AE16BD39Aull},
      {"array_mp_8822c_cal_init", digest_words(array_mp_8822c_cal_init), 0xD525DA64EFE16919ull},
      {"array_mp_8822e_phy_reg", digest_words(array_mp_8822e_phy_reg), 0x12D2D15C0B1D722Aull},
      {"array_mp_8822e_agc_tab", digest_words(array_mp_8822e_agc_tab), 0x377D5C191D1CF3C2ull},
      {"array_mp_8822e_radioa", digest_words(array_mp_8822e_radioa), 0x6ED5701D71CD27CDull},
      {"array_mp_8822e_radiob", digest_words(array_mp_8822e_radiob), 0xE36EA6D7CCF0284Aull},
      {"array_mp_8822e_cal_init", digest_words(array_mp_8822e_cal_init), 0xC1DB8643D74C7BA2ull},
      {"array_mp_8822e_phy_reg_pg", digest_words(array_mp_8822e_phy_reg_pg), 0xA49D615F06FB550Aull},
      {"array_mp_8822c_iqk_nctl", digest_words(array_mp_8822c_iqk_nctl), 0x3B9326D9D6FAA634ull},
  };
  for (auto const& p : pins) {
    // The text needs 22 bytes: "0x", 16 digits, "ull" and the terminator.
    char got[24];
    // Zero padding keeps 16 digits even for a digest such as 0x076D1F84DD4B8920, and the suffix
    // makes the text match the literals above. The cast fits %llX where uint64_t is unsigned long.
    std::snprintf(got, sizeof got, "0x%016llXull", static_cast<unsigned long long>(p.got));
    // A non-fatal check, so one run lists each array that moved.
    EXPECT_EQ(p.got, p.want) << p.name << " now hashes to " << got;
  }
}

}  // namespace
