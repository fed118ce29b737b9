/*
 * Puts the scene renderer behind the BankSource interface: the adapter owns one Renderer and
 * forwards each call to it unchanged. The factory gives its caller sole ownership and keeps the
 * concrete type private here.
 */
#include "sim/air/renderer.h"
#include "sim/receiver/bank_source.h"

namespace sim {
namespace {

class AirSource final : public BankSource {
 public:
  AirSource(const Scene& scene, int threads) : air_(scene, threads) {}
  void begin_run(double centre_hz, int rate_shift) override { air_.begin_run(centre_hz, rate_shift); }
  void set_gain_db(double gain_db) override { air_.set_gain_db(gain_db); }
  void render_bank(uint8_t* out) override { air_.render_bank(out); }
  void skip_banks(uint64_t n) override { air_.skip_banks(n); }

 private:
  Renderer air_;
};

}  // namespace

std::unique_ptr<BankSource> make_air_source(const Scene& scene, int threads) {
  return std::make_unique<AirSource>(scene, threads);
}

}  // namespace sim
