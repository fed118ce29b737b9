// settings.json with any bytes: the loader must give defaults or in-range
// values and never throw.

#include "app/settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process, and later inputs overwrite the same file. mkdtemp fills in the X's
  // inside pattern itself, and the variable is set before dir() is asked for the folder.
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    return tovarin::Settings::dir();
  }();
  std::FILE* f = std::fopen((folder + "/settings.json").c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  tovarin::Settings s;
  s.load();
  // Written as what must hold, not as what must not: a NaN scale or gain fails each comparison and
  // so counts as out of range.
  const bool in_range = s.fit >= 0 && s.fit <= 2 && s.diversity >= 0 && s.diversity <= 2 && s.marks >= 0 &&
                        s.marks <= 2 && s.scale >= 0.5f && s.scale <= 1.5f && s.gain_db >= 0.0f &&
                        s.gain_db <= 45.0f && std::string("RFABEL").find(s.band) != std::string::npos;
  if (!in_range) std::abort();
  return 0;
}
