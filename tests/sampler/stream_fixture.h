#pragma once
// A bank stream run on a session of the emulated chip, with what it handed
// out, the hooks it called, its lines on standard error and how it ended.

#include "sampler/stream8822b.h"
#include "tests/receiver/stderr_capture.h"
#include "tests/sampler/sampler_fixture.h"
#include "tests/sampler/stream_script.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wsdr::test {

// The capture settings the receiver's worker passes on the 8822B at 40 MS/s.
inline StreamCfg worker_cfg() {
  StreamCfg c;
  c.ring.rate_sel = 1;
  c.ring.sub_mode = 4;
  c.ring.bb_8fc = 0x880;
  c.ring.clear_808_b28 = true;
  c.ring.mac_setup = true;
  c.ring.set_198c = true;
  c.ring.set_838 = true;
  c.ring.igi = 64;
  c.ring.bw_mhz = 40;
  c.transfers = 8;
  c.guard_us = 4;
  c.timeout_ms = 200;
  return c;
}

struct Outcome {
  StreamResult r;
  std::string error;
  std::string lines;
  std::vector<BankInfo> banks;
  int drops_at_start = 0;
  int drops_later = 0;
  uint64_t pulse_calls = 0;
  int wrong_bytes = 0;  // delivered banks whose bytes are not their script's

  std::vector<uint32_t> seqs() const {
    std::vector<uint32_t> s;
    for (BankInfo const& b : banks) s.push_back(b.seq);
    return s;
  }
  std::string counters() const {
    char b[256];
    std::snprintf(b, sizeof b,
                  "banks=%llu strays=%u start_drops=%u drops=%u no_time=%u restarts=%u put_back=%u cut_short=%u "
                  "skipped=%u pulses=%u stale=%u pattern_bad=%u",
                  static_cast<unsigned long long>(r.banks), r.strays, r.start_drops, r.drops, r.no_time, r.restarts,
                  r.put_back, r.cut_short, r.skipped, r.pulses, r.stale, r.pattern_bad);
    return b;
  }
};

// "…" in a pattern stands for any text within one line.
inline bool matches(std::string const& pattern, std::string const& text) {
  static const std::string dots = "\xE2\x80\xA6";
  // Backtracking over the places a "…" may end; texts here are short.
  std::function<bool(size_t, size_t)> from = [&](size_t p, size_t t) -> bool {
    while (p < pattern.size()) {
      if (pattern.compare(p, dots.size(), dots) == 0) {
        for (size_t end = t;; ++end) {
          if (from(p + dots.size(), end)) return true;
          if (end == text.size() || text[end] == '\n') return false;
        }
      }
      if (t == text.size() || pattern[p] != text[t]) return false;
      ++p;
      ++t;
    }
    return t == text.size();
  };
  return from(0, 0);
}

class StreamTest : public SamplerTest {
 protected:
  // Runs a stream whose image start n sends scripts[n] in place of its
  // banks; ends at the first error, at a stop, or when `stop_after` banks
  // came (0: never).
  Outcome run(StreamCfg cfg, std::map<uint32_t, Script> const& scripts, uint64_t stop_after = 0,
              bool check_bytes = true) {
    for (auto const& [start, s] : scripts) chip->script_in(start, s.frames);
    Outcome o;
    cfg.on_drop = [&o](bool early) { ++(early ? o.drops_at_start : o.drops_later); };
    cfg.on_pulse = [&o] { ++o.pulse_calls; };
    Stream8822b stream(*session, cfg);
    BankFn on_bank = [&](uint8_t const* bank, BankInfo const& info) {
      o.banks.push_back(info);
      if (check_bytes) {
        for (uint32_t i = 0; i < 65536; i += 97) {
          if (bank[i] != content(info.seq, i)) {
            ++o.wrong_bytes;
            break;
          }
        }
      }
      return stop_after == 0 || o.banks.size() < stop_after;
    };
    zk::test::StderrCapture err;
    try {
      stream.run(on_bank, nullptr, o.r);
    } catch (std::exception const& e) {
      o.error = e.what();
    }
    o.lines = err.text();
    if (o.error.empty()) o.error = o.r.error;
    return o;
  }
};

}  // namespace wsdr::test
