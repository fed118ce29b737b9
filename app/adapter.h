#pragma once
// Finding the adapter on the bus without opening it, and having an
// RTL8812BU on a USB 2 link switched to USB 3 by a short-lived helper
// process (the program itself, started with "--usb3-switch").

#include <cstdint>
#include <string>

namespace tovarin {

struct Adapter {
  bool found = false;  // when false every other member is 0 or empty
  bool usb3 = false;   // SuperSpeed or faster
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t chip = 0;   // the chip's product id; 0xB812 for the adapters that stand for it
  int bus = 0;
  std::string port;    // port numbers from the root down, joined by "."; empty when unknown

  // "RTL8812BU (0bda:b812)"; at most 63 characters.
  std::string name() const;
};

// The first supported adapter in the bus's list; never throws, opens nothing.
Adapter find_adapter();

// Runs the helper for the adapter and waits for it (up to about 8 s, scaled
// by the platform's time scale). Returns the result text; *requested (when
// given) is true only when the switch was asked of the chip.
std::string switch_to_usb3(Adapter const& adapter, bool force, bool* requested);

// The helper's whole life: argv[2..5] are chip (hex), bus, port and force.
// Returns 2 when arguments are missing; otherwise prints one result line
// and ends the process with 10 (switch requested) or 0.
int usb3_switch_helper(int argc, char** argv);

}  // namespace tovarin
