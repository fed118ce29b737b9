/*
 * Derives the keys of named random streams and builds the table that turns hash bits into normal
 * draws. The table holds the inverse normal distribution at evenly spaced probabilities, rescaled
 * to unit power, and is the only state kept here; a key depends on nothing but its arguments.
 */
#include "sim/air/rng.h"

#include <cmath>
#include <vector>

namespace sim {

// For one seed and name, two different indices never share a key, because hash2 is a bijection of
// its position while its key is fixed.
uint64_t stream_key(uint64_t seed, const char* name, uint64_t index) {
  // FNV-1a over the name keeps keys of different streams apart.
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char* p = name; *p; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
  }
  return hash3(mix64(seed), h, index);
}

namespace {

// Inverse of the normal distribution function (P. J. Acklam's rational
// approximation, relative error below 1.2e-9: far finer than the table).
double inverse_normal(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                             -2.759285104469687e+02, 1.383577518672690e+02,
                             -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                             -1.556989798598866e+02, 6.680131188771972e+01,
                             -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                             -2.400758277161838e+00, -2.549732539343734e+00,
                             4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                             2.445134137142996e+00, 3.754408661907416e+00};
  const double lo = 0.02425;
  // p must lie strictly between 0 and 1: the logarithm has no finite value at 0.
  if (p < lo) {
    const double q = std::sqrt(-2 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  // The upper tail mirrors the lower one: p = 0.99 returns minus the value at 0.01, so the
  // recursion is one level deep.
  if (p > 1 - lo) return -inverse_normal(1 - p);
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

std::vector<float> make_gauss_table() {
  // The size must match the 16-bit masks with which cgauss indexes the table.
  std::vector<float> t(65536);
  double power = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Bin middles keep p off 0 and 1: it runs from 0.5/65536 to 65535.5/65536.
    const double x = inverse_normal((double(i) + 0.5) / 65536.0);
    t[i] = static_cast<float>(x);
    power += x * x;
  }
  const double scale = 1.0 / std::sqrt(power / 65536.0);
  for (float& v : t) v = static_cast<float>(v * scale);
  return t;
}

}  // namespace

const float* gauss_table() {
  // Built on the first call, which the language makes thread-safe, and unchanged afterwards, so
  // callers may keep the pointer.
  static const std::vector<float> table = make_gauss_table();
  return table.data();
}

}  // namespace sim
