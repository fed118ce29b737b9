#pragma once
// Fuzz input read as 12-bit I/Q pairs, three bytes a sample (two signed
// 12-bit counts), the way the adapter's counts reach the front end.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::test {

inline std::vector<std::complex<float>> fuzz_iq(const uint8_t* data, size_t size) {
  std::vector<std::complex<float>> iq;
  iq.reserve(size / 3);
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const int a = int(uint32_t(data[i]) | uint32_t(data[i + 1] & 0x0F) << 8);
    const int b = int(uint32_t(data[i + 1] >> 4) | uint32_t(data[i + 2]) << 4);
    iq.emplace_back(float(a >= 2048 ? a - 4096 : a), float(b >= 2048 ? b - 4096 : b));
  }
  return iq;
}

}  // namespace zk::test
