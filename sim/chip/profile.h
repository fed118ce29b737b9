#pragma once
// What tells one emulated chip from another: identity, the size limits of
// the USB link, the CPU's memory map, the efuse, where RF registers are
// reached and the stream's wire format.  The chip core (rtl8822b.cpp) reads
// these instead of spelling the numbers out; the Jaguar3 dies (IMEM at
// 0x30000 beside EMEM, a 4-byte control limit, RF windows at 0x3C00 /
// 0x4C00, calibration engines, on the RTL8822E a 2 KiB efuse behind its own
// engine) are two more profiles beside the RTL8822B, their behaviour in
// jaguar3*.cpp.

#include "sim/standin/digests.h"

#include <cstdint>
#include <iterator>

namespace sim::chip {

// The chip families: register maps and engines differ between them.
enum class Family { jaguar2, jaguar3 };

struct Profile {
  const char* model;
  Family family = Family::jaguar2;
  char die = 'b';  // 'b' RTL8822B, 'c' RTL8822C, 'e' RTL8822E

  // Power-on identity: SYS_CFG1 (0x00F0) and the chip-id byte (0x00FC),
  // both ignoring writes.
  uint32_t sys_cfg1;
  uint8_t chip_id;

  // The largest vendor control transfer; a longer one stalls.
  uint16_t ctrl_limit_usb3;
  uint16_t ctrl_limit_usb2;

  // Chip-internal addresses.  SRAM is also reached at its uncached alias.
  uint32_t sram_base, sram_size, sram_alias;
  uint32_t imem_base, imem_size;
  uint32_t dmem_base, dmem_size;
  uint32_t emem_base = 0, emem_size = 0;  // none on the RTL8822B
  uint32_t txbuf_base;  // the TX packet buffer, in SRAM
  uint32_t txbuf_pages, txbuf_page_bytes;

  // Physical efuse bytes.
  uint32_t efuse_bytes;

  // RF: a 32-bit write here stores a register of the path; reads of
  // rf_read_base + rf_read_stride * path + 4 * register give it back.
  uint16_t rf_write[2];
  uint16_t rf_read_base, rf_read_stride;
  uint32_t rf_thermal;  // thermal meter after power-on, RF A 0x42 bits 10-15

  // What the CPU recognises at enable: the maker's firmware sections, and
  // the sampler's stream image spliced behind the firmware's prologue.
  const standin::Blob* fw_dmem;
  const standin::Blob* fw_imem;
  const standin::Blob* fw_emem = nullptr;
  const standin::Blob* prologue;  // Jaguar3: the sampler's 60-byte entry stub
  const standin::Blob* stream_image;

  // The stream's wire format: parts of part_bytes from the ring, a
  // trailer, the config block and descriptor table in DMEM, the trailer
  // template in SRAM.
  int parts;
  uint32_t part_bytes;      // descriptor and data of one part
  uint32_t part_data;       // data bytes of one part
  uint32_t trailer_bytes;
  uint32_t desc_bytes;      // receive descriptor in front of every packet
  uint32_t kept_bytes;      // ring bytes carried by the trailer
  uint32_t config_block, desc_table;  // DMEM addresses
  uint32_t trailer_template;          // SRAM address

