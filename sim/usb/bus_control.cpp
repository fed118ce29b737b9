/*
 * Gives a test its own bus: a temporary folder with the JSON state file, named to the rest of the
 * simulation through SIM_USB_BUS. Some methods edit that file, and the process-wide Fake takes the
 * edits over when it refreshes. Others act on the live Device, its queues, knobs and counters,
 * under that device's mutex, or on pending transfers under the locks of Fake and their context.
 * The constructor has to write the file before the first refresh, and the destructor empties the
 * bus before it deletes the folder.
 */
#include "sim/usb/bus_control.h"

#include "sim/usb/bus.h"
#include "sim/usb/fake.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim::usb {
namespace {

using nlohmann::json;
using detail::Device;
using detail::Fake;

// A device that was only added to the file is unknown to Fake until a refresh, hence the second
// look before giving up. The shared pointer keeps the Device object alive even if it leaves the
// bus meanwhile.
std::shared_ptr<Device> device_of(int id) {
  Fake& fake = Fake::get();
  if (auto d = fake.find(id)) return d;
  fake.refresh();
  if (auto d = fake.find(id)) return d;
  throw std::runtime_error("sim usb: device " + std::to_string(id) + " is not on the bus");
}

// visit runs with Fake's and the context's mutex held, and must leave x in the list because
// x->next is read afterwards. release takes a device's mutex inside, so the lock order is Fake,
// context, device.
template <typename Visit>
void each_transfer(Visit const& visit) {
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.mutex);
  for (libusb_context* c : fake.contexts) {
    std::lock_guard ctx_lock(c->mutex);
    for (detail::Transfer* x = c->head; x != nullptr; x = x->next) visit(c, x);
  }
}

void feed(int id, uint8_t endpoint, std::vector<detail::InItem>&& items) {
  const auto dev = device_of(id);
  {
    std::lock_guard lock(dev->mutex);
    // Set even when items is empty, so feeding no frames still marks this endpoint as fed by the
    // test; use_chip_in undoes it.
    if (endpoint == 0x84) dev->fed = true;
    auto& queue = dev->in[endpoint];
    for (auto& item : items) queue.push_back(std::move(item));
  }
  // Done after the device's mutex is dropped, so a woken thread does not have to wait for this one
  // to let go of it.
  Fake::get().wake_all();
}

}  // namespace

Bus::Bus() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sim-usb-XXXXXX").string();
  // mkdtemp writes the final name over the X's in pattern, so dir_ can be taken from it only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("sim usb: cannot make a bus folder");
  dir_ = pattern;
  path_ = dir_ + "/bus.json";
  write_bus(path_, json{{"devices", json::array()}});
  ::setenv("SIM_USB_BUS", path_.c_str(), 1);
  // Bus number and port path keep apart the adapters of tests that run at
  // the same time (the driver's lock files are named by them).
  bus_ = 100 + int(::getpid() % 100);
  Fake::get().refresh();
}

