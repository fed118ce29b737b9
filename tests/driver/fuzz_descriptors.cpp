// Configuration descriptors built from the input bytes on the fake bus,
// read by the Wi-Fi interface search and the transport's endpoint
// discovery: whatever the counts say, nothing may be read outside what
// libusb handed over.

#include "driver/device_session.h"
#include "driver/libusb_transport.h"
#include "sim/usb/bus_control.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Hands out the input byte by byte and answers 0 once it runs out. Counts taken after that point
// are 0 too, so even an empty input gives a complete, small layout.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t next() { return at_ < n_ ? d_[at_++] : 0; }
  uint16_t next16() { return uint16_t(next() | next() << 8); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// The remainders bound the tree to 3 configurations, 4 interfaces each, 2 alternate settings each
// and 6 endpoints each. Zero is possible at every level, so empty lists are exercised as well.
nlohmann::json layout_from(Bytes& in) {
  nlohmann::json configs = nlohmann::json::array();
  const int nconfigs = in.next() % 4;
  for (int c = 0; c < nconfigs; ++c) {
    nlohmann::json interfaces = nlohmann::json::array();
    const int nifs = in.next() % 5;
    for (int i = 0; i < nifs; ++i) {
      nlohmann::json alts = nlohmann::json::array();
      const int nalts = in.next() % 3;
      for (int a = 0; a < nalts; ++a) {
        nlohmann::json eps = nlohmann::json::array();
        const int neps = in.next() % 7;
        for (int e = 0; e < neps; ++e) {
          eps.push_back({{"address", in.next()}, {"attributes", in.next()}, {"max_packet", in.next16()}});
        }
        alts.push_back({{"number", in.next()}, {"class", in.next()}, {"endpoints", eps}});
      }
      interfaces.push_back({{"alts", alts}});
    }
    configs.push_back({{"value", c + 1}, {"interfaces", interfaces}});
  }
  nlohmann::json layout = {{"configurations", configs}};
  const uint8_t declared = in.next();
  // Bit 7 turns the override on, bit 0 picks 255, and otherwise the low three bits are the count:
  // 0x81 gives 255, 0x86 gives 6, and 0x06 leaves the key out.
  if (declared & 0x80) layout["declared"] = declared & 1 ? 255 : declared & 0x7;
  if (in.next() == 0xEE) layout["descriptor_error"] = LIBUSB_ERROR_IO;
  return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::usb::Bus* bus = new sim::usb::Bus;  // one bus for the whole run
  static auto logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    return l;
  }();
  Bytes in(data, size);
  sim::usb::DeviceSpec spec;
  spec.chip = nullptr;
  spec.speed = in.next() % 7;
  spec.extra = {{"layout", layout_from(in)}};
  const int id = bus->add(spec);

  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) == 0) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* handle = nullptr;
    if (n > 0) libusb_open(list[0], &handle);
    // The open handle holds its own reference to the device, so the list and its references can go
    // before the handle is used.
    if (list) libusb_free_device_list(list, 1);
    if (handle) {
      volatile int wifi = quarnell::find_wifi_interface(handle);
      (void)wifi;
      {
        // The inner block ends the transport's life before its handle is closed and the context is
        // shut down.
        quarnell::UsbTransport t(handle, logger, ctx, nullptr, true, quarnell::RxMode::kAsync, 0, 0,
                                 quarnell::PoolExhaust::kPark, false);
        volatile size_t outs = t.usb_info().bulk_out.size();
        (void)outs;
      }
      libusb_close(handle);
    }
    libusb_exit(ctx);
  }
  // The bus outlives this call, so a device left on it would still be there for the next input.
  bus->remove(id);
  return 0;
}