  // 32-bit registers that hold a value from power-on (what the PHY tables
  // of the die put there and its drivers save).
  struct Word {
    uint16_t addr;
    uint32_t value;
  };
  const Word* power_on_words = nullptr;
  int power_on_word_count = 0;
};

inline constexpr Profile kRtl8822b{
    .model = "rtl8822b",
    .sys_cfg1 = 0x08002000,  // 2T2R, cut 2
    .chip_id = 0x0A,
    .ctrl_limit_usb3 = 504,
    .ctrl_limit_usb2 = 4096,
    .sram_base = 0x18000000,
    .sram_size = 0x01000000,
    .sram_alias = 0xB8000000,
    .imem_base = 0x000000,
    .imem_size = 0x40000,
    .dmem_base = 0x200000,
    .dmem_size = 0x20000,
    .txbuf_base = 0x18780000,
    .txbuf_pages = 2048,
    .txbuf_page_bytes = 128,
    .efuse_bytes = 1024,
    .rf_write = {0x0C90, 0x0E90},
    .rf_read_base = 0x2800,
    .rf_read_stride = 0x400,
    .rf_thermal = 30,
    .fw_dmem = &standin::kFw8822bDmem,
    .fw_imem = &standin::kFw8822bImem,
    .prologue = &standin::kFw8822bPrologue,
    .stream_image = &standin::kStream8822b,
    .parts = 4,
    .part_bytes = 16376,
    .part_data = 16352,
    .trailer_bytes = 192,
    .desc_bytes = 24,
    .kept_bytes = 128,
    .config_block = 0x1000,
    .desc_table = 0x1100,
    .trailer_template = 0x18701000,
};

// The RTL8821C (one RF path): chip id 0x09, a 1T1R SYS_CFG1, its CCK
// filter words in place. Otherwise the RTL8822B's behaviour: it stands in
// for the family's second die in tests of that variant's steps.
inline constexpr Profile::Word kRtl8821cWords[] = {
    {0x0A24, 0x384F6577},
    {0x0A28, 0x00001525},
    {0x0AAC, 0x00003669},
};

inline constexpr Profile kRtl8821c = [] {
  Profile p = kRtl8822b;
  p.model = "rtl8821c";
  p.sys_cfg1 = 0x00002000;  // 1T1R, cut 2
  p.chip_id = 0x09;
  p.power_on_words = kRtl8821cWords;
  p.power_on_word_count = int(std::size(kRtl8821cWords));
  return p;
}();

// The Jaguar3 dies.  The stream fields give the sampler's five-part wire
// format; the chip recognises that image, its bank stream is the
// sampler's own issue.
inline constexpr Profile kRtl8822c{
    .model = "rtl8822c",
    .family = Family::jaguar3,
    .die = 'c',
    .sys_cfg1 = 0x08003000,  // 2T2R, TSMC, cut 3
    .chip_id = 0x13,
    .ctrl_limit_usb3 = 4,
    .ctrl_limit_usb2 = 4,
    .sram_base = 0x18000000,
    .sram_size = 0x01000000,
    .sram_alias = 0xB8000000,
    .imem_base = 0x030000,
    .imem_size = 0x40000,
    .dmem_base = 0x200000,
    .dmem_size = 0x40000,
    .emem_base = 0x100000,
    .emem_size = 0x40000,
    .txbuf_base = 0x18780000,
    .txbuf_pages = 2048,
    .txbuf_page_bytes = 128,
    .efuse_bytes = 1024,
    .rf_write = {0, 0},
    .rf_read_base = 0,
    .rf_read_stride = 0,
    .rf_thermal = 30,
    .fw_dmem = &standin::kFw8822cDmem,
    .fw_imem = &standin::kFw8822cImem,
    .fw_emem = &standin::kFw8822cEmem,
    .prologue = &standin::kStub8822c,
    .stream_image = &standin::kStream8822c,
    .parts = 5,
    .part_bytes = 13672,
    .part_data = 13648,
    .trailer_bytes = 192,
    .desc_bytes = 24,
    .kept_bytes = 128,
    .config_block = 0x8000,
    .desc_table = 0x8100,
    .trailer_template = 0x18701000,
};

inline constexpr Profile kRtl8822e = [] {
  Profile p = kRtl8822c;
  p.model = "rtl8822e";
  p.die = 'e';
  p.sys_cfg1 = 0x08001000;  // cut 1
  p.chip_id = 0x17;
  p.efuse_bytes = 2048;
  p.fw_dmem = &standin::kFw8822eDmem;
  p.fw_imem = &standin::kFw8822eImem;
  p.fw_emem = &standin::kFw8822eEmem;
  return p;
}();

}  // namespace sim::chip
