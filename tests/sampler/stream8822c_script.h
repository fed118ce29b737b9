#pragma once
// Banks as the RTL8822C's stream image puts them on the wire: five parts
// and a trailer, the bytes of bank seq at offset i byte_at(seq, i).

#include "sampler/stream8822c.h"
#include "tests/sampler/stream_script.h"

#include <cstdint>
#include <vector>

namespace wsdr::test {

using Packet = std::vector<uint8_t>;

inline uint8_t byte_at(uint32_t seq, int i) { return uint8_t(i * 13 + seq * 5 + (i >> 8)); }

inline Packet with_descriptor(int data_len) {
  Packet p(size_t(data_len + 24), 0);
  p[0] = uint8_t(data_len);
  p[1] = uint8_t(data_len >> 8);
  p[3] = 0x80;
  p[11] = 0x10;
  return p;
}

// Bank seq as the image sends it, its bytes byte_at(seq, offset), ending
// `late` fifths after due.
inline std::vector<Packet> bank(uint32_t seq, int32_t late = 40) {
  std::vector<Packet> out;
  for (size_t p = 0; p < 5; ++p) {
    Packet x = with_descriptor(Assembler8822c::kChunkLen[p]);
    for (int i = 0; i < Assembler8822c::kChunkLen[p]; ++i) x[size_t(24 + i)] = byte_at(seq, Assembler8822c::kChunkOff[p] + i);
    out.push_back(x);
  }
  Packet t = with_descriptor(168);
  for (int i = 0; i < 128; ++i) t[size_t(24 + i)] = byte_at(seq, i);
  for (int i = 0; i < 24; ++i) t[size_t(152 + i)] = byte_at(seq, 24576 + i);
  const uint32_t due = 1'000'000 + seq * 1024;
  put32(t.data() + 176, seq);
  put32(t.data() + 180, due);
  put32(t.data() + 184, due + 20);
  put32(t.data() + 188, due + uint32_t(late));
  out.push_back(t);
  return out;
}

// Banks from..to-1 in one script.
inline std::vector<Packet> banks8822c(uint32_t from, uint32_t to) {
  std::vector<Packet> out;
  for (uint32_t s = from; s < to; ++s) {
    for (Packet& p : bank(s)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace wsdr::test
