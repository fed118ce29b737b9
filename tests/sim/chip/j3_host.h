#pragma once
// A test host for the emulated Jaguar3 chips, written from the texts of the
// driver's Jaguar3 bring-up steps (power sequences, efuse walks, firmware
// download, MAC initialisation, PHY tables, H2C boxes), over a port that is
// either the chip's direct entry points or the fake libusb. Every bounded
// poll counts the reads it took, so a test can ask that each was answered
// at its first read; pauses sleep on the clock seam.

#include "sim/chip/rtl8822c.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim::chip::testing {

// Register and bulk-OUT access: the vendor request 5 transfers of a driver
// (address bits 16 and up in wIndex), bulk-OUT on an endpoint.
class Port {
 public:
  virtual ~Port() = default;
  virtual int read(uint32_t addr, uint8_t* data, uint16_t len) = 0;
  virtual int write(uint32_t addr, uint8_t const* data, uint16_t len) = 0;
  virtual int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len) = 0;
};

class ChipPort final : public Port {
 public:
  explicit ChipPort(Function& chip) : chip_(chip) {}
  int read(uint32_t addr, uint8_t* data, uint16_t len) override { return chip_.control_read(addr, data, len, 500); }
  int write(uint32_t addr, uint8_t const* data, uint16_t len) override {
    return chip_.control_write(addr, data, len, 500);
  }
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len) override {
    return chip_.bulk_out(endpoint, data, len, false);
  }

 private:
  Function& chip_;
};

// One row of a power sequence: register, command (0 write, 1 poll), mask,
// value.
struct PwrRow {
  uint16_t addr;
  uint8_t cmd, mask, value;
};
extern const std::vector<PwrRow> kPwrOn;   // 20 steps
extern const std::vector<PwrRow> kPwrOff;  // 17 steps

// A TX descriptor's checksum: the XOR of the 16-bit halves of its first 48
// + 8 x pad units bytes, the checksum field taken as 0.
uint16_t j3_checksum(uint8_t const* desc);
// A 48-byte descriptor for a reserved-page write of n bytes.
std::vector<uint8_t> reserved_page_frame(uint8_t const* data, size_t n, bool beacon = false);

class J3Host {
 public:
  explicit J3Host(Port& port, bool usb = true) : port_(port), usb_(usb) {}

  // Register access; a transfer that does not move every byte fails the
  // test (and reads as 0).
  uint32_t rd(uint32_t addr, int len = 4);
  void wr(uint32_t addr, uint32_t value, int len = 4);
  // BB a[mask] = v, v unshifted; a full mask writes without reading.
  void bb(uint32_t addr, uint32_t mask, uint32_t value);
  uint32_t bb_get(uint32_t addr, uint32_t mask);
  // RF register r of a path through its window (20 bits); RF 0 through
  // 0x1808 / 0x4108.
  uint32_t rf_read(int path, uint8_t reg);
  void rf_write(int path, uint8_t reg, uint32_t mask, uint32_t value);

  // Bounded polls: each remembers how many reads it took (0 when it ran
  // out).
  struct Poll {
    std::string what;
    int reads = 0;
  };
  std::vector<Poll> polls;
  bool every_poll_first_read() const;
  int poll(std::string const& what, int max_reads, std::function<bool()> const& done);

  // Power sequences: false when a poll ran out (after the PCIe pulse retry
  // when the host is not on USB).
  bool run_pwr_seq(std::vector<PwrRow> const& rows, int max_polls);
  bool power_on();  // the off table, then the on table

  // Efuse. RTL8822C: one byte through 0x0030-0x0033, the logical walk over
  // 1,024 physical bytes. RTL8822E: its power switch, a byte through REG
  // 0x30, the walk with blank positions.
  bool efuse_byte_c(uint16_t addr, uint8_t& out);
  std::vector<uint8_t> logical_map_c(size_t len);
  void efuse_power_e(bool on);
  bool efuse_byte_e(uint16_t addr, uint8_t& out, int max_polls = 1000);
  std::vector<uint8_t> logical_map_e(size_t len);

  // Firmware download and its pieces.
  uint16_t rsvd_boundary = 0;
  uint8_t bulk_endpoint = 0x05;
  bool send_fw_page(uint16_t page, uint8_t const* data, uint32_t n, bool beacon = false);
  bool download_firmware(uint8_t const* image, size_t len);

  // MAC initialisation around the download; the H2C boxes.
  void pre_init_system_cfg();
  void init_system_cfg(uint8_t cut);
  bool init_mac_cfg();
  void init_usb_cfg();
  void enable_bb_rf();
  void send_h2c(uint32_t word0, uint32_t word1);

  // The PHY tables: pairs through the BB writer (0xF9-0xFE pause) or the RF
  // writer of a path (0xFE, 0xFFE, 0xFFFF pause); the pauses taken, by
  // microseconds.
  std::map<uint32_t, int> pauses_us;
  void write_bb(uint32_t addr, uint32_t value);
  void write_rf(int path, uint32_t reg, uint32_t value);
  int apply_tables(Die die, uint8_t cut, uint8_t rfe);  // pairs written

  uint64_t reads = 0, writes = 0;

  // The chip-level bring-up: pre-power system set-up, power-off and
  // power-on, chip version, efuse (the RTL8822E's cache, the RFE type),
  // system set-up, firmware download, MAC initialisation, USB set-up, the
  // PHY tables for the chip's cut and RFE type, the RTL8822E's PA bias,
  // PHY parameters, calibration start values and the firmware commands of
  // the bring-up. True when every step went through.
  struct BringUp {
    bool ok = false;
    uint8_t cut = 0, rfe = 0;
    int table_pairs = 0;
  };
  BringUp bring_up(Die die);

 private:
  void pause_us(int us);
  Port& port_;
  bool usb_;
  uint8_t h2c_seq_ = 0;
};

}  // namespace sim::chip::testing
