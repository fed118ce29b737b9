// The adapter-watch thread: the only place that opens, closes and reopens
// the controller, so the UI thread never waits on USB.

#include "app/adapter.h"
#include "app/app.h"
#include "app/platform.h"
#include "receiver/log.h"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>

namespace {

std::mutex g_search_mutex;
std::function<tovarin::Adapter()> g_search;

tovarin::Adapter search_bus() {
  std::function<tovarin::Adapter()> search;
  {
    std::lock_guard lock(g_search_mutex);
    search = g_search;
  }
  return search ? search() : tovarin::find_adapter();
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_name(App& app, std::string const& name) {
  std::lock_guard lock(app.message_mutex);
  app.adapter_name = name;
}

bool name_differs(App& app, std::string const& name) {
  std::lock_guard lock(app.message_mutex);
  return app.adapter_name != name;
}

// The open's failure as the user and the log see it.
void open_failed(App& app, std::string const& what) {
  zk::logf(zk::kError, "open failed: %s", what.c_str());
  app.state.store(kAdapterFailed);
  app.say("Could not start the adapter: " + (what.empty() ? std::string("unknown error") : what));
}

}  // namespace

void adapter_watch(App& app) {
  using tovarin::platform::sleep_scaled;
  using tovarin::platform::time_scale;
  int tries = 0;         // switch requests for this appearance of the adapter
  double retry_at = 0;   // no search and no open before this

  while (!app.quit.load()) {
    sleep_scaled(0.3);

    if (app.state.load() == kAdapterRunning) {
      if (!app.radio->dead()) continue;
      zk::logf(zk::kWarning, "radio: stopped (adapter lost or stream failed); reopening");
      app.radio->close();
      clear_picture();
      app.say("The adapter stopped. Looking for it again...");
      tries = 0;
      app.state.store(kAdapterNone);
      continue;
    }
    if (now_s() < retry_at) continue;

    tovarin::Adapter adapter;
    try {
      adapter = search_bus();
    } catch (std::exception const& e) {
      // Out of memory, or a bus library in trouble: the thread must live on
      // to find the adapter later.
      zk::logf(zk::kError, "adapter search failed: %s", e.what());
      retry_at = now_s() + 4.0 * time_scale();
      continue;
    } catch (...) {
      zk::logf(zk::kError, "adapter search failed: %s", "unknown error");
      retry_at = now_s() + 4.0 * time_scale();
      continue;
    }
    if (!adapter.found) {
      app.state.store(kAdapterNone);
      app.say("");
      tries = 0;
      continue;
    }
    const std::string name = adapter.name();
    if (name_differs(app, name) || app.state.load() == kAdapterNone) {
      zk::logf(zk::kInfo, "adapter: %s on bus %d port %s, %s", name.c_str(), adapter.bus, adapter.port.c_str(),
               adapter.usb3 ? "USB 3" : "USB 2");
    }
    set_name(app, name);

    // Video needs USB 3. Two tries per appearance on the bus, the second
    // forced; after that the adapter is used on USB 2.
    if (adapter.chip == 0xB812 && !adapter.usb3 && tries < 2) {
      app.state.store(kAdapterSwitching);
      app.say("Switching " + name + " to USB 3...");
      ++tries;
      zk::logf(zk::kInfo, "usb3 switch: asking (try %d)", tries);
      bool requested = false;
      const std::string result = tovarin::switch_to_usb3(adapter, tries == 2, &requested);
      zk::logf(zk::kInfo, "usb3 switch: %s", result.c_str());
      if (requested) {
        sleep_scaled(3.0);  // the adapter drops off the bus and comes back
        continue;
      }
    }

    app.state.store(kAdapterStarting);
    app.say("Starting the radio...");
    try {
      app.radio->open(-1);
    } catch (std::exception const& e) {
      open_failed(app, e.what());
      retry_at = now_s() + 4.0 * time_scale();
      continue;
    } catch (...) {
      open_failed(app, "");
      retry_at = now_s() + 4.0 * time_scale();
      continue;
    }
    app.state.store(kAdapterRunning);
    app.say("");
    app.opened.store(true);
  }
}

namespace tovarin::testing {

void set_adapter_search(std::function<Adapter()> search) {
  std::lock_guard lock(g_search_mutex);
  g_search = std::move(search);
}

}  // namespace tovarin::testing
