#pragma once
// The user's choices, kept in settings.json in the application's folder.
// Read once at start-up, written whole after every change. What cannot be
// read keeps its value and what cannot be written is simply not written; a
// file that is there but cannot be used is never overwritten, though: the
// first save moves it aside as settings.json.bad, and the start-up logs why
// once the log is open.

#include <nlohmann/json.hpp>

#include <string>

namespace tovarin {

struct Settings {
  bool hdzero = false;        // channel system: analog, or HDZero
  char band = 'R';            // R, F, A, B, E or L
  int channel_mhz = 0;        // saved channel; 0 or less means none
  bool wide = false;          // picture at 16:9, else 4:3
  int fit = 0;                // picture fit mode, 0..2
  float scale = 1.0f;         // picture size factor, 0.5..1.5
  bool stats = true;          // status pill over the picture
  bool comb = true;           // picture switches
  bool smooth_lines = true;
  bool low_latency = true;
  bool osd = true;            // paint the flight controller's OSD
  bool rate40 = true;         // analog watch at 40 MS/s, else 20 MS/s
  int diversity = 1;          // 0 antenna A, 1 combine, 2 the better one
  bool offset_tune = true;
  bool blind_spot_repair = true;
  bool gain_auto = true;
  float gain_db = 30.0f;      // manual gain, 0..45 dB
  int marks = 0;              // channel-mark mode of the spectrum plot, 0..2
  int dji_model = 0;          // DJI channel plan the marks show

  // The settings folder, created with its parents on every call (errors
  // ignored); returned whether or not it exists now.
  static std::string dir();
  void load();
  // Written to a file of this process's own beside settings.json, synced,
  // then renamed over it, so that two instances never mix their files and a
  // crash leaves the old file or the new one, never a cut one.
  void save() const;

  // After load(): one line for the log when settings.json was there but
  // could not be used ("" otherwise). The log opens after the settings are
  // loaded, so the start-up writes it then.
  std::string load_warning() const;

  // Bookkeeping of load and save, not settings (never written to the file):
  // why the file load() found could not be used ("" when it could, or when
  // there was none), and whether that file still waits for the first save
  // to move it aside.
  std::string unusable{};
  mutable bool set_aside_pending = false;
};

// Stores json[key] in out when json is an object holding key and the value
// converts to T (bool, int or float); otherwise out keeps its value. A bool
// takes only true and false; a number takes any JSON number whose value (an
// int's after truncation toward zero) fits T, and true or false as 1 or 0.
template <typename T>
void get(nlohmann::json const& json, char const* key, T& out);
template <>
void get<bool>(nlohmann::json const& json, char const* key, bool& out);
template <>
void get<int>(nlohmann::json const& json, char const* key, int& out);
template <>
void get<float>(nlohmann::json const& json, char const* key, float& out);

}  // namespace tovarin
