#pragma once
// What every emitter of the air shares: its level, its frequency and whether
// it is on, read from the scene and changed by events.

#include "sim/air/emitter.h"
#include "sim/air/params.h"

#include <cmath>
#include <string>

namespace sim {

class BasicEmitter : public Emitter {
 public:
  double centre_hz() const override { return hz_; }
  void set(const std::string& key, const nlohmann::json& value) override;

 protected:
  // "level_db" (required), "on" (default true) and, when take_mhz, "mhz" (required).
  void take_common(Params& params, bool take_mhz = true);
  // Type-specific event keys; the default knows none.
  virtual void set_own(const std::string& key, const nlohmann::json& value);

  // RMS |z| in counts at 0 dB gain.
  double amplitude() const { return 2048.0 * std::pow(10.0, level_db_ / 20.0); }
  // Nothing of this emitter reaches the window.
  bool outside(const RenderRequest& request) const;

  double level_db_ = 0;
  double hz_ = 0;
  bool on_ = true;
};

// Registration of this file set's types (called by register_builtin_emitters).
void register_cw();
void register_noise_band();
void register_tdd();
void register_wifi();
void register_ofdm_cp();

}  // namespace sim
