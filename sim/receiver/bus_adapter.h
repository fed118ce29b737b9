#pragma once
// The simulated receiver's view of the fake USB bus (sim/usb): when
// SIM_USB_BUS names a bus, the adapter must be on it to be opened, its link
// speed decides USB 2 or 3, and taking it off the bus loses the stream.
// Only presence, identity and speed are read; everything else the receiver
// does is scripted through sim::ReceiverControl.

#include <optional>

namespace sim {

struct BusAdapter {
  int id = 0;     // the device's identity on the bus, stable across unplugging
  int speed = 0;  // libusb speed code; 4 and above is USB 3
};

// True when SIM_USB_BUS names a bus; without one the receiver opens as its
// scripts say.
bool bus_in_use();

// The first RTL8812BU (or an adapter that stands for it) on the bus now.
std::optional<BusAdapter> first_bus_adapter();

// Whether the device with this identity is on the bus now.
bool on_bus(int id);

}  // namespace sim
