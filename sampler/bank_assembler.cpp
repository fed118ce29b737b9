#include "sampler/bank_assembler.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wsdr {

namespace {

// The first 12 bytes of the chip's receive descriptor in front of a part
// (16,352 data bytes) and of a trailer (168), marked (byte 11, bit 0x10)
// as a chip-to-host packet of the sampler.
constexpr uint8_t kPartTemplate[12] = {0xE0, 0x3F, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};
constexpr uint8_t kTrailerTemplate[12] = {0xA8, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};

constexpr int kDesc = 24;
constexpr int kKept = 128;  // ring bytes the trailer carries
constexpr int kCutAt = 15360;
constexpr uint32_t kMaxSeqStep = 100'000;
constexpr uint32_t kMaxPulseCalls = 100'000;
constexpr int kMaxStraysPerBank = 256;
constexpr int64_t kOneSecondFifths = 5'000'000;
constexpr int kStraysPrinted = 8;
// Bank offset of part p's descriptor window: where the image builds the
// descriptor of part p in the ring, over the last 24 data bytes of p - 1.
constexpr int window(int p) { return 104 + p * BankAssembler::kPartData; }

bool same12(uint8_t const* a, uint8_t const* b) { return std::memcmp(a, b, 12) == 0; }

uint32_t le32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Stamps are 32-bit counters of fifths of a microsecond: differences wrap
// and read as signed, so a part stamped before due is early.
int64_t since(uint32_t later, uint32_t earlier) { return int64_t(int32_t(later - earlier)); }

int64_t floor_div5(int64_t v) { return v >= 0 ? v / 5 : -((-v + 4) / 5); }

struct Pattern {
  std::array<std::array<uint8_t, BankAssembler::kBankBytes>, 2> ring;
  Pattern() {
    constexpr uint32_t kM1 = 0x9E3779B1u, kM2 = 0x85EBCA6Bu;
    constexpr uint32_t kSeed[2] = {0x5EED0A0Au, 0x5EED1B1Bu};
    for (int r = 0; r < 2; ++r) {
      for (uint32_t i = 0; i < uint32_t(BankAssembler::kBankBytes); ++i) {
        const uint32_t x = (i * kM1) ^ kSeed[r];
        const uint32_t h = x ^ (x >> 15);
        ring[size_t(r)][i] = uint8_t((h * kM2) >> 24);
      }
    }
  }
};

}  // namespace

std::string hex12(uint8_t const* p) {
  char text[36];
  for (int i = 0; i < 12; ++i) std::snprintf(text + 3 * i, 4, i < 11 ? "%02x." : "%02x", p[i]);
  return std::string(text, 35);
}

void count_bank(StreamResult& r, BankInfo const& info) {
  ++r.banks;
  r.stale += info.stale ? 1 : 0;
  r.pattern_bad += info.pattern_bad ? 1 : 0;
  r.max_start_us = std::max(r.max_start_us, info.start_us);
  r.max_send_us = std::max(r.max_send_us, info.send_us);
  r.max_end_us = std::max(r.max_end_us, info.end_us);
}

uint8_t const* test_pattern(int ring) {
  static const Pattern pattern;
  return pattern.ring[size_t(ring & 1)].data();
}

BankAssembler::BankAssembler(Options options, StreamResult& result, Hooks hooks, std::FILE* log)
    : opt_(options), r_(result), hooks_(std::move(hooks)), log_(log), bank_(kBankBytes, 0), spare_(2 * kTransferBytes, 0) {
  fresh_bank();
}

