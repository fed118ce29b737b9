#pragma once
// The chip's capture ring put into sampling mode for a stream run and
// given back afterwards: the registers it touches are saved first, the
// capture settings written, and the saved values written back at the end.

#include "sampler/reg.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace wsdr {

// The capture-ring settings at the head of a stream's configuration.
struct LaRingCfg {
  int rate_sel = 1;         // rate shift 0..5: 80,000,000 / 2^rate_sel samples/s
  int sub_mode = 0;         // capture sub-mode (0x095C bits 8-11; 8822C/E: 0x1CE4 bits 0-5)
  uint32_t bb_8fc = 0;      // 0x08FC whole (8822C/E: bits 0-11 into 0x1C3C bits 8-19)
  bool clear_808_b28 = false;
  bool mac_setup = false;   // the MAC side set for the C2H stream
  bool set_198c = false;    // 8822B only
  int igi = -1;             // start gain index 0..127 on both paths; -1 leaves the gain alone
  bool clear_808_b29 = false;  // 8822B only
  bool set_838 = false;     // gain hold
  int bw_mhz = 0;           // 8822B: 20, 40 or 80; anything else leaves the bandwidth alone
};

// A one-shot capture over both rings, as snap() returns it.
struct LaSnap {
  bool done = false;     // the capture stopped in time
  bool wrapped = false;  // bit 31 of the status word
  uint32_t status = 0;   // 0x07C0 as 32 bits
  uint64_t words = 0;    // sample words returned
  double read_ms = 0;    // time the ring read took
};

class La8822b {
 public:
  struct Saved {
    uint16_t addr;
    int width;  // bytes
    uint32_t value;
  };
  static constexpr std::array<std::pair<uint16_t, int>, 22> kTouched{{
      {0x0100, 2}, {0x0608, 4}, {0x0290, 1}, {0x010C, 1}, {0x0106, 1}, {0x0140, 2}, {0x06A0, 2}, {0x06A2, 2},
      {0x06A4, 2}, {0x0808, 4}, {0x08B4, 4}, {0x08F8, 4}, {0x08FC, 4}, {0x095C, 4}, {0x198C, 4}, {0x0C50, 4},
      {0x0E50, 4}, {0x0838, 4}, {0x0948, 4}, {0x094C, 4}, {0x0C20, 4}, {0x0E20, 4},
  }};
  static constexpr uint32_t kRings = 0x187A0000;  // both rings, as one of 16,384 words
  static constexpr size_t kRingWords = 16384;

  explicit La8822b(Reg& reg) : reg_(reg) {}

  // Register access errors pass on from these three.
  void snapshot();
  // Takes a snapshot first unless one is held, so a second configure
  // keeps the values from before the first.
  void configure(LaRingCfg const& cfg);
  LaSnap snap(std::vector<uint64_t>& out, unsigned delay_us, std::vector<uint64_t>* raw);
  // Writes the saved registers back; a failed write is skipped. The
  // snapshot stays.
  void restore();

  std::vector<Saved> const& saved() const { return saved_; }

 private:
  uint32_t rmw(uint16_t addr, int width, uint32_t keep, uint32_t set);

  Reg& reg_;
  std::vector<Saved> saved_;
};

class La8822c {
 public:
  struct Saved {
    uint16_t addr;
    uint32_t value;
  };
  static constexpr std::array<uint16_t, 16> kTouchedJ3{{0x0100, 0x0608, 0x0290, 0x010C, 0x06A0, 0x06A4, 0x07CC,
                                                        0x1CE4, 0x1CF4, 0x1EB4, 0x1C3C, 0x1CE8, 0x1CF0, 0x1D70,
                                                        0x1D58, 0x1A14}};

  explicit La8822c(Reg& reg) : reg_(reg) {}

  void snapshot();
  void configure(LaRingCfg const& cfg);
  // The saved registers back, last saved first; failures are skipped.
  void restore();

  std::vector<Saved> const& saved() const { return saved_; }

 private:
  Reg& reg_;
  std::vector<Saved> saved_;
};

}  // namespace wsdr
