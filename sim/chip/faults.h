#pragma once
// Faults the emulated chip can be told to show, from the bus record's
// "faults" list or the C++ API.  Each fault says what goes wrong and when:
// counted in register reads or accesses, or at an image start and a bank of
// the sample stream.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim::chip {

// The chip's answers that a host waits for by reading a register.
enum class Answer {
  efuse,         // 0x0033 bit 7 and the byte in 0x0030
  power,         // 0x0005 bits 0 and 1 clearing
  beacon,        // 0x0205 bit 7 after a beacon-queue transfer
  llt,           // 0x0208 bit 0 clearing
  ddma,          // 0x1208 bit 31 clearing (and the copy)
  boot,          // 0x0080 bit 15 from the maker's firmware
  stream_ready,  // 0x07C0 = 0xCB from the stream image
  coex,          // 0x1703 bit 5 and 0x1708 after an indirect access
  rf_write,      // an RF register written through 0x0C90 / 0x0E90
  rf_lock,       // RF 0x18 bit 15 clearing (synthesizer locked)
  iqk,           // the calibration marker in RF 0x08
  h2c,           // 0x024C catching up with 0x0244
  mailbox,       // 0x01CC busy bits clearing (and the command's effect)
};
inline constexpr int kAnswers = 13;
char const* answer_name(Answer a);

// The answer comes after n reads of its registers (at read n + 1), or
// never; for the efuse, optionally only from an address on.  times > 0
// limits the fault to that many of the host's actions.
struct DelayFault {
  Answer answer = Answer::efuse;
  int after_reads = 0;
  bool never = false;
  int from_addr = -1;
  int times = 0;
};

// Register accesses that fail: from the from-th matching access (1 = the
// next), for count accesses (0 = for good).  A result of kShort moves one
// byte fewer than asked; kNotHeld answers a write as done without storing
// it; kDropByte answers a write as done and stores all but its last byte.
// addr < 0 matches every address.
struct RegisterFault {
  static constexpr int kShort = 1;
  static constexpr int kNotHeld = 2;
  static constexpr int kDropByte = 3;
  enum class Dir { read, write, any };
  Dir dir = Dir::any;
  int64_t addr = -1;
  uint64_t from = 1;
  uint64_t count = 0;
  int result = -1;  // a libusb error code, kShort, kNotHeld or kDropByte
  uint64_t seen = 0;  // matching accesses so far
};

// Faults of the sample stream, at an image start (counted from 1 since
// power-on; 0 = every start) and a bank (counted from 0 since that start).
struct StreamFault {
  enum class Kind {
    strays,          // `count` packets of `form` in front of part `part` (4 = the trailer)
    early_trailer,   // the trailer after `part` parts
    head_twice,      // part `part` sent as its first `value` bytes, then whole
    cut_part,        // part `part` sent as its first 15,360 bytes
    bad_descriptor,  // byte `value` of part `part`'s descriptor (4 = the trailer's) xor 0xFF
    seq_jump,        // the sequence number jumps by `value`; with_skips: the skip count and the clock too
    move_stamp,      // trailer stamp word `part` (0 = sequence .. 9 = skips) moved by `value`
    late_part,       // part `part` and what follows start `value` fifths of a us late
    late_bank,       // the bank ends `value` fifths of a us late
    pulses,          // the pulse count: up by `value`, or back by one (`form` "back"), or by 2^31 ("half")
    no_frames,       // the image sends nothing at `count` starts from `start`
    wedge,           // the stream wedges before this bank, until a pulse (or for good)
    stale_window,    // the part template in the bank's window `part`
    sentinel,        // the stale-data sentinel in the bank's last 8 bytes
    flip_ring,       // bank byte `value` flipped
    fifo_at_halt,    // at a halt, `count` more frames are left in the FIFO
    unplug,          // the device asks to leave the bus at this bank
  };
  Kind kind = Kind::strays;
  uint32_t start = 1;
  uint64_t bank = 0;
  int part = 0;
  int64_t value = 0;
  int count = 1;
  std::string form;  // strays: "non_c2h", "len300", "len0", "len23"
  bool with_skips = true;
  bool cleared_by_pulse = true;
};

// The chip's other misbehaviours.
struct ChipFaults {
  bool iddma_checksum = false;   // 0x1208 bit 27 after every IDDMA with checksum
  bool illegal_key = false;      // the maker's firmware does not start; 0x10FC = 0xFAAAAA00
  bool iqk_fail = false;         // 0x1B08 bit 26 reads 1
  std::map<std::pair<uint16_t, int>, uint16_t> psd;  // (0x0910 point, path) -> 0x0F44
  bool offload_not_replayed = false;
  bool h2c_ignored = false;      // the firmware consumes no H2C packet
  bool page_refused = false;     // beacon-queue transfers stall
  bool h2c_refused = false;      // H2C transfers stall
  bool mailbox_not_landing = false;
  int thermal = -1;              // RF A 0x42 bits 10-15; -1: the profile's
  int imem_flip = -1;            // byte flipped in the next DDMA copy out of IMEM
  int efuse_flip_addr = -1;      // this physical efuse byte reads with its bits inverted once,
  int efuse_flip_read = 2;       // at this read of it (1 = the first)
};

struct Faults {
  std::vector<DelayFault> delays;
  std::vector<RegisterFault> registers;
  std::vector<StreamFault> stream;
  ChipFaults chip;
};

// Reads a "faults" list into f; throws std::invalid_argument naming the
// entry and key of anything wrong.
void parse_faults(nlohmann::json const& list, Faults& f);

}  // namespace sim::chip
