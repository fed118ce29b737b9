// The bus record's "chip" block: which chip stands behind a device and how
// it is set up.  Outside data: every key is checked, and anything wrong is
// refused with the key's name before a chip is made.

#include "sim/chip/rtl8822c.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

namespace sim::chip {

namespace {

using nlohmann::json;

// Throws the error for one key with "chip." before its name. Being noreturn, it can end a function
// that must return a value, as in profile_of().
[[noreturn]] void refuse(std::string const& key, std::string const& what) {
  throw std::invalid_argument("chip." + key + ": " + what);
}

double number(json const& j, std::string const& key, double lo, double hi) {
  if (!j.is_number()) refuse(key, "expected a number");
  const double v = j.get<double>();
  // Both limits are allowed. The finite check comes first because a NaN would pass the two
  // comparisons.
  if (!std::isfinite(v) || v < lo || v > hi) {
    refuse(key, "expected " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return v;
}

int64_t whole(json const& j, std::string const& key, int64_t lo, int64_t hi) {
  // A number written with a decimal point is refused even when it is whole, so 3.0 does not pass
  // for 3.
  if (!j.is_number_integer()) refuse(key, "expected a whole number");
  const int64_t v = j.get<int64_t>();
  if (v < lo || v > hi) refuse(key, "expected " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

bool flag(json const& j, std::string const& key) {
  if (!j.is_boolean()) refuse(key, "expected true or false");
  return j.get<bool>();
}

// "0x00fc" or "252".
uint16_t register_address(std::string const& text, std::string const& key) {
  size_t used = 0;
  unsigned long v = 0;
  try {
    // Base 0 lets the prefix choose: "0x10" is 16, "10" is ten and "010" is octal 8.
    v = std::stoul(text, &used, 0);
  } catch (std::exception const&) {
    // Text without a number and a number too large for the type both throw; zero characters used
    // makes the test below refuse them with the key's name.
    used = 0;
  }
  // The whole text must have been used, so "0xfcz" is refused although its start is a number.
  if (used == 0 || used != text.size() || v > 0xFFFF) refuse(key, "\"" + text + "\" is not a register address");
  return uint16_t(v);
}

std::vector<uint8_t> efuse_file(std::string const& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("efuse.file", "cannot read \"" + path + "\"");
  // The extra brackets round the first argument keep this from being read as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An image shorter than the limit is accepted. An empty one is not, and make_chip() relies on
  // that to tell a missing "file" key.
  if (bytes.empty() || bytes.size() > limit) {
    refuse("efuse.file", "\"" + path + "\" holds " + std::to_string(bytes.size()) + " bytes, expected 1.." +
                             std::to_string(limit));
  }
  return bytes;
}

// The model a block names: "rtl8822b" when it names none.
Profile const& profile_of(json const& block) {
  auto it = block.find("model");
  if (it == block.end()) return kRtl8822b;
  if (it->is_string()) {
    // A string that matches none of these falls through to the same error as a value that is not a
    // string.
    for (Profile const* p : {&kRtl8822b, &kRtl8821c, &kRtl8822c, &kRtl8822e}) {
      if (it->get<std::string>() == p->model) return *p;
    }
  }
  refuse("model", "unknown model " + it->dump() +
                     " (known: \"rtl8822b\", \"rtl8821c\", \"rtl8822c\", \"rtl8822e\")");
}

}  // namespace

// The vendor and product pair for the model a block names. Nothing is refused here: a missing or
// unknown model gives no pair, even where make_chip() would fall back to the RTL8822B. A new model
// needs a line here as well as in profile_of().
std::optional<std::pair<uint16_t, uint16_t>> default_usb_ids(json const& block) {
  if (!block.is_object()) return std::nullopt;
  auto it = block.find("model");
  if (it == block.end() || !it->is_string()) return std::nullopt;
  if (*it == "rtl8822b") return std::pair<uint16_t, uint16_t>{0x0BDA, 0xB812};
  if (*it == "rtl8821c") return std::pair<uint16_t, uint16_t>{0x0BDA, 0xC811};
  if (*it == "rtl8822c") return std::pair<uint16_t, uint16_t>{0x0BDA, 0xC812};
  if (*it == "rtl8822e") return std::pair<uint16_t, uint16_t>{0x0BDA, 0xA81A};
  return std::nullopt;
}

// Finds the model first, because the efuse profiles, the image size and the smallest FIFO depend
// on it. Then it goes through the keys into one set of options, and the chip is made only after
// every key has passed.
std::unique_ptr<Function> make_chip(json const& block, Link const& link) {
  if (!block.is_object()) throw std::invalid_argument("chip: expected an object");
  Profile const& profile = profile_of(block);
  const bool jaguar3 = profile.family == Family::jaguar3;
  Options o;
  for (auto const& [key, value] : block.items()) {
    if (key == "model") {
      continue;  // read above
    } else if (key == "efuse") {
      if (value.is_string()) {
        // The Jaguar3 profile names are checked against the die as well, so a name may be known
        // for one die and not for another.
        const bool known = jaguar3 ? is_jaguar3_efuse_profile(profile.die, value.get<std::string>())
                                   : is_efuse_profile(value.get<std::string>());
        if (!known) refuse(key, "unknown profile " + value.dump() + " of the " + profile.model);
        o.efuse = value.get<std::string>();
      } else if (value.is_object()) {
        for (auto const& [k, v] : value.items()) {
          if (k != "file") refuse("efuse." + k, "unknown key");
          if (!v.is_string()) refuse("efuse.file", "expected a path");
          o.efuse_image = efuse_file(v.get<std::string>(), profile.efuse_bytes);
        }
        // Catches an empty object, for which the loop above does not run at all.
        if (o.efuse_image.empty()) refuse("efuse.file", "missing");
      } else {
        refuse(key, "expected a profile name or {\"file\": path}");
      }
    } else if (key == "registers") {
      if (!value.is_object()) refuse(key, "expected an object of register bytes");
      for (auto const& [k, v] : value.items()) {
        const uint16_t addr = register_address(k, key + "." + k);
        // Two spellings of one address, such as "0xfc" and "252", set the same entry, and the
        // later one in the object's order stays.
        o.presets[addr] = uint8_t(whole(v, key + "." + k, 0, 255));
      }
    } else if (key == "pacing") {
      if (value.is_string()) {
        const std::string mode = value.get<std::string>();
        if (mode != "consumed" && mode != "realtime") refuse(key, "expected \"consumed\" or \"realtime\"");
        o.pacing.mode = mode == "realtime" ? Pacing::realtime : Pacing::consumed;
        // The short form sets the mode alone; the other pacing values keep their defaults.
        continue;
      }
      if (!value.is_object()) refuse(key, "expected \"consumed\", \"realtime\" or an object");
      for (auto const& [k, v] : value.items()) {
        const std::string where = "pacing." + k;
        if (k == "mode") {
          // The type is tested before the text, so a number or null gets the same message as a
          // wrong word.
          if (!v.is_string() || (v != "consumed" && v != "realtime")) {
            refuse(where, "expected \"consumed\" or \"realtime\"");
          }
          o.pacing.mode = v == "realtime" ? Pacing::realtime : Pacing::consumed;
        } else if (k == "clock_start") {
          // The start may be any 32-bit value, so a scene can begin just before the counter's
          // largest one.
          o.pacing.clock_start = uint32_t(whole(v, where, 0, 0xFFFFFFFF));
        } else if (k == "cap") {
          o.pacing.cap = number(v, where, 0, 1e6);
        } else if (k == "link_mb_s") {
          // Given in millions of bytes per second, so 40 becomes 40,000,000. The lower limit keeps
          // the rate above zero, at 1000 bytes per second.
          o.pacing.link_bytes_per_s = number(v, where, 0.001, 1e5) * 1e6;
        } else if (k == "render_ahead") {
          o.pacing.render_ahead = flag(v, where);
        } else {
          refuse(where, "unknown key");
        }
      }
    } else if (key == "strict") {
      o.strict = flag(value, key);
    } else if (key == "fifo_bytes") {
      // The FIFO must hold at least one part of this model's size and may take at most 16 MiB
      // (16,777,216 bytes).
      o.fifo_bytes = size_t(whole(value, key, profile.part_bytes, 16 << 20));
    } else if (key == "faults") {
      try {
        parse_faults(value, o.faults);
      } catch (std::invalid_argument const& e) {
        // The error from parse_faults() gets the same "chip." in front as those from refuse().
        // Exceptions of other types pass through unchanged.
        throw std::invalid_argument(std::string("chip.") + e.what());
      }
    } else {
      refuse(key, "unknown key");
    }
  }
  // One class serves both Jaguar3 dies, with any die other than 'e' built as c. The models outside
  // that family share the other class, which tells them apart by the profile.
  if (jaguar3) return std::make_unique<Rtl8822c>(profile.die == 'e' ? Die::e : Die::c, std::move(o), link);
  return std::make_unique<Rtl8822b>(std::move(o), link, profile);
}

}  // namespace sim::chip
