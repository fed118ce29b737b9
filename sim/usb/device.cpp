// This process's view of the fake bus: devices read from the bus file, the
// register, bulk-OUT and bulk-IN behaviour of one device, and leaving the bus.

#include "sim/usb/bus.h"
#include "sim/usb/fake.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::usb::detail {
namespace {

using nlohmann::json;

constexpr double kForever = 1e18;                 // away_until of a device that does not come back
constexpr size_t kOutByteBudget = size_t(256) << 20;  // bulk-OUT bytes kept per device

// The bytes of the switch registers (0x0004, 0x00C4-0x00C7, 0x00FF,
// 0x10C3). On a chip-backed device they live in the bus file, which other
// processes (the USB 3 switch helper) read and write.
bool switch_byte(uint32_t a) { return a == 0x0004 || (a >= 0x00C4 && a <= 0x00C7) || a == 0x00FF || a == 0x10C3; }

// The two early outs use the lowest and highest switch registers as bounds; in between, the bytes
// are checked one by one. Four bytes at 0x00C0 end at 0x00C3 and miss, while four bytes at 0x00C2
// reach 0x00C4 and 0x00C5 and hit.
bool touches_switch(uint32_t addr, uint32_t len) {
  if (addr > 0x10C3 || addr + len <= 0x0004) return false;
  for (uint32_t a = addr; a < addr + len; ++a) {
    if (switch_byte(a)) return true;
  }
  return false;
}

// Without a numeric member the answer is 0.0, a time already past, so the device counts as
// present.
double away_until(json const& d) {
  const auto it = d.find("away_until");
  return it != d.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text_member(json const& d, char const* key, char const* fallback) {
  const auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double number_member(json const& d, char const* key, double fallback) {
  const auto it = d.find(key);
  return it != d.end() && it->is_number() ? it->get<double>() : fallback;
}

// The result stays within 1 to 127: address 127 is followed by 1. A record without an address
// counts as having one derived from its id, so id 5 stands for 6 and gives 7. The double modulo
// keeps a negative id in range.
int next_address(json const& d) {
  const auto it = d.find("address");
  int id = 0;
  if (const auto i = d.find("id"); i != d.end() && i->is_number_integer()) id = i->get<int>();
  const int now = it != d.end() && it->is_number_integer() ? it->get<int>() : ((id % 127) + 127) % 127 + 1;
  return now % 127 + 1;
}

// The chip leaves the bus at the write that sets the switch's trigger bit
// and comes back after back_after_s, in the mode its behaviour says.
// Answers whether the write was the trigger.
bool switch_write(json& d, uint32_t addr, int len, uint32_t value) {
  // Only a single four-byte write at 0x00C4 can be the trigger; the same bits written bytewise
  // just get stored. A value of 0x00060000 triggers and asks for USB 2, and 0x00040000 is what
  // stays in the register. With 0x000E0000 both mode bits are set, which counts as USB 3.
  if (addr != 0x00C4 || len != 4 || (value & 0x00020000u) == 0) return false;
  const std::string behaviour = text_member(d, "switch", "takes");
  // The record stays as it is here, so the true answer alone does not mean the device has left;
  // callers look at "switch" again to tell the two apart.
  if (behaviour == "hangs") return true;
  d["away_until"] = now_s() + number_member(d, "back_after_s", 1.5);
  // The new address is what lets refresh() notice the replug even when the whole absence fell
  // between two of its reads.
  d["address"] = next_address(d);
  // A fresh enumeration: the trigger is spent, the rest of the register
  // (the mode request among it) stays.
  set_reg(d, 0x00C4, value & ~0x00020000u, 4);
  // The mode bits ask for USB 2 (bit 18 alone) or USB 3.
  const bool to_usb2 = (value & 0x000C0000u) == 0x00040000u;
  if (behaviour == "never_takes") {
    // Back on the link it left, request bits kept.
    d["speed"] = int(to_usb2 ? LIBUSB_SPEED_SUPER : LIBUSB_SPEED_HIGH);
  } else if (to_usb2) {
    d["speed"] = int(LIBUSB_SPEED_HIGH);
    set_reg(d, 0x00FF, 0x00, 1);
  } else {
    d["speed"] = int(LIBUSB_SPEED_SUPER);
    set_reg(d, 0x00FF, 0x20, 1);
  }
  return true;
}

// Turns the status a fault asks for into the return value of a synchronous call; a status without
// a counterpart here becomes the general I/O error.
int error_for_status(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
  }
}

// A byte of a record's "regs" object (0 when not there).
uint8_t regs_byte(json const& regs, uint32_t addr) {
  // The keys are lower-case hex with at least four digits, such as 0x00ff; six characters and the
  // terminator fit the buffer.
  char key[8];
  std::snprintf(key, sizeof key, "0x%04x", unsigned(addr));
  const auto it = regs.find(key);
  return it != regs.end() && it->is_number_unsigned() ? uint8_t(it->get<uint32_t>() & 0xFF) : 0;
}

// Takes at most four bytes, the first one lowest: 00 00 06 00 gives 0x00060000. With fewer bytes
// the upper part stays zero.
uint32_t little_endian(uint8_t const* data, int len) {
  uint32_t v = 0;
  for (int i = 0; i < len && i < 4; ++i) v |= uint32_t(data[i]) << (8 * i);
  return v;
}

// Registers of a device without a chip: the bus file's bytes, read and
// written under its lock at every transfer, each transfer appended to the
// file's "transfers" list, so other processes see them.
int control_file(Device& dev, Setup const& s, uint8_t* data, int64_t short_bytes, bool* hang) {
  const bool write = (s.request_type & LIBUSB_ENDPOINT_IN) == 0;
  const int len = s.length;
  int result = len;
  const bool ran = update_file([&](json& state) {
    uint32_t shown = 0;
    json* d = device_entry(state, dev.id);
    // Presence is judged from the file and not from dev.gone, since another process may have taken
    // the device off or brought it back.
    if (d == nullptr || away_until(*d) > now_s()) {
      result = LIBUSB_ERROR_NO_DEVICE;
    } else if ((s.request_type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR || s.request != 5 || len == 0) {
      // Only vendor request 5 with a data stage is served; 0x60 masks the type bits of the request
      // type. Anything else ends as a stalled control endpoint would.
      result = LIBUSB_ERROR_PIPE;
    } else if (const auto fail = d->find("fail"); fail != d->end() && fail->is_array()) {
      // The first entry whose direction and start address both match decides the result, and later
      // entries are not looked at. Malformed entries are skipped, and an entry without an integer
      // error gives the general I/O error.
      for (json const& f : *fail) {
        if (!f.is_object()) continue;
        const auto dir = f.find("dir");
        const auto addr = f.find("addr");
        if (dir == f.end() || !dir->is_string() || *dir != (write ? "write" : "read")) continue;
        if (addr == f.end() || !addr->is_number_integer() || addr->get<int64_t>() != s.value) continue;
        const auto error = f.find("error");
        result = error != f.end() && error->is_number_integer() ? error->get<int>() : int(LIBUSB_ERROR_IO);
        break;
      }
    }
    // A result still equal to len means that nothing has failed so far; len is above zero by now
    // and libusb errors are negative. With short_bytes 2, a four-byte write stores two bytes and
    // reports 2.
    const int moved = result == len && short_bytes >= 0 ? int(std::min<int64_t>(short_bytes, len)) : len;
    if (write) shown = little_endian(data, len);
    if (result == len) {
      if (write) {
        // The bytes go in before switch_write() runs, because that call stores 0x00C4 again
        // without the trigger bit. In the other order the spent trigger would stay in the
        // register.
        for (int i = 0; i < moved; ++i) set_reg(*d, uint16_t(s.value + i), data[i], 1);
        if (switch_write(*d, s.value, len, shown)) {
          *hang = text_member(*d, "switch", "takes") == "hangs";
          // The device is gone before the host hears back.
          if (!*hang) result = LIBUSB_ERROR_NO_DEVICE;
        }
      } else {
        for (int i = 0; i < len; ++i) data[i] = uint8_t(reg(*d, uint16_t(s.value + i), 1));
        shown = little_endian(data, len);
      }
      if (result == len) result = moved;
    }
    // Failed transfers are listed too, with their error as the result. A failed read shows the
    // value 0, as no register was read.
    if (!state.contains("transfers") || !state["transfers"].is_array()) state["transfers"] = json::array();
    state["transfers"].push_back({{"device", dev.id},
                                  {"dir", write ? "write" : "read"},
                                  {"addr", s.value},
                                  {"len", len},
                                  {"value", shown},
                                  {"result", result}});
  });
  return ran ? result : LIBUSB_ERROR_IO;
}

}  // namespace

// Answers false when no bus file is named or when the update throws, so a caller that needs the
// change to have happened must check it, as control_file() does.
bool update_file(std::function<void(json&)> const& change) {
  const std::string file = bus_path();
  if (file.empty()) return false;
  try {
    return update_bus(file, change);
  } catch (std::exception const& e) {
    // A bus file that cannot be written (its folder gone): the call fails,
    // the program goes on.
    Fake::get().tell(e.what());
    return false;
  }
}

[[noreturn]] void misuse(char const* call, char const* what) {
  std::fprintf(stderr, "sim usb: %s: %s\n", call, what);
  std::fflush(stderr);
  std::abort();
}

uint64_t address_of(void const* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

Device::Device(DeviceRecord const& r, std::shared_ptr<sim::chip::Function> c, sim::chip::Link l)
    : id(r.id), address(r.address), chip(std::move(c)), link(l), rec(r) {
  kernel_driver = r.kernel_driver;
  configuration = r.configuration;
  reset_knobs(r.knobs);
}

// The counters in seen run parallel to knobs.faults and match() indexes both with the same number,
// so they have to be replaced together. Counting starts afresh, for the faults as well as for the
// control transfers.
void Device::reset_knobs(UsbKnobs const& k) {
  knobs = k;
  seen.assign(k.faults.size(), 0);
  halted = std::set<uint8_t>(k.stalled.begin(), k.stalled.end());
  controls = 0;
  // Lets control() skip the lock and the fault search on a device without knobs. A further knob
  // that control() reads must be added to this condition, or it would have no effect when set
  // alone.
  faulty = !k.faults.empty() || k.control_latency_us != 0 || k.unplug_after_control >= 0;
}

// Finds the fault that answers this call. It changes the counters without locking, so the caller
// has to hold the device's mutex, as control() and bulk_out() do. A negative addr or endpoint in a
// fault matches any.
Effect Device::match(Op op, int64_t addr, int endpoint) {
  Effect effect;
  for (size_t i = 0; i < knobs.faults.size(); ++i) {
    Fault const& f = knobs.faults[i];
    const bool op_matches = f.op == op || (f.op == Op::control && (op == Op::control_read || op == Op::control_write));
    if (!op_matches) continue;
    if (f.addr >= 0 && f.addr != addr) continue;
    if (f.endpoint >= 0 && f.endpoint != endpoint) continue;
    // Counting goes on after a hit, so later faults in the list still learn of the call, though
    // the first hit wins. Counts begin at 1: from 2 with count 3 hits calls 2, 3 and 4, and a
    // negative count has no end.
    const uint64_t n = ++seen[i];
    if (effect.hit || n < f.from || (f.count >= 0 && n >= f.from + uint64_t(f.count))) continue;
    effect = {true, f.error, f.status, f.bytes, f.hold, f.never};
  }
  return effect;
}

// The low 11 bits of the descriptor value are the size, and the bits above them are not part of
// it. An endpoint the layout does not know, or one with size zero, falls back to the usual bulk
// size for the link speed.
int Device::packet_size(uint8_t endpoint) const {
  const int raw = rec.layout.max_packet(configuration, endpoint, link.speed);
  const int size = raw < 0 ? 0 : raw & 0x7FF;
  return size > 0 ? size : bulk_packet(link.speed);
}

Fake& Fake::get() {
  static Fake* fake = new Fake;  // never destroyed: libusb calls may come from static destructors
  return *fake;
}

// Prints a given message once per process, because refresh() would otherwise repeat the same
// warning at each read of the file. After about a thousand different messages it goes quiet, which
// bounds the memory held.
void Fake::tell(std::string const& message) {
  {
    std::lock_guard lock(log_mutex);
    if (told.size() > 1000 || !told.insert(message).second) return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

bool Fake::live(libusb_device_handle const* h) {
  std::lock_guard lock(mutex);
  return handles.count(h) != 0;
}

// Takes Fake's mutex and then each context's, so callers let go of Fake's mutex first. Holding a
// context's mutex while notifying keeps a thread that has just checked its condition from missing
// the wake-up.
void Fake::wake_all() {
  std::vector<libusb_context*> all;
  {
    std::lock_guard lock(mutex);
    all.assign(contexts.begin(), contexts.end());
    for (libusb_context* c : all) {
      std::lock_guard ctx_lock(c->mutex);
      c->wake.notify_all();
    }
  }
}

// The shared pointer keeps the Device alive for the caller even if a refresh drops it meanwhile;
// its gone flag then tells.
std::shared_ptr<Device> Fake::find(int id) {
  std::lock_guard lock(mutex);
  const auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

// Counts and picks as Device::match() does, but with exact operations only and no address or
// endpoint to compare.
Effect Fake::match_process(Op op) {
  std::lock_guard lock(mutex);
  Effect effect;
  for (size_t i = 0; i < process_faults.size(); ++i) {
    Fault const& f = process_faults[i];
    if (f.op != op) continue;
    const uint64_t n = ++process_seen[i];
    if (effect.hit || n < f.from || (f.count >= 0 && n >= f.from + uint64_t(f.count))) continue;
    effect = {true, f.error, f.status, f.bytes, f.hold, f.never};
  }
  return effect;
}

void Fake::record(Call&& call) {
  if (!logging.load(std::memory_order_relaxed)) return;
  call.at_s = seconds(now());
  std::lock_guard lock(log_mutex);
  // With a capacity of zero the loop below would go on popping from an empty log.
  if (log_capacity == 0) return;
  while (log.size() >= log_capacity) log.pop_front();
  log.push_back(std::move(call));
}

// The lock is released before the call, since refresh() takes the same mutex itself.
void Fake::refresh_if_due() {
  {
    std::lock_guard lock(mutex);
    if (now() < next_refresh) return;
  }
  refresh();
}

// Brings this process's devices in line with the bus file: new records become devices, changed
// ones are updated or replaced, and absent or unlisted ones are marked gone. When the file does
// not parse, the devices stay as they were and the next try comes after 50 ms.
int Fake::refresh() {
  const std::string file = bus_path();
  const std::optional<std::string> text = read_bus_text(file);
  // A file that yields no text is treated as a bus without records, so the devices known so far
  // leave.
  const ParseResult parsed = text ? parse_bus_text(*text, file) : parse_bus(json::object(), file);
  for (std::string const& w : parsed.warnings) tell("sim usb: " + w);
  if (!parsed.ok) {
    tell("sim usb: " + parsed.error);
    std::lock_guard lock(mutex);
    next_refresh = now() + std::chrono::milliseconds(50);
    return LIBUSB_ERROR_IO;
  }
  std::string refused;
  bool changed = false;
  {
    std::lock_guard lock(mutex);
    path = file;
    init_error = parsed.bus.init_error;
    // The counters restart only when the fault text itself changes; otherwise each periodic read
    // would make the faults begin again.
    if (parsed.bus.process_fault_source != process_fault_source) {
      process_faults = parsed.bus.process_faults;
      process_fault_source = parsed.bus.process_fault_source;
      process_seen.assign(process_faults.size(), 0);
    }
    const double t = now_s();
    std::set<int> listed;
    for (DeviceRecord const& r : parsed.bus.devices) {
      if (!listed.insert(r.id).second) continue;  // a second record of an id is not a device
      const bool present = r.away_until <= t;
      auto it = devices.find(r.id);
      if (it != devices.end()) {
        Device& d = *it->second;
        const bool same_chip = d.rec.chip == r.chip;
        // A changed address means the device has been away, even if no refresh saw it missing. Its
        // old handles must not carry on with the new arrival, so the Device is replaced instead of
        // updated.
        if (!present || d.address != r.address || d.gone || !same_chip) {
          // Others may still hold this Device through a shared pointer; the flag makes their next
          // transfer fail.
          d.gone = true;
          devices.erase(it);
          it = devices.end();
          changed = true;
        }
      }
      if (!present) continue;
      if (it == devices.end()) {
        sim::chip::Link link{r.vid, r.pid, r.speed, 0};
        const int raw = r.layout.max_packet(r.configuration, 0x84, r.speed);
        link.max_packet = raw > 0 && (raw & 0x7FF) != 0 ? raw & 0x7FF : bulk_packet(r.speed);
        std::shared_ptr<sim::chip::Function> chip;
        if (r.chip_backed()) {
          const auto held = chips.find(r.id);
          // The chip is reused only while its description is unchanged; otherwise a new one is
          // made and takes its place.
          if (held != chips.end() && chip_blocks[r.id] == r.chip) {
            // Back on the bus: the same chip, power-cycled.
            chip = held->second;
            chip->power_on();
            chip->attach(link);
          } else {
            try {
              chip = sim::chip::make_chip(r.chip, link);
            } catch (std::exception const& e) {
              // Only this device is left out, and the loop goes on with the rest. The refusal is
              // reported at the end, when the mutex is free; with several, the last one is told.
              refused = file + ": devices[" + std::to_string(r.index) + "]." + e.what();
              continue;
            }
            chips[r.id] = chip;
            chip_blocks[r.id] = r.chip;
          }
        }
        devices[r.id] = std::make_shared<Device>(r, std::move(chip), link);
        continue;
      }
      Device& d = *it->second;
      std::lock_guard dev_lock(d.mutex);
      // Comparing the knobs' source keeps what a test set at run time, and the fault counts, until
      // those members of the record change.
      if (d.rec.knob_source != r.knob_source) d.reset_knobs(r.knobs);
      d.rec = r;
    }
    for (auto it = devices.begin(); it != devices.end();) {
      // Being away is not being unlisted: a device that is away keeps its record, and so its chip
      // stays in the map for the return. The chip goes only when the record does.
      if (listed.count(it->first) == 0) {
        it->second->gone = true;
        it = devices.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    for (auto it = chips.begin(); it != chips.end();) {
      if (listed.count(it->first) == 0) {
        chip_blocks.erase(it->first);
        it = chips.erase(it);
      } else {
        ++it;
      }
    }
    next_refresh = now() + std::chrono::milliseconds(50);
  }
  if (changed) wake_all();
  if (!refused.empty()) {
    tell("sim usb: " + refused);
    return LIBUSB_ERROR_IO;
  }
  return 0;
}

namespace {

// A negative back_s means the device stays away, and a speed of zero or below keeps the old one.
// For a record with a chip, the mode byte 0x00FF is set to agree with the new speed.
void leave_file(int id, double back_s, int speed) {
  update_file([&](json& state) {
    json* d = device_entry(state, id);
    if (d == nullptr) return;
    (*d)["away_until"] = back_s < 0 ? kForever : now_s() + back_s;
    (*d)["address"] = next_address(*d);
    if (speed > 0) {
      (*d)["speed"] = speed;
      if (d->contains("chip")) set_reg(*d, 0x00FF, speed >= LIBUSB_SPEED_SUPER ? 0x20 : 0x00, 1);
    }
  });
}

}  // namespace

// The file is changed first. If the flag were set before it, a refresh in between would still find
// the device listed as present and create it anew.
void leave(Device& dev, double back_s, int speed) {
  leave_file(dev.id, back_s, speed);
  dev.gone = true;
  Fake& fake = Fake::get();
  {
    std::lock_guard lock(fake.mutex);
    const auto it = fake.devices.find(dev.id);
    // A refresh may already have put a new Device under this id, and that one must stay.
    if (it != fake.devices.end() && it->second.get() == &dev) fake.devices.erase(it);
  }
  fake.wake_all();
}

// For callers that have only the id: whichever Device this process has under it is marked gone,
// and the file is changed even when there is none.
void leave(int id, double back_s, int speed) {
  leave_file(id, back_s, speed);
  Fake& fake = Fake::get();
  {
    std::lock_guard lock(fake.mutex);
    const auto it = fake.devices.find(id);
    if (it != fake.devices.end()) {
      it->second->gone = true;
      fake.devices.erase(it);
    }
  }
  fake.wake_all();
}

// Answers the bytes moved or a negative libusb error. Faults are settled first, then the request
// goes to the file or to the chip. A caller that passes out gets the matched fault, with its hold
// and never flags, which are not acted on here when async is set.
int control(Device& dev, Setup const& s, uint8_t* data, unsigned timeout_ms, bool async, Effect* out) {
  const bool in = (s.request_type & LIBUSB_ENDPOINT_IN) != 0;
  // The index supplies the upper half: value 0x00C4 with index 1 addresses 0x000100C4.
  const uint32_t addr = uint32_t(s.value) | uint32_t(s.index) << 16;
  // A device without a chip answers from the file, which says whether it
  // is there (and records the transfer either way).
  if (dev.chip && dev.gone.load(std::memory_order_relaxed)) return LIBUSB_ERROR_NO_DEVICE;
  Effect effect;
  uint32_t latency_us = 0;
  if (dev.faulty.load(std::memory_order_relaxed)) {
    int64_t after = -1;
    {
      std::lock_guard lock(dev.mutex);
      effect = dev.match(in ? Op::control_read : Op::control_write, addr, 0);
      latency_us = dev.knobs.control_latency_us;
      after = dev.knobs.unplug_after_control;
    }
    // With a limit of 2, two transfers pass and the third finds the device leaving. The call to
    // leave() comes after the device's mutex is released: it takes Fake's mutex, and refresh()
    // locks those two in the opposite order, so holding both here could deadlock.
    if (after >= 0 && int64_t(++dev.controls) > after) {
      leave(dev, -1);
      return LIBUSB_ERROR_NO_DEVICE;
    }
  }
  if (out != nullptr) *out = effect;
  if (effect.hit) {
    if ((effect.hold || effect.never) && !async) {
      // A device that does not answer: the host's time-out ends the wait.
      quarnell::clock().sleep_for(std::chrono::milliseconds(timeout_ms));
      return LIBUSB_ERROR_TIMEOUT;
    }
    // An error takes precedence over a status. A fault with neither lets the transfer go on, cut
    // to its byte count if it has one.
    if (effect.error != 0) return effect.error;
    if (effect.status > LIBUSB_TRANSFER_COMPLETED) return error_for_status(effect.status);
  }
  if (!async && latency_us != 0) quarnell::clock().sleep_for(std::chrono::microseconds(latency_us));
  const int64_t short_bytes = effect.hit ? effect.bytes : -1;
  if (!dev.chip) {
    bool hang = false;
    const int result = control_file(dev, s, data, short_bytes, &hang);
    // A switch that hangs never answers; only killing the process ends it.
    while (hang) ::pause();
    return result;
  }
  if ((s.request_type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR || s.request != 5 || s.length == 0) {
    return LIBUSB_ERROR_PIPE;
  }
  // A short write gives the chip only the bytes that count as sent. A short read still fetches the
  // full length, and only the reported count is cut at the end.
  const uint16_t len = short_bytes >= 0 && !in ? uint16_t(std::min<int64_t>(short_bytes, s.length)) : s.length;
  int result = in ? dev.chip->control_read(addr, data, len, timeout_ms)
                  : dev.chip->control_write(addr, data, len, timeout_ms);
  // The chip has handled the transfer by now; for the switch registers the file has the last word.
  // In a read their bytes replace those of the chip, and in a write they are stored in the file as
  // well.
  if (result >= 0 && touches_switch(addr, len)) {
    if (in) {
      std::lock_guard lock(dev.mutex);
      for (uint32_t i = 0; i < len; ++i) {
        if (switch_byte(addr + i)) data[i] = regs_byte(dev.rec.regs, addr + i);
      }
    } else {
      bool trigger = false;
      bool hang = false;
      json regs;
      update_file([&](json& state) {
        json* d = device_entry(state, dev.id);
        if (d == nullptr) return;
        for (uint32_t i = 0; i < len; ++i) {
          if (switch_byte(addr + i)) set_reg(*d, uint16_t(addr + i), data[i], 1);
        }
        trigger = switch_write(*d, addr, len, little_endian(data, len));
        hang = trigger && text_member(*d, "switch", "takes") == "hangs";
        // Copied into the cached record afterwards, so that a read straight after this write sees
        // the new bytes without waiting for the next refresh.
        regs = (*d)["regs"];
      });
      {
        std::lock_guard lock(dev.mutex);
        if (regs.is_object()) dev.rec.regs = regs;
      }
      while (hang) ::pause();
      if (trigger) {
        // Off the bus at this very write: the host never hears back.
        dev.gone = true;
        Fake::get().refresh();
        Fake::get().wake_all();
        return LIBUSB_ERROR_NO_DEVICE;
      }
    }
  }
  if (result >= 0 && short_bytes >= 0 && result > short_bytes) result = int(short_bytes);
  return result;
}

int bulk_out(Device& dev, uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet, bool sync,
             Effect* out) {
  if (dev.gone.load(std::memory_order_relaxed)) return LIBUSB_ERROR_NO_DEVICE;
  Effect effect;
  uint32_t latency_us = 0;
  {
    std::lock_guard lock(dev.mutex);
    // A halted endpoint refuses before faults are counted, and the attempt leaves no OutRecord.
    if (dev.halted.count(endpoint) != 0) {
      if (out != nullptr) out->status = LIBUSB_TRANSFER_STALL;
      return LIBUSB_ERROR_PIPE;
    }
    effect = dev.match(Op::bulk_out, -1, endpoint);
    latency_us = dev.knobs.bulk_out_latency_us;
  }
  if (out != nullptr) *out = effect;
  int result = int(len);
  if (effect.hit && effect.error != 0) {
    result = effect.error;
  } else if (effect.hit && effect.status > LIBUSB_TRANSFER_COMPLETED) {
    result = error_for_status(effect.status);
  } else {
    // A fault's byte count limits what the chip sees: 100 of 512 bytes reach it, while the record
    // below still has the full length and data the host offered.
    const size_t n = effect.hit && effect.bytes >= 0 ? std::min(len, size_t(effect.bytes)) : len;
    result = dev.chip ? dev.chip->bulk_out(endpoint, data, n, zero_packet) : int(n);
  }
  {
    std::lock_guard lock(dev.mutex);
    OutRecord r;
    r.endpoint = endpoint;
    r.zero_packet = zero_packet;
    r.sync = sync;
    r.length = len;
    r.result = result;
    // The budget is 268435456 bytes per device. A transfer that would exceed it is still recorded,
    // just without its bytes, and a smaller one later may fit again.
    if (dev.out_bytes + len <= kOutByteBudget) {
      r.bytes.assign(data, data + len);
      dev.out_bytes += len;
    }
    dev.out.push_back(std::move(r));
  }
  if (sync && latency_us != 0) quarnell::clock().sleep_for(std::chrono::microseconds(latency_us));
  return result;
}

namespace {

// Whole words first, then the low bytes of the number for what remains. On a little-endian host,
// 12 bytes of number 1 are 01 and seven zeros, then 01 and three zeros.
void fill_numbered(uint8_t* out, int n, uint64_t number) {
  int i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(out + i, &number, 8);
  for (int k = 0; i < n; ++i, ++k) out[i] = uint8_t(number >> (8 * k));
}

}  // namespace

// Moves queued bulk-IN items into the waiting transfers, in the order given. It changes the queue,
// the fault counters and the running number without locking, so the caller has to hold the
// device's mutex. A transfer may stay part filled and go on at a later call.
void place(Device& dev, uint8_t endpoint, std::vector<InSink*> const& sinks) {
  auto found = dev.in.find(endpoint);
  if (found == dev.in.end()) return;
  std::deque<InItem>& items = found->second;
  const int packet = dev.packet_size(endpoint);
  for (InSink* sink : sinks) {
    while (!sink->done && !items.empty()) {
      // The flag outlives this call, so a transfer counts once towards the faults, and only when
      // there is data for it. One that waits on an empty queue is not counted yet.
      if (!sink->started) {
        // The transfer begins to take data: a fault may answer it instead.
        sink->started = true;
        const Effect e = dev.match(Op::bulk_in, -1, endpoint);
        if (e.hit && (e.status >= 0 || e.error != 0)) {
          sink->status = e.status >= 0 ? e.status : status_for_error(e.error);
          sink->done = true;
          break;
        }
        // The cut length acts like a smaller buffer: 100 bytes against a 512-byte packet end in an
        // overflow with 100 bytes delivered.
        if (e.hit && e.bytes >= 0) sink->length = std::min(sink->length, e.bytes);
      }
      InItem& item = items.front();
      if (item.kind == InItem::completion) {
        if (sink->fill > 0) {
          // A scripted completion never joins bytes of a frame: the transfer
          // holding them ends first.
          sink->done = true;
          break;
        }
        // Bytes beyond the transfer's length are dropped, as the item leaves the queue whole.
        const int n = int(std::min<size_t>(item.bytes.size(), size_t(sink->length)));
        if (n > 0) std::memcpy(sink->buffer, item.bytes.data(), size_t(n));
        sink->fill = n;
        sink->status = item.status;
        sink->done = true;
        items.pop_front();
      } else if (item.kind == InItem::numbered) {
        if (sink->fill > 0) {
          sink->done = true;
          break;
        }
        const int n = item.size > 0 ? std::min(item.size, sink->length) : sink->length;
        fill_numbered(sink->buffer, n, dev.numbered++);
        sink->fill = n;
        sink->status = LIBUSB_TRANSFER_COMPLETED;
        sink->done = true;
        // An endless item has a negative count, which neither shrinks nor reaches zero, so it
        // stays at the front.
        if (item.remaining > 0) --item.remaining;
        if (item.remaining == 0) items.pop_front();
      } else {
        // One packet: a full one of `packet` bytes, or the short one (maybe
        // empty) that ends the frame.
        const size_t left = item.bytes.size() - item.offset;
        // With 512-byte packets a frame of 1000 bytes arrives as 512 and then 488; the second is
        // short and completes the transfer. An empty frame is a packet of size zero and completes
        // it too.
        const int size = int(std::min<size_t>(left, size_t(packet)));
        const int room = sink->length - sink->fill;
        // A packet is not split over two transfers. With 700 bytes of room, the second 512-byte
        // packet finds 188 left: those are filled, the transfer overflows and the other 324 bytes
        // are lost, since the offset moves past the whole packet.
        if (size > room) {
          std::memcpy(sink->buffer + sink->fill, item.bytes.data() + item.offset, size_t(room));
          sink->fill = sink->length;
          sink->status = LIBUSB_TRANSFER_OVERFLOW;
          sink->done = true;
        } else {
          if (size > 0) std::memcpy(sink->buffer + sink->fill, item.bytes.data() + item.offset, size_t(size));
          sink->fill += size;
          if (size < packet || sink->fill == sink->length) {
            sink->status = LIBUSB_TRANSFER_COMPLETED;
            sink->done = true;
          }
        }
        item.offset += size_t(size);
        // A frame whose length is a multiple of the packet size sends no
        // short packet: the transfer goes on with what comes next.
        if (item.offset >= item.bytes.size()) items.pop_front();
      }
    }
    if (!sink->done) break;  // later transfers wait until this one is done
  }
}

// Needs a device with a chip. The chip is asked without the device's mutex held; its frames are
// then queued for endpoint 0x84 under that mutex.
void pull_chip(Device& dev, int posted) {
  std::vector<std::vector<uint8_t>> frames;
  dev.chip->pull_in(posted, frames);
  bool unplug = false;
  if (!frames.empty()) {
    std::lock_guard lock(dev.mutex);
    size_t keep = frames.size();
    if (dev.unplug_after_frames >= 0) {
      // With a limit of 5 and 3 frames sent before, 2 are left: of 4 new frames the first two are
      // queued, the others are dropped and the device leaves. Reaching the limit exactly is enough
      // to leave.
      const uint64_t left = uint64_t(dev.unplug_after_frames) > dev.chip_frames ? uint64_t(dev.unplug_after_frames) - dev.chip_frames : 0;
      if (keep >= left) {
        keep = size_t(left);
        unplug = true;
      }
    }
    std::deque<InItem>& items = dev.in[0x84];
    for (size_t i = 0; i < keep; ++i) {
      InItem item;
      item.kind = InItem::frame;
      item.bytes = std::move(frames[i]);
      items.push_back(std::move(item));
    }
    dev.chip_frames += keep;
  }
  // Done after the mutex is released, for the same lock order as in control().
  if (unplug || dev.chip->wants_unplug()) leave(dev, -1);
}

}  // namespace sim::usb::detail
