#pragma once
// The host side of the chip's sample stream over libusb: the CPU loader
// (the firmware's 560-byte IMEM prologue with the stream image behind it,
// into IMEM by DDMA and read back), the receive path set for chip-to-host
// packets, the capture ring's registers, the start sequence (rings' test
// pattern, trailer template, config block, descriptor table, byte table,
// transfers posted, CPU started) and a bank put together from four parts
// and a trailer.

#include "tests/sim/emu/reader.h"
#include "tests/sim/emu/usb_reg.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::emu {

inline constexpr int kParts = 4;
inline constexpr uint32_t kPartBytes = 16376;
inline constexpr uint32_t kPartData = 16352;
inline constexpr uint32_t kTrailerBytes = 192;
inline constexpr uint32_t kBankBytes = 65536;

// The 12 bytes every part and the trailer begin with.
extern const std::array<uint8_t, 12> kPartTemplate;
extern const std::array<uint8_t, 12> kTrailerTemplate;

// The CPU of the chip.
class Cpu {
 public:
  explicit Cpu(Reg& reg) : reg_(reg) {}
  void halt();
  void start();
  // Joins the prologue and the image, checks the prologue's digest, loads
  // and reads back; throws on any failure.
  void load(uint8_t const* image, size_t len);
  void dmem_write(uint32_t addr, void const* src, size_t len);
  void dmem_read(uint32_t addr, void* dst, size_t len);

 private:
  Reg& reg_;
};

struct StreamSetup {
  int rate_sel = 1;
  int guard_us = 4;
  bool test_pattern = false;
  bool gapped = false;
  int igi = 64;  // -1: the gain stays
  uint32_t wedge_us = 0;
  bool skip_late = true;
  int bw_mhz = 40;
  bool set_rate = true;  // false: 0x095C keeps its capture rate (another period than the config block's)
  size_t transfers = 256;
};

// The period in fifths of a microsecond and the skip word of a setup.
uint32_t period_of(StreamSetup const& s);
uint32_t skip_word(StreamSetup const& s);

// Test pattern byte i of ring r: the top byte of h * m2, h = x ^ (x >> 15),
// x = (i * m1) ^ seed of the ring.
uint8_t pattern_byte(int ring, uint32_t i);

// The whole start sequence; answers the reads of 0x07C0 until it showed
// 0xCB (0 when it did not within 1 ms of the clock seam, or 100 reads).
// The reader's transfers are posted before the CPU starts.
int start_stream(Reg& reg, InOrderReader& reader, StreamSetup const& s, bool restart = false);

// The receive path's registers before the stream changed them, written
// back.
struct RxPath {
  explicit RxPath(Reg& reg);
  void apply();
  void restore();

  struct Saved {
    uint32_t addr;
    int width;
    uint32_t value;
  };
  Reg& reg;
  std::vector<Saved> saved;
};

// One packet as the reader handed it out.
struct Packet {
  int status = 0;
  std::vector<uint8_t> bytes;
};

// Takes the head packet (waiting up to timeout_ms) and posts its transfer
// again; false when none came.
bool take(InOrderReader& reader, Packet& p, unsigned timeout_ms = 200, bool repost = true);

// A bank from four parts of 16,376 bytes and a 192-byte trailer, each
// with its template; `error` says what did not fit. Without `repost` the
// transfers are kept back (a reader that stops posting).
struct Bank {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kBankBytes);
  uint32_t stamp[10] = {};  // seq, due, part 0, ended, pulses, part 1-3, taken, skipped
  std::string error;
};
bool read_bank(InOrderReader& reader, Bank& bank, unsigned timeout_ms = 200, bool repost = true);

}  // namespace sim::emu
