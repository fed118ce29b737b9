#pragma once
// Faults the emulated chip can be told to show, from the bus record's
// "faults" list or the C++ API.  Each fault says what goes wrong and when:
// counted in register reads or accesses, or at an image start and a bank of
// the sample stream.

#include <nlohmann/json_fwd.hpp>

#include <array>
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
  dbi,           // 0x03F2 reading 0 after a PCIe DBI write
};
inline constexpr int kAnswers = 14;
char const* answer_name(Answer a);

// The answer comes after n reads of its registers (at read n + 1), or
// never, or at the first read after the host pulses 0x0004 bit 3 (set, then
// clear: the PCIe retry of a power poll); for the efuse, optionally only
// from an address on.  times > 0 limits the fault to that many of the
// host's actions.
struct DelayFault {
  Answer answer = Answer::efuse;
  int after_reads = 0;
  bool never = false;
  int from_addr = -1;
  int times = 0;
  bool until_pulse = false;
};

// Register accesses that fail: from the from-th matching access (1 = the
// next), for count accesses (0 = for good); with after_write set, counting
// starts only after the first write that touches that address.  A result of kShort moves one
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
  int64_t after_write = -1;
  uint64_t seen = 0;   // matching accesses so far
  bool armed = false;  // the write named by after_write has come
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
    flip_ring,       // bank byte `value` flipped (form "ring": in the ring itself, kept for its later sends)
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
  int fw_ready_from = 0;         // the maker's firmware comes up only from this CPU enable on (1 = the first)
  bool offload_wrong_value = false;  // table batches replayed with bit 0 of every value flipped
  bool mdio_stuck = false;       // 0x03F8 bit 5 (PCIe MDIO busy) never clears
  int thermal = -1;              // RF A 0x42 bits 10-15; -1: the profile's
  int imem_flip = -1;            // byte flipped in the next DDMA copy out of IMEM
  int efuse_flip_addr = -1;      // this physical efuse byte reads with its bits inverted once,
  int efuse_flip_read = 2;       // at this read of it (1 = the first)
  // Calibration engine: one-shot kinds whose done marker never comes (the
  // kIqk... bits), and the stage-2 gain-search reading of each path (RF
  // 0x00 bits 5-9 after the search's one-shot; -1 leaves RF 0x00 alone).
  uint8_t iqk_missing = 0;
  std::array<int, 2> gain_search_m = {-1, -1};
  bool bb_reset_stuck = false;   // 0x0FA0 bit 3 reads 1 for good
};

// One-shot kinds of the calibration engine, by the command in 0x1B00 bits
// 8-11: 0 LOK, 2-3 gain search, 4-6 TXK, 7-8 RXK1, 9-11 RXK2.
inline constexpr uint8_t kIqkLok = 1;
inline constexpr uint8_t kIqkTxk = 2;
inline constexpr uint8_t kIqkRxk1 = 4;
inline constexpr uint8_t kIqkRxk2 = 8;
inline constexpr uint8_t kIqkGainSearch = 16;

// The Jaguar3 dies' engines: their faults and the scripts a test gives
// for what they measure.
struct Jaguar3Faults {
  // A one-shot of the IQK engine, matched by its command nibble (bits 8-11
  // of 0x1B00; -1 any), path (0 A, 1 B; -1 any) and occurrence (the k-th
  // one-shot of that nibble and path since power-on, from 1; 0 every one):
  // fails (0x1B08 bit 26), never shows 0x55 in 0x2D9C, or never answers
  // done in 0x1BFC.
  struct OneShot {
    enum class What { fail, never_55, never_done };
    What what = What::fail;
    int nibble = -1;
    int path = -1;
    int occurrence = 0;
  };
  std::vector<OneShot> one_shots;
  // RF 0x58 after a one-shot, by path and the LOK gain in RF 0x08 bits 4-6
  // (-1 any gain); default 0x8A800.
  struct LokWord {
    int path = 0;
    int gain = -1;
    uint32_t word = 0x8A800;
  };
  std::vector<LokWord> lok_words;
  // The gain a gain-search one-shot (nibble 3 or 0xF) leaves in RF 0x00
  // bits 5-9: the next of the path's sequence, else the answer for the
  // selector (8822C 0x1BCC low byte, one of 9 / 18 / 27 / 36; 8822E 0x1B24
  // bits 10-12), else 5.
  struct Gain {
    std::map<int, int> by_selector;
    std::vector<int> sequence;
  };
  std::array<Gain, 2> gain;
  // Thermal readings of a path (RF 0x42 bits 1-6) from a time on: seconds
  // since power-on on the clock seam, the value (0: no reading).
  struct Thermal {
    double at_s = 0;
    int value = 30;
  };
  std::array<std::vector<Thermal>, 2> thermal;
  // TX pause (0x1E70 bits 0-3 = 2): RF 0x00 shows mode 3 only after n reads,
  // or reads mode 2 whatever happens.
  int tx_pause_after_reads = 0;
  bool tx_pause_stuck = false;
  bool lck_stuck = false;  // the LCK busy bits read 1
  // 8822E DACK: each done bit (kind 0 ADDCK, 1 MSBK, 2 DADCK; by path)
  // after n polls since its start, or never (-1).
  std::array<std::array<int, 2>, 3> dack_after{};
  // 0x3800 / 0x3900 bit 17 reads 0 until 0x3804 / 0x3904 bit 0 has risen n
  // times, or always (-1).
  std::array<int, 2> dack_check_passes{};
  // The AFE check registers read 0 for their first n reads, or always (-1).
  int afe_zero_reads = 0;
  // 8822C offsets: 0x2DBC never settles; a path's busy registers stay
  // busy, its result registers read 0.
  bool offsets_unsettled = false;
  // A path's ADC offset compensation (0x1868 / 0x4168) is not applied.
  std::array<bool, 2> adc_comp_ignored{};
  std::array<bool, 2> dack_busy_stuck{};
  std::array<bool, 2> dack_result_stuck{};
  bool ddma_stuck_busy = false;  // 0x1208 bit 31 reads 1
};

struct Faults {
  std::vector<DelayFault> delays;
  std::vector<RegisterFault> registers;
  std::vector<StreamFault> stream;
  ChipFaults chip;
  Jaguar3Faults j3;
};

// Reads a "faults" list into f; throws std::invalid_argument naming the
// entry and key of anything wrong.
void parse_faults(nlohmann::json const& list, Faults& f);

}  // namespace sim::chip
