#pragma once
// A throw-away home folder: HOME and XDG_DATA_HOME point into it for the
// life of the object, so the application's files land there.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tovarin::test {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovarin-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(TempHome const&) = delete;
  TempHome& operator=(TempHome const&) = delete;

  std::string const& root() const { return root_; }
  // Where the settings and the log live with the variables above.
  std::string app_dir() const { return root_ + "/data/Tovarin"; }

 private:
  std::string root_;
};

inline std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A log file line, "HH:MM:SS L text": two digits, colon, two digits, colon,
// two digits, a blank, a level letter, a blank.
inline bool stamped(std::string const& line) {
  if (line.size() < 11) return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return line[2] == ':' && line[5] == ':' && line[8] == ' ' && std::string("DIWE").find(line[9]) != std::string::npos &&
         line[10] == ' ';
}

inline void write_file(std::string const& path, std::string const& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tovarin::test
