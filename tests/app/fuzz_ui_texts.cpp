// Any bytes as the status and the spectrum texts (split at the first NUL, or
// in the middle): one headless frame of every tab and of the big view must
// draw without an exception or a crash, whatever the members' types.

#include "app/app.h"
#include "app/ui_loop.h"
#include "tests/app/ui_harness.h"
#include "tests/app/ui_private_home.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// A text that does not parse still reaches the window as a value of another
// type, which the readers must take as missing.
nlohmann::json as_value(std::string const& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return nlohmann::json(text);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovarin::test::private_data_home("fuzz-ui");
  static tovarin::test::UiHarness ui;
  static App app;
  if (!app.radio) app.radio = std::make_unique<zk::Radio>();
  const std::string bytes(reinterpret_cast<char const*>(data), size);
  size_t cut = bytes.find('\0');
  if (cut == std::string::npos) cut = bytes.size() / 2;
  app.status = as_value(bytes.substr(0, cut));
  app.spectrum = as_value(bytes.substr(std::min(cut + 1, bytes.size())));
  app.state.store(kAdapterRunning);
  app.settings.channel_mhz = 5800;
  const tovarin::PictureTexture texture{};
  for (int tab = 0; tab < 4; ++tab) {
    app.tab = tab;
    app.select_tab = tab;
    ui.frame([&] { tovarin::draw_window(app, texture, 100.0); });
  }
  return 0;
}
