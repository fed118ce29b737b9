// The sampler's open of an adapter, step by step, on the emulated RTL8812BU:
// open, interface search, claim with reset, detection, the road's radio
// calls and the session's close.

#include "driver/device_session.h"
#include "driver/wifi_driver.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;

// The defaults describe a run that stopped early. The lines and calls are gathered only at the
// end, so both stay empty on such a run even if something was logged.
struct OpenRun {
  bool opened = false;
  bool radio_made = false;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

// Repeats the open with a session and context of its own; the rig supplies only the bus, the
// logger and the lock folder.
OpenRun open_like_the_sampler(UsbRig& rig) {
  OpenRun run;
  rig.log.lines_file.text();
  // The log keeps growing over several runs, so its length is noted here and only what comes after
  // it is returned.
  const size_t before = rig.log.lines().size();
  rig.bus.clear_calls();

  quarnell::DeviceSession session(rig.log.logger);
  if (libusb_init(&session.context) != 0) return run;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(session.context, &list);
  // The device is picked by its bus number, not by its ids, so the same routine serves both
  // adapters below. A failed open leaves the handle null and the search goes on.
  for (ssize_t i = 0; i < n && !session.handle; ++i) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(list[i], &dd) == 0 && libusb_get_bus_number(list[i]) == 20)
      libusb_open(list[i], &session.handle);
  }
  // Dropping the list's references does not harm the chosen device, because the open handle keeps
  // its own.
  if (list) libusb_free_device_list(list, 1);
  if (!session.handle) return run;

  session.interface = quarnell::find_wifi_interface(session.handle);
  if (quarnell::claim_interface_then_reset(session.handle, session.interface, rig.log.logger,
                                           true, session.lock, rig.bus.folder()) != 0)
    return run;
  // Set after the claim and before detection, so a run can count as opened and still end without a
  // radio.
  run.opened = true;
  quarnell::DeviceConfig config;
  WiFiDriver driver(rig.log.logger);
  session.radio = driver.CreateRadio(session.handle, session.context, session.lock, config);
  if (session.radio) {
    run.radio_made = true;
    const AdapterCaps caps = session.radio->GetAdapterCaps();
    (void)caps;
    // Two different channels are set in turn, so reading back 149 shows that the second call
    // replaced the first.
    session.radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    session.radio->SetMonitorChannel({149, 1, CHANNEL_WIDTH_80, 0});
    EXPECT_EQ(session.radio->GetSelectedChannel().channel, 149);
  }
  // Closed before the log and the calls are collected, or the release, close and exit would be
  // missing from the result.
  session.close();

  const auto all = rig.log.lines();
  run.lines.assign(all.begin() + long(before), all.end());
  for (const auto& c : rig.bus.calls()) {
    static const char* const kept[] = {"libusb_claim_interface", "libusb_reset_device",
                                       "libusb_release_interface", "libusb_close", "libusb_exit"};
    if (std::find(std::begin(kept), std::end(kept), c.name) != std::end(kept))
      run.calls.push_back(c.name);
  }
  return run;
}

TEST(EndToEnd, OpenOfAnEmulatedRtl8812bu) {
  sim::usb::DeviceSpec spec;
  spec.vid = 0x0BDA;
  spec.pid = 0xB812;
  spec.bus = 20;
  spec.ports = {1, 2};
  // In libusb's numbering 4 is SuperSpeed, which is where the 5000MBit/s in the expected log comes
  // from.
  spec.speed = 4;
  UsbRig rig(spec);
  rig.bus.log_calls();

  const std::vector<std::string> want_lines = {
      "quarnell [I] USB adapter 20-1.2 locked for exclusive access",
      "quarnell [I] Creating RtlJaguar2Device (PID 0xb812, chip-id 0x0a)",
      "quarnell [I] USB device 0bda:b812",
      "quarnell [I] Running USB bus at 5000MBit/s",
      "quarnell [I] selected USB interface 0",
      "quarnell [I] endpoint[0]: addr=0x84 attrs=0x2 bulk=1 in=1",
      "quarnell [I] selected bulk IN endpoint: 0x84",
      "quarnell [I] endpoint[1]: addr=0x5 attrs=0x2 bulk=1 in=0",
      "quarnell [I] endpoint[2]: addr=0x6 attrs=0x2 bulk=1 in=0",
      "quarnell [I] endpoint[3]: addr=0x7 attrs=0x2 bulk=1 in=0",
      "quarnell [I] bulk OUT endpoints: 0x05 0x06 0x07 ",
      "quarnell [I] libusb_clear_halt(bulk IN 0x84) rc=0",
      "quarnell [I] OutEpQueueSel(7), OutEpNumber(3)",
      "quarnell [I] Boot from EFUSE, Autoload OK !",
  };
  // The interface is claimed twice because of the reset in between, but released only once.
  const std::vector<std::string> want_calls = {
      "libusb_claim_interface", "libusb_reset_device", "libusb_claim_interface",
      "libusb_release_interface", "libusb_close", "libusb_exit"};

  // The second attempt succeeds only if the first gave back the interface and the lock, and it
  // must produce the same lines and calls.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const OpenRun run = open_like_the_sampler(rig);
    EXPECT_TRUE(run.opened) << attempt;
    EXPECT_TRUE(run.radio_made) << attempt;
    // The open's own lines; the radio's bring-up lines follow them.
    ASSERT_GE(run.lines.size(), want_lines.size()) << attempt;
    // Only the beginning is compared, since later bring-up lines may vary; the ASSERT above keeps
    // the range within the log.
    EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.begin() + long(want_lines.size())),
              want_lines)
        << attempt;
    EXPECT_EQ(run.calls, want_calls) << attempt;
  }
}

// Opening and claiming do not depend on the chipset, so they succeed; the refusal comes from
// CreateRadio, which returns null.
TEST(EndToEnd, Mt7612uEndsWithoutARadio) {
  sim::usb::DeviceSpec spec;
  spec.vid = 0x2357;
  spec.pid = 0x0137;
  spec.bus = 20;
  spec.ports = {1, 2};
  UsbRig rig(spec);
  rig.bus.log_calls();
  const OpenRun run = open_like_the_sampler(rig);
  EXPECT_TRUE(run.opened);
  EXPECT_FALSE(run.radio_made);
  ASSERT_FALSE(run.lines.empty());
  // The refusal is the last line because the close that follows logs nothing when the release
  // succeeds.
  EXPECT_EQ(run.lines.back(),
            "quarnell [E] MediaTek MT7612U (2357:0137) detected but MediaTek support is not "
            "compiled in (QUARNELL_MT7612U=OFF) — refusing rather than misdetecting it as Realtek");
}

}  // namespace
