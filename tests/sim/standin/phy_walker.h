#pragma once
// The table walk the driver does, written here on its own so that the
// stand-in tables are judged by the format's rules rather than by the
// generator that wrote them: pairs of words; register pairs apply while
// the current branch applies; IF / ELSE-IF remember a condition that the
// next CHECK evaluates; the first matching branch of a block runs, else
// its ELSE; END closes the block.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin_test {

struct Facts {
  uint8_t cut = 2;
  uint8_t rfe = 0;
  uint8_t interface = 2;
  uint8_t package = 0;
};

struct Pair {
  uint32_t addr, value;
  bool operator==(Pair const&) const = default;
};

inline bool condition_matches(uint32_t c, Facts const& f) {
  uint32_t const cut = (c >> 24) & 0xF, pkg = (c >> 12) & 0xF, itf = (c >> 8) & 0xF, rfe = c & 0xFF;
  uint32_t const chip_cut = f.cut ? f.cut : 15, chip_pkg = f.package ? f.package : 15;
  return (cut == 0 || cut == chip_cut) && (pkg == 0 || pkg == chip_pkg) && (itf == 0 || itf == f.interface) &&
         rfe == f.rfe;
}

inline std::vector<Pair> walk(uint32_t const* w, size_t n, Facts const& f) {
  std::vector<Pair> out;
  bool apply = true, matched = false;
  uint32_t condition = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint32_t const a = w[i];
    if (a & 0x80000000) {
      switch ((a >> 28) & 3) {
        case 0:
        case 1: condition = a; break;
        case 2: apply = !matched; break;
        default: apply = true, matched = false; break;
      }
    } else if (a & 0x40000000) {
      if (matched) {
        apply = false;
      } else {
        apply = matched = condition_matches(condition, f);
      }
    } else if (apply) {
      out.push_back({a, w[i + 1]});
    }
  }
  return out;
}

template <size_t N>
std::vector<Pair> walk(uint32_t const (&w)[N], Facts const& f) {
  return walk(w, N, f);
}

}  // namespace standin_test
