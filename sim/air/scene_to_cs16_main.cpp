// scene_to_cs16 SCENE --centre HZ --freq HZ --rate-shift S --gain DB --seconds T --out BASE
//
// Renders a scene for one window from the scene's start and writes it as a
// recording, with the samples the simulated receiver would deliver for the
// same scene, window, gain and start.
#include "sampler/receiver.h"
#include "sim/air/air.h"
#include "sim/air/cs16.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: scene_to_cs16 SCENE --centre HZ --freq HZ --rate-shift S --gain DB "
               "--seconds T --out BASE\n");
  return 2;
}

bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0' && std::isfinite(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string scene_path = argv[1];
  std::map<std::string, std::string> options;
  for (int k = 2; k < argc; k += 2) {
    const std::string key = argv[k];
    if (k + 1 >= argc || key.rfind("--", 0) != 0 || options.count(key)) return usage();
    options[key] = argv[k + 1];
  }
  double centre = 0, freq = 0, shift = 0, gain = 0, seconds = 0;
  const char* keys[] = {"--centre", "--freq", "--rate-shift", "--gain", "--seconds", "--out"};
  for (const char* key : keys) {
    if (!options.count(key)) {
      std::fprintf(stderr, "scene_to_cs16: %s missing\n", key);
      return usage();
    }
  }
  if (options.size() != 6) return usage();
  if (!number(options["--centre"], centre) || centre <= 0) {
    std::fprintf(stderr, "scene_to_cs16: --centre must be a frequency in Hz\n");
    return 2;
  }
  if (!number(options["--freq"], freq) || freq <= 0) {
    std::fprintf(stderr, "scene_to_cs16: --freq must be a frequency in Hz\n");
    return 2;
  }
  if (!number(options["--rate-shift"], shift) || shift != std::floor(shift) || shift < 0 || shift > 5) {
    std::fprintf(stderr, "scene_to_cs16: --rate-shift must be 0..5\n");
    return 2;
  }
  if (!number(options["--gain"], gain)) {
    std::fprintf(stderr, "scene_to_cs16: --gain must be a number of dB\n");
    return 2;
  }
  if (!number(options["--seconds"], seconds) || seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "scene_to_cs16: --seconds must lie above 0 and at most 3600\n");
    return 2;
  }
  const std::string base = options["--out"];
  try {
    const sim::Scene scene = sim::Scene::load(scene_path);
    sim::Air air(scene);
    // The gain in force is the adapter's step nearest the one asked for, as
    // the simulated receiver sets it (a negative gain means 0 dB).
    const double gain_db = (80 - wsdr::igi_for(gain < 0 ? 0 : gain, false)) * 0.95;
    air.begin_run(centre, int(shift));
    air.set_gain_db(gain_db);
    const uint64_t total = uint64_t(std::floor(air.fs() * seconds));
    sim::Cs16Writer writer(base, {air.fs(), centre, freq - centre, gain_db});
    std::vector<int16_t> a(2 * sim::kBankSamples), b(2 * sim::kBankSamples);
    uint64_t written = 0;
    while (written < total) {
      air.render_counts(a.data(), b.data());
      const size_t n = size_t(std::min<uint64_t>(total - written, sim::kBankSamples));
      writer.write(a.data(), b.data(), n);
      written += n;
    }
    writer.finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scene_to_cs16: %s\n", e.what());
    return 1;
  }
  return 0;
}
