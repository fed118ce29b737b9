// The receive path's data callback over any transfer, with the quality
// sums, the per-path activity and the crystal trim on: nothing is read
// outside the transfer (the input is an exact heap copy), every packet
// handed on lies inside it, and the trim's cap stays inside its field.

#include "driver/clock.h"
#include "driver/jaguar2/rx_path.h"
#include "driver/rtl_adapter.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }
  void advance(std::chrono::nanoseconds d) { t_ += d; }

 private:
  time_point t_{};
};

struct Path {
  std::shared_ptr<Logger> logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    return l;
  }();
  sim::chip::Rtl8822b chip{{}, [] {
                             sim::chip::Link link;
                             link.vid = 0x0BDA;
                             link.pid = 0xB812;
                             return link;
                           }()};
  std::shared_ptr<sim::chip::ChipTransport> transport = std::make_shared<sim::chip::ChipTransport>(chip);
  RtlAdapter adapter{transport, logger, quarnell::DeviceConfig{}};
  jaguar2::XtalCap xtal;
  jaguar2::RxPath rx{adapter, logger, 2, xtal, [](const quarnell::TxReport&) {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingClock clock;
  static quarnell::ScopedClock installed(clock);
  // One path for the whole run: its sums and trim state carry over from
  // input to input, as they do over a loop's transfers.
  static Path* path = [] {
    auto* p = new Path;
    p->rx.begin_cfo_tracking();
    return p;
  }();

  const std::vector<uint8_t> transfer(data, data + size);
  const uint8_t* begin = transfer.data();
  const uint8_t* end = begin + transfer.size();
  path->rx.set_callback([&](const Packet& p) {
    if (p.data_length != 0 && (p.data < begin || p.data + p.data_length > end)) std::abort();
  });
  // Every input is a transfer 2 s after the last, so the trim ticks.
  clock.advance(std::chrono::seconds(2));
  path->rx.on_transfer(transfer.empty() ? nullptr : begin, int(transfer.size()));
  const int cap = path->xtal.value.load();
  if (cap < -1 || cap > 63) std::abort();
  return 0;
}
