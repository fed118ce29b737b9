// The program's window under a display: the simulated program (and a
// stand-in picture program) driven by TOVARIN_SCRIPT, checked through its
// screenshots, its log, its settings file and its exit status.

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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace {

using nlohmann::json;
using tovarin::test::lines_of;
using tovarin::test::log_lines;
using tovarin::test::read_file;
using tovarin::test::run_program;
using tovarin::test::stamped;
using tovarin::test::TempHome;
using tovarin::test::write_file;
using tovarin::test::count_near;
using tovarin::test::count_tinted;
using tovarin::test::Image;
using tovarin::test::load_ppm;
using tovarin::test::Rgb;
using tovarin::test::steady_s;


// The box around the pixels of an area that a check picks.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
  double cx() const { return (x0 + x1) / 2.0; }
  double cy() const { return (y0 + y1) / 2.0; }
};
Box box_where(Image const& img, int x0, int y0, int x1, int y1, std::function<bool(Rgb)> const& pick) {
  Box box;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (!pick(img.at(x, y))) continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
    }
  }
  return box;
}
// Every pixel that is not black.
Box lit_box(Image const& img, int x0, int y0, int x1, int y1) {
  return box_where(img, x0, y0, x1, y1, [](Rgb p) { return p.r + p.g + p.b != 0; });
}
Box near_box(Image const& img, int x0, int y0, int x1, int y1, Rgb want, int tol = 8) {
  return box_where(img, x0, y0, x1, y1, [&](Rgb p) { return near(p, want, tol); });
}

constexpr Rgb kAccent{245, 115, 26};
constexpr Rgb kWarn{245, 130, 40};
constexpr Rgb kLive{64, 200, 110};
constexpr Rgb kAmber{240, 180, 40};
constexpr Rgb kGrey{150, 150, 160};
constexpr Rgb kMessage{120, 120, 130};
constexpr Rgb kPanel{20, 21, 25};

// Free pacing at most at real time: a loaded machine slows the simulated
// stream down instead of dropping banks, so every step and every line is
// seen whatever the load.
const json kUnhurried = {{"pacing", "free"}, {"speed", 1}};
// A quarter of real time: slow enough that the test build's decoder keeps
// up with a colour picture on a loaded machine, so no blocks are lost.
const json kQuarterSpeed = {{"pacing", "free"}, {"speed", 0.25}};
constexpr Rgb kBlack{0, 0, 0};
// Nothing on the air but the floor.
const json kQuiet = {{"noise_db", -60}, {"emitters", json::array()}};

struct ProgramRun {
  int status = -100;        // exit status; -1 killed or ended by a signal
  double quit_to_exit = -1;  // seconds from "script: quit" in the log to the exit
  std::vector<std::string> log;  // texts of the log lines, without stamp and level
};

// Named so that ctest lists the cases as app.window.*.
class window : public sim::usb::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    tovarin::test::pointer_to_corner();
    // Xvfb's software renderer would otherwise take a thread a core, which
    // starves the simulated program's decoder on a busy machine.
    env_["LP_NUM_THREADS"] = "1";
  }
  std::string file(char const* name) const { return home_.root() + "/" + name; }
  std::string log_path() const { return home_.app_dir() + "/tovarin.log"; }

  // An adapter on the bus (the RTL8812BU on USB 3 unless given), and the
  // scene on the air.
  void adapter_with_scene(json const& scene) {
    adapter_with_scene(sim::usb::device(0x0BDA, 0xB812, 2, {2, 1, 4}, LIBUSB_SPEED_SUPER), scene);
  }
  void adapter_with_scene(json const& device, json const& scene) {
    plug(device);
    write_file(file("scene.json"), scene.dump());
    env_["SIM_SCENE"] = file("scene.json");
  }

  // Runs a program with the script; a run still going after 40 s is killed
  // (a safety net for a broken case, not a timing check).
  ProgramRun run(char const* program, std::string const& script, bool display = true) {
    std::map<std::string, std::string> changes = env_;
    changes["TOVARIN_SCRIPT"] = script;
    if (!display) {
      changes["DISPLAY"] = "";
      changes["WAYLAND_DISPLAY"] = "";
    }
    double quit_at = -1;
    double ended = 0;
    ProgramRun r;
    r.status = run_program(program, changes, file("stderr.txt"), 40, [&](double t) {
      ended = t;
      if (quit_at < 0 && read_file(log_path()).find(" script: quit\n") != std::string::npos) quit_at = t;
    });
    if (quit_at >= 0) r.quit_to_exit = ended - quit_at;
    r.log = log_lines(log_path());
    return r;
  }

  static bool has_line(ProgramRun const& r, std::string const& text) {
    return std::find(r.log.begin(), r.log.end(), text) != r.log.end();
  }

  TempHome home_;
  std::map<std::string, std::string> env_;
};

