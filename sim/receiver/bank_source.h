#pragma once
// Where the simulated receiver's banks come from: normally the synthetic
// air, in some tests a source of their own.

#include <cstdint>
#include <memory>

namespace sim {

struct Scene;

class BankSource {
 public:
  virtual ~BankSource() = default;
  // A new run at a hardware centre and rate shift.
  virtual void begin_run(double centre_hz, int rate_shift) = 0;
  // The quantised gain in force from the next bank.
  virtual void set_gain_db(double gain_db) = 0;
  // The next 8192 samples as 65,536 bytes of bank words.
  virtual void render_bank(uint8_t* out) = 0;
  // Banks the adapter dropped: their time passes, nothing is rendered.
  virtual void skip_banks(uint64_t n) = 0;
};

// The synthetic air, rendered ahead on up to `threads` workers (1: on the
// caller's thread, bank by bank).
std::unique_ptr<BankSource> make_air_source(const Scene& scene, int threads = 1);

}  // namespace sim
