#pragma once
// Words of Jaguar3 PHY tables for tests: headline variants, the block
// markers and register pairs, and a writer that records what it is given.

#include <cstdint>
#include <utility>
#include <vector>

namespace j3test {

inline uint32_t variant_word(uint8_t cut, uint8_t rfe) {
  return 0xF0000000u | uint32_t(cut & 0xF) << 24 | 0x00FFFF00u | rfe;
}
inline uint32_t if_word(uint8_t cut, uint8_t rfe) {
  return 0x80000000u | uint32_t(cut & 0xF) << 24 | 0x00FFFF00u | rfe;
}
inline uint32_t elif_word(uint8_t cut, uint8_t rfe) {
  return 0x90000000u | uint32_t(cut & 0xF) << 24 | 0x00FFFF00u | rfe;
}
inline constexpr uint32_t kCheck = 0x40000000;
inline constexpr uint32_t kElse = 0xA0000000;
inline constexpr uint32_t kEnd = 0xB0000000;

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

class TableBuilder {
 public:
  TableBuilder& headline(uint8_t cut, uint8_t rfe) {
    words.push_back(variant_word(cut, rfe));
    words.push_back(variants_++);
    return *this;
  }
  TableBuilder& pair(uint32_t address, uint32_t value) {
    words.push_back(address);
    words.push_back(value);
    return *this;
  }
  TableBuilder& branch_if(uint8_t cut, uint8_t rfe) { return marker(if_word(cut, rfe)).marker(kCheck); }
  TableBuilder& branch_elif(uint8_t cut, uint8_t rfe) {
    return marker(elif_word(cut, rfe)).marker(kCheck);
  }
  TableBuilder& branch_else() { return marker(kElse); }
  TableBuilder& end() { return marker(kEnd); }
  TableBuilder& marker(uint32_t w) {
    words.push_back(w);
    words.push_back(0xDEADBEEF);  // never read as a value
    return *this;
  }
  std::vector<uint32_t> words;

 private:
  uint32_t variants_ = 0;
};

}  // namespace j3test
