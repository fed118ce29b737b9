#pragma once
// The control panel drawn headless on the controller over the simulated
// receiver: widgets of the tab body found by their ids and clicked, the
// controller's status awaited with banks released one by one, and the saved
// settings read back.

#include "app/settings.h"
#include "app/ui_panel.h"
#include "tests/app/radio_fixture.h"
#include "tests/app/ui_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::test {

class PanelFixture : public AppFixture {
 protected:
  std::function<void()> drawer() {
    return [this] { draw_panel(app_, panel_width(app_, 1280)); };
  }
  // Asks the tab bar for a tab and draws until it shows it.
  void show_tab(int tab) {
    app_.select_tab = tab;
    ui_.frame(drawer());
    ui_.frame(drawer());
    ASSERT_EQ(app_.tab, tab);
  }
  std::optional<ImVec2> find(std::vector<UiHarness::IdStep> const& path) {
    return ui_.find("panel/tabbody_", path, drawer());
  }
  bool click(std::vector<UiHarness::IdStep> const& path) {
    const auto at = find(path);
    if (!at) return false;
    ui_.click(at->x, at->y, drawer());
    return true;
  }
  // The controller's status once pred holds.
  nlohmann::json status_when(std::function<bool(nlohmann::json const&)> const& pred) {
    nlohmann::json s;
    eventually([&] {
      control().step(1);
      s = status();
      return pred(s);
    }, std::chrono::seconds(30));
    return s;
  }
  std::string settings_path() const { return home_.app_dir() + "/settings.json"; }
  bool saved_file() const { return std::filesystem::exists(settings_path()); }
  Settings saved() const {
    Settings s;
    s.load();
    return s;
  }

  UiHarness ui_;
};

}  // namespace tovarin::test
