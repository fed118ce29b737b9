// Outside texts the controller takes in: the URB depth of the environment
// and the receiver's texts that go into the status JSON.

#include "receiver/radio.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  const std::string input(reinterpret_cast<char const*>(data), size);

  const int depth = zk::parse_urb_depth(input.c_str());  // stops at the first NUL, as getenv's text would
  if (depth < 0) std::abort();

  const std::string quoted = zk::jstr(input);
  std::string expected;
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x20) expected.push_back(c);
  }
  bool valid_utf8 = true;
  try {
    (void)nlohmann::json(expected).dump();
  } catch (nlohmann::json::type_error const&) {
    valid_utf8 = false;
  }
  if (valid_utf8) {
    const nlohmann::json parsed = nlohmann::json::parse(quoted);  // throws, and so fails, when not JSON
    if (!parsed.is_string() || parsed.get<std::string>() != expected) std::abort();
  }
  return 0;
}
