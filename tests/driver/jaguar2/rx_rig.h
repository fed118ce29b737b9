#pragma once
// The Jaguar2 receive path and loop on the fake USB bus: a plain adapter
// whose bulk IN carries what the test feeds (or the emulated chip's
// frames), the real USB transport and RtlAdapter, the manual clock and a
// log in memory. Frames handed to the RX callback are kept with a copy of
// their bytes.

#include "driver/jaguar2/dig.h"
#include "driver/jaguar2/rx_loop.h"
#include "driver/jaguar2/rx_path.h"
#include "driver/libusb_transport.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar2/rx_frames.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace j2rx {

struct Received {
  Packet packet;               // its data pointer is stale after the callback
  std::vector<uint8_t> bytes;  // what it pointed at
};

// A transfer that ends a fed run: the callback asks the loop to stop at it
// and does not keep it.
inline constexpr uint32_t kLastTsf = 0x5E471E11;
inline std::vector<uint8_t> last_transfer() {
  j2fix::RxFrame f;
  f.payload = j2fix::body(8);
  f.tsf = kLastTsf;
  return j2fix::transfer({f});
}

struct RxRig {
  testing_driver::UsbRig usb;
  quarnell::DeviceConfig config;
  std::shared_ptr<quarnell::ITransport> transport;
  std::unique_ptr<RtlAdapter> adapter;
  jaguar2::XtalCap xtal;
  jaguar2::DigStats dig;
  std::vector<quarnell::TxReport> reports;
  std::unique_ptr<jaguar2::RxPath> rx;
  std::unique_ptr<jaguar2::RxLoop> loop;
  SelectedChannel channel{36, 0, CHANNEL_WIDTH_20, 0};
  int notch_marks = 0;

  // spec: the device on the bus (a plain one unless given); tune: the
  // configuration (the DIG thread is off unless it says otherwise).
  explicit RxRig(std::function<void(quarnell::DeviceConfig&)> tune = {},
                 sim::usb::DeviceSpec spec = testing_driver::UsbRig::plain(0x0BDA, 0xB812, 0x0A),
                 jaguar2::ChipVariant variant = jaguar2::ChipVariant::kRtl8822b)
      : usb(spec) {
    config.tuning.no_dig = true;
    if (tune) tune(config);
    EXPECT_TRUE(usb.open());
    transport = std::shared_ptr<quarnell::ITransport>(usb.transport());
    adapter = std::make_unique<RtlAdapter>(transport, usb.log.logger, config);
    const uint8_t paths = variant == jaguar2::ChipVariant::kRtl8821c ? 1 : 2;
    rx = std::make_unique<jaguar2::RxPath>(*adapter, usb.log.logger, paths, xtal,
                                           [this](const quarnell::TxReport& r) {
                                             quarnell::emit_tx_report(usb.log.logger->sink, r, "halmac");
                                             reports.push_back(r);
                                           });
    jaguar2::RxLoopHooks hooks;
    hooks.channel = [this] { return channel; };
    hooks.notch_in_use = [this] { ++notch_marks; };
    hooks.dig_step = [this] { jaguar2::dig_step(*adapter, dig); };
    loop = std::make_unique<jaguar2::RxLoop>(*adapter, usb.log.logger, config, variant, *rx, hooks);
  }
  ~RxRig() {
    loop.reset();
    rx.reset();
  }

  // Feeds the transfers (and the closing one) to bulk IN and runs the loop
  // on this thread until the closing transfer arrives.
  std::vector<Received> run(const std::vector<std::vector<uint8_t>>& transfers) {
    std::vector<sim::usb::InCompletion> fed;
    for (const auto& t : transfers) fed.push_back({LIBUSB_TRANSFER_COMPLETED, t});
    fed.push_back({LIBUSB_TRANSFER_COMPLETED, last_transfer()});
    usb.bus.feed_completions(usb.id, fed);
    std::vector<Received> got;
    loop->start(keep_into(got), true);
    return got;
  }

  jaguar2::RxPath::Callback keep_into(std::vector<Received>& got) {
    return [this, &got](const Packet& p) {
      if (p.tsf_low == kLastTsf) {
        loop->request_stop();
        return;
      }
      got.push_back({p, std::vector<uint8_t>(p.data, p.data + p.data_length)});
    };
  }

  std::vector<nlohmann::ordered_json> events(const std::string& name) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : usb.log.events.lines()) {
      auto r = testing_driver::parse(line);
      if (r["ev"] == name) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : usb.log.messages())
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }
};

}  // namespace j2rx
