// Texts from outside the program: the environment's URB depth and the
// receiver's texts on their way into the status JSON. Kept apart so that
// they can be checked on their own.

#include "receiver/radio.h"

#include <climits>
#include <cmath>

namespace zk {

int parse_urb_depth(char const* text) {
  if (text == nullptr) return 0;
  char const* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value < INT_MAX) value = value * 10 + (*p - '0');  // saturates below
  }
  if (negative || value < 1) return 0;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

double rate_of_shift(int shift) { return std::ldexp(80'000'000.0, -shift); }

std::string jstr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace zk
