// Digests of placeholder firmware and stream image, until the stand-in
// generator's digests of its own arrays replace this file.

#include "sim/chip/standin_placeholder.h"
#include "sim/standin/digests.h"

#include <cstring>

namespace sim::chip::placeholder {

namespace {

constexpr uint32_t kDmemAt = 64, kDmemBytes = 32768, kImemAt = 32832, kImemBytes = 128408;

// Seeded bytes (xorshift32), led by a mark that says what they are.
void fill(uint8_t* p, size_t n, uint32_t seed) {
  static constexpr char kMark[] = "TOVARIN PLACEHOLDER STAND-IN";
  uint32_t s = seed;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    p[i] = i < sizeof kMark - 1 ? uint8_t(kMark[i]) : uint8_t(s);
  }
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> firmware() {
  std::vector<uint8_t> fw(kImemAt + kImemBytes, 0);
  put32(&fw[0], 0x8822);
  put32(&fw[32], 0x00200000);
  put32(&fw[36], kDmemBytes - 8);
  put32(&fw[48], kImemBytes - 8);
  put32(&fw[60], 0);
  fill(&fw[kDmemAt], kDmemBytes, 0x8822D00Du);
  fill(&fw[kImemAt], kImemBytes, 0x8822100Du);
  return fw;
}

std::vector<uint8_t> stream_image() {
  std::vector<uint8_t> image(512);
  fill(image.data(), image.size(), 0x5EA4B00Fu);
  return image;
}

}  // namespace sim::chip::placeholder

namespace sim::standin {

namespace {

Blob digest(std::vector<uint8_t> const& bytes, size_t at, size_t n) {
  return {fnv1a(bytes.data() + at, n), uint32_t(n)};
}

}  // namespace

const Blob kFw8822bDmem = digest(chip::placeholder::firmware(), 64, 32768);
const Blob kFw8822bImem = digest(chip::placeholder::firmware(), 32832, 128408);
const Blob kFw8822bPrologue = digest(chip::placeholder::firmware(), 32832, 560);
const Blob kStream8822b = digest(chip::placeholder::stream_image(), 0, 512);

}  // namespace sim::standin
