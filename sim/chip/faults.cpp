/*
 * Turns a JSON list of fault descriptions into the settings and lists of a Faults object.
 * parse_faults takes the entries in order and picks a branch by "kind"; kinds it doesn't match
 * early go to parse_jaguar3, and what is left must be one of the simple switches. Branches check
 * the key names first, then read the values through small typed helpers that apply defaults and
 * ranges. A mistake throws std::invalid_argument with the place of the error in front, and entries
 * stored before it stay in the object.
 */
#include "sim/chip/faults.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace sim::chip {

namespace {

using nlohmann::json;

// Marked noreturn because answer_of and path_of end in a call to it with no return value after it.
[[noreturn]] void refuse(std::string const& where, std::string const& what) {
  throw std::invalid_argument(where + ": " + what);
}

// Without this check a mistyped optional key would silently leave its default in force. The list
// has to include "kind" itself, since that key is part of the same object.
void only_keys(json const& j, std::string const& where, std::initializer_list<char const*> keys) {
  for (auto const& [key, value] : j.items()) {
    bool known = false;
    for (char const* k : keys) known = known || key == k;
    if (!known) refuse(where, "unknown key \"" + key + "\"");
  }
}

// The fallback is not held against lo and hi, so a caller can pass a value outside the range, such
// as -1 for 0..15, to tell an absent key from a given one. A number written as 2.0 is refused like
// 2.5, because the JSON library keeps both as floating point.
int64_t integer(json const& j, std::string const& where, char const* key, int64_t lo, int64_t hi, int64_t fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_number_integer()) refuse(where + "." + key, "expected a whole number");
  const int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) {
    refuse(where + "." + key, "expected " + std::to_string(lo) + ".." + std::to_string(hi) + ", got " + std::to_string(v));
  }
  return v;
}

bool boolean(json const& j, std::string const& where, char const* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_boolean()) refuse(where + "." + key, "expected true or false");
  return it->get<bool>();
}

// Callers that need the key pass an empty fallback and refuse it afterwards, so an explicit empty
// text is treated like a missing one.
std::string text(json const& j, std::string const& where, char const* key, std::string fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_string()) refuse(where + "." + key, "expected a text");
  return it->get<std::string>();
}

// Compares against answer_name() for each value from 0 to kAnswers - 1, so the spelling has a
// single source and the enumerators must stay contiguous from 0.
Answer answer_of(std::string const& name, std::string const& where) {
  for (int a = 0; a < kAnswers; ++a) {
    if (name == answer_name(Answer(a))) return Answer(a);
  }
  refuse(where + ".answer", "unknown answer \"" + name + "\"");
}

struct StreamKindName {
  char const* name;
  StreamFault::Kind kind;
};
// The only link between the "what" of a stream entry and its enumerator: a kind without a row here
// can't be requested from JSON.
constexpr StreamKindName kStreamKinds[] = {
    {"strays", StreamFault::Kind::strays},
    {"early_trailer", StreamFault::Kind::early_trailer},
    {"head_twice", StreamFault::Kind::head_twice},
    {"cut_part", StreamFault::Kind::cut_part},
    {"bad_descriptor", StreamFault::Kind::bad_descriptor},
    {"seq_jump", StreamFault::Kind::seq_jump},
    {"move_stamp", StreamFault::Kind::move_stamp},
    {"late_part", StreamFault::Kind::late_part},
    {"late_bank", StreamFault::Kind::late_bank},
    {"pulses", StreamFault::Kind::pulses},
    {"no_frames", StreamFault::Kind::no_frames},
    {"wedge", StreamFault::Kind::wedge},
    {"stale_window", StreamFault::Kind::stale_window},
    {"sentinel", StreamFault::Kind::sentinel},
    {"flip_ring", StreamFault::Kind::flip_ring},
    {"fifo_at_halt", StreamFault::Kind::fifo_at_halt},
    {"unplug", StreamFault::Kind::unplug},
};

// Gives 0 for A, 1 for B and -1 when the key is absent and any_allowed is set. With any_allowed
// false the result is 0 or 1 and may index a per-path array directly. An explicit -1 is refused,
// so leaving the key out is the only way to mean both paths.
int path_of(json const& j, std::string const& where, bool any_allowed) {
  auto it = j.find("path");
  if (it == j.end()) {
    if (!any_allowed) refuse(where + ".path", "missing");
    return -1;
  }
  if (it->is_string()) {
    if (*it == "A") return 0;
    if (*it == "B") return 1;
  } else if (it->is_number_integer() && (*it == 0 || *it == 1)) {
    return it->get<int>();
  }
  refuse(where + ".path", "expected 0, 1, \"A\" or \"B\"");
}

