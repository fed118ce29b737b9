#pragma once
// A fake USB bus of its own for one test: a state file in a fresh folder,
// named by SIM_USB_BUS for the test and every process it starts.

#include "sim/usb/bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

namespace sim::usb::test {

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sim-usb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/bus.json";
    write_bus(path_, nlohmann::json{{"devices", nlohmann::json::array()}});
    ::setenv("SIM_USB_BUS", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SIM_USB_BUS");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Puts devices on the bus and returns the first one's id.
  int plug(nlohmann::json const& dev) {
    update_bus(path_, [&](nlohmann::json& s) { s["devices"].push_back(dev); });
    return dev["id"].get<int>();
  }
  nlohmann::json state() const { return read_bus(path_); }
  nlohmann::json dev(int id) const {
    const nlohmann::json s = state();
    for (auto const& d : s["devices"]) {
      if (d["id"] == id) return d;
    }
    return nullptr;
  }
  void change(int id, std::function<void(nlohmann::json&)> const& f) {
    update_bus(path_, [&](nlohmann::json& s) {
      for (auto& d : s["devices"]) {
        if (d["id"] == id) f(d);
      }
    });
  }

  std::string dir_;
  std::string path_;
};

// The register writes the fake bus recorded, as "addr=value" in hex.
inline std::vector<std::string> register_writes(nlohmann::json const& bus) {
  std::vector<std::string> writes;
  for (auto const& t : bus["transfers"]) {
    if (t["dir"] != "write") continue;
    char line[32];
    std::snprintf(line, sizeof line, "%04x=%x", t["addr"].get<unsigned>(), t["value"].get<unsigned>());
    writes.push_back(line);
  }
  return writes;
}

}  // namespace sim::usb::test