Bus::~Bus() {
  log_calls(0);
  clear_calls();
  ::unsetenv("SIM_USB_BUS");
  Fake::get().refresh();  // an empty bus: every device of this one leaves
  // With an error code, a folder that cannot be removed does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

json Bus::record(DeviceSpec const& spec) {
  const int id = unique_device_id();
  std::vector<int> ports = spec.ports;
  if (ports.empty()) {
    const int pid = int(::getpid());
    // The bus number takes the last two digits of the process id and the first two ports the rest
    // in base 250: process 123456 gets bus 156 and ports 235 and 5. The third port counts the
    // devices of this Bus.
    ports = {1 + (pid / 100) % 250, 1 + (pid / 25'000) % 250, 1 + (next_port_++ - 1) % 250};
  }
  json d = {
      {"id", id},
      {"address", id % 127 + 1},
      {"vid", spec.vid},
      {"pid", spec.pid},
      {"bus", spec.bus != 0 ? spec.bus : bus_},
      {"ports", ports},
      {"speed", spec.speed},
      {"switch", "takes"},
      {"back_after_s", 1.5},
      {"regs", json::object()},
      {"node", dir_ + "/node-" + std::to_string(id)},
  };
  // The switch registers of an RTL8812BU that can be switched; a chip-backed
  // one is in USB 3 mode exactly when it came up at SuperSpeed.
  set_reg(d, 0x00C4, 0x00100000, 4);
  set_reg(d, 0x10C3, 0x41, 1);
  if (!spec.chip.is_null()) {
    d["chip"] = spec.chip;
    set_reg(d, 0x00FF, spec.speed >= LIBUSB_SPEED_SUPER ? 0x20 : 0x00, 1);
    set_reg(d, 0x0004, 0x00, 1);
  } else {
    set_reg(d, 0x00FF, 0x00, 1);
    set_reg(d, 0x0004, 0x0011, 2);
  }
  if (spec.layout != "default") d["layout"] = spec.layout;
  if (spec.out_endpoints != 3) d["out_endpoints"] = spec.out_endpoints;
  // Comes last so that extra can override any field, even id and node, which is why add reads both
  // from the finished record. The merge is shallow: a "regs" in extra replaces the whole register
  // set.
  if (spec.extra.is_object()) d.update(spec.extra);
  return d;
}

int Bus::add(DeviceSpec const& spec) {
  const json d = record(spec);
  // The node file is made before the entry is published, so whoever finds the device in the state
  // also finds its node.
  if (d.contains("node") && d["node"].is_string()) std::ofstream(d["node"].get<std::string>()).put('\n');
  update_bus(path_, [&](json& state) { state["devices"].push_back(d); });
  return d["id"].get<int>();
}

void Bus::remove(int id) {
  update_bus(path_, [&](json& state) {
    json const* d = device_entry(state, id);
    json& list = state["devices"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      // Compared by address, because device_entry may have matched by place rather than by a
      // stored id. With no match d is null and the list stays whole.
      if (&*it == d) {
        list.erase(it);
        break;
      }
    }
  });
  Fake::get().refresh();
  Fake::get().wake_all();
}

void Bus::unplug(int id) { detail::leave(id, -1); }

void Bus::replug(int id, double after_s, int speed) { detail::leave(id, after_s, speed); }

void Bus::unplug_after_control(int id, int64_t transfers) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  dev->knobs.unplug_after_control = transfers;
  // Counting starts here, so control transfers made earlier do not use up the allowance.
  dev->controls = 0;
  dev->faulty = true;
}

void Bus::unplug_after_frames(int id, int64_t frames) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  // The limit is absolute: with 40 frames already counted, a call for 10 stores 50.
  dev->unplug_after_frames = int64_t(dev->chip_frames) + frames;
}

// Reads the file, not the live Device, and returns a copy; editing it changes nothing on the bus.
json Bus::device(int id) const {
  json state = read_bus(path_);
  json const* d = device_entry(state, id);
  return d != nullptr ? *d : json(nullptr);
}

// f runs with the file's lock held, so it must not call Bus methods that open the state file. For
// an unknown id it is not called.
void Bus::change(int id, std::function<void(json&)> const& f) {
  update_bus(path_, [&](json& state) {
    if (json* d = device_entry(state, id)) f(*d);
  });
}

// The pointer does not own the chip; set_chip can replace the one it points to.
sim::chip::Function* Bus::chip(int id) {
  Fake& fake = Fake::get();
  if (!fake.find(id)) fake.refresh();
  std::lock_guard lock(fake.mutex);
  const auto it = fake.chips.find(id);
  return it == fake.chips.end() ? nullptr : it->second.get();
}

void Bus::set_chip(int id, std::shared_ptr<sim::chip::Function> chip) {
  Fake& fake = Fake::get();
  fake.refresh();
  {
    std::lock_guard lock(fake.mutex);
    const auto it = fake.devices.find(id);
    if (it == fake.devices.end() || !it->second->chip) {
      throw std::runtime_error("sim usb: device " + std::to_string(id) + " has no chip to replace");
    }
    fake.chips[id] = std::move(chip);
    // The next look at the bus makes a new enumeration with it.
    it->second->gone = true;
    fake.devices.erase(it);
  }
  fake.refresh();
}

int Bus::control_read(int id, uint32_t addr, uint8_t* data, uint16_t len) {
  const auto dev = device_of(id);
  // A vendor request, device to host. The address is split over value and index: 0x00012345 goes
  // out as value 0x2345 and index 0x0001.
  return detail::control(*dev, {0xC0, 5, uint16_t(addr), uint16_t(addr >> 16), len}, data, 500, false, nullptr);
}

int Bus::control_write(int id, uint32_t addr, uint8_t const* data, uint16_t len) {
  const auto dev = device_of(id);
  // The control call shared with control_read takes a writable buffer, so the caller's const bytes
  // are copied.
  std::vector<uint8_t> copy(data, data + len);
  return detail::control(*dev, {0x40, 5, uint16_t(addr), uint16_t(addr >> 16), len}, copy.data(), 500, false, nullptr);
}

int Bus::bulk_out(int id, uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet) {
  const auto dev = device_of(id);
  return detail::bulk_out(*dev, endpoint, data, len, zero_packet, true, nullptr);
}

void Bus::feed_frames(int id, std::vector<std::vector<uint8_t>> frames, uint8_t endpoint) {
  std::vector<detail::InItem> items;
  for (auto& f : frames) {
    detail::InItem item;
    item.kind = detail::InItem::frame;
    item.bytes = std::move(f);
    items.push_back(std::move(item));
  }
  feed(id, endpoint, std::move(items));
}

void Bus::feed_completions(int id, std::vector<InCompletion> completions, uint8_t endpoint) {
  std::vector<detail::InItem> items;
  for (auto& c : completions) {
    detail::InItem item;
    item.kind = detail::InItem::completion;
    item.status = c.status;
    item.bytes = std::move(c.bytes);
    items.push_back(std::move(item));
  }
  feed(id, endpoint, std::move(items));
}

void Bus::feed_numbered(int id, int64_t count, int size, uint8_t endpoint) {
  // Returns before the device lookup, so a count of zero neither queues an item nor marks the
  // endpoint as fed.
  if (count == 0) return;
  detail::InItem item;
  item.kind = detail::InItem::numbered;
  // One item stands for the whole run; any negative count is stored as -1.
  item.remaining = count < 0 ? -1 : count;
  item.size = size;
  std::vector<detail::InItem> items;
  items.push_back(std::move(item));
  feed(id, endpoint, std::move(items));
}

void Bus::use_chip_in(int id) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  // The flag and the queued items go in one hold of the lock, so no leftover test data remains
  // behind a cleared flag.
  dev->fed = false;
  dev->in.erase(0x84);
}