TEST_F(window, NoAdapter) {
  const std::string shot = file("a.ppm");
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "1:shot=" + shot + ";2:quit");
  EXPECT_EQ(r.status, 0);
  const auto img = load_ppm(shot);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->header, "P6\n1280 800\n255\n");
  EXPECT_EQ(img->pixels.size(), 3'072'000u);

  // The big view: black but for the grey message in its middle.
  int other = 0;
  for (int y = 0; y < 800; ++y) {
    for (int x = 420; x < 1280; ++x) {
      const Rgb p = img->at(x, y);
      other += p.r > kMessage.r + 8 || p.g > kMessage.g + 8 || p.b > kMessage.b + 8;
    }
  }
  EXPECT_EQ(other, 0);
  EXPECT_GT(count_tinted(*img, 420, 0, 1280, 800, kMessage, kBlack), 50);
  const Box message = lit_box(*img, 420, 0, 1280, 800);
  ASSERT_FALSE(message.empty());
  EXPECT_NEAR(message.cx(), 850, 10);
  EXPECT_NEAR(message.cy(), 400, 10);

  // The panel.
  EXPECT_TRUE(near(img->at(410, 790), kPanel, 3));
  EXPECT_GT(count_tinted(*img, 0, 0, 140, 45, kAccent, kPanel), 30) << "the product name";
  EXPECT_GT(count_near(*img, 0, 60, 420, 110, kAccent), 500) << "a selected tab";
  EXPECT_GT(count_tinted(*img, 0, 35, 420, 60, kGrey, kPanel), 50) << "the status line";

  std::vector<std::string> wanted = {"Tovarin starting", "script: shot=" + shot, "script: quit", "Tovarin closed"};
  std::vector<std::string> seen;
  for (auto const& text : r.log) {
    if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) seen.push_back(text);
  }
  EXPECT_EQ(seen, wanted);
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.back(), "Tovarin closed");
  for (auto const& line : lines_of(read_file(log_path()))) {
    EXPECT_TRUE(stamped(line)) << line;
    // The font sheet drawn by the build lies beside the program and is taken.
    EXPECT_EQ(line.find("osd:"), std::string::npos) << line;
    // The bus is empty: nothing found, nothing said.
    EXPECT_EQ(line.find("adapter:"), std::string::npos) << line;
  }
  // Saved at shutdown.
  EXPECT_FALSE(read_file(home_.app_dir() + "/settings.json").empty());
}

TEST_F(window, HiddenPanel) {
  const std::string shot = file("p.ppm");
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "0:panel;1:shot=" + shot + ";1:quit");
  EXPECT_EQ(r.status, 0);
  const auto img = load_ppm(shot);
  ASSERT_TRUE(img);
  // The message without the "Menu" button's corner.
  const Box message = lit_box(*img, 0, 0, 1280 - 90, 800 - 46);
  ASSERT_FALSE(message.empty());
  EXPECT_NEAR(message.cx(), 640, 10);
  EXPECT_NEAR(message.cy(), 400, 10);
  const Box menu = lit_box(*img, 1280 - 90, 800 - 46, 1280, 800);
  EXPECT_FALSE(menu.empty()) << "a \"Menu\" button in the corner";
}

TEST_F(window, NoDisplay) {
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "0:quit", /*display=*/false);
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.front(), "Tovarin starting");
  for (auto const& text : r.log) {
    EXPECT_EQ(text.rfind("script:", 0), std::string::npos) << text;
    EXPECT_NE(text, "Tovarin closed");
  }
}

