#pragma once
// The bank stream of the RTL8822C/E: the sampler's chip-side image started
// in the chip's CPU, each bank of 65,536 bytes put together from five parts
// and a trailer in posting order, checked for framing, sequence and
// deadline, and handed to the bank callback. No drops, skips, pulses,
// restarts or live gain: every fault ends the run with its text.

#include "sampler/stream8822b.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace wsdr {

class Session;

// One bank after another from the image's bulk-IN packets, fed one
// completion at a time; no USB, so tests and the fuzz target give it any
// packets. Packets are outside data: each ends in a stray, a std::runtime_error
// with the stream's text, or a bank, and nothing is read past a packet or
// written past the bank.
class Assembler8822c {
 public:
  static constexpr int kBankBytes = 65536;
  static constexpr std::array<int, 5> kChunkLen{12224, 12224, 13648, 13648, 13640};
  static constexpr std::array<int, 5> kChunkOff{128, 12352, 24600, 38248, 51896};
  static constexpr int kTrailerPacket = 192;

  enum class Fed { more, stray, delivered };

  struct Options {
    uint32_t period = 1024;  // fifths of a microsecond
    int64_t guard = 20;      // fifths of a microsecond
    bool gapped = false;
    bool test_pattern = false;
    int igi = -1;
  };

  Assembler8822c(Options options, StreamResult& result, std::FILE* log = stderr);

  Fed feed(int status, uint8_t const* data, int len);
  void next_bank();

  uint32_t k() const { return k_; }
  int part() const { return p_; }
  uint8_t const* bank() const { return bank_.data(); }
  BankInfo& info() { return info_; }

 private:
  void complete();

  Options opt_;
  StreamResult& r_;
  std::FILE* log_;
  std::vector<uint8_t> bank_;
  BankInfo info_;
  uint32_t k_ = 0;
  int p_ = 0;
  bool ring_used_[2] = {false, false};
};

class Stream8822c {
 public:
  Stream8822c(Session& session, StreamCfg cfg) : session_(session), cfg_(std::move(cfg)) {}

  // Streams until stop is set (checked before every bank) or on_bank
  // returns false. Every fault ends the run with its text in
  // result.error; nothing is thrown.
  void run(BankFn const& on_bank, std::atomic<bool> const* stop, StreamResult& result);

 private:
  Session& session_;
  StreamCfg cfg_;
};

}  // namespace wsdr
