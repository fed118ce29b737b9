#pragma once
// A data folder of the process's own, named by XDG_DATA_HOME, for programs
// whose many calls save settings (fuzz targets, benchmarks): made on the
// first call, kept for the rest of the process.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovarin::test {

inline void private_data_home(char const* prefix) {
  static const bool once = [prefix] {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    return true;
  }();
  (void)once;
}

}  // namespace tovarin::test
