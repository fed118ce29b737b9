// TOVARIN_SCRIPT with any bytes: parsing never fails, every step time is
// finite, and running the steps (without a controller) never crashes.

#include "app/ui_script.h"
#include "tests/app/ui_private_home.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "watch=" saves the settings: into a folder of the target's own.
  tovarin::test::private_data_home("fuzz-script");
  const std::string_view text(reinterpret_cast<char const*>(data), size);
  tovarin::g_script = tovarin::parse_script(text);
  for (auto& step : tovarin::g_script) {
    if (!std::isfinite(step.at)) std::abort();
    // Shots would write wherever the bytes say.
    if (step.command.rfind("shot=", 0) == 0) step.command = "shot";
  }
  App app;
  int closes = 0;
  tovarin::ScriptWindow window{[&] { ++closes; }, [] { return tovarin::Framebuffer{}; }};
  tovarin::run_script(app, window, 1e308, 0);
  if (!tovarin::g_script.empty() && tovarin::g_script.front().at <= 1e308) std::abort();
  return 0;
}
