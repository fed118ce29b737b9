// "cw": a pure tone.
#include "sim/air/basic_emitter.h"
#include "sim/air/phasor.h"

#include <vector>

namespace sim {

namespace {

// A tone at hz_ that reads no keys of its own beyond the common ones.
class Cw final : public BasicEmitter {
 public:
  explicit Cw(const nlohmann::json& object) {
    Params params(object);
    take_common(params);
    params.finish();
  }

  double half_width_hz() const override { return 0; }

  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    const double df = hz_ - request.centre_hz;
    const double a = amplitude() * band_gain(df, request.fs());
    if (a == 0) return;
    const Phasor phasor(df, request.rate_shift);
    // Mixing a constant 1 leaves the bare carrier, scaled by a; passing tick0 ties its phase to
    // air time rather than to earlier calls.
    ones_.assign(request.n, {1.0, 0.0});
    phasor.mix_add(request.tick0, request.n, ones_.data(), a, out);
  }

 private:
  // A member so that its storage is reused between renders.
  std::vector<std::complex<double>> ones_;
};

}  // namespace

void register_cw() {
  register_emitter("cw", [](const nlohmann::json& p, uint64_t) { return std::make_unique<Cw>(p); });
}

}  // namespace sim
