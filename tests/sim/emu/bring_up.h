#pragma once
// A scripted bring-up of the RTL8822B over libusb, step by step as the
// chip family's bring-up does it: chip id, the power sequences, chip
// version, the logical efuse map walked out of the physical efuse, system
// configuration, the firmware download by reserved pages and IDDMA with
// the boot poll, MAC initialisation (queues, LLT, H2C queue, protocol,
// EDCA, WMAC), USB set-up, the firmware's general and PHY information
// commands, the PHY tables walked for the chip's facts and written
// directly, the TRX mode, the synthesizer's LC calibration, a LOK one-shot
// per path and the receive enable.
//
// Every bounded poll is logged with the reads it took. Pauses sleep on the
// clock seam: under a manual clock they take no time. No test framework
// here: the benchmark runs the same script.

#include "tests/sim/emu/usb_reg.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::emu {

struct PowerRow {
  uint16_t addr;
  uint8_t cmd;  // 0 write, 1 poll, 2 delay, 3 end
  uint8_t mask;
  uint8_t value;
};
extern const std::vector<PowerRow> kPowerOn;
extern const std::vector<PowerRow> kPowerOff;

struct ChipVersion {
  uint8_t cut = 0;
  uint8_t fab = 0;
  bool two_paths = false;
  bool test_chip = false;
};

// One bounded poll: what it waited for and the reads it took (0: the
// value never came within its bound).
struct Poll {
  std::string what;
  int reads = 0;
};

class BringUp {
 public:
  explicit BringUp(Reg& reg, uint8_t out_endpoint = 0x05) : reg_(reg), out_(out_endpoint) {}

  uint8_t chip_id();
  // A power table: writes, delays and polls of at most `tries` reads; a
  // poll that times out throws when `fatal`, else the table goes on.
  void power_sequence(std::vector<PowerRow> const& table, int tries, bool fatal);
  void power_on();  // the power-off table first, then the power-on table
  ChipVersion chip_version();
  // One physical efuse byte; false when it did not become ready.
  bool efuse_byte(uint16_t addr, uint8_t& out);
  std::array<uint8_t, 512> efuse_map();

  void pre_init_system_cfg();
  void init_system_cfg(uint8_t cut);
  void enable_bb_rf(bool on);
  // One download of a firmware image; true when 0x0080 reads 0xC078.
  bool download_firmware(std::vector<uint8_t> const& image);
  bool init_mac_cfg();
  void init_usb_cfg();
  bool send_fw_general_info(uint8_t rfe, bool two_paths, uint8_t cut, uint8_t package);
  // The four PHY tables for these facts, written directly; answers the
  // register pairs written.
  size_t apply_tables(uint8_t cut, uint8_t rfe);
  void config_trx_mode(bool two_paths);
  bool lck();
  // A LOK one-shot on path 0 (A) or 1 (B); true when its marker came.
  bool lok_one_shot(int path);
  void enable_rx();

  // The whole script; throws on a step that fails.
  void run();

  void bb_set(uint32_t addr, uint32_t mask, uint32_t value);
  void rf_write(int path, uint32_t reg, uint32_t value, bool pause = true);
  uint32_t rf_read(int path, uint32_t reg);
  void rf_set(int path, uint32_t reg, uint32_t mask, uint32_t value, bool pause = true);

  std::vector<Poll> polls;
  uint8_t h2c_seq = 0;
  ChipVersion version;
  uint8_t rfe = 0;
  bool h2c_consumed = false;
  bool locked = false;
  bool lok_ok[2] = {false, false};
  uint16_t boundary = 0;  // the reserved-page boundary once the MAC is set up

 private:
  int poll(std::string what, uint32_t addr, int len, uint32_t mask, uint32_t want, int tries, unsigned gap_us = 0);
  bool send_page(uint16_t page, uint8_t const* data, size_t len);
  bool iddma(uint32_t src, uint32_t dst, uint32_t len, bool first);
  bool coex_read(uint16_t addr, uint32_t& out, int tries);
  bool coex_write(uint16_t addr, uint32_t value, int tries);
  bool send_h2c(std::array<uint8_t, 32> const& packet);
  void w8(uint32_t a, uint32_t v) { reg_.wr(a, v, 1); }
  void w16(uint32_t a, uint32_t v) { reg_.wr(a, v, 2); }
  void w32(uint32_t a, uint32_t v) { reg_.wr(a, v, 4); }
  uint32_t r8(uint32_t a) { return reg_.rd(a, 1); }
  uint32_t r16(uint32_t a) { return reg_.rd(a, 2); }
  uint32_t r32(uint32_t a) { return reg_.rd(a, 4); }

  Reg& reg_;
  uint8_t out_;
  bool lck_prepared_ = false;
};

}  // namespace sim::emu