TEST_F(window, AdapterWhoseCloseHangs) {
  adapter_with_scene({{"noise_db", -60}, {"emitters", json::array()}, {"receiver", {{"hang_close", true}}}});
  // Late enough that even a loaded machine has opened the adapter.
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "3:quit");
  EXPECT_EQ(r.status, 0);
  ASSERT_GE(r.quit_to_exit, 0);
  EXPECT_LT(r.quit_to_exit, 5.0);
  EXPECT_TRUE(has_line(r, "closing: the adapter did not let go; leaving anyway"));
  EXPECT_FALSE(has_line(r, "Tovarin closed"));
  // Settings were saved before the wait.
  EXPECT_FALSE(read_file(home_.app_dir() + "/settings.json").empty());
}

TEST_F(window, AdapterLeftOnUsb2) {
  // The switch helper declines in two ways, both ending with the adapter
  // opened on its USB 2 link.
  struct {
    char const* name;
    uint32_t reg_c4;  // the chip's USB 3 switch register
  } const cases[] = {
      {"a switch asked for before: already_tried", 0x00190400},
      {"a chip without the switch: unsupported", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bus and log for each case.
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    std::filesystem::remove(log_path());
    json d = sim::usb::device(0x0BDA, 0xB812, 2, {2, 1, 4}, LIBUSB_SPEED_HIGH);
    sim::usb::set_reg(d, 0x00C4, c.reg_c4, 4);
    adapter_with_scene(d, kQuiet);
    const std::string shot = file("u.ppm");
    const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "3:shot=" + shot + ";3:quit");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r, "usb3 switch: not switched (exit 0)"));
    const auto img = load_ppm(shot);
    ASSERT_TRUE(img);
    // "The adapter is on USB 2: video needs USB 3 (...)", over two lines.
    EXPECT_GT(count_tinted(*img, 0, 35, 420, 70, kWarn, kPanel), 100);
  }
}

