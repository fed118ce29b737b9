// The register replay reader over any text, its writes going into the
// emulated chip in-process: no crash, no undefined behaviour, every write
// 1, 2 or 4 bytes wide, and one call per triple counted.

#include "driver/clock.h"
#include "driver/jaguar2/replay_wseq.h"
#include "driver/rtl_adapter.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// A write that starts a poll of the chip's must not make the fuzzer wait.
class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }

 private:
  time_point t_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingClock clock;
  static quarnell::ScopedClock installed(clock);
  static auto logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    return l;
  }();
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = 0xB812;
  sim::chip::Rtl8822b chip({}, link);
  auto transport = std::make_shared<sim::chip::ChipTransport>(chip);
  RtlAdapter adapter(transport, logger, quarnell::DeviceConfig{});
  // A heap copy of exactly the input: a read past it trips the sanitizer.
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t calls = 0;
  const uint64_t n = jaguar2::replay_wseq(text, [&](const jaguar2::ReplayWrite& w) {
    ++calls;
    switch (w.width) {
      case 1:
        if (w.value > 0xFF) __builtin_trap();
        adapter.rtw_write<uint8_t>(w.address, uint8_t(w.value));
        break;
      case 2:
        if (w.value > 0xFFFF) __builtin_trap();
        adapter.rtw_write<uint16_t>(w.address, uint16_t(w.value));
        break;
      case 4:
        adapter.rtw_write<uint32_t>(w.address, w.value);
        break;
      default:
        __builtin_trap();
    }
  });
  if (n != calls) __builtin_trap();
  return 0;
}
