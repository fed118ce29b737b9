#pragma once
// The Jaguar3 table walk, written here on its own from the format's rules
// so that the stand-in tables are judged by those rules rather than by the
// generator that wrote them: the headline of selectable variants and the
// choice among them for a chip's cut and RFE type, then the pairs that
// apply: IF / ELSE-IF name a variant that the next CHECK compares with the
// chosen one, the first hit of a block runs, ELSE runs when none did, END
// closes the block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace standin_test::j3 {

struct Facts {
  uint8_t cut = 0;
  uint8_t rfe = 0;
};

struct Pair {
  uint32_t addr, value;
  bool operator==(Pair const&) const = default;
};

struct Headline {
  size_t words = 0;                // 0: none
  std::optional<size_t> variant;   // the chosen one; empty: the table cannot be used
};

inline Headline headline(uint32_t const* w, size_t n, Facts const& f) {
  Headline h;
  if (n < 2) {
    h.variant = 0;
    return h;
  }
  size_t pairs = 0;
  while (2 * pairs + 1 < n && w[2 * pairs] >= 0xF0000000u) ++pairs;
  if (2 * pairs + 1 >= n) return h;  // the headline runs to the end
  h.words = 2 * pairs;
  if (pairs == 0) {
    h.variant = 0;
    return h;
  }
  auto find = [&](uint32_t want) -> std::optional<size_t> {
    for (size_t i = 0; i < pairs; ++i) {
      if ((w[2 * i] & 0x0F0000FFu) == want) return i;
    }
    return std::nullopt;
  };
  // The highest cut among the variants of one RFE byte; the later on a tie.
  auto highest = [&](uint32_t rfe) -> std::optional<size_t> {
    std::optional<size_t> best;
    for (size_t i = 0; i < pairs; ++i) {
      if ((w[2 * i] & 0xFF) != rfe) continue;
      if (!best || ((w[2 * i] >> 24) & 0xF) >= ((w[2 * *best] >> 24) & 0xF)) best = i;
    }
    return best;
  };
  if (auto i = find(uint32_t(f.cut & 0xF) << 24 | f.rfe)) {
    h.variant = i;
  } else if (auto j = find(0x0F000000u | f.rfe)) {
    h.variant = j;
  } else if (auto k = highest(f.rfe)) {
    h.variant = k;
  } else {
    h.variant = highest(0xFF);
  }
  return h;
}

inline std::vector<Pair> walk(uint32_t const* w, size_t n, Facts const& f) {
  std::vector<Pair> out;
  const Headline h = headline(w, n, f);
  if (!h.variant) return out;
  const uint32_t target = h.words == 0 ? 0 : w[2 * *h.variant] & 0x0FFFFFFFu;
  bool take = true, matched = false;
  uint32_t condition = 0;
  for (size_t i = h.words; i + 1 < n; i += 2) {
    const uint32_t a = w[i];
    switch (a >> 28) {
      case 0x8:
      case 0x9: condition = a & 0x0FFFFFFFu; break;
      case 0x4: {
        const bool hit = condition == target;
        take = hit && !matched;
        matched = matched || hit;
        break;
      }
      case 0xA: take = !matched; break;
      case 0xB: take = true, matched = false; break;
      default:
        if (take) out.push_back({a, w[i + 1]});
    }
  }
  return out;
}

template <size_t N>
std::vector<Pair> walk(uint32_t const (&w)[N], Facts const& f) {
  return walk(w, N, f);
}

// Every variant the headline lists, as (cut, RFE) facts that choose it.
inline std::vector<Facts> variants(uint32_t const* w, size_t n) {
  std::vector<Facts> out;
  for (size_t i = 0; 2 * i + 1 < n && w[2 * i] >= 0xF0000000u; ++i) {
    out.push_back({uint8_t((w[2 * i] >> 24) & 0xF), uint8_t(w[2 * i] & 0xFF)});
  }
  return out;
}

}  // namespace standin_test::j3
