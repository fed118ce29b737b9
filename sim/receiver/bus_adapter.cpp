#include "sim/receiver/bus_adapter.h"

#include "sampler/receiver.h"
#include "sim/usb/bus.h"

#include <cstdint>

namespace sim {
namespace {

constexpr int kRealtek = 0x0BDA;
constexpr int kChipPid = 0xB812;

// The bus file is written by tests and by other processes; a member of the
// wrong type reads as missing rather than throwing into the receiver.
int number(nlohmann::json const& d, char const* key) {
  const auto it = d.find(key);
  return it != d.end() && it->is_number_integer() ? it->get<int>() : 0;
}

bool away(nlohmann::json const& d) {
  const auto it = d.find("away_until");
  return it != d.end() && it->is_number() && it->get<double>() > usb::now_s();
}

bool stands_for_chip(int vid, int pid) {
  if (vid == kRealtek && pid == kChipPid) return true;
  for (wsdr::UsbAlias const& alias : wsdr::kUsbAliases) {
    if (alias.vendor == vid && alias.product == pid && alias.chip_product == kChipPid) return true;
  }
  return false;
}

// Identities as the fake libusb gives them: a device without an "id" is
// known by its 1-based place in the list.
template <typename Visit>
void for_each_present(Visit const& visit) {
  const nlohmann::json state = usb::read_bus(usb::bus_path());
  int index = 0;
  for (nlohmann::json const& d : state["devices"]) {
    ++index;
    if (!d.is_object() || away(d)) continue;
    const auto member = d.find("id");
    const int id = member != d.end() && member->is_number_integer() ? member->get<int>() : index;
    if (visit(d, id)) return;
  }
}

}  // namespace

bool bus_in_use() { return !usb::bus_path().empty(); }

std::optional<BusAdapter> first_bus_adapter() {
  std::optional<BusAdapter> found;
  for_each_present([&](nlohmann::json const& d, int id) {
    // A device whose descriptor cannot be read cannot be recognised either.
    if (number(d, "descriptor_error") != 0) return false;
    if (!stands_for_chip(number(d, "vid"), number(d, "pid"))) return false;
    found = BusAdapter{id, number(d, "speed")};
    return true;
  });
  return found;
}

bool on_bus(int id) {
  bool present = false;
  for_each_present([&](nlohmann::json const&, int seen) {
    present = seen == id;
    return present;
  });
  return present;
}

}  // namespace sim
