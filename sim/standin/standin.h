#pragma once
// The project's stand-in for the chip maker's RTL8822B firmware and tables
// and for the sampler's chip-side images, built in memory from one seed.
// The generator program writes these into sources of the driver, the
// sampler and the emulated chip; nothing here is compiled into them.

#include <cstdint>
#include <string_view>
#include <vector>

namespace sim::standin {

// The text every stand-in array carries near its start, so that a dump of
// any of them says what it is; the firmware header has room only for the
// short form (the long one opens its DMEM section).
inline constexpr std::string_view kMark = "TOVARIN PROJECT STAND-IN";
inline constexpr std::string_view kShortMark = "TOVARIN STAND-IN";

// Firmware image layout the driver's download checks: a 64-byte header,
// then the DMEM and IMEM sections, each its size plus 8 bytes.
inline constexpr uint32_t kFwDmemSize = 32760;
inline constexpr uint32_t kFwImemSize = 128400;
inline constexpr uint32_t kFwDmemDest = 0x00200000;
inline constexpr uint32_t kFwDmemAt = 64;
inline constexpr uint32_t kFwImemAt = kFwDmemAt + kFwDmemSize + 8;
inline constexpr uint32_t kFwLen = kFwImemAt + kFwImemSize + 8;
// The start-up prologue the sampler splices its image behind.
inline constexpr uint32_t kPrologueLen = 560;

// The Jaguar3 images: a 64-byte header, then DMEM, IMEM and EMEM pieces,
// each its size plus an 8-byte trailer, so the length is 80 + D + I + E + 8.
struct Jaguar3FwLayout {
  uint32_t dmem, imem, emem;  // piece sizes without their trailers
  uint32_t len() const { return 64 + dmem + 8 + imem + 8 + emem + 8; }
  uint32_t dmem_at() const { return 64; }
  uint32_t imem_at() const { return 64 + dmem + 8; }
  uint32_t emem_at() const { return 64 + dmem + 8 + imem + 8; }
};
inline constexpr Jaguar3FwLayout kFw8822c{40952, 143208, 16376};
inline constexpr Jaguar3FwLayout kFw8822e{40952, 142512, 16376};
inline constexpr uint32_t kJaguar3DmemDest = 0x00200000;
inline constexpr uint32_t kJaguar3ImemDest = 0x00030000;
inline constexpr uint32_t kJaguar3EmemDest = 0x00100000;

inline constexpr uint32_t kStream8822bLen = 512;
inline constexpr uint32_t kStream8822cLen = 340;
inline constexpr uint32_t kStub8822cLen = 60;

// One row of the TX-power limit table: band (0 2.4 GHz, 1 5 GHz), width
// (0 20, 1 40, 2 80 MHz), rate section (0 CCK, 1 OFDM, 2 HT, 3 VHT), TX
// paths, channel, limit (power index).
struct LimitRow {
  uint8_t band, bw, section, paths, channel;
  int8_t limit;
};

// The PHY tables of one Jaguar3 die.
struct Jaguar3Tables {
  std::vector<uint32_t> phy_reg, agc_tab, radioa, radiob, cal_init;
};

struct StandIn {
  std::vector<uint8_t> fw_8822b;
  std::vector<uint32_t> mac_reg, phy_reg, agc_tab, radioa, radiob;
  std::vector<LimitRow> txpwr_lmt;  // with the closing all-zero row
  std::vector<uint8_t> stream8822b, stream8822c, stub8822c;
  // Jaguar3: the RTL8822C and RTL8822E firmware and tables, the 8822E
  // power-by-rate table (six-word rows) and the 8822C IQ calibration
  // program ({address, mask, value} triples).
  std::vector<uint8_t> fw_8822c, fw_8822e;
  Jaguar3Tables tables_8822c, tables_8822e;
  std::vector<uint32_t> phy_reg_pg_8822e, iqk_nctl_8822c;
};

StandIn make_standin(uint64_t seed);

// The parts, each from its own seeded stream.
std::vector<uint8_t> make_fw_8822b(uint64_t seed);
std::vector<uint8_t> make_image(uint64_t seed, std::string_view name, uint32_t len);
void make_phy_tables_8822b(uint64_t seed, StandIn& out);
std::vector<LimitRow> make_txpwr_lmt_8822b(uint64_t seed);
std::vector<uint8_t> make_fw_jaguar3(uint64_t seed, char die);  // die 'c' or 'e'
Jaguar3Tables make_phy_tables_jaguar3(uint64_t seed, char die);
std::vector<uint32_t> make_phy_reg_pg_8822e(uint64_t seed);
std::vector<uint32_t> make_iqk_nctl_8822c(uint64_t seed);

}  // namespace sim::standin
