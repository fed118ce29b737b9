// The program's entry point: the USB 3 helper check, start-up, and the
// shutdown that ends the process within about two seconds even when the
// adapter does not let go.

#include "app/adapter.h"
#include "app/app.h"
#include "app/font.h"
#include "app/log_file.h"
#include "app/platform.h"
#include "receiver/analog/types.h"
#include "receiver/log.h"
#include "receiver/radio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Called on a decode thread; a frame may come in parts (row ranges), which
// build up in place over the previous frame.
void frame_sink(zk::Frame const& f) {
  std::lock_guard lock(g_pic.mutex);
  const int width = std::max(f.width, 0);
  const int height = std::max(f.height, 0);
  if (width != g_pic.width || height != g_pic.height) {
    g_pic.width = width;
    g_pic.height = height;
    g_pic.rgba.assign(size_t(width) * size_t(height) * 4, 0);
  }
  const int from = std::clamp(f.row_from, 0, height);
  const int to = std::clamp(f.row_to, 0, height);
  if (from < to && f.rgba != nullptr) {
    const size_t row_bytes = size_t(width) * 4;
    std::memcpy(g_pic.rgba.data() + size_t(from) * row_bytes, f.rgba + size_t(from) * size_t(width),
                size_t(to - from) * row_bytes);
  }
  ++g_pic.updates;
  g_pic.time = steady_s();
}

// Settings are saved before the wait, so leaving without the closer loses
// nothing. Returns only when the closer finished in time.
void shut_down(App& app) {
  app.quit.store(true);
  app.settings.save();
  // The flag outlives a closer that is left behind.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([&app, done] {
    if (app.adapter_thread.joinable()) app.adapter_thread.join();
    app.radio->close();
    done->store(true);
  }).detach();
  for (int i = 0; i < 40 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!done->load()) {
    zk::logf(zk::kWarning, "closing: the adapter did not let go; leaving anyway");
    tovarin::platform::exit_now(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--usb3-switch") == 0) return tovarin::usb3_switch_helper(argc, argv);

  auto app = std::make_unique<App>();
  app->settings.load();
  open_log();
  app->radio = std::make_unique<zk::Radio>(frame_sink);
  load_font(app->font, app->font_w, app->font_h, app->radio->hdz_settings.painter);
  apply_settings(*app);
  app->adapter_thread = std::thread(adapter_watch, std::ref(*app));

  // TODO(window): the window, the toolkit, the picture texture and the main
  // loop (with the script) come here; the adapter-watch thread then starts
  // after the window exists. Until they do, the program starts up and closes
  // at once.
  zk::logf(zk::kInfo, "window: not built yet; closing");

  shut_down(*app);
  zk::logf(zk::kInfo, "Tovarin closed");
  return 0;
}