TEST_F(window, SimulatedAdapterWithAnFmCarrier) {
  // A carrier 10 MHz wide around 5800 MHz that carries no video: the sweep
  // finds it and offers it for watching, and no decoder ever locks on it, so
  // the shots do not depend on how soon a picture would come. (Every FM
  // video carrier of the simulated air locks the analog decoder, down to
  // levels where the sweep no longer sees a carrier.)
  adapter_with_scene(
      {{"noise_db", -60},
       {"receiver", kUnhurried},
       {"emitters", json::array({{{"type", "noise_band"}, {"mhz", 5800}, {"width_mhz", 10}, {"level_db", -30}}})}});
  const std::string watch = file("w.ppm");
  const std::string spectrum = file("s.ppm");
  // The first pass of the sweep can take seconds on a loaded machine: what
  // it draws is checked on a shot taken well after it.
  const std::string swept = file("d.ppm");
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "1:watch=5800;2.5:shot=" + watch + ";3:tab=spectrum;4.5:shot=" +
                                                    spectrum + ";8:shot=" + swept + ";8:quit");
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.back(), "Tovarin closed");
  const json settings = json::parse(read_file(home_.app_dir() + "/settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("channel_mhz", 0), 5800);
  EXPECT_EQ(settings.value("hdzero", true), false);

  const auto w = load_ppm(watch);
  ASSERT_TRUE(w);
  EXPECT_GT(count_tinted(*w, 0, 35, 420, 60, kWarn, kPanel), 50) << "the status line in the warning colour";
  EXPECT_GT(count_near(*w, 442, 22, 453, 33, kWarn), 50) << "the pill's dot";
  EXPECT_EQ(count_near(*w, 420, 0, 1280, 60, kWarn, 40), count_near(*w, 437, 17, 458, 38, kWarn, 40))
      << "a dot of radius 5 near (447, 27)";
  EXPECT_GT(count_tinted(*w, 455, 12, 800, 42, {235, 235, 235}, kBlack), 50) << "the pill's text";
  EXPECT_GT(count_tinted(*w, 420, 300, 1280, 500, kMessage, kBlack), 50) << "the big view's message";

  const auto s = load_ppm(spectrum);
  ASSERT_TRUE(s);
  constexpr Rgb kPlot{14, 15, 20};
  constexpr Rgb kGrid{31, 32, 37};
  EXPECT_TRUE(near(s->at(1260, 400), kPlot, 3));
  // The 0 dB line from x 470 to 1240; the trace of a quiet band runs along
  // it and covers part of it.
  EXPECT_GT(count_near(*s, 470, 714, 1241, 715, kGrid, 3), 100) << "the 0 dB line";
  EXPECT_EQ(count_near(*s, 470, 713, 1241, 714, kGrid, 3) + count_near(*s, 470, 715, 1241, 716, kGrid, 3), 0)
      << "one pixel high";
  EXPECT_TRUE(near(s->at(1250, 714), kPlot, 3)) << "the 0 dB line ends at 1240";
  // The 5700 MHz line: a column of lit pixels about x 626 down the plot.
  int lit_rows = 0;
  for (int y = 100; y < 700; ++y) {
    bool lit = false;
    for (int x = 624; x <= 628; ++x) lit = lit || s->at(x, y).b > kPlot.b + 3;
    lit_rows += lit;
  }
  EXPECT_GT(lit_rows, 550) << "the 5700 MHz line";
  EXPECT_GT(count_tinted(*s, 465, 5, 900, 30, {220, 220, 230}, kPlot), 50) << "the title";
  EXPECT_GT(count_tinted(*s, 0, 35, 420, 60, kAmber, kPanel), 50) << "the status line in amber";

  const auto d = load_ppm(swept);
  ASSERT_TRUE(d);
  EXPECT_GT(count_near(*d, 470, 60, 1240, 720, {250, 140, 50}, 8), 300) << "the trace across the band";
  // The carrier's dot, the only thing in the live colour in the plot.
  const Box dot = near_box(*d, 470, 40, 1241, 730, kLive);
  ASSERT_FALSE(dot.empty()) << "the carrier's dot";
  EXPECT_NEAR(dot.cx(), 867, 4);
  EXPECT_LE(dot.x1 - dot.x0, 10) << "one dot of radius 4.5";
  EXPECT_LE(dot.y1 - dot.y0, 10) << "one dot of radius 4.5";
}

TEST_F(window, PalBarsEndToEnd) {
  adapter_with_scene({{"noise_db", -60},
                      {"receiver", kQuarterSpeed},
                      {"emitters", json::array({{{"type", "fm_video"},
                                                 {"mhz", 5800},
                                                 {"standard", "PAL"},
                                                 {"content", "bars75"},
                                                 {"level_db", -30}}})}});
  const std::string shot = file("e.ppm");
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM, "1:watch=5800;5:shot=" + shot + ";5:quit");
  EXPECT_EQ(r.status, 0);
  const auto img = load_ppm(shot);
  ASSERT_TRUE(img);
  EXPECT_GT(count_tinted(*img, 0, 35, 420, 60, kLive, kPanel), 50) << "\"Watching F4 (5800 MHz)\" in the live colour";
  EXPECT_GT(count_near(*img, 442, 22, 453, 33, kLive), 50) << "the pill's dot";
  // 75 % bars: yellow and blue somewhere in the picture's rectangle.
  EXPECT_GT(count_near(*img, 420, 78, 1280, 722, {191, 191, 0}, 40), 2000);
  EXPECT_GT(count_near(*img, 420, 78, 1280, 722, {0, 0, 191}, 40), 2000);
}

