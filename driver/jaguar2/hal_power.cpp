// Power sequences, chip version and the efuse map.

#include "driver/jaguar2/efuse_map.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/pwr_seq.h"

#include <cstdio>
#include <string>

namespace jaguar2 {

namespace {
constexpr int kPowerOffTries = 2000;
constexpr int kPowerOnTries = 5000;
constexpr uint16_t kRfeType = 0x0CA;
}  // namespace

void HalJaguar2::power_off() {
  run_pwr_seq(adapter, is_8822b() ? kPwrOff8822bUsb : kPwrOff8821cUsb, kPowerOffTries, false);
  logger->info("Jaguar2: power-off (card-disable) sequence applied");
}

void HalJaguar2::power_on() {
  power_off();
  // A poll that times out here throws, so the log line below is reached only when the sequence has
  // completed.
  run_pwr_seq(adapter, is_8822b() ? kPwrOn8822bUsb : kPwrOn8821cUsb, kPowerOnTries, true);
  logger->info("Jaguar2: power-on sequence complete (card active)");
}

void HalJaguar2::read_chip_version() {
  // For example 0x08042000 decodes as cut 2, fab 1 (SMIC), a normal chip and 2T2R.
  const uint32_t v = r32(0x00F0);
  version.cut = uint8_t((v >> 12) & 0xF);
  const uint8_t fab = uint8_t((v >> 18) & 0x3);
  // Folding code 3 into 0 also keeps the index into the three names of kFab in range.
  version.fab = fab == 3 ? 0 : fab;
  version.is_2t2r = (v >> 27) & 1;
  version.test_chip = (v >> 23) & 1;
  static const char* const kFab[] = {"TSMC", "SMIC", "UMC"};
  logger->info("Jaguar2 chip: {} cut={} ({}{}) {} (SYS_CFG1=0x{:08x})",
               is_8822b() ? "8822B" : "8821C", version.cut, kFab[version.fab],
               version.test_chip ? ",test" : "", version.is_2t2r ? "2T2R" : "1T1R", v);
}

void HalJaguar2::read_efuse_logical_map(uint8_t* map, uint16_t length, bool dump) {
  auto read = [this](uint16_t address, uint8_t* out) {
    return adapter.efuse_OneByteRead(address, out);
  };
  if (dump) {
    // Shows the first 256 physical bytes, before any decoding. A failed read prints as ff, just
    // like an unprogrammed byte.
    for (uint16_t row = 0; row < 0x100; row += 16) {
      std::string bytes;
      for (uint16_t i = 0; i < 16; ++i) {
        uint8_t b = 0xFF;
        if (!read(uint16_t(row + i), &b)) b = 0xFF;
        // Two hex digits, the space and the terminating zero fill the four bytes exactly.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", b);
        bytes += hex;
      }
      logger->info("Jaguar2: EFUSE phys[{:03x}]: {}", row, bytes);
    }
  }
  walk_efuse(read, map, length);
  // The highest byte printed is 0x103, so a shorter map must not get here.
  if (dump && length >= 0x104) {
    logger->info(
        "Jaguar2: EFUSE dump VID={:02x}{:02x} PID={:02x}{:02x} chplan(0xB8)={:02x} rfe(0xCA)={:02x} "
        "txcal(0xC8)={:02x}",
        map[0x101], map[0x100], map[0x103], map[0x102], map[0x0B8], map[0x0CA], map[0x0C8]);
  }
}

uint8_t HalJaguar2::efuse_logical_byte(uint16_t offset) {
  if (offset >= efuse_map.size()) return 0xFF;
  // The first request walks the whole efuse and is therefore slow; later ones are served from
  // memory until read_efuse_rfe refreshes the map.
  if (!efuse_cached) {
    read_efuse_logical_map(efuse_map.data(), uint16_t(efuse_map.size()), false);
    efuse_cached = true;
  }
  return efuse_map[offset];
}

bool HalJaguar2::perm_mac(uint8_t* out) {
  if (out == nullptr) return false;
  const uint16_t at = adapter.transport->is_usb() ? 0x107 : 0x0D0;
  // Six bytes of all 0xFF or all 0x00 count as no address. The caller's buffer is filled even
  // then, so the return value must be checked before using it.
  bool all_ff = true, all_00 = true;
  for (uint16_t i = 0; i < 6; ++i) {
    out[i] = efuse_logical_byte(uint16_t(at + i));
    all_ff = all_ff && out[i] == 0xFF;
    all_00 = all_00 && out[i] == 0x00;
  }
  return !all_ff && !all_00;
}

uint8_t HalJaguar2::read_efuse_rfe() {
  // Reads the efuse even when the map is cached, and the fresh copy then serves efuse_logical_byte
  // and perm_mac.
  read_efuse_logical_map(efuse_map.data(), uint16_t(efuse_map.size()), efuse_dump);
  efuse_cached = true;
  const uint8_t rfe = efuse_map[kRfeType];
  if (rfe == 0xFF) {
    logger->info("Jaguar2: EFUSE rfe_type unprogrammed (0xff) -> default 0");
    return 0;
  }
  logger->info("Jaguar2: EFUSE rfe_type=0x{:02x}", rfe);
  return rfe;
}

}  // namespace jaguar2
