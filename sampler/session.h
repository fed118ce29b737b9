#pragma once
// One opened adapter as the sampler uses it: found on the bus (or taken
// from a file descriptor the host opened), locked and claimed through the
// driver core, the chip brought up by the driver's radio at the first
// channel, and the register access, USB 3 flag and chip text the streams
// need. The only place where the sampler calls the driver.

#include "driver/device_session.h"
#include "driver/radio_records.h"
#include "sampler/reg.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Logger;
struct libusb_context;
struct libusb_device_handle;

namespace wsdr {

class SessionTestAccess;

// What to open.
struct OpenOpts {
  uint16_t vid = 0x0BDA;
  uint16_t pid = 0;        // 0 is refused
  int bus = -1;            // below 0: any
  std::string port;        // "1.3"; empty: any
  int channel = 36;        // primary 20 MHz channel of the first tuning
  int width_mhz = 20;      // 20, 40 or 80
  int offset = 1;          // primary-channel offset, used above 20 MHz
  bool reset = true;       // reset after the claim (never with an fd)
  bool thermal = true;     // thermal tracking of the radio
  int fd = -1;             // an open USB device descriptor to wrap; below 0 none
};

// The driver's channel record for a channel, width and offset: the offset
// only above 20 MHz.
SelectedChannel selected_channel(int channel, int width_mhz, int offset);

// Whether a device's ids stand for the requested vendor and product
// (another vendor's RTL8812BU adapters stand for 0x0BDA:0xB812).
bool identity_matches(uint16_t vid, uint16_t pid, uint16_t dev_vid, uint16_t dev_pid);

class Session {
 public:
  explicit Session(std::shared_ptr<Logger> log);
  ~Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  // Opens, claims and brings up the adapter; throws (OpenError and the
  // others its texts name). What was opened is given back by the
  // destructor.
  void open(OpenOpts const& o);
  // Retunes the chip; the radio's exceptions pass on.
  void tune(int channel, int width_mhz, int offset);

  Reg& reg() { return *reg_; }
  libusb_device_handle* handle() const { return device_.handle; }
  libusb_context* context() const { return device_.context; }
  bool usb3() const { return usb3_; }
  std::string const& chip() const { return chip_; }

 private:
  friend class SessionTestAccess;

  std::shared_ptr<Logger> log_;
  quarnell::DeviceSession device_;
  std::unique_ptr<Reg> reg_;
  bool usb3_ = false;
  std::string chip_;
  // A session a test adopted has no radio: its retunes are recorded and
  // handed to the test's function when it set one.
  std::function<void(int channel, int width_mhz, int offset)> adopted_tune_;
  std::vector<std::array<int, 3>> adopted_tunes_;
};

}  // namespace wsdr
