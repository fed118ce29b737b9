// Arbitrary bytes as 16-bit I/Q into the band probe and the prefix score.

#include <complex>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hdz/blocks.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  const size_t samples = std::min<size_t>(size / 4, 300'000);
  std::vector<int16_t> iq(2 * samples);
  // Under one sample the vector holds no storage to copy into.
  if (!iq.empty()) std::memcpy(iq.data(), data, iq.size() * sizeof(int16_t));
  for (hdz::Band band : {hdz::Band::wide, hdz::Band::narrow}) {
    (void)hdz::prefix_score(samples, band, [&](size_t i) {
      return std::complex<float>(iq[2 * i], iq[2 * i + 1]);
    });
  }
  hdz::BandProbe probe;
  hdz::Band band = hdz::Band::wide;
  // Pieces of varying size, with and without antenna B.
  size_t at = 0;
  for (size_t piece = 1; at < samples; piece = piece * 3 + 7) {
    const size_t n = std::min(piece, samples - at);
    band = probe.push(band, iq.data() + 2 * at, (piece & 1) ? iq.data() : nullptr, n);
    at += n;
  }
  return 0;
}
