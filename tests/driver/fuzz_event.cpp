// Event records with text values from the input.  Every line must be valid
// JSON within the cap, and every text must come back unchanged, or as null
// when the record had no room for it.
//
// Input: the first byte repeats the texts (to reach the cap); the rest is
// split at NUL bytes into texts.  Bytes of 0x80 and above are copied into
// records unchanged and need not form UTF-8, which a strict JSON reader
// refuses; the check maps them to 'a' in the line and in the texts alike,
// which leaves the structure of the line as it was.

#include "driver/events.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string ascii(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'a';
  }
  return s;
}

[[noreturn]] void fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "fuzz_driver_event: %s\n%.300s\n", what, line.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int reps = 1 + data[0] % 64;
  std::vector<std::string> texts;
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  texts.push_back(current);

  std::vector<std::string> names;
  std::vector<const std::string*> values;
  for (int r = 0; r < reps; ++r) {
    for (const auto& t : texts) {
      names.push_back("s" + std::to_string(names.size()));
      values.push_back(&t);
    }
  }

  char* buffer = nullptr;
  size_t length = 0;
  FILE* file = open_memstream(&buffer, &length);
  quarnell::EventSink sink{file, 0, true};
  {
    quarnell::Ev ev(sink, "fuzz");
    for (size_t i = 0; i < names.size(); ++i) {
      ev.f(names[i].c_str(), values[i]->c_str());
      ev.f("n", static_cast<long long>(i) - 5).hexf("h", i * 0x9e3779b97f4a7c15ull, int(i % 20));
    }
  }
  std::fclose(file);
  const std::string all(buffer, length);
  std::free(buffer);

  if (all.size() > quarnell::Ev::kCap) fail("record over the cap", all);
  if (all.empty() || all.back() != '\n' || all.find('\n') != all.size() - 1) {
    fail("not exactly one line", all);
  }
  const std::string line = ascii(all.substr(0, all.size() - 1));
  nlohmann::ordered_json record;
  try {
    record = nlohmann::ordered_json::parse(line);
  } catch (const std::exception& e) {
    fail(e.what(), line);
  }

  bool refused = false;
  size_t next = 0;
  for (const auto& item : record.items()) {
    const std::string& key = item.key();
    if (key == "ev" || key == "n" || key == "h" || key == "truncated") continue;
    // Fields the cap refused are missing; the others keep their order.
    while (next < names.size() && names[next] != key) {
      ++next;
      refused = true;
    }
    if (next == names.size()) fail("unknown or misplaced field", line);
    if (item.value().is_null()) {
      refused = true;
    } else if (item.value() != ascii(*values[next])) {
      fail("text changed", line);
    }
    ++next;
  }
  if (next < names.size()) refused = true;
  if (refused && !record.contains("truncated")) fail("refused field without truncated", line);
  return 0;
}
