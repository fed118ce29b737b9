#pragma once
// An event sink writing into memory, and the lines it collected.

#include "driver/events.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_driver {

struct MemorySink {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  quarnell::EventSink sink{file, 0, true};

  MemorySink() = default;
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;
  ~MemorySink() {
    std::fclose(file);
    std::free(buffer);
  }

  std::string text() {
    std::fflush(file);
    return std::string(buffer, size);
  }

  // Every line without its newline; the text must end with one.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string all = text();
    size_t pos = 0;
    while (pos < all.size()) {
      const size_t eol = all.find('\n', pos);
      if (eol == std::string::npos) {
        out.push_back(all.substr(pos) + "<no newline>");
        break;
      }
      out.push_back(all.substr(pos, eol - pos));
      pos = eol + 1;
    }
    return out;
  }
};

// Parses one record keeping the members in their written order.
inline nlohmann::ordered_json parse(const std::string& line) {
  return nlohmann::ordered_json::parse(line);
}

inline std::vector<std::string> keys(const nlohmann::ordered_json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

}  // namespace testing_driver
