#pragma once
// One transmitter of the synthetic air.
//
// An emitter renders its complex baseband as the receiver's window sees it:
// relative to the window centre, at the window rate, in converter counts at
// 0 dB gain (a full-scale complex tone at level_db 0 has RMS |z| = 2048).
// The air adds the gain, the antenna paths and the adapter model afterwards.
// Emitters keep absolute time and phase, so a window that comes back to the
// same centre later hears a continuous signal.

#include <nlohmann/json.hpp>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Air time counts ticks of 1/80 us from the scene's start; a window at rate
// shift s takes a sample every 2^s ticks (80 MS/s / 2^s).
inline constexpr double kTicksPerSecond = 80'000'000.0;

struct RenderRequest {
  int64_t tick0 = 0;     // air time of out[0], ticks
  int rate_shift = 1;    // 0..5
  double centre_hz = 0;  // window centre
  size_t n = 0;          // samples to add

  double fs() const { return kTicksPerSecond / double(int64_t{1} << rate_shift); }
  double t0_s() const { return double(tick0) / kTicksPerSecond; }
};

class Emitter {
 public:
  virtual ~Emitter() = default;

  // Adds n samples of this emitter to out[0..n).  Requests come in
  // increasing air time but may skip time (other windows, dropped banks,
  // restarts); the samples depend only on absolute time, never on which
  // windows were rendered before.  tick0 is never negative: nothing is on
  // the air before the scene's start.
  virtual void render(const RenderRequest& request, std::complex<double>* out) = 0;

  // Frequency span the emitter occupies, for the air's "wholly outside the
  // window" test: centre and half width in Hz.
  virtual double centre_hz() const = 0;
  virtual double half_width_hz() const = 0;

  // An event of the scene for this emitter ("level_db", "mhz", "on", and the
  // keys of its type).  Throws std::invalid_argument for a key or value the
  // emitter does not take.
  virtual void set(const std::string& key, const nlohmann::json& value) = 0;
};

// Builds an emitter from its scene object (type-specific keys plus the
// common ones); throws std::invalid_argument on unknown keys or bad values.
using EmitterFactory =
    std::function<std::unique_ptr<Emitter>(const nlohmann::json& params, uint64_t seed)>;

// Emitter types register in code under their scene type name.
void register_emitter(const std::string& type, EmitterFactory factory);
std::unique_ptr<Emitter> make_emitter(const std::string& type, const nlohmann::json& params,
                                      uint64_t seed);
std::vector<std::string> emitter_types();

}  // namespace sim

namespace sim {
// Registration of the built-in types; the air calls it before reading a scene.
void register_fm_video();  // sim/air/fm_video.cpp
}  // namespace sim
