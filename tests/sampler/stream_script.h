#pragma once
// Banks as the 8822B's stream image puts them on the wire, for scripts the
// emulated chip sends in place of its own: four parts and a trailer with
// stamps on time, which a test then damages the way a faulty link or chip
// would.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace wsdr::test {

constexpr int kPart = 16376;
constexpr int kPartData = 16352;
constexpr int kTrailer = 192;

// Bank byte i of bank number seq.
inline uint8_t content(uint32_t seq, uint32_t i) { return uint8_t(i * 31 + seq * 7 + (i >> 9)); }

inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Trailer words, by offset.
enum Word : int {
  kSeq = 152,
  kDue = 156,
  kStart0 = 160,
  kEnded = 164,
  kPulses = 168,
  kStart1 = 172,
  kStart2 = 176,
  kStart3 = 180,
  kTaken = 184,
  kSkipped = 188,
};

struct WireBank {
  uint32_t seq = 0;
  std::array<std::vector<uint8_t>, 4> part;
  std::vector<uint8_t> trailer;

  uint32_t get(Word w) const {
    uint32_t v;
    std::memcpy(&v, trailer.data() + w, 4);
    return v;
  }
  void set(Word w, uint32_t v) { put32(trailer.data() + w, v); }
  // Moves every part start and the end by d fifths.
  void late(int32_t d) {
    for (Word w : {kStart0, kStart1, kStart2, kStart3, kEnded, kTaken}) set(w, get(w) + uint32_t(d));
  }
};

class Script {
 public:
  explicit Script(int rate_sel = 1) : period_(512u << rate_sel) {}

  uint32_t period() const { return period_; }
  uint32_t due(uint32_t seq) const { return kDue0 + seq * period_; }

  // Bank seq with its stamps on time; the chip's pulse and skip counts as
  // they stand.
  WireBank bank(uint32_t seq) const {
    WireBank b;
    b.seq = seq;
    for (int p = 0; p < 4; ++p) {
      std::vector<uint8_t>& x = b.part[size_t(p)];
      x.assign(kPart, 0);
      descriptor(x.data(), 0x3FE0);
      for (uint32_t i = 0; i < uint32_t(kPartData); ++i) x[24 + i] = content(seq, 128 + uint32_t(p) * kPartData + i);
    }
    b.trailer.assign(kTrailer, 0);
    descriptor(b.trailer.data(), 0xA8);
    for (uint32_t i = 0; i < 128; ++i) b.trailer[24 + i] = content(seq, i);
    const uint32_t d = due(seq);
    b.set(kSeq, seq);
    b.set(kDue, d);
    const Word starts[4] = {kStart0, kStart1, kStart2, kStart3};
    for (int p = 0; p < 4; ++p) b.set(starts[p], d + period_ * (104 + uint32_t(p) * kPartData) / 65536 + 20);
    b.set(kEnded, d + period_ + 40);
    b.set(kTaken, d + period_ + 50);
    b.set(kPulses, pulses);
    b.set(kSkipped, skipped);
    return b;
  }

  Script& add(WireBank const& b) {
    for (auto const& p : b.part) frames.push_back(p);
    frames.push_back(b.trailer);
    return *this;
  }
  // Banks from..to-1, whole and on time.
  Script& banks(uint32_t from, uint32_t to) {
    for (uint32_t s = from; s < to; ++s) add(bank(s));
    return *this;
  }
  Script& frame(std::vector<uint8_t> f) {
    frames.push_back(std::move(f));
    return *this;
  }

  static void descriptor(uint8_t* d, uint16_t len) {
    std::memset(d, 0, 24);
    d[0] = uint8_t(len);
    d[1] = uint8_t(len >> 8);
    d[3] = 0x80;
    d[11] = 0x10;
  }

  std::vector<std::vector<uint8_t>> frames;
  uint32_t pulses = 0;
  uint32_t skipped = 0;

 private:
  static constexpr uint32_t kDue0 = 1'000'000;
  uint32_t period_;
};

}  // namespace wsdr::test
