// The real program on the emulated adapter under a display: the sampler
// and the driver bring the emulated RTL8812BU up on the fake bus and the
// window shows the picture on the synthetic air.

#include "tests/app/temp_home.h"
#include "tests/app/window/pointer.h"
#include "tests/app/window/program_run.h"
#include "tests/app/window/screenshot.h"
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace {

using nlohmann::json;
using tovarin::test::log_lines;
using tovarin::test::read_file;
using tovarin::test::run_program;
using tovarin::test::TempHome;
using tovarin::test::write_file;
using tovarin::test::count_near;
using tovarin::test::count_tinted;
using tovarin::test::Image;
using tovarin::test::load_ppm;
using tovarin::test::Rgb;
using tovarin::test::steady_s;


constexpr Rgb kLive{64, 200, 110};
constexpr Rgb kPanel{20, 21, 25};

class emu_window : public sim::usb::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    tovarin::test::pointer_to_corner();
    env_["LP_NUM_THREADS"] = "1";
  }
  std::string file(char const* name) const { return home_.root() + "/" + name; }
  std::string log_path() const { return home_.app_dir() + "/tovarin.log"; }

  // The emulated RTL8812BU at a place on the bus no other process shares
  // (the driver locks adapters by their place), its air at a quarter of
  // real time, and the scene on the air.
  int adapter_with_scene(json const& scene, int speed = LIBUSB_SPEED_SUPER) {
    json d = sim::usb::device(0x0BDA, 0xB812, 20 + int(::getpid() % 200), {2, 1, 4}, speed);
    d["chip"] = {{"model", "rtl8822b"}, {"pacing", {{"mode", "consumed"}, {"cap", 0.25}}}};
    d["back_after_s"] = 0.5;
    const int id = plug(d);
    write_file(file("scene.json"), scene.dump());
    env_["SIM_SCENE"] = file("scene.json");
    return id;
  }

  struct Run {
    int status = -100;
    std::vector<std::string> log;
  };

  // Runs the program with the script; one still going after 60 s is killed
  // (a safety net for a broken case, not a timing check).
  // `at`: what the test does to the bus while the program runs, at seconds
  // after its start.
  Run run(std::string const& script, std::vector<std::pair<double, std::function<void()>>> at = {}) {
    std::map<std::string, std::string> changes = env_;
    changes["TOVARIN_SCRIPT"] = script;
    size_t next = 0;
    Run r;
    r.status = run_program(TOVARIN_EMU_PROGRAM, changes, file("stderr.txt"), 60, [&](double t) {
      if (next < at.size() && t >= at[next].first) at[next++].second();
    });
    r.log = log_lines(log_path());
    return r;
  }

  TempHome home_;
  std::map<std::string, std::string> env_;
};

const json kBars = {{"noise_db", -60},
                   {"emitters", json::array({{{"type", "fm_video"},
                                             {"mhz", 5800},
                                             {"standard", "PAL"},
                                             {"content", "bars75"},
                                             {"level_db", -30}}})}};

// The eight 75 % bars across the picture rectangle (420,77.5)-(1280,722.5),
// each sampled at its centre.
void expect_bars(Image const& img) {
  const Rgb bars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                       {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    const int x = int(420 + 107.5 * (i + 0.5));
    const Rgb p = img.at(x, 400);
    EXPECT_TRUE(near(p, bars[i], 16)) << "bar " << i << ": " << p.r << "," << p.g << "," << p.b;
  }
}

bool has_line(std::vector<std::string> const& log, std::string const& text) {
  return std::find(log.begin(), log.end(), text) != log.end();
}

TEST_F(emu_window, PalBarsThroughTheRealDriverAndSampler) {
  adapter_with_scene(kBars);
  const std::string shot = file("w.ppm");
  const Run r = run("1:watch=5800;12:shot=" + shot + ";13:quit");
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.back(), "Tovarin closed");
  const auto img = load_ppm(shot);
  ASSERT_TRUE(img) << read_file(file("stderr.txt"));
  EXPECT_GT(count_tinted(*img, 0, 35, 420, 60, kLive, kPanel), 50) << "\"Watching F4 (5800 MHz)\" in the live colour";
  EXPECT_GT(count_near(*img, 442, 22, 453, 33, kLive), 50) << "the pill's dot";
  expect_bars(*img);
}

TEST_F(emu_window, AUsb2AdapterIsSwitchedByTheHelperThenShowsPictures) {
  adapter_with_scene(kBars, LIBUSB_SPEED_HIGH);
  const std::string shot = file("s.ppm");
  const Run r = run("6:watch=5800;17:shot=" + shot + ";18:quit");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_line(r.log, "usb3 switch: requested")) << read_file(log_path());
  const auto img = load_ppm(shot);
  ASSERT_TRUE(img) << read_file(file("stderr.txt"));
  expect_bars(*img);
}

TEST_F(emu_window, UnpluggedAndBackThePicturesComeBack) {
  const int id = adapter_with_scene(kBars);
  const std::string shot = file("u.ppm");
  const Run r = run("1:watch=5800;17:shot=" + shot + ";18:quit",
                    {{6.0, [&] { change(id, [](json& d) { d["away_until"] = steady_s() + 2.0; }); }}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_line(r.log, "radio: stopped (adapter lost or stream failed); reopening")) << read_file(log_path());
  const auto img = load_ppm(shot);
  ASSERT_TRUE(img) << read_file(file("stderr.txt"));
  expect_bars(*img);
}

}  // namespace
