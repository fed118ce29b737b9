// Arbitrary bytes as 12-bit I/Q pairs through a sweep step's whole road:
// capture, analysis, band picture and its JSON text, which must parse.
#include <nlohmann/json.hpp>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "receiver/scan/band_map.h"
#include "receiver/scan/band_picture.h"
#include "receiver/scan/psd.h"
#include "receiver/scan/scan_plan.h"
#include "receiver/scan/step_signals.h"
#include "receiver/scan/sweep.h"

namespace {

int twelve_bit(unsigned v) {
  v &= 0xFFF;
  return v >= 0x800 ? static_cast<int>(v) - 0x1000 : static_cast<int>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::vector<std::complex<float>> iq;
  iq.reserve(size / 3);
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const unsigned word = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16);
    iq.emplace_back(static_cast<float>(twelve_bit(word) * 16), static_cast<float>(twelve_bit(word >> 12) * 16));
  }
  // The first byte picks the step centre and how the banks are cut.
  const double centre = 5300e6 + (size ? data[0] : 0) * 2.75e6;
  const size_t bank = size > 1 ? 1 + data[1] * 37u : 8192;

  zk::Steps steps;
  steps.start({centre}, iq.size());
  uint64_t seq = 0;
  for (int i = 0; i < 40; ++i) steps.take({}, seq++, 1, centre);
  bool done = iq.empty();
  for (size_t at = 0; at < iq.size() && !done; at += bank) {
    const std::vector<std::complex<float>> part(iq.begin() + static_cast<std::ptrdiff_t>(at),
                                                iq.begin() + static_cast<std::ptrdiff_t>(std::min(iq.size(), at + bank)));
    // Odd parts repeat their sequence number: gaps and restarts.
    const uint64_t s = (at / bank) % 3 == 2 ? seq : ++seq;
    done = steps.take(part, s, 1, centre);
  }
  const auto samples = steps.iq();

  zk::StepAnalysers analysers;
  const auto findings = analysers.step(samples, 40e6, centre, 16.5e6);
  zk::BandPicture picture;
  picture.sweep_started(5300e6, 6000e6, 1000);
  picture.add(findings, 1000);
  picture.add(analysers.step(samples, 40e6, centre + 30e6, 16.5e6), 1100);
  const auto text = picture.json(5300e6, 6000e6, centre, 33e6, 1);
  (void)nlohmann::json::parse(text);  // throws, and so aborts, on a malformed text

  zk::Psd psd(1024);
  psd.add(iq.data(), iq.size());
  const auto levels = psd.db();
  (void)zk::find_step_signals(levels, 40e6, 16.5e6);
  zk::BandMap map(5300e6, 6000e6, 500e3);
  map.add(zk::smooth_db(levels, 40e6 / 1024), 40e6, centre, 16.5e6, 1000);
  // The raw bytes as levels: any float pattern, short or long.
  std::vector<float> raw(size / 4);
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<float>(static_cast<int8_t>(data[4 * i])) * 0.5f;
  }
  (void)zk::find_step_signals(raw, 40e6, 16.5e6);
  map.add(raw, 40e6, centre, 16.5e6, 2000);
  (void)zk::find_carriers(map.get(5300e6, 6000e6), 5300e6, 500e3);
  return 0;
}
