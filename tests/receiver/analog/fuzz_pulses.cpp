// score_pulses and acquire_by_fold with arbitrary finite buffers and rates
// from 5 to 40 MS/s.
#include "receiver/analog/pulses.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const double rate = 5e6 + 35e6 * (data[0] / 255.0);
  const float sign = (data[1] & 1) ? 1.0f : -1.0f;
  const int option = data[1] >> 1 & 3;
  const std::optional<double> known =
      (data[2] & 1) ? std::optional<double>(rate * 64e-6 * (0.9 + data[3] / 1000.0)) : std::nullopt;
  const bool long_buffer = data[2] & 2;
  const size_t extra = data[3];
  data += 4;
  size -= 4;
  // Short inputs can stretch to a buffer that the fold works on.
  const size_t n = long_buffer ? size_t(rate * 0.06) : size / 2;
  std::vector<float> buf(n, 0.0f);
  for (size_t i = 0; i < n && size >= 2; ++i) {
    int16_t v;
    std::memcpy(&v, data + (2 * i) % (size - 1), 2);
    buf[i] = float(v) / 4096.0f;
  }
  (void)zk::score_pulses(buf, n + extra, rate, sign);
  (void)zk::acquire_by_fold(buf, n + extra, rate, sign, option, &zk::kPal, known);
  return 0;
}
