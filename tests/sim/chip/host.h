#pragma once
// A test host for the emulated RTL8822B, driving its direct entry points
// the way the driver and the sampler do it: register
// access, the SRAM window, DDMA, efuse reads, reserved pages and H2C
// packets, the firmware download, the CPU loader and the stream's start
// sequence; and a bulk-IN side that packs the chip's frames into 16 KiB
// transfers as a USB link would.

#include "sim/chip/rtl8822b.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace sim::chip::testing {

// A chip on a link at USB 3 unless said otherwise, time on a manual clock.
struct ChipFixture : ::testing::Test {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};

  std::unique_ptr<Rtl8822b> make(Options o = {}, int speed = 4) {
    Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    link.speed = speed;
    link.max_packet = speed >= 4 ? 1024 : 512;
    return std::make_unique<Rtl8822b>(std::move(o), link);
  }
};

// Where the host's transfers go: the chip's entry points by default; a
// test of the whole adapter puts libusb in between.
class Port {
 public:
  virtual ~Port() = default;
  virtual int control_read(uint32_t addr, uint8_t* data, uint16_t len) = 0;
  virtual int control_write(uint32_t addr, uint8_t const* data, uint16_t len) = 0;
  virtual int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len) = 0;
};

class ChipPort final : public Port {
 public:
  explicit ChipPort(Rtl8822b& chip) : chip_(chip) {}
  int control_read(uint32_t addr, uint8_t* data, uint16_t len) override {
    return chip_.control_read(addr, data, len, 1000);
  }
  int control_write(uint32_t addr, uint8_t const* data, uint16_t len) override {
    return chip_.control_write(addr, data, len, 1000);
  }
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len) override {
    return chip_.bulk_out(endpoint, data, len, false);
  }

 private:
  Rtl8822b& chip_;
};

class Host {
 public:
  explicit Host(Rtl8822b& chip, bool usb3 = true) : chip_(chip), own_(chip), port_(own_), cap_(usb3 ? 504 : 4096) {}
  // Transfers through `port`; the chip is there for inspection only.
  Host(Rtl8822b& chip, Port& port, bool usb3 = true) : chip_(chip), own_(chip), port_(port), cap_(usb3 ? 504 : 4096) {}
  Rtl8822b& chip() { return chip_; }
  // A bulk-OUT transfer on the first OUT endpoint; the bytes taken or the
  // libusb error.
  int bulk_out(uint8_t const* data, size_t len) { return port_.bulk_out(0x05, data, len); }

  // Register access: one vendor transfer each; a transfer that does not
  // move every byte fails the test.
  uint32_t rd(uint32_t addr, int len = 4);
  void wr(uint32_t addr, uint32_t value, int len = 4);
  void block_write(uint32_t addr, void const* src, size_t len);
  void block_read(uint32_t addr, void* dst, size_t len);

  // Chip memory through the 4 KiB window at 0x8000, a page at a time and at
  // most the link's transfer size per transfer.
  void sram_write(uint32_t addr, void const* src, size_t len);
  void sram_read(uint32_t addr, void* dst, size_t len);
  // A DDMA copy; the reads of 0x1208 it took until done, or -1 when still
  // busy after max_reads.
  int ddma(uint32_t src, uint32_t dst, uint32_t len, int max_reads = 10000);

  // RF through the baseband: write by 0x0C90 / 0x0E90, read by 0x2800.
  void rf_write(int path, uint8_t reg, uint32_t value);
  uint32_t rf_read(int path, uint8_t reg);

  // One physical efuse byte through the control register (0x0030-0x0033),
  // polling the ready bit up to max_polls reads.
  struct EfuseByte {
    bool ok = false;
    uint8_t value = 0xFF;
    int polls = 0;
  };
  EfuseByte efuse_read(uint16_t addr, int max_polls = 1001);

