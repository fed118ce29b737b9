/*
 * Gathers what was measured over the band in three stores, levels, digital signals and Wi-Fi, and
 * writes them out as one JSON text. A sweep first ages the stores over its range and records that
 * range in lo and hi; add then merges a step and reads carriers back over the recorded range to
 * feed the Wi-Fi store. json changes nothing: it queries the stores for the range asked for and
 * names carriers by digital signal first, Wi-Fi second. Digital signals are in Hz, carriers and
 * Wi-Fi edges in MHz.
 */
#include "receiver/scan/band_picture.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zk {

namespace {

constexpr double kStart = 5300e6;
constexpr double kStop = 6000e6;
constexpr double kBin = 500e3;
constexpr int64_t kSweepForgetMs = 60000;
// Counted from a signal's last sighting: one seen at 100000 ms survives a step over it at 108000
// ms and goes with one at 108001 ms, as forget compares strictly.
constexpr int64_t kDigitalForgetMs = 8000;

// Fixed notation with one decimal whatever the process locale; a non-finite
// value (a bad request bound) is written as 0.0 so that the text parses.
void put_number(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  out.append(buf, r.ptr);
}

void put_level(std::string& out, float v) {
  // kUnknown is a stored marker, not a computed level, so an exact comparison finds it. A null
  // holds the bin's place, since bin i lies at first_mhz + i * bin_mhz.
  if (v == BandMap::kUnknown || !std::isfinite(v)) {
    out += "null";
  } else {
    put_number(out, v);
  }
}

void put_key(std::string& out, char const* key) {
  out += '"';
  out += key;
  out += "\":";
}

// Codes and labels are this program's own fixed texts, written unescaped.
void put_text(std::string& out, std::string const& s) {
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

BandPicture::BandPicture() : map(kStart, kStop, kBin), wifi(kStart, kStop, kBin) {}

void BandPicture::sweep_started(double lo_hz, double hi_hz, int64_t t_ms) {
  const int64_t before = t_ms - kSweepForgetMs;
  map.forget(lo_hz, hi_hz, before);
  digital.forget(lo_hz, hi_hz, before);
  wifi.forget(lo_hz, hi_hz, before);
  lo = lo_hz;
  hi = hi_hz;
}

void BandPicture::add(StepFindings const& f, int64_t t_ms) {
  map.add(f.levels, f.rate, f.centre, f.half_span, t_ms);
  digital.add(f.digital, t_ms);
  // Must follow digital.add, which stamps what this step found with t_ms; what ages here are
  // signals the step covered without finding them again.
  digital.forget(f.centre - f.half_span, f.centre + f.half_span, t_ms - kDigitalForgetMs);
  double first = 0;
  // Read after map.add so that this step counts, and over the whole sweep range, so that a carrier
  // crossing a step's edge comes out as one run.
  const auto levels = map.get(lo, hi, &first);
  wifi.add(f.bursts, lo, hi, find_carriers(levels, first, map.step), t_ms);
}

void BandPicture::add_levels(std::vector<float> const& levels, double rate, double centre_hz,
                             double half_span_hz, int64_t t_ms) {
  map.add(levels, rate, centre_hz, half_span_hz, t_ms);
}

std::string BandPicture::json(double lo_hz, double hi_hz, double at_hz, double at_width_hz,
                              uint64_t sweeps) const {
  double first = 0;
  const std::vector<float> levels = map.get(lo_hz, hi_hz, &first);
  const std::vector<Carrier> carriers = find_carriers(levels, first, map.step);
  std::vector<std::string> kinds(carriers.size());

  std::vector<Signal> signals;
  for (auto const& d : digital.signals) {
    // A signal at 5800 MHz, 27 MHz wide, covers 5786.5 to 5813.5 MHz; a range that only touches an
    // edge leaves it out.
    const double a = d.centre - d.width / 2, b = d.centre + d.width / 2;
    if (lo_hz < b && hi_hz > a) signals.push_back({a, b, digital_code(d.kind), digital_label(d.kind), true});
  }
  for (size_t i = 0; i < carriers.size(); ++i) {
    if (DigitalSignal const* d = digital_for(digital.signals, carriers[i])) kinds[i] = digital_code(d->kind);
  }
  const std::vector<WifiNet> nets = wifi.networks(lo_hz, hi_hz);
  for (auto const& n : nets) signals.push_back({n.lo_mhz * 1e6, n.hi_mhz * 1e6, "wifi", n.label(), n.active});
  for (size_t i = 0; i < carriers.size(); ++i) {
    // A carrier that already has a digital code keeps it; one that matches neither stays empty and
    // is written without a kind.
    if (kinds[i].empty() && wifi_for(nets, carriers[i])) kinds[i] = "wifi";
  }
  // Stable, so that equal low edges keep digital signals in map order before
  // Wi-Fi and the text is reproducible.
  std::stable_sort(signals.begin(), signals.end(), [](Signal const& a, Signal const& b) { return a.lo < b.lo; });

  std::string out;
  // Only an estimate to save reallocations; longer text still fits.
  out.reserve(64 + levels.size() * 6 + carriers.size() * 64 + signals.size() * 96);
  out += '{';
  put_key(out, "first_mhz");
  put_number(out, first / 1e6);
  out += ',';
  put_key(out, "bin_mhz");
  put_number(out, map.step / 1e6);
  out += ',';
  put_key(out, "at_mhz");
  put_number(out, at_hz / 1e6);
  out += ',';
  put_key(out, "at_width_mhz");
  put_number(out, at_width_hz / 1e6);
  out += ',';
  put_key(out, "sweeps");
  out += std::to_string(sweeps);
  out += ',';
  put_key(out, "db");
  out += '[';
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    put_level(out, levels[i]);
  }
  out += "],";
  put_key(out, "carriers");
  out += '[';
  for (size_t i = 0; i < carriers.size(); ++i) {
    if (i) out += ',';
    out += '{';
    put_key(out, "mhz");
    put_number(out, carriers[i].centre);
    out += ',';
    put_key(out, "width");
    put_number(out, carriers[i].width);
    out += ',';
    put_key(out, "snr");
    put_number(out, carriers[i].peak);
    if (!kinds[i].empty()) {
      out += ',';
      put_key(out, "kind");
      put_text(out, kinds[i]);
    }
    out += '}';
  }
  out += "],";
  put_key(out, "signals");
  out += '[';
  for (size_t i = 0; i < signals.size(); ++i) {
    if (i) out += ',';
    out += '{';
    put_key(out, "lo_mhz");
    put_number(out, signals[i].lo / 1e6);
    out += ',';
    put_key(out, "hi_mhz");
    put_number(out, signals[i].hi / 1e6);
    out += ',';
    put_key(out, "kind");
    put_text(out, signals[i].kind);
    out += ',';
    put_key(out, "label");
    put_text(out, signals[i].label);
    out += ',';
    put_key(out, "active");
    out += signals[i].active ? "true" : "false";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace zk
