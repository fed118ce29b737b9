// libFuzzer: any bytes as a register replay file, read and applied to an
// emulated RTL8822E in-process; the reader must stop or write parsed
// triples, never fail.
#include "driver/clock.h"
#include "driver/jaguar3/replay_wseq.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <memory>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarnell::ManualClock clock;
  static quarnell::ScopedClock installed{clock};
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = 0xA81A;
  link.speed = 4;
  link.max_packet = 1024;
  static sim::chip::Rtl8822c chip(sim::chip::Die::e, sim::chip::Options{}, link);
  static auto logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    l->sink.enabled = false;
    return l;
  }();
  static RtlAdapter adapter(std::make_shared<sim::chip::ChipTransport>(chip), logger, quarnell::DeviceConfig{});

  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  jaguar3::ReplayReader reader(in);
  jaguar3::ReplayWrite w;
  for (int n = 0; n < 4096 && reader.next(w); ++n) jaguar3::apply_replay_write(adapter, w);
  return 0;
}
