// The firmware download over any bytes against the emulated chip
// in-process: no crash, nothing read outside the image, and the chip's
// memories (which serve only ranges inside them) take whatever passes.

#include "driver/clock.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/rtl_adapter.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Waits cost nothing: a download that never comes up polls for its full
// time without the fuzzer waiting for it.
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
  jaguar2::HalmacJaguar2Fw fw(adapter, logger, jaguar2::ChipVariant::kRtl8822b);
  // A heap copy of exactly the input: a read past it trips the sanitizer.
  const std::vector<uint8_t> image(data, data + size);
  fw.download_firmware(image.empty() ? nullptr : image.data(), image.size());
  return 0;
}
