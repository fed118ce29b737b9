// The RTL8822E TX gain write-back and power tracking with the chip's
// answers taken from the input: the gain tables, the measured step
// nibbles, the channel, the thermal baselines and a run of thermal
// readings. Every table index must stay inside its table (the sanitizers
// stop the run otherwise) and every wait must end.

#include "driver/clock.h"
#include "driver/jaguar3/halrf_8822e.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// The input read front to back; zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t word20() { return (uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16) & 0xFFFFF; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Input in{data, size};
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = 0xA81A;
  sim::chip::Rtl8822c chip(sim::chip::Die::e, sim::chip::Options{}, link);
  const uint8_t channel = in.byte();
  chip.preset_brought_up(channel >= 1 && channel <= 14 ? channel : 36, 20);
  auto knobs = chip.knobs();
  for (auto& path : knobs.gain_table)
    for (auto& band : path)
      for (auto& word : band) word = in.word20();
  for (auto& path : knobs.tx_gain_nibbles)
    for (auto& nibble : path) nibble = in.byte() & 0xF;
  knobs.gain_table_zero = {bool(in.byte() & 1), bool(in.byte() & 1)};
  chip.set_knobs(knobs);

  auto t = std::make_shared<sim::chip::ChipTransport>(chip);
  auto logger = std::make_shared<Logger>();
  logger->level = 5;
  const quarnell::DeviceConfig config;
  RtlAdapter adapter(t, logger, config);
  jaguar3::Halrf8822e cal(adapter, logger, config);

  cal.do_txgapk(channel);
  cal.txgapk_write_tx_gain(channel);

  const uint8_t base_a = in.byte(), base_b = in.byte();
  cal.set_pwr_track_ctx(base_a, base_b, in.byte());
  while (in.at < in.size) {
    auto f = chip.jaguar3_faults();
    f.thermal[0] = {{0.0, in.byte() & 0x3F}};
    f.thermal[1] = {{0.0, in.byte() & 0x3F}};
    chip.set_jaguar3_faults(f);
    cal.pwr_track();
  }
  return 0;
}
