#include "app/settings.h"

#include "app/platform.h"
#include "receiver/radio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string_view>

namespace tovarin {
namespace {

// A JSON number as a double; integers beyond 2^53 lose digits but never
// range, which is all the checks below need.
bool number_value(nlohmann::json const& v, double& out) {
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = static_cast<double>(v.get<int64_t>());
    return true;
  }
  if (v.is_number_float()) {
    out = v.get<double>();
    return std::isfinite(out);
  }
  return false;
}

template <typename T>
T clamped(T value, T lo, T hi) {
  return std::min(std::max(value, lo), hi);
}

// The file's bytes, or false with the reason when it is there but cannot be
// read; `missing` tells the quiet case of no file at all. Opened without
// waiting and read only when it is a regular file: a FIFO or a device of
// that name would otherwise hold the start-up before the window opens.
bool read_settings_file(std::string const& path, std::string& text, bool& missing, std::string& why) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    why = std::strerror(errno);
    return false;
  }
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ok = false;
  }
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      why = std::strerror(errno);
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

bool write_all(int fd, std::string const& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The rename is only durable once the folder's entry is on disk too.
void sync_folder(std::string const& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

template <>
void get<bool>(nlohmann::json const& json, char const* key, bool& out) {
  if (!json.is_object()) return;
  const auto it = json.find(key);
  if (it != json.end() && it->is_boolean()) out = it->get<bool>();
}

template <>
void get<int>(nlohmann::json const& json, char const* key, int& out) {
  if (!json.is_object()) return;
  const auto it = json.find(key);
  double value = 0;
  if (it == json.end() || !number_value(*it, value)) return;
  // 2^31 and beyond would wrap or be undefined; such a value is not an int.
  value = std::trunc(value);
  if (value < -2147483648.0 || value > 2147483647.0) return;
  out = static_cast<int>(value);
}

template <>
void get<float>(nlohmann::json const& json, char const* key, float& out) {
  if (!json.is_object()) return;
  const auto it = json.find(key);
  double value = 0;
  if (it == json.end() || !number_value(*it, value)) return;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value < -kMax || value > kMax) return;
  out = static_cast<float>(value);
}

std::string Settings::dir() {
  const std::string path = platform::app_support_dir();
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return path;
}

void Settings::load() {
  const std::string path = dir() + "/settings.json";
  unusable.clear();
  set_aside_pending = false;
  std::string text;
  bool missing = false;
  std::string why;
  if (!read_settings_file(path, text, missing, why)) {
    if (missing) return;
    unusable = "cannot be read: " + why;
    set_aside_pending = true;
    return;
  }
  nlohmann::json j;
  try {
    // Stream extraction takes the first value and leaves what follows it.
    std::istringstream in(text);
    in >> j;
  } catch (std::exception const& e) {
    unusable = std::string("not JSON: ") + e.what();
    set_aside_pending = true;
    return;
  }
  if (!j.is_object()) {
    unusable = "not a JSON object";
    set_aside_pending = true;
    return;
  }
  get(j, "hdzero", hdzero);
  const auto it = j.find("band");
  if (it != j.end() && it->is_string()) {
    const std::string& letter = it->get_ref<std::string const&>();
    if (letter.size() == 1 && std::string_view("RFABEL").find(letter[0]) != std::string_view::npos) {
      band = letter[0];
    }
  }
  // A channel the adapter cannot tune would be tuned again at every start;
  // 0 or less stays as it is: it says "no channel".
  int channel = channel_mhz;
  get(j, "channel_mhz", channel);
  channel_mhz = channel > 0 && !zk::Radio::tunes(channel * 1e6) ? Settings{}.channel_mhz : channel;
  get(j, "wide", wide);
  get(j, "fit", fit);
  fit = clamped(fit, 0, 2);
  get(j, "scale", scale);
  scale = clamped(scale, 0.5f, 1.5f);
  get(j, "stats", stats);
  get(j, "comb", comb);
  get(j, "smooth_lines", smooth_lines);
  get(j, "low_latency", low_latency);
  get(j, "osd", osd);
  get(j, "rate40", rate40);
  get(j, "diversity", diversity);
  diversity = clamped(diversity, 0, 2);
  get(j, "offset_tune", offset_tune);
  get(j, "blind_spot_repair", blind_spot_repair);
  get(j, "gain_auto", gain_auto);
  get(j, "gain_db", gain_db);
  gain_db = clamped(gain_db, 0.0f, 45.0f);
  get(j, "marks", marks);
  marks = clamped(marks, 0, 2);
  get(j, "dji_model", dji_model);
}

void Settings::save() const {
  nlohmann::json j = nlohmann::json::object();
  j["hdzero"] = hdzero;
  j["band"] = std::string(1, band);
  j["channel_mhz"] = channel_mhz;
  j["wide"] = wide;
  j["fit"] = fit;
  j["scale"] = static_cast<double>(scale);
  j["stats"] = stats;
  j["comb"] = comb;
  j["smooth_lines"] = smooth_lines;
  j["low_latency"] = low_latency;
  j["osd"] = osd;
  j["rate40"] = rate40;
  j["diversity"] = diversity;
  j["offset_tune"] = offset_tune;
  j["blind_spot_repair"] = blind_spot_repair;
  j["gain_auto"] = gain_auto;
  j["gain_db"] = static_cast<double>(gain_db);
  j["marks"] = marks;
  j["dji_model"] = dji_model;

  std::string text;
  try {
    text = j.dump(2);
  } catch (std::exception const&) {
    return;  // a band byte that is not UTF-8; nothing sensible to write
  }
  const std::string folder = dir();
  const std::string path = folder + "/settings.json";
  if (set_aside_pending) {
    // The user's file goes aside before anything replaces it; when it
    // cannot, nothing is written this time either. An older kept file of
    // another kind (a file where a folder goes aside) makes way first.
    const std::string bad = path + ".bad";
    bool aside = std::rename(path.c_str(), bad.c_str()) == 0 || errno == ENOENT;
    if (!aside) {
      std::error_code ignored;
      std::filesystem::remove(bad, ignored);
      aside = std::rename(path.c_str(), bad.c_str()) == 0 || errno == ENOENT;
    }
    if (!aside) return;
    set_aside_pending = false;
  }
  // A name of this process's own: a second instance saving at the same
  // moment must not truncate the file this one is about to rename.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool whole = write_all(fd, text) && ::fsync(fd) == 0;
  whole = ::close(fd) == 0 && whole;
  // Only a whole file replaces the old one; what is left of a failed try
  // goes, so that no run leaves its temporary file behind.
  if (!whole || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  sync_folder(folder);
}

std::string Settings::load_warning() const {
  if (unusable.empty()) return "";
  return "settings: " + dir() + "/settings.json " + unusable +
         "; the defaults stand, and the file is kept as settings.json.bad";
}

}  // namespace tovarin
