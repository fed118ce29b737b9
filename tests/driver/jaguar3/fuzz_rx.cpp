// libFuzzer: arbitrary bulk-IN transfers through the receive completion
// (statistics, CFO tracking and the TXBF gate on, a callback that reads
// every byte it is given) and through the runtime thread's report walk, on
// a radio brought up once on the emulated RTL8822C.
#include "driver/clock.h"
#include "tests/driver/jaguar3/test_access.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <memory>

namespace {

struct Radio {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  std::shared_ptr<Logger> logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    l->sink.enabled = false;
    return l;
  }();
  sim::chip::Rtl8822c chip{sim::chip::Die::c, sim::chip::Options{}, [] {
                             sim::chip::Link link;
                             link.vid = 0x0BDA;
                             link.pid = 0xC812;
                             link.speed = 4;
                             link.max_packet = 1024;
                             return link;
                           }()};
  quarnell::DeviceConfig config = [] {
    quarnell::DeviceConfig c;
    c.cfo.track = true;
    c.tx.report = 1;
    c.rx.enable_with_tx = true;
    c.bf.txbf_peer = quarnell::MacAddr{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    return c;
  }();
  RtlAdapter adapter{std::make_shared<sim::chip::ChipTransport>(chip), logger, config};
  RtlJaguar3Device dev{adapter, logger, jaguar3::ChipVariant::kRtl8822c, config};
  uint64_t sum = 0;
  Radio() {
    dev.InitWrite({36, 0, CHANNEL_WIDTH_80, 0});
    RtlJaguar3DeviceTestAccess::begin_rx(dev, [this](const Packet& p) {
      for (size_t i = 0; i < p.data_length; ++i) sum += p.data[i];
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Radio radio;
  if (size > 0 && (data[0] & 1)) radio.clock.advance(std::chrono::seconds(2));
  // A copy of exactly the transfer's size, so that a read past it is seen.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::copy(data, data + size, copy.get());
  radio.dev.on_rx_completion(copy.get(), int(size));
  radio.dev.deliver_tx_reports(copy.get(), size);
  return 0;
}
