// The adapter-watch thread over the fake bus, with the real controller on
// the simulated receiver, at a quarter of the real waits. This program is its
// own USB 3 helper, as the application is.

#include "app/adapter.h"
#include "app/app.h"
#include "app/platform.h"
#include "tests/app/radio_fixture.h"
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tovarin {
namespace {

using nlohmann::json;
using sim::usb::device;
using test::eventually;
using test::lines_starting;
using test::log_lines;

constexpr double kScale = 0.25;

// What the UI thread would see: every change of state and message, with
// its steady-clock time.
struct Seen {
  double t;
  int state;
  std::string message;
};

class AdapterWatch : public test::AppFixture {
 protected:
  void SetUp() override {
    test::AppFixture::SetUp();
    bus_.SetUp();
    platform::testing::set_time_scale(kScale);
  }
  void TearDown() override {
    test::AppFixture::TearDown();
    testing::set_adapter_search({});
    stop_.store(true);
    if (observer_.joinable()) observer_.join();
    platform::testing::set_time_scale(1.0);
    bus_.TearDown();
  }

  void start() {
    app_.adapter_thread = std::thread(adapter_watch, std::ref(app_));
    observer_ = std::thread([this] {
      Seen last{0, -1, "\x01"};
      while (!stop_.load()) {
        Seen now{test::steady_s(), app_.state.load(), app_.said()};
        if (now.state != last.state || now.message != last.message) {
          std::lock_guard lock(seen_mutex_);
          seen_.push_back(now);
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }
  bool saw_message(std::string const& text) {
    for (auto const& s : seen()) {
      if (s.message == text) return true;
    }
    return false;
  }
  // Time of the first sighting of a state at or after from.
  double first_state(int state, double from = 0) {
    for (auto const& s : seen()) {
      if (s.state == state && s.t >= from) return s.t;
    }
    return -1;
  }
  // Time of the first sighting of another state than this one after from:
  // a short state (an open of the simulated receiver) may pass unseen.
  // The observer samples every 0.5 ms, so the sighting may trail what the
  // test thread has already seen: wait for it.
  double left_state(int state, double from) {
    double t = -1;
    eventually([&] {
      for (auto const& s : seen()) {
        if (s.t > from && s.state != state) {
          t = s.t;
          return true;
        }
      }
      return false;
    });
    return t;
  }
  double line_time(std::string const& text) {
    for (auto const& l : log_lines()) {
      if (l.text == text) return l.t;
    }
    return -1;
  }
  bool running() {
    return eventually([&] { return app_.state.load() == kAdapterRunning; });
  }
  int plug_bu(std::function<void(json&)> const& tweak = {}) {
    json d = device(0x0BDA, 0xB812, 2, {1}, LIBUSB_SPEED_HIGH);
    d["back_after_s"] = 0.3;  // well below the 3.3 s (scaled 0.825 s) the thread allows
    if (tweak) tweak(d);
    return bus_.plug(d);
  }
  void unplug(int id) {
    bus_.change(id, [](json& d) { d["away_until"] = sim::usb::now_s() + 1e6; });
  }

  struct Bus : sim::usb::test::BusFixture {
    void TestBody() override {}
    using BusFixture::change;
    using BusFixture::plug;
    using BusFixture::SetUp;
    using BusFixture::TearDown;
  } bus_;
  std::atomic<bool> stop_{false};
  std::thread observer_;
  std::mutex seen_mutex_;
  std::vector<Seen> seen_;
};

TEST_F(AdapterWatch, NothingPluggedIn) {
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several passes
  EXPECT_EQ(app_.state.load(), kAdapterNone);
  EXPECT_EQ(app_.said(), "");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(app_.opened.load());
}

TEST_F(AdapterWatch, SwitchThatTakesOpensOnUsb3) {
  plug_bu();
  start();
  ASSERT_TRUE(running());
  // The open is told just after the state turns to running.
  EXPECT_TRUE(eventually([&] { return app_.opened.load(); }));
  EXPECT_EQ(lines_starting("adapter:"), std::vector<std::string>{"adapter: RTL8812BU (0bda:b812) on bus 2 port 1, USB 2"});
  EXPECT_EQ(lines_starting("usb3 switch:"),
            (std::vector<std::string>{"usb3 switch: asking (try 1)", "usb3 switch: requested"}));
  EXPECT_TRUE(saw_message("Switching RTL8812BU (0bda:b812) to USB 3..."));
  // The thread leaves the adapter 3 s to come back before it looks again.
  const double requested = line_time("usb3 switch: requested");
  EXPECT_GE(left_state(kAdapterSwitching, requested) - requested, 3.0 * kScale);
  EXPECT_TRUE(find_adapter().usb3);
  EXPECT_EQ(app_.said(), "");
}

TEST_F(AdapterWatch, SwitchThatNeverTakesIsForcedOnceThenUsb2) {
  const int id = plug_bu([](json& d) { d["switch"] = "never_takes"; });
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(lines_starting("usb3 switch:"),
            (std::vector<std::string>{"usb3 switch: asking (try 1)", "usb3 switch: requested",
                                      "usb3 switch: asking (try 2)", "usb3 switch: requested"}));
  EXPECT_FALSE(find_adapter().usb3);

  // Unplugged and plugged in again: a new appearance starts at try 1.
  unplug(id);
  ASSERT_TRUE(eventually([&] { return app_.state.load() == kAdapterNone && app_.said().empty(); }));
  app_.opened.store(false);
  plug_bu([](json& d) { d["switch"] = "never_takes"; });
  ASSERT_TRUE(eventually([&] { return lines_starting("usb3 switch:").size() >= 6; }));
  EXPECT_EQ(lines_starting("usb3 switch:")[4], "usb3 switch: asking (try 1)");
}

TEST_F(AdapterWatch, AlreadyTriedOpensAtOnceOnUsb2) {
  plug_bu([](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); });
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(lines_starting("usb3 switch:"),
            (std::vector<std::string>{"usb3 switch: asking (try 1)", "usb3 switch: not switched (exit 0)"}));
  // No pause for a re-enumeration that is not coming.
  const double answered = line_time("usb3 switch: not switched (exit 0)");
  const double left = left_state(kAdapterSwitching, answered);
  EXPECT_GT(left, 0);
  EXPECT_LT(left - answered, 3.0 * kScale);
}

TEST_F(AdapterWatch, FailedOpenIsShownAndRetriedFourSecondsLater) {
  plug_bu([](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; });
  control().fail_opens(1, std::make_exception_ptr(std::runtime_error("boom")));
  start();
  ASSERT_TRUE(running());
  EXPECT_TRUE(saw_message("Could not start the adapter: boom"));
  EXPECT_EQ(lines_starting("open failed:"), std::vector<std::string>{"open failed: boom"});
  for (auto const& l : log_lines()) {
    if (l.text == "open failed: boom") {
      EXPECT_EQ(l.level, zk::kError);
    }
  }
  const double failed = first_state(kAdapterFailed);
  ASSERT_GT(failed, 0);
  const double again = left_state(kAdapterFailed, failed);  // at the next search
  EXPECT_GE(again - failed, 4.0 * kScale);
  EXPECT_LT(again - failed, 6.0 * kScale);
  EXPECT_EQ(lines_starting("adapter:").size(), 1u);  // same adapter, state 4: no new line
}

TEST_F(AdapterWatch, OpenFailingWithoutAText) {
  plug_bu([](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; });
  control().fail_opens(1, std::make_exception_ptr(std::runtime_error("")));
  start();
  ASSERT_TRUE(eventually([&] { return saw_message("Could not start the adapter: unknown error"); }));
  EXPECT_EQ(lines_starting("open failed:"), std::vector<std::string>{"open failed: "});
}

TEST_F(AdapterWatch, OpenThrowingSomethingElse) {
  plug_bu([](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; });
  control().fail_opens(1, std::make_exception_ptr(42));
  start();
  ASSERT_TRUE(eventually([&] { return saw_message("Could not start the adapter: unknown error"); }));
  ASSERT_TRUE(running());  // the thread lived on and tried again
}

TEST_F(AdapterWatch, ASearchThatThrowsIsLoggedAndTriedAgainLater) {
  plug_bu([](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; });
  std::atomic<int> searches{0};
  testing::set_adapter_search([&searches] {
    if (searches++ == 0) throw std::bad_alloc();
    return find_adapter();
  });
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(lines_starting("adapter search failed:"), std::vector<std::string>{"adapter search failed: std::bad_alloc"});
  for (auto const& l : log_lines()) {
    if (l.text.rfind("adapter search failed:", 0) == 0) {
      EXPECT_EQ(l.level, zk::kError);
    }
  }
  // As after a failed open: the next search comes 4 s later.
  const double failed = line_time("adapter search failed: std::bad_alloc");
  const double found = line_time("adapter: RTL8812BU (0bda:b812) on bus 2 port 1, USB 3");
  ASSERT_GT(found, 0);
  EXPECT_GE(found - failed, 4.0 * kScale);
  EXPECT_GE(searches.load(), 2);
}

TEST_F(AdapterWatch, OtherChipsAreNotSwitched) {
  // The receiver opens only an RTL8812BU, which is not on the bus.
  bus_.plug(device(0x0BDA, 0xC812, 1, {3}, LIBUSB_SPEED_HIGH));
  start();
  ASSERT_TRUE(eventually([&] { return saw_message("Could not start the adapter: adapter not found"); }));
  EXPECT_TRUE(lines_starting("usb3 switch:").empty());
  EXPECT_EQ(lines_starting("adapter:"), std::vector<std::string>{"adapter: RTL8812CU (0bda:c812) on bus 1 port 3, USB 2"});
}

TEST_F(AdapterWatch, LostAdapterIsClosedAndReopenedWhenBack) {
  // The "stopped" message stands for one search interval only; at full
  // scale (300 ms) the observer sees it even on a loaded machine.
  platform::testing::set_time_scale(1.0);
  const int id = plug_bu([](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; });
  start();
  ASSERT_TRUE(running());
  // The open is told just after the state turns to running.
  ASSERT_TRUE(eventually([&] { return app_.opened.exchange(false); }));
  uint64_t updates = 0;
  {
    std::lock_guard lock(g_pic.mutex);
    g_pic.width = 4;
    g_pic.height = 1;
    g_pic.rgba.assign(16, 1);
    updates = g_pic.updates;
  }

  unplug(id);  // the stream ends as lost
  ASSERT_TRUE(eventually([&] { return app_.state.load() == kAdapterNone && app_.said().empty(); }));
  EXPECT_TRUE(saw_message("The adapter stopped. Looking for it again..."));
  EXPECT_EQ(lines_starting("radio: stopped"),
            std::vector<std::string>{"radio: stopped (adapter lost or stream failed); reopening"});
  EXPECT_FALSE(app_.radio->is_open());
  {
    std::lock_guard lock(g_pic.mutex);
    EXPECT_EQ(g_pic.width, 0);
    EXPECT_GT(g_pic.updates, updates);
  }
  EXPECT_FALSE(app_.opened.load());

  bus_.change(id, [](json& d) { d["away_until"] = 0; });
  ASSERT_TRUE(running());
  EXPECT_TRUE(eventually([&] { return app_.opened.load(); }));
  EXPECT_TRUE(app_.radio->is_open());
  EXPECT_EQ(lines_starting("adapter:").size(), 2u);  // found again from state 0
}

TEST_F(AdapterWatch, QuitEndsTheThreadAfterItsPass) {
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app_.quit.store(true);
  const double asked = test::steady_s();
  app_.adapter_thread.join();
  EXPECT_LT(test::steady_s() - asked, 5.0);  // a safety net, not a timing check
}

}  // namespace
}  // namespace tovarin

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--usb3-switch") == 0) return tovarin::usb3_switch_helper(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
