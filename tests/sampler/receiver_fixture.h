#pragma once
// A Receiver whose sessions are adopted emulated adapters on the fake bus,
// its worker's time on the manual clock, moved on by a pump thread
// whenever the worker waits, and the banks it handed out.

#include "driver/clock.h"
#include "sim/chip/rtl8822b.h"
#include "sim/usb/bus_control.h"
#include "tests/receiver/stderr_capture.h"
#include "tests/sampler/receiver_test_access.h"
#include "tests/sampler/session_test_access.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wsdr::test {

using namespace std::chrono_literals;

// One bank as the callback saw it.
struct Seen {
  BankMeta meta;
  size_t len = 0;
  quarnell::Clock::time_point at{};
};

class ReceiverTest : public ::testing::Test {
 protected:
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
  sim::usb::Bus bus;
  int id = 0;
  std::string chip_text = "RTL8822B";
  // What each open and re-open asked for, and how the factory answers.
  std::vector<OpenOpts> opens;
  std::function<void(OpenOpts const&)> before_open;  // may throw
  std::function<void(int, int, int)> tune_fn;        // for every adopted session
  std::vector<std::array<int, 3>> tunes;             // across sessions
  std::unique_ptr<Receiver> rx;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  std::function<void(BankMeta const&)> on_bank;  // on the worker thread

  void SetUp() override {
    pump_ = std::thread([this] {
      while (!done_.load()) {
        if (pumping_.load() && clock.sleepers() > 0) {
          clock.advance(1ms);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  void TearDown() override {
    rx.reset();
    done_.store(true);
    pump_.join();
  }

  void add(int speed = 4, uint16_t pid = 0xB812, nlohmann::json chip = nlohmann::json{{"model", "rtl8822b"}}) {
    sim::usb::DeviceSpec spec;
    spec.speed = speed;
    spec.pid = pid;
    spec.chip = std::move(chip);
    id = bus.add(spec);
  }

  // Opens the device as a bring-up would leave it.
  std::unique_ptr<Session> adopt(OpenOpts const& o) {
    {
      std::lock_guard lock(mutex);
      opens.push_back(o);
    }
    if (before_open) before_open(o);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init failed");
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    const nlohmann::json d = bus.device(id);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n && handle == nullptr && !d.is_null(); ++i) {
      uint8_t ports[8];
      const int np = libusb_get_port_numbers(list[i], ports, 8);
      std::vector<int> path(ports, ports + std::max(np, 0));
      if (libusb_get_bus_number(list[i]) == d["bus"].get<int>() && path == d["ports"].get<std::vector<int>>()) {
        libusb_open(list[i], &handle);
      }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
      if (handle != nullptr) libusb_close(handle);
      libusb_exit(ctx);
      throw OpenError(OpenError::kNotFound, "adapter not found");
    }
    auto s = std::make_unique<Session>(nullptr);
    const int speed = d["speed"].get<int>();
    SessionTestAccess::adopt(*s, ctx, handle, 0, speed >= 4, chip_text);
    SessionTestAccess::on_tune(*s, [this](int c, int w, int off) {
      {
        std::lock_guard lock(mutex);
        tunes.push_back({c, w, off});
      }
      if (tune_fn) tune_fn(c, w, off);
    });
    if (auto* c = bus.chip_as<sim::chip::Rtl8822b>(id)) c->preset_brought_up(o.channel, o.width_mhz);
    return s;
  }

  sim::chip::Rtl8822b* chip() { return bus.chip_as<sim::chip::Rtl8822b>(id); }

  // The driver's log lines, when a test gives the Receiver a logger.
  std::shared_ptr<Logger> log;

  // A Receiver on adopted sessions; with `real` on the real session, which
  // brings the emulated chip up through the driver.
  void make(bool real = false) {
    rx = std::make_unique<Receiver>(log);
    if (!real) {
      ReceiverTestAccess::set_opener(*rx,
                                     [this](std::shared_ptr<Logger> const&, OpenOpts const& o) { return adopt(o); });
    }
  }

  static RxSettings at(double mhz, int rate_sel, double gain_db = 15) {
    RxSettings s;
    s.freq_hz = mhz * 1e6;
    s.rate_sel = rate_sel;
    s.gain_db = gain_db;
    return s;
  }

  void open(RxSettings const& s, int fd = -1, uint16_t pid = 0xB812) {
    if (!rx) make();
    rx->open(pid, s, -1, "", fd);
  }

  void start() {
    rx->start([this](uint8_t const*, size_t len, BankMeta const& m) {
      if (on_bank) on_bank(m);
      std::lock_guard lock(mutex);
      seen.push_back({m, len, clock.now()});
      changed.notify_all();
    });
  }

  // Waits (real time, bounded) until the callback saw n banks in all.
  bool banks(size_t n, std::chrono::seconds bound = 60s) {
    return until([&] { return seen.size() >= n; }, bound);
  }

  // Waits (real time, bounded) until pred holds, checked under the mutex
  // and whenever the status changes enough to matter.
  bool until(std::function<bool()> const& pred, std::chrono::seconds bound = 60s) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      changed.wait_for(lock, 2ms);
    }
    return true;
  }
  // Until the worker ended (its status says so).
  bool worker_ended() {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (rx->status().worker_alive) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::vector<Seen> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }

  // Stops and starts the pump that moves the clock while the worker waits.
  void pump(bool on) { pumping_.store(on); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> pumping_{true};
  std::thread pump_;
};

}  // namespace wsdr::test
