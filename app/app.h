#pragma once
// The application record shared by the UI thread, the adapter-watch thread
// and the closer thread, and the one picture buffer between the controller's
// frame sink and the texture upload.
//
// Locks: Picture::mutex, App::message_mutex and the log mutex; no thread
// holds two of them at once.

#include "app/adapter.h"
#include "app/settings.h"
#include "receiver/radio.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Picture {
  std::mutex mutex;           // guards every field below
  std::vector<uint8_t> rgba;  // width x height x 4 bytes, rows top first, R G B A
  int width = 0;              // 0 x 0: no picture
  int height = 0;
  uint64_t updates = 0;       // bumped by every frame and every clear
  double time = 0;            // steady-clock seconds of the last frame, 0 after a clear
};

extern Picture g_pic;

// Empties the picture (keeping the storage) and counts that as an update.
void clear_picture();

// Adapter states, written only by the adapter-watch thread.
enum AdapterState : int {
  kAdapterNone = 0,
  kAdapterSwitching = 1,
  kAdapterStarting = 2,
  kAdapterRunning = 3,
  kAdapterFailed = 4,
};

struct App {
  tovarin::Settings settings;             // UI thread only
  std::unique_ptr<zk::Radio> radio;       // made at start-up, never replaced during the run
  std::atomic<int> state{kAdapterNone};
  std::mutex message_mutex;               // guards message and adapter_name
  std::string message;                    // status message shown by the panel
  std::string adapter_name;               // the adapter last found
  std::atomic<bool> quit{false};
  std::atomic<bool> opened{false};        // set after every open; the UI thread takes it with an exchange
  std::thread adapter_thread;
  int tab = 0;                            // 0 Channel, 1 Spectrum, 2 Picture, 3 Radio
  int last_tab = 0;
  int select_tab = -1;
  bool show_panel = true;
  bool adopt_scan = false;                // a scan started here still waits for its result
  bool fullscreen = false;
  int window_x = 100;
  int window_y = 100;
  int window_w = 1280;
  int window_h = 800;
  nlohmann::json status = nlohmann::json::object();    // last parsed status JSON
  nlohmann::json spectrum = nlohmann::json::object();  // last parsed spectrum JSON
  double status_at = 0;
  double spectrum_at = 0;
  std::vector<uint32_t> font;             // the OSD font sheet as loaded
  int font_w = 0;
  int font_h = 0;

  // Sets the status message; an empty text clears it.
  void say(std::string const& text);
  std::string said();
};

// Copies the settings that concern the receiver into the controller; the
// controller takes them up at its next bank or tune. Nothing without one.
void apply_settings(App& app);

// Asks the controller to watch the saved channel (while the adapter runs and
// a channel is saved); an analog watch goes to a scan's measured carrier
// when one lies within 4 MHz. With clear, the old picture goes too.
void watch_current(App& app, bool clear);

// A signal the user clicked (a carrier on the spectrum, a row of the pilots
// table) becomes the saved channel, is saved and watched.
void take_found_signal(App& app, double mhz, bool hdzero);

// The adapter-watch thread's body: finds, switches, opens and reopens the
// adapter until App::quit. A search that throws is logged and tried again
// 4 s later, as a failed open is.
void adapter_watch(App& app);

namespace tovarin::testing {
// Replaces the adapter-watch thread's bus search (an empty function restores
// find_adapter), so that a test can make it fail.
void set_adapter_search(std::function<Adapter()> search);
}  // namespace tovarin::testing