TEST_F(window, DemoScene) {
  // The program as scripts/run.sh --demo starts it: the demo scene, an
  // RTL8812BU on USB 3; the air at a quarter of real time.
  json scene = json::parse(read_file(SIM_AIR_SCENES_DIR "/demo.json"));
  scene["receiver"] = kQuarterSpeed;
  adapter_with_scene(scene);
  const std::string pal = file("f4.ppm");
  const std::string hdz = file("r1.ppm");
  const ProgramRun r = run(TOVARIN_SIM_PROGRAM,
                           "1:watch=5800;5:shot=" + pal + ";6:watch=5658h;16:shot=" + hdz + ";16:quit");
  EXPECT_EQ(r.status, 0);
  const json settings = json::parse(read_file(home_.app_dir() + "/settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("channel_mhz", 0), 5658);
  EXPECT_EQ(settings.value("hdzero", false), true);

  // Grey levels (in steps of four) of the picture's rectangle that many
  // pixels show: the HDZero test card's ramp shows dozens, the PAL bars a
  // few (white, black and the edges).
  auto grey_levels = [](Image const& img) {
    std::map<int, int> seen;
    for (int y = 78; y < 722; ++y) {
      for (int x = 420; x < 1280; ++x) {
        const Rgb p = img.at(x, y);
        if (std::abs(p.r - p.g) <= 2 && std::abs(p.g - p.b) <= 2) ++seen[p.g / 4];
      }
    }
    int levels = 0;
    for (auto const& [level, n] : seen) levels += n >= 20;
    return levels;
  };

  const auto f4 = load_ppm(pal);
  ASSERT_TRUE(f4);
  EXPECT_GT(count_tinted(*f4, 0, 35, 420, 60, kLive, kPanel), 50) << "\"Watching F4 (5800 MHz)\" in the live colour";
  // The eight 75 % bars.
  const Rgb bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                      {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  for (Rgb const& bar : bars) {
    EXPECT_GT(count_near(*f4, 420, 78, 1280, 722, bar, 40), 2000) << bar.r << " " << bar.g << " " << bar.b;
  }
  const int f4_greys = grey_levels(*f4);

  const auto r1 = load_ppm(hdz);
  ASSERT_TRUE(r1);
  EXPECT_GT(count_tinted(*r1, 0, 35, 420, 60, kLive, kPanel), 50) << "the HDZero watch in the live colour";
  EXPECT_GT(count_near(*r1, 420, 78, 1280, 722, {191, 191, 0}, 40), 2000) << "the test card's yellow bar";
  EXPECT_GT(grey_levels(*r1), f4_greys + 30) << "the test card's ramp, against " << f4_greys << " in the bars";
}

TEST_F(window, PicturePath) {
  struct {
    char const* name;
    bool wide;
    double top, bottom;  // the picture's rows
  } const cases[] = {{"4:3", false, 77.5, 722.5}, {"16:9", true, 158.1, 641.9}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home_.app_dir() + "/settings.json", json{{"wide", c.wide}}.dump());
    const std::string live = file("live.ppm");
    const std::string later = file("later.ppm");
    env_["TOVARIN_TEST_FRAMES_S"] = "1";
    const ProgramRun r = run(TOVARIN_PICTURE_PROGRAM, "0.5:shot=" + live + ";2.5:shot=" + later + ";2.5:quit");
    EXPECT_EQ(r.status, 0);
    const auto img = load_ppm(live);
    ASSERT_TRUE(img);
    static constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                     {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int i = 0; i < 7; ++i) {
      const int x = int(420 + (i + 0.5) * 860 / 8);
      if (i == 6) continue;  // blue checked below, with its neighbours' edges apart
      EXPECT_TRUE(near(img->at(x, 400), kBars[i], 8)) << "bar " << i;
      EXPECT_TRUE(near(img->at(x, int(c.top) + 2), kBars[i], 8)) << "top of bar " << i;
      EXPECT_TRUE(near(img->at(x, int(c.bottom) - 2), kBars[i], 8)) << "bottom of bar " << i;
      EXPECT_TRUE(near(img->at(x, int(c.top) - 2), {0, 0, 0}, 8)) << "above bar " << i;
      EXPECT_TRUE(near(img->at(x, int(c.bottom) + 2), {0, 0, 0}, 8)) << "below bar " << i;
    }
    EXPECT_TRUE(near(img->at(int(420 + 6.5 * 860 / 8), 400), {0, 0, 255}, 8));
    EXPECT_TRUE(near(img->at(422, 400), {255, 255, 255}, 8));
    EXPECT_TRUE(near(img->at(1277, 400), {0, 0, 0}, 8));

    const auto gone = load_ppm(later);
    ASSERT_TRUE(gone);
    EXPECT_EQ(count_near(*gone, 420, 0, 1280, 800, {255, 255, 0}, 8), 0) << "no bars left";
    EXPECT_GT(count_tinted(*gone, 420, 300, 1280, 500, kMessage, kBlack), 50) << "the message";
  }
}

}  // namespace