void BankAssembler::line(char const* format, ...) const {
  if (log_ == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fputs(text, log_);
}

void BankAssembler::fresh_bank() {
  info_ = BankInfo{};
  info_.seq = k_;
  info_.ring = opt_.gapped ? 0 : (k_ & 1);
  m_ = 0;
  dropped_ = false;
  bank_strays_ = 0;
  awaiting_second_ = false;
}

void BankAssembler::next_bank() {
  ++k_;
  fresh_bank();
}

void BankAssembler::restart() {
  k_ = 0;
  fresh_bank();
}

BankAssembler::Fed BankAssembler::feed(int status, uint8_t const* data, int len) {
  if (awaiting_second_) return second_half(status, data, len);
  return classify(status, data, len);
}

BankAssembler::Fed BankAssembler::classify(int status, uint8_t const* data, int len) {
  if (status != 0) throw std::runtime_error("bulk-IN status " + std::to_string(status));
  const bool known = len == kTrailerPacket || len == kCutWithTrailer || len == kPartPacket || len == kHeadTwice;
  if (!known || data == nullptr || (data[11] & 0x10) == 0) {
    stray(data, len);
    return Fed::more;
  }
  if (len == kTrailerPacket && m_ != 4 && same12(data, kTrailerTemplate)) {
    // A trailer before the bank's four parts: the bank is short, and the
    // trailer still counts for sequence, skips and pulses.
    if (k_ < 4) {
      fault(Fault::short_bank, "", "");
    } else {
      char text[40];
      std::snprintf(text, sizeof text, "short (%d of 4 parts)", m_);
      fault(Fault::short_bank, text, "framing: bank " + std::to_string(k_) + " part " + std::to_string(m_) + " len " +
                                         std::to_string(len) + " desc " + hex12(data));
    }
    return trailer(data);
  }
  if (len == kHeadTwice && m_ != 4) {
    std::memcpy(spare_.data(), data, size_t(kHeadTwice));
    awaiting_second_ = true;
    return Fed::more;
  }
  if (len == kCutWithTrailer && m_ == 3 && same12(data, kPartTemplate) && same12(data + kCutAt, kTrailerTemplate)) {
    // Part 3 cut after 15,336 data bytes with the whole trailer behind it.
    cut_short(3);
    dropped_ = true;
    m_ = 4;
    return trailer(data + kCutAt);
  }
  return checked(data, len);
}

BankAssembler::Fed BankAssembler::second_half(int status, uint8_t const* data, int len) {
  awaiting_second_ = false;
  // A 16,384-byte packet A is the first v bytes of a part twice and then
  // the part's first 16,384 - v bytes, or a part cut at 15,360 bytes and
  // the next one's first kilobyte; the rest, 16,376 - v bytes, came as B.
  const int64_t v = status == 0 && data != nullptr && len >= 0 && len <= kTransferBytes ? int64_t(len) + 8 : 0;
  const bool fits = v >= 1024 && v <= kCutAt && v % 1024 == 0 && same12(spare_.data() + v, kPartTemplate);
  if (!fits) {
    stray(spare_.data(), kHeadTwice);
    return classify(status, data, len);
  }
  std::memcpy(spare_.data() + kHeadTwice, data, size_t(len));
  uint8_t const* packet = spare_.data() + v;
  if (m_ != 3 && v == kCutAt && std::memcmp(spare_.data(), packet, 1024) != 0) {
    cut_short(m_);
    dropped_ = true;
    ++m_;
  } else {
    ++r_.put_back;
    // Halves of 8192 bytes are the common case on a busy host: counted, not
    // printed.
    if (v != 8192) {
      ++heads_twice_;
      if (heads_twice_ < 5 || heads_twice_ % 50 == 0) {
        line("stream: bank %u part %d: the packet came with its first %d bytes twice, put back together (%u such "
             "this run)\n",
             k_, m_, int(v), heads_twice_);
      }
    }
  }
  return checked(packet, kPartPacket);
}

BankAssembler::Fed BankAssembler::checked(uint8_t const* data, int len) {
  const int expected = m_ == 4 ? kTrailerPacket : kPartPacket;
  if (len != expected) framing(data, len);
  if (!same12(data, m_ == 4 ? kTrailerTemplate : kPartTemplate)) {
    if (k_ < 4 || m_ == 4) framing(data, len);
    fault(Fault::overwritten, "part " + std::to_string(m_) + " overwritten (" + hex12(data) + ")",
          "framing: bank " + std::to_string(k_) + " part " + std::to_string(m_) + " len " + std::to_string(len) +
              " desc " + hex12(data));
  }
  if (m_ < 4) {
    std::memcpy(bank_.data() + kKept + size_t(m_) * kPartData, data + kDesc, size_t(kPartData));
    ++m_;
    return Fed::more;
  }
  return trailer(data);
}

void BankAssembler::framing(uint8_t const* data, int len) const {
  throw std::runtime_error("framing: bank " + std::to_string(k_) + " part " + std::to_string(m_) + " len " +
                           std::to_string(len) + " desc " + hex12(data));
}

void BankAssembler::stray(uint8_t const* data, int len) {
  if (r_.strays < kStraysPrinted) {
    char text[160];
    int at = std::snprintf(text, sizeof text, "stream: stray bank %u part %d len %d:", k_, m_, len);
    const int shown = data == nullptr ? 0 : std::clamp(len, 0, kDesc);
    for (int i = 0; i < shown; ++i) at += std::snprintf(text + at, sizeof text - size_t(at), " %02x", data[i]);
    std::snprintf(text + at, sizeof text - size_t(at), "\n");
    line("%s", text);
  }
  ++r_.strays;
  if (++bank_strays_ > kMaxStraysPerBank) {
    throw std::runtime_error("framing: bank " + std::to_string(k_) + ": more than " +
                             std::to_string(kMaxStraysPerBank) + " strays");
  }
}

void BankAssembler::cut_short(int part) {
  ++r_.cut_short;
  if (dropped_) return;  // already lost: nothing more to count
  if (k_ < 4) {
    dropped_ = true;
    if (r_.start_drops++ <= 3) line("stream: bank %u part %d cut short at the start of the run, dropped\n", k_, part);
    return;
  }
  fault(Fault::cut_short, "part " + std::to_string(part) + " cut short",
        "framing: bank " + std::to_string(k_) + " part " + std::to_string(part) + " cut short");
}

void BankAssembler::fault(Fault kind, std::string const& text, std::string const& fatal) {
  // Short banks and late ones below bank 4 count each time; any other
  // fault of a bank already dropped adds nothing.
  if (dropped_ && !(k_ < 4 && (kind == Fault::short_bank || kind == Fault::deadline))) return;
  dropped_ = true;
  if (k_ < 4) {
    if (r_.start_drops++ <= 3) {
      if (kind == Fault::short_bank) {
        line("stream: bank %u short (%d of 4 parts) at the start of the run, dropped\n", k_, m_);
      } else {
        line("stream: bank %u %s at the start of the run, dropped\n", k_, text.c_str());
      }
    }
    return;
  }
  // Faults in a row, each within 64 banks of the one before, end the run
  // at the fifth: the stream is broken, not unlucky.
  chain_ = had_fault_ && int64_t(k_) - int64_t(last_fault_) < 65 ? chain_ + 1 : 1;
  had_fault_ = true;
  last_fault_ = k_;
  if (chain_ > 4) throw std::runtime_error(fatal);
  ++r_.drops;
  if (r_.drops < 5 || r_.drops % 50 == 0) line("stream: bank %u %s, dropped (%u this run)\n", k_, text.c_str(), r_.drops);
}

BankAssembler::Fed BankAssembler::trailer(uint8_t const* t) {
  std::memcpy(bank_.data(), t + kDesc, size_t(kKept));
  auto word = [&](int offset) { return le32(t + offset); };
  const uint32_t s = word(152), due = word(156), ended = word(164), pulses = word(168), taken = word(184);
  const uint32_t started[4] = {word(160), word(172), word(176), word(180)};

  // Sequence: a jump must be banks the chip says it skipped.
  const uint32_t d = s - k_;
  if (d != 0) {
    if (d > kMaxSeqStep || d != word(188) - r_.skipped) {
      throw std::runtime_error("trailer seq " + std::to_string(s) + " != " + std::to_string(k_));
    }
    while (k_ != s) {
      ++r_.drops;
      if (hooks_.on_drop) hooks_.on_drop(k_ < 4);
      ++k_;
    }
    r_.skipped += d;
    if (r_.skipped < 9 || r_.skipped % 500 < d) {
      line("stream: bank %u: the chip skipped %u bank(s) it was too late for (%u this run)\n", s, d, r_.skipped);
    }
    info_.seq = s;
    info_.ring = opt_.gapped ? 0 : (s & 1);
  }

  // Pulses: a count that went backwards calls nothing; a huge jump is
  // bounded like a sequence step.
  if (pulses != r_.pulses) {
    if (pulses < 4 || pulses % 200 == 0) {
      line("stream: bank %u: the chip pulsed its RX DMA to free a stuck packet (%u this run, %u packets put back "
           "together), the bank ended %.0f us after due\n",
           s, pulses, r_.put_back, double(since(ended, due)) / 5.0);
    }
    if (pulses > r_.pulses && hooks_.on_pulse) {
      const uint32_t calls = std::min(pulses - r_.pulses, kMaxPulseCalls);
      for (uint32_t i = 0; i < calls; ++i) hooks_.on_pulse();
    }
    r_.pulses = pulses;
  }

  // Stamps further than a second from due are no time at all.
  bool no_time = std::abs(since(ended, due)) > kOneSecondFifths;
  for (uint32_t st : started) no_time = no_time || std::abs(since(st, due)) > kOneSecondFifths;
  if (no_time) {
    if (!dropped_) {
      const uint32_t old = r_.no_time++;
      if (old < 8 || r_.no_time % 100 == 0) {
        line("stream: bank %u: a trailer stamp that is no time, dropped (%u this run): due %08x, parts started %08x "
             "%08x %08x %08x, taken %08x, ended %08x (fifths of a us)\n",
             s, r_.no_time, due, started[0], started[1], started[2], started[3], taken, ended);
      }
      dropped_ = true;
    }
    return end_dropped();
  }

  info_.start_us = double(since(started[0], due)) / 5.0;
  info_.send_us = double(since(ended, started[0])) / 5.0;
  info_.end_us = double(since(ended, due)) / 5.0;

  if (!opt_.gapped) {
    const int64_t period = opt_.period;
    const int64_t slack = period - opt_.guard - 100;
    std::string late;
    for (int p = 0; p < 4 && late.empty(); ++p) {
      // Part p may start as late as its first byte's place in the bank
      // allows, less the guard.
      const int64_t at = since(started[p], due);
      if (at > slack + period * window(p) / kBankBytes) {
        late = "part " + std::to_string(p) + " started " + std::to_string(floor_div5(at)) + " us after due";
      }
    }
    if (late.empty() && since(ended, due) > 2 * period - opt_.guard - 100) {
      late = "ended " + std::to_string(floor_div5(since(ended, due))) + " us after due";
    }
    if (!late.empty()) fault(Fault::deadline, late, "deadline: bank " + std::to_string(s) + " " + late);
  }

  if (dropped_) return end_dropped();
  return complete();
}

BankAssembler::Fed BankAssembler::end_dropped() {
  ring_used_[info_.ring & 1] = true;
  if (hooks_.on_drop) hooks_.on_drop(k_ < 4);
  ++k_;
  fresh_bank();
  return Fed::dropped;
}

BankAssembler::Fed BankAssembler::complete() {
  uint8_t const* b = bank_.data();
  if (opt_.test_pattern) {
    // Everything but the descriptor windows and the last 8 bytes, where the
    // image may leave marks of its own.
    uint8_t const* want = test_pattern(int(info_.ring));
    int from = 0;
    bool bad = false;
    for (int p = 0; p < 4 && !bad; ++p) {
      bad = std::memcmp(b + from, want + from, size_t(window(p) - from)) != 0;
      from = window(p) + kDesc;
    }
    bad = bad || std::memcmp(b + from, want + from, size_t(kBankBytes - 8 - from)) != 0;
    info_.pattern_bad = bad;
  } else if (ring_used_[info_.ring & 1]) {
    // Descriptors of an earlier send still in the ring, or the image's
    // sentinel: the ring was sent again without a new capture.
    bool stale = false;
    for (int p = 0; p < 4; ++p) stale = stale || same12(b + window(p), kPartTemplate);
    uint64_t last = 0;
    for (int i = 7; i >= 0; --i) last = last << 8 | b[kBankBytes - 8 + i];
    info_.stale = stale || last == kSentinel;
  }
  ring_used_[info_.ring & 1] = true;
  count_bank(r_, info_);
  return Fed::delivered;
}

}  // namespace wsdr
