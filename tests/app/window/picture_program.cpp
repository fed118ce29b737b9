// The program with a stand-in decoder: once the main loop has started, a
// thread hands the frame sink a 720 x 576 colour-bar frame in two row
// ranges, again every 40 ms until TOVARIN_TEST_FRAMES_S seconds (default 1)
// after the loop's start, then nothing more.

#include "app/adapter.h"
#include "app/ui_loop.h"
#include "app/window.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 576;

// White, yellow, cyan, green, magenta, red, blue, black; bytes R, G, B, A.
std::vector<uint32_t> colour_bars() {
  static constexpr uint32_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  std::vector<uint32_t> px(size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint32_t const* c = kBars[x * 8 / kWidth];
      const uint8_t bytes[4] = {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255};
      std::memcpy(&px[size_t(y) * kWidth + size_t(x)], bytes, 4);
    }
  }
  return px;
}

void deliver(std::vector<uint32_t> const& bars) {
  tovarin::frame_sink(zk::Frame{bars.data(), kWidth, kHeight, 0, 300});
  tovarin::frame_sink(zk::Frame{bars.data(), kWidth, kHeight, 300, kHeight});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--usb3-switch") == 0) return tovarin::usb3_switch_helper(argc, argv);
  char const* span_text = std::getenv("TOVARIN_TEST_FRAMES_S");
  const double span = span_text != nullptr ? std::atof(span_text) : 1.0;
  tovarin::ProgramHooks hooks;
  hooks.loop_started = [span](double start) {
    std::promise<void> first;
    std::future<void> delivered = first.get_future();
    std::thread([span, start, first = std::move(first)]() mutable {
      const std::vector<uint32_t> bars = colour_bars();
      deliver(bars);
      first.set_value();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // Checked after the sleep: no frame comes later than span.
        if (tovarin::steady_seconds() - start >= span) break;
        deliver(bars);
      }
    }).detach();
    // The first frame is in before the first pass, whatever the load.
    delivered.wait();
  };
  return tovarin::run_program(hooks);
}
