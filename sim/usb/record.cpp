/*
 * Turns bus JSON into a BusRecord in one descent. Text goes through parse_bus_text to parse_bus,
 * which hands each object in the device list to parse_device; that calls parse_layout and
 * parse_knobs, and parse_knobs calls parse_faults. Strict readers throw with a key relative to the
 * value they were given; parse_device puts the device's prefix in front, and parse_bus adds the
 * path and turns the exception into ParseResult::error. Lenient readers instead append to one
 * warnings vector shared by the whole parse. Helpers at the end translate libusb errors and
 * transfer statuses.
 */
#include "sim/usb/record.h"

#include "sim/chip/function.h"

#include <libusb-1.0/libusb.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace sim::usb {
namespace {

using nlohmann::json;

// Being noreturn lets op_from_name end in this call without returning a value. The "key: why"
// shape matters: parse_device later puts a prefix directly in front of the whole message, which
// only reads well because the key comes first.
[[noreturn]] void refuse(std::string const& key, std::string const& why) {
  throw std::invalid_argument(key + ": " + why);
}

// An empty prefix adds no dot, so top-level members are reported as "devices" and nested ones as
// "devices[0].vid".
std::string join(std::string const& prefix, std::string const& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

// Strict readers for the members the emulated adapter added.
int64_t integer(json const& v, std::string const& key, int64_t lo, int64_t hi) {
  if (!v.is_number_integer()) refuse(key, "not an integer");
  // The JSON parser stores non-negative integers as unsigned. Comparing them as uint64_t keeps a
  // value above INT64_MAX from turning negative in a signed read. The hi < 0 test has to come
  // before the cast: error_code passes hi = -1, and uint64_t(-1) would let every unsigned value
  // through.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (hi < 0 || u > uint64_t(hi)) refuse(key, "out of range");
    return int64_t(u);
  }
  const int64_t x = v.get<int64_t>();
  if (x < lo || x > hi) refuse(key, "out of range");
  return x;
}

double number(json const& v, std::string const& key, double lo, double hi) {
  if (!v.is_number()) refuse(key, "not a number");
  const double x = v.get<double>();
  // Infinity and NaN are refused before the range check because NaN compares false with both
  // bounds and would otherwise pass.
  if (!std::isfinite(x) || x < lo || x > hi) refuse(key, "out of range");
  return x;
}

bool boolean(json const& v, std::string const& key) {
  if (!v.is_boolean()) refuse(key, "not true or false");
  return v.get<bool>();
}

std::string text(json const& v, std::string const& key) {
  if (!v.is_string()) refuse(key, "not a string");
  return v.get<std::string>();
}

// A libusb error code (LIBUSB_ERROR_OTHER .. LIBUSB_ERROR_IO).
int error_code(json const& v, std::string const& key) { return int(integer(v, key, LIBUSB_ERROR_OTHER, -1)); }

// Returns its argument by reference so a check can sit inside an expression; the result is valid
// only as long as the JSON value it came from.
json const& array(json const& v, std::string const& key) {
  if (!v.is_array()) refuse(key, "not an array");
  return v;
}

// Catches misspelt members, which would otherwise leave a default in force unnoticed. It also does
// the object check for its callers, so it has to run before they look up members.
void only_keys(json const& object, std::string const& prefix, std::set<std::string> const& keys) {
  if (!object.is_object()) refuse(prefix, "not an object");
  for (auto const& [key, value] : object.items()) {
    if (keys.count(key) == 0) refuse(join(prefix, key), "unknown key");
  }
}

// Lenient readers for the members the bus began with: a member of the
// wrong type (or out of range) reads as missing, with a warning.
class Lenient {
 public:
  // Keeps references to the object and the warnings vector, so both must outlive the reader. The
  // prefix is held by value because callers pass temporaries.
  Lenient(json const& object, std::string prefix, std::vector<std::string>& warnings)
      : object_(object), prefix_(std::move(prefix)), warnings_(warnings) {}

  int64_t integer(char const* key, int64_t fallback, int64_t lo, int64_t hi) const {
    json const* v = find(key);
    if (v == nullptr) return fallback;
    if (v->is_number_integer()) {
      // The unsigned side tests only the upper bound. That is enough because the callers in this
      // file pass a lower bound of zero or below; a caller needing a positive minimum would have
      // to check it itself. A float such as 5.0 is not an integer here and takes the warning path.
      if (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(hi)
                                  : (v->get<int64_t>() >= lo && v->get<int64_t>() <= hi)) {
        return v->get<int64_t>();
      }
    }
    warn(key);
    return fallback;
  }

