#include "app/settings.h"

#include "app/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  nlohmann::json j;
  try {
    // Stream extraction takes the first value and leaves what follows it.
    in >> j;
  } catch (std::exception const&) {
    return;
  }
  get(j, "hdzero", hdzero);
  if (j.is_object()) {
    const auto it = j.find("band");
    if (it != j.end() && it->is_string()) {
      const std::string& text = it->get_ref<std::string const&>();
      if (text.size() == 1 && std::string_view("RFABEL").find(text[0]) != std::string_view::npos) {
        band = text[0];
      }
    }
  }
  get(j, "channel_mhz", channel_mhz);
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

  const std::string path = dir() + "/settings.json";
  const std::string tmp = path + ".tmp";
  std::string text;
  try {
    text = j.dump(2);
  } catch (std::exception const&) {
    return;  // a band byte that is not UTF-8; nothing sensible to write
  }
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  // Only a whole file replaces the old one; a failed rename leaves the
  // temporary file for the next save to overwrite.
  if (written && closed) std::rename(tmp.c_str(), path.c_str());
}

}  // namespace tovarin
