#pragma once
// The fake bus from a test's side: a bus of its own in a temporary folder,
// devices put on it, taken off and brought back, the chip behind a device,
// the data its bulk-IN endpoint sends, what reached its bulk-OUT endpoints,
// faults and latencies, and a log of the libusb calls made. Knobs set here
// act on this process's view of the bus at once; what a record in the file
// says is read when the process first sees the device and again whenever
// those members change.

#include "driver/clock.h"
#include "sim/chip/function.h"
#include "sim/usb/record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::usb {

// One entry of the call log.
struct Call {
  std::string name;        // the libusb function, or "callback" for a completion
  int device = 0;          // the device's id, 0 when none
  uint64_t transfer = 0;   // the transfer's address, 0 when none
  int endpoint = -1;       // bulk endpoint, 0 for control, -1 when none
  int type = -1;           // transfer type of a submission or completion
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;     // control wLength, or the bulk length
  int64_t timeout_ms = -1;  // the transfer's time-out
  int64_t timeout_us = -1;  // the time-out of an event-handling call (-1: none given)
  int result = 0;          // return value, or the status of a completion
  int actual = 0;          // bytes moved
  uint8_t flags = 0;       // transfer flags
  double at_s = 0;         // seconds on the clock seam
  std::vector<uint8_t> data;  // control data (written, or read back)
};

// One bulk-OUT transfer as it reached the device.
struct OutRecord {
  uint8_t endpoint = 0;
  bool zero_packet = false;  // LIBUSB_TRANSFER_ADD_ZERO_PACKET was set
  bool sync = false;         // libusb_bulk_transfer rather than a submission
  size_t length = 0;
  int result = 0;            // bytes taken, or the libusb error it met
  std::vector<uint8_t> bytes;  // what the host sent (empty once the byte budget is spent)
};

// One scripted bulk-IN completion: a transfer completes with this status
// and these bytes, whatever its framing.
struct InCompletion {
  int status = 0;
  std::vector<uint8_t> bytes;
};

// What a device is when put on the bus.
struct DeviceSpec {
  uint16_t vid = 0x0BDA;
  uint16_t pid = 0xB812;
  int speed = 4;               // libusb speed code
  int bus = 0;                 // 0: the test bus's own number
  std::vector<int> ports = {};  // empty: a port path no parallel test shares
  nlohmann::json chip = nlohmann::json{{"model", "rtl8822b"}};  // null: registers kept in the file
  std::string layout = "default";
  int out_endpoints = 3;
  nlohmann::json extra = nlohmann::json::object();  // further record members (faults, reset, ...)
};

class Bus {
 public:
  // A fresh folder with an empty bus file, named by SIM_USB_BUS until the
  // bus is destroyed.
  Bus();
  ~Bus();
  Bus(Bus const&) = delete;
  Bus& operator=(Bus const&) = delete;

  std::string const& path() const { return path_; }
  std::string const& folder() const { return dir_; }
  int number() const { return bus_; }  // the bus number devices get by default

  // Puts a device on the bus; answers its id. A chip-backed device starts in
  // USB 3 mode (0x00FF = 0x20) at speed 4 and above. Every device gets a
  // node file that libusb_wrap_sys_device maps back to it.
  int add(DeviceSpec const& spec);
  // The record add() would write.
  nlohmann::json record(DeviceSpec const& spec);
  // Takes the record off the bus; its chip goes with it.
  void remove(int id);
  // The device leaves the bus now (and stays away).
  void unplug(int id);
  // It leaves after this many more control transfers answered; or when the
  // chip has sent this many more bulk-IN frames (bank k of the stream starts
  // after 5 k frames: four parts and a trailer each).
  void unplug_after_control(int id, int64_t transfers);
  void unplug_after_frames(int id, int64_t frames);
  // Off the bus now, back after after_s seconds of the clock seam at this
  // speed, with a new address and its chip at power-on.
  void replug(int id, double after_s, int speed);
  // The device's record as the file holds it (null when there is none).
  nlohmann::json device(int id) const;
  // Changes the record under the file's lock.
  void change(int id, std::function<void(nlohmann::json&)> const& f);

  // The chip behind a device this process sees on the bus (null when none).
  sim::chip::Function* chip(int id);
  template <typename T>
  T* chip_as(int id) {
    return dynamic_cast<T*>(chip(id));
  }
  // Puts another chip behind the device (tests of the fake's own chip side).
  void set_chip(int id, std::shared_ptr<sim::chip::Function> chip);

  // Register and bulk-OUT access as a control or bulk transfer of the device
  // would make it, without a handle (faults, latency and logs apply).
  int control_read(int id, uint32_t addr, uint8_t* data, uint16_t len);
  int control_write(int id, uint32_t addr, uint8_t const* data, uint16_t len);
  int bulk_out(int id, uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet = false);

  // Bulk-IN data fed instead of the chip (the endpoint then no longer asks
  // the chip): frames cut into packets of the endpoint's size, scripted
  // completions, or numbered buffers (every 64-bit word the buffer's number,
  // counting from 0; size 0: the transfer's length; count -1: endless).
  void feed_frames(int id, std::vector<std::vector<uint8_t>> frames, uint8_t endpoint = 0x84);
  void feed_completions(int id, std::vector<InCompletion> completions, uint8_t endpoint = 0x84);
  void feed_numbered(int id, int64_t count, int size = 0, uint8_t endpoint = 0x84);
  // Back to the chip's frames on 0x84 (what was fed and not yet taken goes).
  void use_chip_in(int id);

  // Knobs and faults of a device; completions held back by them.
  UsbKnobs knobs(int id);
  void set_knobs(int id, UsbKnobs const& knobs);
  void add_fault(int id, Fault const& fault);
  void stall(int id, uint8_t endpoint);
  // Lets held transfers complete at the next event handling (all when
  // count is -1), oldest first; cancelled ones then complete CANCELLED.
  int release(int id, int count = -1);
  // Process-wide faults: allocation and event handling.
  void add_process_fault(Fault const& fault);

  std::vector<OutRecord> out_records(int id);
  // Transfers submitted and not yet called back, of one device or (0) all.
  int in_flight(int id = 0);

  // The call log: off until asked for; keeps the last `capacity` calls.
  void log_calls(size_t capacity = 100'000);
  std::vector<Call> calls();
  void clear_calls();

 private:
  std::string dir_;
  std::string path_;
  int bus_ = 0;
  int next_port_ = 1;
};

}  // namespace sim::usb
