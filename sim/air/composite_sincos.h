#pragma once
// sin and cos of an angle given in cycles, by a table and a short series:
// within 1e-15 of std::sin and std::cos, a few times faster, and the same
// result for the same argument wherever it is called from (the renderers
// depend on that for repeatable samples).

#include <array>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <numbers>

namespace sim {

class SinCosTable {
 public:
  static constexpr int kSize = 1024;

  SinCosTable() {
    for (int i = 0; i < kSize; ++i) {
      const double a = 2 * std::numbers::pi * i / kSize;
      table_[2 * i] = std::sin(a);
      table_[2 * i + 1] = std::cos(a);
    }
  }

  // c in cycles, |c| below 2^50 / kSize.
  void operator()(double c, double& s, double& co) const {
    // Rounding to the nearest table entry by the 1.5 x 2^52 trick: the
    // conversions between integers and doubles cost more than the rest.
    constexpr double kRound = 6755399441055744.0;
    const double x = c * kSize;
    const double y = x + kRound;
    const double k = y - kRound;
    uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    // |r| <= pi / kSize: the terms left out are below 2e-18.
    const double r = (x - k) * (2 * std::numbers::pi / kSize);
    const double r2 = r * r;
    const double sr = r * (1 - r2 * (1.0 / 6) * (1 - r2 * (1.0 / 20)));
    const double cr = 1 - r2 * 0.5 * (1 - r2 * (1.0 / 12));
    const double* e = &table_[2 * (bits & (kSize - 1))];
    s = e[0] * cr + e[1] * sr;
    co = e[1] * cr - e[0] * sr;
  }

  // sin and cos of i / kSize cycles at 2i and 2i + 1, for vector copies of
  // the call above.
  const double* entries() const { return table_.data(); }

 private:
  std::array<double, 2 * kSize> table_{};
};

// An integer of magnitude below 2^51 as a double, exactly, without the
// conversion instruction (slow on some processors).
inline double small_int_to_double(int64_t v) {
  constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52
  uint64_t bits;
  std::memcpy(&bits, &kRound, sizeof bits);
  bits += static_cast<uint64_t>(v);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d - kRound;
}

// Built before main; nothing renders during static initialisation.
inline const SinCosTable kSinCosTable;

inline const SinCosTable& sincos_cycles() { return kSinCosTable; }

}  // namespace sim