// A count, or the word that means "for ever" (-1).
int count_or(json const& j, std::string const& where, char const* key, char const* forever) {
  // An absent key gives 0, not for ever. The number -1 is refused by the lower bound, so only the
  // caller's word, "never" or "always", produces it.
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) {
    if (*it != forever) refuse(where + "." + key, std::string("expected a whole number or \"") + forever + "\"");
    return -1;
  }
  return int(integer(j, where, key, 0, 1 << 30, 0));
}

// Returns false without touching f when the kind is not one of its own, so that the caller can go
// on trying others. A known kind is stored and gives true; bad values in it throw.
bool parse_jaguar3(json const& e, std::string const& where, std::string const& kind, Jaguar3Faults& f) {
  if (kind == "one_shot") {
    only_keys(e, where, {"kind", "what", "nibble", "path", "occurrence"});
    Jaguar3Faults::OneShot o;
    const std::string what = text(e, where, "what", "fail");
    if (what == "fail") {
      o.what = Jaguar3Faults::OneShot::What::fail;
    } else if (what == "never_55") {
      o.what = Jaguar3Faults::OneShot::What::never_55;
    } else if (what == "never_done") {
      o.what = Jaguar3Faults::OneShot::What::never_done;
    } else {
      refuse(where + ".what", "expected \"fail\", \"never_55\" or \"never_done\"");
    }
    // The default -1 lies outside 0..15 and so can't be mistaken for nibble 0.
    o.nibble = int(integer(e, where, "nibble", 0, 15, -1));
    // One rule keeps the -1 for an absent path, unlike the per-path arrays further down, where
    // such an entry is written out to both paths.
    o.path = path_of(e, where, true);
    o.occurrence = int(integer(e, where, "occurrence", 0, 1 << 30, 0));
    f.one_shots.push_back(o);
  } else if (kind == "lok_word") {
    only_keys(e, where, {"kind", "path", "gain", "word"});
    Jaguar3Faults::LokWord w;
    w.path = path_of(e, where, false);
    w.gain = int(integer(e, where, "gain", 0, 7, -1));
    w.word = uint32_t(integer(e, where, "word", 0, 0xFFFFF, 0x8A800));
    f.lok_words.push_back(w);
  } else if (kind == "gain_script") {
    only_keys(e, where, {"kind", "path", "selector", "answer", "sequence"});
    // Entries for the same path add up: a sequence [3, 5] followed by another entry with [7]
    // leaves 3, 5, 7. A selector given again takes the later answer.
    auto& g = f.gain[size_t(path_of(e, where, false))];
    if (e.contains("sequence")) {
      json const& seq = e["sequence"];
      if (!seq.is_array()) refuse(where + ".sequence", "expected a list of gains 0..31");
      for (size_t i = 0; i < seq.size(); ++i) {
        if (!seq[i].is_number_integer() || seq[i].get<int64_t>() < 0 || seq[i].get<int64_t>() > 31) {
          refuse(where + ".sequence[" + std::to_string(i) + "]", "expected a gain 0..31");
        }
        g.sequence.push_back(seq[i].get<int>());
      }
    }
    // Either key alone is enough: {"selector": 12} maps 12 to the default 5, and an answer alone
    // goes to selector 0. With neither, the table is left alone, so an entry with just a sequence
    // adds no answer for selector 0.
    if (e.contains("selector") || e.contains("answer")) {
      const int sel = int(integer(e, where, "selector", 0, 255, 0));
      g.by_selector[sel] = int(integer(e, where, "answer", 0, 31, 5));
    }
  } else if (kind == "thermal_script") {
    only_keys(e, where, {"kind", "path", "at_s", "value"});
    Jaguar3Faults::Thermal t;
    auto it = e.find("at_s");
    if (it != e.end()) {
      // NaN would pass the comparison with 0, hence the separate test for a finite number.
      if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
        refuse(where + ".at_s", "expected seconds from 0");
      }
      t.at_s = it->get<double>();
    }
    t.value = int(integer(e, where, "value", 0, 63, 30));
    const int path = path_of(e, where, true);
    for (int p = 0; p < 2; ++p) {
      // Points are appended in the order of the entries and not sorted by at_s here. An entry
      // without a path goes to both lists.
      if (path < 0 || path == p) f.thermal[size_t(p)].push_back(t);
    }
  } else if (kind == "tx_pause") {
    only_keys(e, where, {"kind", "after_reads", "stuck"});
    // A single setting, not a list: a later entry replaces both values, and keys it omits return
    // to 0 and false.
    f.tx_pause_after_reads = int(integer(e, where, "after_reads", 0, 1 << 30, 0));
    f.tx_pause_stuck = boolean(e, where, "stuck", false);
  } else if (kind == "dack") {
    only_keys(e, where, {"kind", "what", "path", "after_polls"});
    const std::string what = text(e, where, "what", "");
    // Picks the first index of dack_after. With "msbk", path "B" and after_polls 3, only
    // dack_after[1][1] becomes 3; without a path, dack_after[1][0] does too. An absent "what" ends
    // up at -1 and is refused.
    const int k = what == "addck" ? 0 : what == "msbk" ? 1 : what == "dadck" ? 2 : -1;
    if (k < 0) refuse(where + ".what", "expected \"addck\", \"msbk\" or \"dadck\"");
    const int n = count_or(e, where, "after_polls", "never");
    const int path = path_of(e, where, true);
    for (int p = 0; p < 2; ++p) {
      if (path < 0 || path == p) f.dack_after[size_t(k)][size_t(p)] = n;
    }
  } else if (kind == "dack_check") {
    only_keys(e, where, {"kind", "path", "passes"});
    const int n = count_or(e, where, "passes", "never");
    const int path = path_of(e, where, true);
    for (int p = 0; p < 2; ++p) {
      if (path < 0 || path == p) f.dack_check_passes[size_t(p)] = n;
    }
  } else if (kind == "afe_check") {
    only_keys(e, where, {"kind", "zero_reads"});
    f.afe_zero_reads = count_or(e, where, "zero_reads", "always");
  } else if (kind == "dack_busy_stuck" || kind == "dack_result_stuck" || kind == "adc_comp_ignored") {
    only_keys(e, where, {"kind", "path"});
    // The three kinds differ only in the array they mark. Elements are only ever set to true, so
    // one entry for A and one for B together mark both paths.
    auto& which = kind == "dack_busy_stuck"     ? f.dack_busy_stuck
                  : kind == "dack_result_stuck" ? f.dack_result_stuck
                                                : f.adc_comp_ignored;
    const int path = path_of(e, where, true);
    for (int p = 0; p < 2; ++p) {
      if (path < 0 || path == p) which[size_t(p)] = true;
    }
  } else if (kind == "lck_stuck" || kind == "offsets_unsettled" || kind == "ddma_stuck_busy") {
    only_keys(e, where, {"kind"});
    bool& flag = kind == "lck_stuck" ? f.lck_stuck : kind == "offsets_unsettled" ? f.offsets_unsettled : f.ddma_stuck_busy;
    flag = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Adds to what f already holds and doesn't reset it, so several lists can be parsed into the same
// object.
void parse_faults(json const& list, Faults& f) {
  if (!list.is_array()) refuse("faults", "expected a list");
  for (size_t i = 0; i < list.size(); ++i) {
    json const& e = list[i];
    // Prefix for every message about this entry: a bad after_reads in the third one is reported as
    // faults[2].after_reads.
    const std::string where = "faults[" + std::to_string(i) + "]";
    if (!e.is_object()) refuse(where, "expected an object");
    const std::string kind = text(e, where, "kind", "");
    if (kind.empty()) refuse(where + ".kind", "missing");
    if (kind == "delay") {
      only_keys(e, where, {"kind", "answer", "after_reads", "from_addr", "times"});
      DelayFault d;
      d.answer = answer_of(text(e, where, "answer", ""), where);
      auto it = e.find("after_reads");
      // The key takes a number or one of two words. A word sets its flag and leaves the count at
      // the structure's own default.
      if (it != e.end() && it->is_string()) {
        if (*it != "never" && *it != "pulse") {
          refuse(where + ".after_reads", "expected a whole number, \"never\" or \"pulse\"");
        }
        d.never = *it == "never";
        d.until_pulse = *it == "pulse";
      } else {
        d.after_reads = int(integer(e, where, "after_reads", 0, 1 << 30, 0));
      }
      // As -1 is no 16-bit address, an absent from_addr stays distinct from address 0.
      d.from_addr = int(integer(e, where, "from_addr", 0, 0xFFFF, -1));
      d.times = int(integer(e, where, "times", 0, 1 << 30, 0));
      f.delays.push_back(d);
    } else if (kind == "register") {
      only_keys(e, where, {"kind", "dir", "addr", "from", "count", "error", "after_write"});
      RegisterFault r;
      const std::string dir = text(e, where, "dir", "any");
      if (dir == "read") {
        r.dir = RegisterFault::Dir::read;
      } else if (dir == "write") {
        // The word "any", also the default, passes the chain below without an assignment and keeps
        // the direction the structure starts with.
        r.dir = RegisterFault::Dir::write;
      } else if (dir != "any") {
        refuse(where + ".dir", "expected \"read\", \"write\" or \"any\"");
      }
      r.addr = integer(e, where, "addr", 0, 0xFFFFFFFF, -1);
      r.from = uint64_t(integer(e, where, "from", 1, INT64_MAX, 1));
      r.count = uint64_t(integer(e, where, "count", 0, INT64_MAX, 0));
      r.after_write = integer(e, where, "after_write", 0, 0xFFFFFFFF, -1);
      const std::string error = text(e, where, "error", "IO");
      // The first four words stand for libusb error codes; the last three select the structure's
      // own special results. An absent key means IO.
      if (error == "PIPE") {
        r.result = LIBUSB_ERROR_PIPE;
      } else if (error == "IO") {
        r.result = LIBUSB_ERROR_IO;
      } else if (error == "TIMEOUT") {
        r.result = LIBUSB_ERROR_TIMEOUT;
      } else if (error == "NO_DEVICE") {
        r.result = LIBUSB_ERROR_NO_DEVICE;
      } else if (error == "short") {
        r.result = RegisterFault::kShort;
      } else if (error == "not_held") {
        r.result = RegisterFault::kNotHeld;
      } else if (error == "drop_byte") {
        r.result = RegisterFault::kDropByte;
      } else {
        refuse(where + ".error",
               "expected \"PIPE\", \"IO\", \"TIMEOUT\", \"NO_DEVICE\", \"short\", \"not_held\" or \"drop_byte\"");
      }
      f.registers.push_back(r);
    } else if (kind == "stream") {
      only_keys(e, where, {"kind", "what", "start", "bank", "part", "value", "count", "form", "with_skips",
                           "cleared_by_pulse"});
      StreamFault s;
      const std::string what = text(e, where, "what", "");
      bool known = false;
      for (StreamKindName const& k : kStreamKinds) {
        if (what == k.name) {
          s.kind = k.kind;
          known = true;
        }
      }
      if (!known) refuse(where + ".what", "unknown stream fault \"" + what + "\"");
      auto st = e.find("start");
      if (st != e.end() && st->is_string()) {
        if (*st != "every") refuse(where + ".start", "expected a whole number from 1 or \"every\"");
        // Numbers are accepted from 1 only, which leaves 0 free to stand for "every".
        s.start = 0;
      } else {
        // The upper bound matches the 32-bit field, so the cast loses nothing.
        s.start = uint32_t(integer(e, where, "start", 1, UINT32_MAX, 1));
      }
      s.bank = uint64_t(integer(e, where, "bank", 0, INT64_MAX, 0));
      s.part = int(integer(e, where, "part", 0, 9, 0));
      s.value = integer(e, where, "value", INT64_MIN, INT64_MAX, 0);
      s.count = int(integer(e, where, "count", 0, 100000, 1));
      s.form = text(e, where, "form", "");
      // Which words form may hold depends on the fault kind, so this is checked after the kind is
      // known. An absent form stays empty and passes.
      if (s.kind == StreamFault::Kind::strays && !s.form.empty() && s.form != "non_c2h" && s.form != "len300" &&
          s.form != "len0" && s.form != "len23") {
        refuse(where + ".form", "expected \"non_c2h\", \"len300\", \"len0\" or \"len23\"");
      }
      if (s.kind == StreamFault::Kind::pulses && !s.form.empty() && s.form != "back" && s.form != "half") {
        refuse(where + ".form", "expected \"back\" or \"half\"");
      }
      if (s.kind == StreamFault::Kind::flip_ring && !s.form.empty() && s.form != "ring") {
        refuse(where + ".form", "expected \"ring\"");
      }
      s.with_skips = boolean(e, where, "with_skips", true);
      s.cleared_by_pulse = boolean(e, where, "cleared_by_pulse", true);
      f.stream.push_back(s);
    } else if (kind == "psd") {
      only_keys(e, where, {"kind", "point", "path", "value"});
      const auto point = uint16_t(integer(e, where, "point", 0, 0xFFFF, 0));
      // Taken as a plain number, so the letters "A" and "B" that path_of accepts are refused here.
      // A later entry for the same point and path replaces the value.
      const int path = int(integer(e, where, "path", 0, 1, 0));
      f.chip.psd[{point, path}] = uint16_t(integer(e, where, "value", 0, 0xFFFF, 0));
    } else if (kind == "thermal") {
      only_keys(e, where, {"kind", "value"});
      f.chip.thermal = int(integer(e, where, "value", 0, 63, 30));
    } else if (kind == "fw_ready_from") {
      only_keys(e, where, {"kind", "download"});
      f.chip.fw_ready_from = int(integer(e, where, "download", 1, 1000000, 1));
    } else if (parse_jaguar3(e, where, kind, f.j3)) {
      // one of the Jaguar3 engines' faults or scripts
    } else if (kind == "imem_flip") {
      only_keys(e, where, {"kind", "byte"});
      f.chip.imem_flip = int(integer(e, where, "byte", 0, 0x3FFFF, 0));
    } else if (kind == "efuse_flip") {
      only_keys(e, where, {"kind", "addr", "read"});
      f.chip.efuse_flip_addr = int(integer(e, where, "addr", 0, 0x3FF, 0));
      f.chip.efuse_flip_read = int(integer(e, where, "read", 1, 1000000, 2));
    } else if (kind == "iqk_missing") {
      only_keys(e, where, {"kind", "steps"});
      auto it = e.find("steps");
      if (it == e.end() || !it->is_array()) refuse(where + ".steps", "expected a list of step kinds");
      for (json const& step : *it) {
        // A step that isn't a text gets 0, just like an unknown word, so both meet the same
        // refusal below.
        const uint8_t bit = !step.is_string()      ? 0
                            : step == "lok"        ? kIqkLok
                            : step == "txk"        ? kIqkTxk
                            : step == "rxk1"       ? kIqkRxk1
                            : step == "rxk2"       ? kIqkRxk2
                            : step == "gain_search" ? kIqkGainSearch
                                                   : 0;
        if (bit == 0) refuse(where + ".steps", "expected \"lok\", \"txk\", \"rxk1\", \"rxk2\" or \"gain_search\"");
        // Bits accumulate, so repeating a step changes nothing and several entries combine. An
        // empty list is accepted and adds none.
        f.chip.iqk_missing |= bit;
      }
    } else if (kind == "gain_search") {
      only_keys(e, where, {"kind", "path", "m"});
      const int path = int(integer(e, where, "path", 0, 1, 0));
      // The range check on path keeps this index within the two paths.
      f.chip.gain_search_m[size_t(path)] = int(integer(e, where, "m", 0, 31, 0));
    } else {
      // Kinds without parameters are looked up as a pointer to their flag. A new one needs only a
      // row here, and its flag can be turned on but not off by an entry.
      bool* flag = kind == "iddma_checksum"        ? &f.chip.iddma_checksum
                   : kind == "illegal_key"         ? &f.chip.illegal_key
                   : kind == "iqk_fail"            ? &f.chip.iqk_fail
                   : kind == "offload_not_replayed" ? &f.chip.offload_not_replayed
                   : kind == "h2c_ignored"         ? &f.chip.h2c_ignored
                   : kind == "page_refused"        ? &f.chip.page_refused
                   : kind == "h2c_refused"         ? &f.chip.h2c_refused
                   : kind == "mailbox_not_landing" ? &f.chip.mailbox_not_landing
                   : kind == "bb_reset_stuck"      ? &f.chip.bb_reset_stuck
                   : kind == "offload_wrong_value" ? &f.chip.offload_wrong_value
                   : kind == "mdio_stuck"          ? &f.chip.mdio_stuck
                                                   : nullptr;
      // Tested before the keys, so an unknown kind is reported as such and not as a complaint
      // about one of its parameters.
      if (flag == nullptr) refuse(where + ".kind", "unknown fault \"" + kind + "\"");
      only_keys(e, where, {"kind"});
      *flag = true;
    }
  }
}

}  // namespace sim::chip