  double number(char const* key, double fallback) const {
    json const* v = find(key);
    if (v == nullptr) return fallback;
    // JSON text cannot spell NaN, but a json value built in code can hold one, so it is treated
    // like a wrong type.
    if (v->is_number() && !std::isnan(v->get<double>())) return v->get<double>();
    warn(key);
    return fallback;
  }

  std::string string(char const* key, std::string fallback) const {
    json const* v = find(key);
    if (v == nullptr) return fallback;
    if (v->is_string()) return v->get<std::string>();
    warn(key);
    return fallback;
  }

  // Null means the member is absent, which the readers accept silently. A member present with the
  // JSON value null yields a pointer, so it fails the type tests and is warned about.
  json const* find(char const* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  void warn(char const* key) const { warnings_.push_back(join(prefix_, key) + ": wrong type, read as missing"); }

 private:
  json const& object_;
  std::string prefix_;
  std::vector<std::string>& warnings_;
};

// The two levels have separate vocabularies: "alloc" is refused inside a device and "bulk_in" is
// refused in the top-level list, so a fault cannot be filed where its operation does not belong.
Op op_from_name(std::string const& name, bool process_level, std::string const& key) {
  if (process_level) {
    if (name == "alloc") return Op::alloc;
    if (name == "events") return Op::events;
  } else {
    if (name == "control") return Op::control;
    if (name == "control_read") return Op::control_read;
    if (name == "control_write") return Op::control_write;
    if (name == "bulk_in") return Op::bulk_in;
    if (name == "bulk_out") return Op::bulk_out;
    if (name == "submit") return Op::submit;
  }
  refuse(key, "unknown op");
}

EndpointLayout parse_endpoint(json const& v, std::string const& key) {
  only_keys(v, key, {"address", "attributes", "max_packet"});
  EndpointLayout e;
  // The address is the one member with no usable default. The others keep the values from
  // EndpointLayout when left out: attributes 2 and max_packet 0.
  if (!v.contains("address")) refuse(join(key, "address"), "missing");
  e.address = uint8_t(integer(v["address"], join(key, "address"), 0, 255));
  if (v.contains("attributes")) e.attributes = uint8_t(integer(v["attributes"], join(key, "attributes"), 0, 255));
  if (v.contains("max_packet")) e.max_packet = uint16_t(integer(v["max_packet"], join(key, "max_packet"), 0, 65535));
  return e;
}

AltLayout parse_alt(json const& v, std::string const& key) {
  only_keys(v, key, {"number", "alternate", "class", "subclass", "protocol", "endpoints"});
  AltLayout a;
  if (v.contains("number")) a.number = uint8_t(integer(v["number"], join(key, "number"), 0, 255));
  if (v.contains("alternate")) a.alternate = uint8_t(integer(v["alternate"], join(key, "alternate"), 0, 255));
  if (v.contains("class")) a.cls = uint8_t(integer(v["class"], join(key, "class"), 0, 255));
  if (v.contains("subclass")) a.subclass = uint8_t(integer(v["subclass"], join(key, "subclass"), 0, 255));
  if (v.contains("protocol")) a.protocol = uint8_t(integer(v["protocol"], join(key, "protocol"), 0, 255));
  if (v.contains("endpoints")) {
    json const& eps = array(v["endpoints"], join(key, "endpoints"));
    if (eps.size() > 255) refuse(join(key, "endpoints"), "more than 255");
    for (size_t i = 0; i < eps.size(); ++i) {
      // The index goes into the key, so a bad value in a nested endpoint is reported with its full
      // path, such as "layout.configurations[0].interfaces[0].alts[0].endpoints[1].address".
      a.endpoints.push_back(parse_endpoint(eps[i], join(key, "endpoints") + "[" + std::to_string(i) + "]"));
    }
  }
  return a;
}

ConfigLayout parse_config(json const& v, std::string const& key) {
  only_keys(v, key, {"value", "interfaces"});
  ConfigLayout c;
  if (v.contains("value")) c.value = uint8_t(integer(v["value"], join(key, "value"), 0, 255));
  if (v.contains("interfaces")) {
    json const& ifs = array(v["interfaces"], join(key, "interfaces"));
    if (ifs.size() > 255) refuse(join(key, "interfaces"), "more than 255");
    for (size_t i = 0; i < ifs.size(); ++i) {
      const std::string ik = join(key, "interfaces") + "[" + std::to_string(i) + "]";
      // An interface object has only "alts"; interface numbers are given by each alternate
      // setting, not by the position in this list. An interface without "alts" is kept with an
      // empty list.
      only_keys(ifs[i], ik, {"alts"});
      InterfaceLayout iface;
      if (ifs[i].contains("alts")) {
        json const& alts = array(ifs[i]["alts"], join(ik, "alts"));
        if (alts.size() > 255) refuse(join(ik, "alts"), "more than 255");
        for (size_t k = 0; k < alts.size(); ++k) {
          iface.alts.push_back(parse_alt(alts[k], join(ik, "alts") + "[" + std::to_string(k) + "]"));
        }
      }
      c.interfaces.push_back(std::move(iface));
    }
  }
  return c;
}

// Lenient members are read first, then the strict ones, because later steps build on earlier
// results: the default address needs the id, and a chip's ids replace the vid and pid already
// read. Throws std::invalid_argument on the first strict failure, but warnings added until then
// stay in the vector.
DeviceRecord parse_device(json const& d, int index, std::string const& prefix, std::vector<std::string>& warnings) {
  DeviceRecord r;
  r.index = index;
  const Lenient legacy(d, prefix, warnings);
  // The default id is the list position plus one, so the first device gets 1.
  r.id = int(legacy.integer("id", index + 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  r.vid = uint16_t(legacy.integer("vid", 0, 0, 0xFFFF));
  r.pid = uint16_t(legacy.integer("pid", 0, 0, 0xFFFF));
  r.bus = int(legacy.integer("bus", 0, 0, 255));
  r.speed = int(legacy.integer("speed", 0, 0, 255));
  r.bcd_usb = int(legacy.integer("bcd_usb", -1, -1, 0xFFFF));
  r.away_until = legacy.number("away_until", 0.0);
  r.descriptor_error = int(legacy.integer("descriptor_error", 0, INT32_MIN, INT32_MAX));
  r.ports_error = int(legacy.integer("ports_error", 0, INT32_MIN, INT32_MAX));
  r.open_error = int(legacy.integer("open_error", 0, INT32_MIN, INT32_MAX));
  r.claim_error = int(legacy.integer("claim_error", 0, INT32_MIN, INT32_MAX));
  // The port path is taken whole or not at all. One bad entry, as in [2, 300, 4], drops the entire
  // list with a single warning, since a path with a hole in it would name a different place on the
  // bus.
  if (json const* ports = legacy.find("ports")) {
    bool good = ports->is_array();
    std::vector<uint8_t> out;
    if (good) {
      for (json const& p : *ports) {
        if (!p.is_number_integer() || (p.is_number_unsigned() ? p.get<uint64_t>() > 255 : p.get<int64_t>() < 0 || p.get<int64_t>() > 255)) {
          good = false;
          break;
        }
        out.push_back(uint8_t(p.get<int>()));
      }
    }
    if (good) {
      r.ports = std::move(out);
    } else {
      legacy.warn("ports");
    }
  }
  if (json const* regs = legacy.find("regs")) {
    if (regs->is_object()) {
      r.regs = *regs;
    } else {
      legacy.warn("regs");
    }
  }
  // Missing and wrongly typed registers both end as an empty object, so users of regs can rely on
  // it being an object and never null.
  if (!r.regs.is_object()) r.regs = json::object();

  // Members the emulated adapter added: refused when wrong.
  auto has = [&](char const* key) { return d.contains(key); };
  auto key = [&](char const* k) { return join(prefix, k); };
  // The remainder of a negative id is negative in C++, so 127 is added and the remainder taken
  // again, giving 0..126 and then 1..127. Id 1 gives address 2, id 127 gives 1 and id -1 gives
  // 127. Ids that differ by 127, such as 1 and 128, share a default address.
  const int default_address = ((r.id % 127) + 127) % 127 + 1;
  r.address = has("address") ? int(integer(d["address"], key("address"), 1, 127)) : default_address;
  if (has("release_error")) r.release_error = error_code(d["release_error"], key("release_error"));
  if (has("configuration")) r.configuration = int(integer(d["configuration"], key("configuration"), 0, 255));
  if (has("configuration_error")) r.configuration_error = error_code(d["configuration_error"], key("configuration_error"));
  if (has("kernel_driver")) r.kernel_driver = boolean(d["kernel_driver"], key("kernel_driver"));
  if (has("dev_mem")) r.dev_mem = boolean(d["dev_mem"], key("dev_mem"));
  if (has("reset")) {
    const std::string s = text(d["reset"], key("reset"));
    if (s == "ok") {
      r.reset = ResetOutcome::ok;
    } else if (s == "reenumerate") {
      r.reset = ResetOutcome::reenumerate;
    } else if (s == "never") {
      r.reset = ResetOutcome::never;
    } else {
      refuse(key("reset"), "not \"ok\", \"reenumerate\" or \"never\"");
    }
  }
  if (has("reset_back_after_s")) r.reset_back_after_s = number(d["reset_back_after_s"], key("reset_back_after_s"), 0, 1e6);
  if (has("claimed_by")) r.claimed_by = int(integer(d["claimed_by"], key("claimed_by"), 0, std::numeric_limits<int>::max()));
  if (has("node")) r.node = text(d["node"], key("node"));
  if (has("chip")) {
    if (!d["chip"].is_object()) refuse(key("chip"), "not an object");
    r.chip = d["chip"];
    // A chip's model brings its USB ids where the record names none.
    if (auto ids = sim::chip::default_usb_ids(r.chip)) {
      if (!has("vid")) r.vid = ids->first;
      if (!has("pid")) r.pid = ids->second;
    }
  }
  // The count is used only when the layout is a preset name. A layout written out as an object
  // lists its own endpoints, and this number has no effect on it.
  int outs = 3;
  if (has("out_endpoints")) outs = int(integer(d["out_endpoints"], key("out_endpoints"), 0, 8));
  // parse_layout knows nothing of the device, so its key is relative. Rethrowing with the prefix
  // turns "layout: unknown layout" into "devices[0].layout: unknown layout".
  try {
    r.layout = parse_layout(has("layout") ? d["layout"] : json("default"), outs);
  } catch (std::invalid_argument const& e) {
    throw std::invalid_argument(join(prefix, e.what()));
  }
  try {
    r.knobs = parse_knobs(d);
  } catch (std::invalid_argument const& e) {
    throw std::invalid_argument(join(prefix, e.what()));
  }
  // Keeps the raw JSON beside the parsed knobs, copying only members that are present, so an
  // absent knob can be told from one written with its default value. A new knob member must be
  // added to this list as well as to parse_knobs.
  r.knob_source = json::object();
  for (char const* k : {"faults", "fail", "latency_us", "in_limit", "hold_cancelled", "callback_order", "stall",
                        "unplug_after_control"}) {
    if (has(k)) r.knob_source[k] = d[k];
  }
  // The legacy failure list, read leniently.
  if (json const* fail = legacy.find("fail")) {
    if (!fail->is_array()) {
      legacy.warn("fail");
    } else {
      for (json const& f : *fail) {
        if (!f.is_object()) continue;
        const Lenient entry(f, join(prefix, "fail[]"), warnings);
        const std::string dir = entry.string("dir", "");
        // The fallback of -1 lies outside the accepted range on purpose: a missing, wrongly typed
        // or too large address becomes -1, and the test below then drops the entry.
        const int64_t addr = entry.integer("addr", -1, 0, 0xFFFF);
        if ((dir != "read" && dir != "write") || addr < 0) continue;
        Fault fault;
        fault.op = dir == "read" ? Op::control_read : Op::control_write;
        fault.addr = addr;
        // An old-style failure has no end, so the count is -1. With from left at 1, every matching
        // call fails, starting with the first.
        fault.count = -1;
        fault.error = int(entry.integer("error", LIBUSB_ERROR_IO, INT32_MIN, INT32_MAX));
        r.knobs.faults.push_back(fault);
      }
    }
  }
  return r;
}

}  // namespace

uint16_t bulk_packet(int speed) {
  // Relies on libusb's speed codes growing with speed, so SuperSpeedPlus also gets 1024. Low, full
  // and unknown speeds fall through to 64.
  if (speed >= LIBUSB_SPEED_SUPER) return 1024;
  if (speed == LIBUSB_SPEED_HIGH) return 512;
  return 64;
}

Layout Layout::preset(std::string const& name, int out_endpoints) {
  AltLayout vendor;
  // The IN endpoint must stay first in the list: "no_in" erases the first element and "no_out"
  // cuts the list down to that one. With three OUT endpoints the loop adds 0x05, 0x06 and 0x07.
  vendor.endpoints.push_back({0x84, LIBUSB_TRANSFER_TYPE_BULK, 0});
  for (int i = 0; i < out_endpoints; ++i) vendor.endpoints.push_back({uint8_t(0x05 + i), LIBUSB_TRANSFER_TYPE_BULK, 0});
  ConfigLayout config;
  if (name == "default") {
    config.interfaces.push_back({{vendor}});
  } else if (name == "no_in") {
    vendor.endpoints.erase(vendor.endpoints.begin());
    config.interfaces.push_back({{vendor}});
  } else if (name == "no_out") {
    vendor.endpoints.resize(1);
    config.interfaces.push_back({{vendor}});
  } else if (name == "composite") {
    AltLayout first;
    first.endpoints.push_back({0x83, LIBUSB_TRANSFER_TYPE_BULK, 0});
    // The number has to be set before vendor is copied into the configuration below; a later
    // change would not reach the copy.
    vendor.number = 1;
    config.interfaces.push_back({{first}});
    config.interfaces.push_back({{vendor}});
  } else {
    throw std::invalid_argument("layout: unknown layout");
  }
  Layout layout;
  layout.configs.push_back(std::move(config));
  return layout;
}

// When two configurations carry the same value, the first one listed wins. The pointer refers into
// configs and becomes invalid once that vector is changed.
ConfigLayout const* Layout::config(int value) const {
  for (ConfigLayout const& c : configs) {
    if (c.value == value) return &c;
  }
  return nullptr;
}

int Layout::max_packet(int configuration, uint8_t endpoint, int speed) const {
  ConfigLayout const* c = config(configuration);
  // A value that matches no configuration, such as 0, falls back to the first one listed. Only a
  // layout with no configurations at all gives -1 here.
  if (c == nullptr && !configs.empty()) c = &configs.front();
  if (c == nullptr) return -1;
  for (InterfaceLayout const& iface : c->interfaces) {
    for (AltLayout const& alt : iface.alts) {
      for (EndpointLayout const& e : alt.endpoints) {
        // The search covers every alternate setting of every interface and stops at the first
        // match, so an endpoint repeated with different sizes answers with the earliest. A stored
        // 0 becomes the size for the speed, for example 512 at high speed.
        if (e.address == endpoint) return e.max_packet != 0 ? e.max_packet : bulk_packet(speed);
      }
    }
  }
  return -1;
}

std::vector<Fault> parse_faults(nlohmann::json const& list, bool process_level) {
  const std::string name = "faults";
  array(list, name);
  std::vector<Fault> faults;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string key = name + "[" + std::to_string(i) + "]";
    json const& f = list[i];
    only_keys(f, key, {"op", "addr", "endpoint", "from", "count", "error", "status", "short", "hold", "never"});
    Fault fault;
    if (!f.contains("op")) refuse(join(key, "op"), "missing");
    fault.op = op_from_name(text(f["op"], join(key, "op")), process_level, join(key, "op"));
    // The range covers 32 bits because a control address packs the index above the 16-bit value:
    // value 0x00C4 with index 1 is 0x000100C4.
    if (f.contains("addr")) fault.addr = integer(f["addr"], join(key, "addr"), 0, 0xFFFFFFFFll);
    if (f.contains("endpoint")) fault.endpoint = int(integer(f["endpoint"], join(key, "endpoint"), 0, 255));
    if (f.contains("from")) fault.from = uint64_t(integer(f["from"], join(key, "from"), 1, INT64_MAX));
    if (f.contains("count")) {
      fault.count = integer(f["count"], join(key, "count"), -1, INT64_MAX);
      // The range -1..INT64_MAX has to include 0 to be contiguous, so 0 is ruled out separately: a
      // fault that takes no calls would do nothing.
      if (fault.count == 0) refuse(join(key, "count"), "out of range");
    }
    if (f.contains("error")) fault.error = error_code(f["error"], join(key, "error"));
    if (f.contains("status")) {
      json const& s = f["status"];
      // A status may be a name or a libusb number. "stall" and LIBUSB_TRANSFER_STALL end in the
      // same value.
      if (s.is_string()) {
        fault.status = status_from_name(s.get<std::string>());
        if (fault.status < 0) refuse(join(key, "status"), "unknown status");
      } else {
        fault.status = int(integer(s, join(key, "status"), LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_OVERFLOW));
      }
    }
    if (f.contains("short")) fault.bytes = int(integer(f["short"], join(key, "short"), 0, 1 << 30));
    if (f.contains("hold")) fault.hold = boolean(f["hold"], join(key, "hold"));
    if (f.contains("never")) fault.never = boolean(f["never"], join(key, "never"));
    // A fault must change something. The unset values are 0 for error but -1 for status and bytes,
    // so "short": 0 and "status": "completed" both count as effects, while an entry with only "op"
    // and "count" is refused.
    if (fault.error == 0 && fault.status < 0 && fault.bytes < 0 && !fault.hold && !fault.never) {
      refuse(key, "no effect (error, status, short, hold or never)");
    }
    faults.push_back(fault);
  }
  return faults;
}

Layout parse_layout(nlohmann::json const& value, int out_endpoints) {
  // Any string is taken as a preset name; anything else must be an object, which only_keys
  // enforces below.
  if (value.is_string()) return Layout::preset(value.get<std::string>(), out_endpoints);
  const std::string key = "layout";
  only_keys(value, key, {"configurations", "declared", "descriptor_error"});
  Layout layout;
  if (value.contains("configurations")) {
    json const& configs = array(value["configurations"], join(key, "configurations"));
    if (configs.size() > 255) refuse(join(key, "configurations"), "more than 255");
    for (size_t i = 0; i < configs.size(); ++i) {
      layout.configs.push_back(parse_config(configs[i], join(key, "configurations") + "[" + std::to_string(i) + "]"));
    }
  }
  // May disagree with the number of configurations listed: one configuration with "declared": 3
  // makes num_configurations return 3.
  if (value.contains("declared")) layout.declared = int(integer(value["declared"], join(key, "declared"), 0, 255));
  if (value.contains("descriptor_error")) {
    layout.descriptor_error = error_code(value["descriptor_error"], join(key, "descriptor_error"));
  }
  return layout;
}

// Takes the whole device object and reads only the knob members, so it does not reject unknown
// keys at this level. Absent members keep the defaults of UsbKnobs. Keys in its errors are
// relative to the device.
UsbKnobs parse_knobs(nlohmann::json const& d) {
  UsbKnobs k;
  if (d.contains("faults")) k.faults = parse_faults(d["faults"], false);
  if (d.contains("latency_us")) {
    json const& l = d["latency_us"];
    only_keys(l, "latency_us", {"control", "bulk_in", "bulk_out"});
    // Sixty seconds in microseconds, which fits the uint32_t fields the values are cast to.
    constexpr int64_t kMax = 60'000'000;
    if (l.contains("control")) k.control_latency_us = uint32_t(integer(l["control"], "latency_us.control", 0, kMax));
    if (l.contains("bulk_in")) k.bulk_in_latency_us = uint32_t(integer(l["bulk_in"], "latency_us.bulk_in", 0, kMax));
    if (l.contains("bulk_out")) k.bulk_out_latency_us = uint32_t(integer(l["bulk_out"], "latency_us.bulk_out", 0, kMax));
  }
  if (d.contains("in_limit")) k.in_limit = int(integer(d["in_limit"], "in_limit", 0, 1 << 20));
  if (d.contains("hold_cancelled")) k.hold_cancelled = boolean(d["hold_cancelled"], "hold_cancelled");
  if (d.contains("callback_order")) {
    json const& order = array(d["callback_order"], "callback_order");
    if (order.size() > 1024) refuse("callback_order", "more than 1024 entries");
    // With n entries, each limited to 0..n-1 and none repeated, the list must be a permutation.
    // [1, 0, 1] fails at its third entry as a repeat, and [0, 2] fails the range check because the
    // largest index allowed is 1.
    std::vector<bool> seen(order.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      const int at = int(integer(order[i], "callback_order[" + std::to_string(i) + "]", 0, int64_t(order.size()) - 1));
      if (seen[size_t(at)]) refuse("callback_order", "not a permutation");
      seen[size_t(at)] = true;
      k.callback_order.push_back(at);
    }
  }
  if (d.contains("stall")) {
    json const& eps = array(d["stall"], "stall");
    for (size_t i = 0; i < eps.size(); ++i) {
      k.stalled.push_back(uint8_t(integer(eps[i], "stall[" + std::to_string(i) + "]", 0, 255)));
    }
  }
  if (d.contains("unplug_after_control")) {
    k.unplug_after_control = integer(d["unplug_after_control"], "unplug_after_control", 0, INT64_MAX);
  }
  return k;
}

ParseResult parse_bus(nlohmann::json const& state, std::string const& path) {
  ParseResult result;
  // Checked before the try block, since the lenient reader would find no members in an array or a
  // number and report an empty bus.
  if (!state.is_object()) {
    result.error = path + ": not a JSON object";
    return result;
  }
  try {
    const Lenient top(state, "", result.warnings);
    result.bus.init_error = int(top.integer("init_error", 0, INT32_MIN, INT32_MAX));
    if (state.contains("faults")) {
      result.bus.process_faults = parse_faults(state["faults"], true);
      // The JSON is stored only after parse_faults accepted it, so the source and the parsed list
      // agree.
      result.bus.process_fault_source = state["faults"];
    }
    if (json const* devices = top.find("devices")) {
      if (!devices->is_array()) {
        top.warn("devices");
      } else {
        for (size_t i = 0; i < devices->size(); ++i) {
          json const& d = (*devices)[i];
          const std::string prefix = "devices[" + std::to_string(i) + "]";
          if (!d.is_object()) {
            result.warnings.push_back(prefix + ": not an object, read as missing");
            // The position still counts: a device after a skipped entry keeps its own place in the
            // list. In [5, {}] the object gets index 1 and default id 2.
            continue;
          }
          result.bus.devices.push_back(parse_device(d, int(i), prefix, result.warnings));
        }
      }
    }
  } catch (std::invalid_argument const& e) {
    // Devices parsed before the failure stay in result.bus, and warnings lack the path, so callers
    // must check ok before using the record.
    result.error = path + ": " + e.what();
    return result;
  }
  // The path is added once at the end because the readers that wrote these warnings know only
  // keys.
  for (std::string& w : result.warnings) w = path + ": " + w;
  result.ok = true;
  return result;
}

ParseResult parse_bus_text(std::string_view text, std::string const& path) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return parse_bus(json::object(), path);
  // The last argument turns exceptions off, so malformed text comes back as a discarded value that
  // is tested below.
  const json state = json::parse(text.begin(), text.end(), nullptr, false);
  if (state.is_discarded()) {
    ParseResult result;
    result.error = path + ": does not parse as JSON";
    return result;
  }
  return parse_bus(state, path);
}

int status_for_error(int error) {
  switch (error) {
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    // Every other code lands here, including 0, so call this only for an error that really
    // occurred.
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

char const* status_name(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return "completed";
    case LIBUSB_TRANSFER_ERROR: return "error";
    case LIBUSB_TRANSFER_TIMED_OUT: return "timed_out";
    case LIBUSB_TRANSFER_CANCELLED: return "cancelled";
    case LIBUSB_TRANSFER_STALL: return "stall";
    case LIBUSB_TRANSFER_NO_DEVICE: return "no_device";
    case LIBUSB_TRANSFER_OVERFLOW: return "overflow";
    default: return "?";
  }
}

int status_from_name(std::string_view name) {
  // Walks the codes through status_name so the two directions cannot drift apart. This needs the
  // libusb statuses to be contiguous from COMPLETED to OVERFLOW. The "?" of status_name is outside
  // the loop and is not accepted as a name.
  for (int s = LIBUSB_TRANSFER_COMPLETED; s <= LIBUSB_TRANSFER_OVERFLOW; ++s) {
    if (name == status_name(s)) return s;
  }
  return -1;
}

}  // namespace sim::usb
