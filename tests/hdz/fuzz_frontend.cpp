// Arbitrary bytes as 16-bit I/Q into the front end: the first byte picks the
// band and the antenna count, the rest are the samples (antenna B, when
// there is one, takes the second half).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hdz/frontend.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  const hdz::Band band = (data[0] & 1) ? hdz::Band::narrow : hdz::Band::wide;
  const int antennas = (data[0] & 2) ? 2 : 1;
  ++data;
  --size;
  // A few hundred thousand samples at most.
  size_t samples = std::min<size_t>(size / 4 / static_cast<size_t>(antennas), 400'000);
  std::vector<int16_t> a(2 * samples), b(antennas == 2 ? 2 * samples : 0);
  // Under one sample the vectors hold no storage to copy into.
  if (!a.empty()) std::memcpy(a.data(), data, a.size() * sizeof(int16_t));
  if (!b.empty()) std::memcpy(b.data(), data + a.size() * sizeof(int16_t), b.size() * sizeof(int16_t));
  hdz::FrontEnd fe(1.25e6, 8, antennas, band);
  // Twice over, in two pieces, so that tracking crosses calls.
  for (int pass = 0; pass < 2; ++pass) {
    const size_t half = samples / 2;
    fe.push(a.data(), half, {}, antennas == 2 ? b.data() : nullptr);
    fe.push(a.data() + 2 * half, samples - half, {}, antennas == 2 ? b.data() + 2 * half : nullptr);
  }
  (void)fe.status();
  return 0;
}