  // A reserved page: a beacon-queue transfer to the TX buffer at page,
  // then the beacon-valid poll.  False on a failed transfer or poll.
  bool send_page(uint16_t page, uint8_t const* data, size_t len, uint16_t boundary = 0);
  // One 32-byte H2C packet behind its 48-byte descriptor.
  bool send_h2c(std::array<uint8_t, 32> const& packet);
  // The maker's firmware into DMEM and IMEM by reserved pages and IDDMA,
  // then the CPU enable; true when 0x0080 reads 0xC078 within `polls`
  // reads.
  bool download_firmware(std::vector<uint8_t> const& fw, int polls = 5001);
  // The H2C queue and reserved-page boundary as MAC initialisation sets them.
  void init_queues(uint16_t boundary = 1938);

  // The CPU loader: the firmware's 560-byte prologue and the image into
  // IMEM at 0, read back; DMEM through its bounce area.
  void cpu_halt();
  void cpu_start();
  bool load_image(uint8_t const* image, size_t len);
  void dmem_write(uint32_t addr, void const* src, size_t len);

 private:
  Rtl8822b& chip_;
  ChipPort own_;
  Port& port_;
  size_t cap_;
};

// What a stream run is given.
struct StreamSetup {
  int rate_sel = 1;
  int guard_us = 4;
  bool test_pattern = false;
  bool gapped = false;
  int igi = 64;         // -1: leave the gain alone
  uint32_t wedge_us = 0;
  bool skip_late = true;
  bool set_095c = true;  // the capture rate in 0x095C
};

// The stream's start sequence: image loaded and started, the receive path
// and the capture ring set, the rings' test pattern when asked, the trailer
// template, config block, descriptor table and byte table.  Returns the
// reads of 0x07C0 until it showed 0xCB (0 when it never did in `polls`).
int start_stream(Host& host, StreamSetup const& s, int polls = 100);
uint32_t skip_word(StreamSetup const& s);

// The test pattern of a ring: byte i is the top byte of h * m2, h = x ^
// (x >> 15), x = (i * m1) ^ seed.
uint8_t pattern_byte(int ring, uint32_t i);

// A bulk-IN endpoint with transfers of 16,384 bytes kept posted: frames cut
// into packets of max_packet bytes; a transfer completes when full or at a
// short packet, with OVERFLOW when a packet does not fit.
class BulkIn {
 public:
  struct Transfer {
    int status = 0;  // 0 completed, else a libusb transfer status
    std::vector<uint8_t> bytes;
  };
  BulkIn(Rtl8822b& chip, quarnell::ManualClock& clock, int posted = 256, int max_packet = 1024)
      : chip_(chip), clock_(clock), posted_(posted), max_packet_(max_packet) {}

  // The next completed transfer, pulling frames from the chip (and, in
  // realtime pacing, moving the clock to the chip's next frame) as needed;
  // nullopt when the chip has nothing planned.
  std::optional<Transfer> next();
  // Pulls once with the transfers that are posted, moving no time.
  void pull();
  // Every raw frame handed over so far (kept when asked).
  std::vector<std::vector<uint8_t>> frames;
  bool keep_frames = false;
  int posted = 0;  // transfers posted and waiting; set by the reader
  void set_depth(int depth) { posted_ = depth; }
  size_t waiting() const { return done_.size(); }

 private:
  void feed(std::vector<uint8_t> const& frame);
  Rtl8822b& chip_;
  quarnell::ManualClock& clock_;
  int posted_;
  int max_packet_;
  std::deque<Transfer> done_;
  std::vector<uint8_t> partial_;
  bool partial_open_ = false;
};

// One bank as a reader puts it together from four parts and a trailer.
struct Bank {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
  uint32_t stamp[10] = {};  // seq, due, part 0, ended, pulses, part 1-3, taken, skipped
  std::vector<int> lengths;  // of the transfers that made it
};
// Reads the next bank; fails the test on anything but four parts of 16,376
// bytes with the part template and a 192-byte trailer with the trailer
// template.
bool read_bank(BulkIn& in, Bank& bank);

}  // namespace sim::chip::testing
