#pragma once
// The fake USB bus shared by a test program, the helper processes it starts
// and the simulated build of the program: one JSON state file named by
// SIM_USB_BUS, read afresh by every libusb call that looks at the bus and
// changed under flock. The layout is described in README.md beside this
// file. These helpers let a test set the bus up and read back what the code
// under test did to it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::usb {

// The state file's path from SIM_USB_BUS, or "" for an empty bus.
std::string bus_path();

// The whole state under a shared lock; an empty bus when the file is
// missing or unreadable.
nlohmann::json read_bus(std::string const& path);
// The file's text under a shared lock; nothing when there is no file.
std::optional<std::string> read_bus_text(std::string const& path);
// Replaces the whole state under an exclusive lock, creating the file.
void write_bus(std::string const& path, nlohmann::json const& state);
// Reads, changes and writes back in one exclusive hold of the lock. A file
// that does not parse is left alone: answers false without calling change.
bool update_bus(std::string const& path, std::function<void(nlohmann::json&)> const& change);

// The entry of the device with this id in a state, or null. An entry's id
// of the wrong type reads as missing: the device is known by its 1-based
// place in the list.
nlohmann::json* device_entry(nlohmann::json& state, int id);

// An identity no other device of this test run has: the process id keeps
// two programs apart, a counter the devices of one.
int unique_device_id();

// A device entry with an identity of its own. Its registers are those of an
// RTL8812BU that came up on USB 2 and can be switched.
nlohmann::json device(uint16_t vid, uint16_t pid, int bus, std::vector<int> const& ports, int speed);

// Registers are kept byte by byte, as the chip's address space is; these
// read and write len (1, 2 or 4) bytes little-endian.
uint32_t reg(nlohmann::json const& dev, uint16_t addr, int len);
void set_reg(nlohmann::json& dev, uint16_t addr, uint32_t value, int len);

// Seconds of the clock that away_until is measured in: the clock seam
// (driver/clock.h), whose steady clock is CLOCK_MONOTONIC, the same in every
// process of the machine.
double now_s();

}  // namespace sim::usb
