#pragma once
// The bus file read into records: what each device on the fake bus is (ids,
// place, speed, descriptors), how its calls fail and how its transfers
// behave. The file is outside data: the members the bus began with (those
// the adapter search and the USB 3 switch use) read as missing when they
// have the wrong type, with a warning, so a test writing garbage into a
// running program's bus does not end that program; the members the emulated
// adapter added (chip, layouts, faults, ...) are refused with a message
// naming the file and the key, and the call that read them answers an
// error. The layout of the file is described in README.md beside this file.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::usb {

// Descriptors, as libusb hands them out. A max_packet of 0 means "what the
// link speed gives a bulk endpoint".
struct EndpointLayout {
  uint8_t address = 0;
  uint8_t attributes = 2;  // bulk
  uint16_t max_packet = 0;
};
struct AltLayout {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0xFF;
  uint8_t subclass = 0xFF;
  uint8_t protocol = 0xFF;
  std::vector<EndpointLayout> endpoints;
};
struct InterfaceLayout {
  std::vector<AltLayout> alts;
};
struct ConfigLayout {
  uint8_t value = 1;
  std::vector<InterfaceLayout> interfaces;
};
struct Layout {
  std::vector<ConfigLayout> configs;
  int declared = -1;         // bNumConfigurations; -1: the number of configs
  int descriptor_error = 0;  // libusb_get_config_descriptor fails with this

  // "default": interface 0 of class 0xFF with bulk IN 0x84 and bulk OUT
  // 0x05, 0x06, ... (out_endpoints of them); "no_in", "no_out"; "composite":
  // a first vendor interface with only an IN endpoint, then the default one
  // as interface 1. Throws std::invalid_argument for another name.
  static Layout preset(std::string const& name, int out_endpoints = 3);

  int num_configurations() const { return declared >= 0 ? declared : int(configs.size()); }
  // The configuration with this value, or null.
  ConfigLayout const* config(int value) const;
  // wMaxPacketSize of an endpoint of the configuration with this value as
  // libusb gives it (raw), or -1 when there is no such endpoint.
  int max_packet(int configuration, uint8_t endpoint, int speed) const;
};

// Bulk wMaxPacketSize at a libusb speed code.
uint16_t bulk_packet(int speed);

// What a fault acts on.
enum class Op : uint8_t { control, control_read, control_write, bulk_in, bulk_out, submit, alloc, events };

// One injected fault: it takes the matching calls numbered from..from+count-1
// (counted from 1 since the fault was set; count -1: every one from then).
struct Fault {
  Op op = Op::control;
  int64_t addr = -1;   // control: register address (value | index << 16), -1 any
  int endpoint = -1;   // bulk and submit: endpoint address, -1 any
  uint64_t from = 1;
  int64_t count = 1;
  int error = 0;       // a synchronous call (and a submit) answers this libusb code
  int status = -1;     // an asynchronous transfer completes with this status
  int bytes = -1;      // moves only this many bytes (a short transfer)
  bool hold = false;   // the completion waits until the test releases it
  bool never = false;  // never completes, not even when cancelled
};

// How a device's USB behaves beyond its answers.
struct UsbKnobs {
  std::vector<Fault> faults;
  uint32_t control_latency_us = 0;
  uint32_t bulk_in_latency_us = 0;
  uint32_t bulk_out_latency_us = 0;
  int in_limit = -1;               // submitting a bulk-IN transfer with this many posted: NO_MEM
  bool hold_cancelled = false;     // cancelled transfers complete only when released
  std::vector<int> callback_order;  // the callbacks of the next pass, in this order
  std::vector<uint8_t> stalled;     // endpoints halted until libusb_clear_halt
  int64_t unplug_after_control = -1;  // leaves the bus after this many control transfers
};

enum class ResetOutcome : uint8_t { ok, reenumerate, never };

struct DeviceRecord {
  int index = 0;  // place in the file's list, from 0
  int id = 0;
  int address = 0;
  uint16_t vid = 0;
  uint16_t pid = 0;
  int bus = 0;
  std::vector<uint8_t> ports;
  bool ports_valid = true;
  int speed = 0;
  int bcd_usb = -1;  // bcdUSB of the device descriptor; -1: by the speed
  double away_until = 0;
  int descriptor_error = 0;
  int ports_error = 0;
  int open_error = 0;
  int claim_error = 0;
  int release_error = 0;
  int configuration = 1;
  int configuration_error = 0;
  bool kernel_driver = false;
  bool dev_mem = true;
  ResetOutcome reset = ResetOutcome::ok;
  double reset_back_after_s = 0.6;
  int claimed_by = 0;  // process holding the claim (written by the fake)
  std::string node;
  nlohmann::json chip;  // null: registers live in the file
  Layout layout;
  UsbKnobs knobs;
  nlohmann::json knob_source;  // the members the knobs were read from
  nlohmann::json regs;         // the file's register bytes (object)

  bool chip_backed() const { return !chip.is_null(); }
};

struct BusRecord {
  int init_error = 0;
  std::vector<DeviceRecord> devices;
  std::vector<Fault> process_faults;  // alloc and events
  nlohmann::json process_fault_source;
};

struct ParseResult {
  bool ok = false;
  BusRecord bus;
  std::string error;                  // "<file>: <key>: <reason>" when refused
  std::vector<std::string> warnings;  // members read as missing
};

// Never throws. An empty (or blank) text is an empty bus.
ParseResult parse_bus_text(std::string_view text, std::string const& path);
ParseResult parse_bus(nlohmann::json const& state, std::string const& path);

// Reads the members a fault list, a layout or the knobs can come from;
// throws std::invalid_argument naming the key (relative to the value given).
std::vector<Fault> parse_faults(nlohmann::json const& list, bool process_level);
Layout parse_layout(nlohmann::json const& value, int out_endpoints);
UsbKnobs parse_knobs(nlohmann::json const& device);

// libusb's synchronous error mapped onto the status of an asynchronous
// transfer that met it.
int status_for_error(int error);
// "completed", "error", ... for LIBUSB_TRANSFER_* codes (and back).
char const* status_name(int status);
int status_from_name(std::string_view name);  // -1 when unknown

}  // namespace sim::usb
