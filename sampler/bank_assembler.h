#pragma once
// One bank after another from the bulk-IN packets of the 8822B's stream
// image, fed one completion at a time: the packets are classified, the
// parts and the trailer put together, sequence, pulses and stamps checked,
// damaged and late banks dropped through the drop window, and the rest
// checked for stale data or against the test pattern. No USB here, so that
// tests and the fuzz target drive it with any packets they like.
//
// Packets are outside data: any sequence ends in a stray, a drop or one of
// the stream's error texts (std::runtime_error), and nothing is read past a
// packet or written past the bank or spare buffer.

#include "sampler/stream8822b.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace wsdr {

// Bank byte i of ring r under the test pattern: the top 8 bits of h * m2,
// h = x ^ (x >> 15), x = (i * m1) ^ seed_r. The start sequence writes it and
// the check compares with it.
uint8_t const* test_pattern(int ring);

// A delivered bank into the run's counts and worst timings.
void count_bank(StreamResult& r, BankInfo const& info);

class BankAssembler {
 public:
  static constexpr int kBankBytes = 65536;
  static constexpr int kPartData = 16352;
  static constexpr int kPartPacket = 16376;
  static constexpr int kTrailerPacket = 192;
  static constexpr int kHeadTwice = 16384;
  static constexpr int kCutWithTrailer = 15552;
  static constexpr int kTransferBytes = 16384;

  struct Options {
    uint32_t period = 1024;    // fifths of a microsecond
    int64_t guard = 20;        // fifths of a microsecond
    bool gapped = false;
    bool test_pattern = false;
  };
  struct Hooks {
    std::function<void(bool)> on_drop;
    std::function<void()> on_pulse;
  };
  enum class Fed {
    more,       // the bank goes on
    delivered,  // bank() and info() hold a good bank; next_bank() moves on
    dropped,    // the bank ended dropped; the next one is awaited
  };

  BankAssembler(Options options, StreamResult& result, Hooks hooks, std::FILE* log = stderr);

  // One completion: its status, bytes and actual length. A length outside
  // 0..16,384 is a stray.
  Fed feed(int status, uint8_t const* data, int len);
  // After a delivered bank: the next bank number is awaited.
  void next_bank();
  // A new start sequence: bank 0 is awaited again; what lives for the run
  // (counters, ring use, drop window) stays.
  void restart();

  uint32_t k() const { return k_; }
  int m() const { return m_; }
  // A 16,384-byte packet is held while its second half is awaited.
  bool awaiting_second() const { return awaiting_second_; }
  uint8_t const* bank() const { return bank_.data(); }
  BankInfo& info() { return info_; }

 private:
  enum class Fault { short_bank, overwritten, cut_short, deadline };

  Fed classify(int status, uint8_t const* data, int len);
  Fed second_half(int status, uint8_t const* data, int len);
  Fed checked(uint8_t const* data, int len);
  Fed trailer(uint8_t const* t);
  Fed end_dropped();
  Fed complete();
  void stray(uint8_t const* data, int len);
  void cut_short(int part);
  void fault(Fault kind, std::string const& text, std::string const& fatal);
  [[noreturn]] void framing(uint8_t const* data, int len) const;
  void fresh_bank();
  void line(char const* format, ...) const __attribute__((format(printf, 2, 3)));

  Options opt_;
  StreamResult& r_;
  Hooks hooks_;
  std::FILE* log_;
  std::vector<uint8_t> bank_;
  std::vector<uint8_t> spare_;
  BankInfo info_;
  uint32_t k_ = 0;
  int m_ = 0;
  bool dropped_ = false;
  int bank_strays_ = 0;
  bool awaiting_second_ = false;
  bool ring_used_[2] = {false, false};
  bool had_fault_ = false;
  uint32_t last_fault_ = 0;  // bank of the previous fault in the drop window
  int chain_ = 0;            // faults within 64 banks of each other
  uint32_t heads_twice_ = 0;  // put back, not counting 8192-byte halves
};

}  // namespace wsdr
