#pragma once
// Whole numbers from the environment in atoi's form (leading blanks, a
// sign, digits; anything else ends the number, none gives 0), but
// saturating at the int range instead of overflowing.

#include <climits>
#include <cstdint>

namespace wsdr {

inline int env_int(char const* s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > int64_t(INT_MAX) + 1) v = int64_t(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return int(v);
}

}  // namespace wsdr