UsbKnobs Bus::knobs(int id) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  return dev->knobs;
}

void Bus::set_knobs(int id, UsbKnobs const& knobs) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  dev->reset_knobs(knobs);
}

void Bus::add_fault(int id, Fault const& fault) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  UsbKnobs k = dev->knobs;
  // Counters are saved before reset_knobs and put back after it, so adding a fault does not
  // restart the earlier ones. seen runs parallel to faults: {3, 1} becomes {3, 1, 0}.
  std::vector<uint64_t> seen = dev->seen;
  const uint64_t controls = dev->controls;
  k.faults.push_back(fault);
  seen.push_back(0);
  dev->reset_knobs(k);
  dev->seen = seen;
  dev->controls = controls;
}

void Bus::stall(int id, uint8_t endpoint) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  dev->halted.insert(endpoint);
}

// A negative count releases every held transfer of the device. With three held, release(id, 2)
// returns 2 and a second such call returns 1, as released ones are passed over.
int Bus::release(int id, int count) {
  int released = 0;
  each_transfer([&](libusb_context* c, detail::Transfer* x) {
    if (count >= 0 && released >= count) return;
    if (x->released || !x->device || x->device->id != id) return;
    bool held = x->hold || x->never;
    // A cancelled transfer counts as held only while the device's hold_cancelled knob is set.
    if (!held && x->cancelled) {
      std::lock_guard lock(x->device->mutex);
      held = x->device->knobs.hold_cancelled;
    }
    if (!held) return;
    x->released = true;
    ++released;
    // Changed under the context's lock before the notify, so a waiter that checks pokes again sees
    // the new value.
    c->pokes += 1;
    c->wake.notify_all();
  });
  return released;
}

void Bus::add_process_fault(Fault const& fault) {
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.mutex);
  fake.process_faults.push_back(fault);
  // Keeps process_seen the same length as process_faults, one counter for each fault.
  fake.process_seen.push_back(0);
}

std::vector<OutRecord> Bus::out_records(int id) {
  const auto dev = device_of(id);
  std::lock_guard lock(dev->mutex);
  return dev->out;
}

int Bus::in_flight(int id) {
  int n = 0;
  // Id 0 counts the transfers of all devices, including those with no device attached.
  each_transfer([&](libusb_context*, detail::Transfer* x) { n += id == 0 || (x->device && x->device->id == id) ? 1 : 0; });
  return n;
}

// Capacity 0 stops logging but keeps the recorded calls until clear_calls.
void Bus::log_calls(size_t capacity) {
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.log_mutex);
  fake.log_capacity = capacity;
  fake.logging = capacity > 0;
}

std::vector<Call> Bus::calls() {
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.log_mutex);
  return {fake.log.begin(), fake.log.end()};
}

void Bus::clear_calls() {
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.log_mutex);
  fake.log.clear();
}

}  // namespace sim::usb
