// The bus file's reader on arbitrary text: it parses, refuses with a
// message, or reads members as missing; it never crashes or throws.

#include "sim/usb/record.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  const std::string text(reinterpret_cast<char const*>(data), size);
  const sim::usb::ParseResult r = sim::usb::parse_bus_text(text, "bus.json");
  if (!r.ok) return r.error.empty() ? 1 : 0;
  for (sim::usb::DeviceRecord const& d : r.bus.devices) {
    // What the libusb calls ask of a record.
    (void)d.layout.num_configurations();
    (void)d.layout.max_packet(d.configuration, 0x84, d.speed);
    for (sim::usb::ConfigLayout const& c : d.layout.configs) {
      for (sim::usb::InterfaceLayout const& i : c.interfaces) {
        for (sim::usb::AltLayout const& a : i.alts) (void)a.endpoints.size();
      }
    }
  }
  return 0;
}
