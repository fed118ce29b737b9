// The sampler as far as the program needs it before the chip is driven: a
// receiver that never finds an adapter. The adapter-watch thread only opens
// after the bus search found one, so with this receiver the program runs
// with no adapter. The chip sampler replaces this file.

#include "sampler/receiver.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace wsdr {

std::atomic<uint32_t> g_gen_max{0};

struct Receiver::Impl {
  std::shared_ptr<Logger> log;  // kept as the sampler keeps it
  mutable std::mutex mutex;
  RxSettings settings;
  RxStatus status;
};

Receiver::Receiver(std::shared_ptr<Logger> log) : impl_(std::make_unique<Impl>()) { impl_->log = std::move(log); }

Receiver::~Receiver() { close(); }

void Receiver::open(uint16_t, const RxSettings& s, int, const std::string&, int) {
  close();
  if (s.rate_sel < 0 || s.rate_sel > 5) throw std::invalid_argument("rate_sel must be 0..5");
  throw OpenError(OpenError::kNotFound, "adapter not found");
}

void Receiver::start(BankCallback) { throw std::logic_error("Receiver::start before open"); }

void Receiver::set(const RxSettings& s) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->settings = s;
}

RxSettings Receiver::settings() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->settings;
}

RxStatus Receiver::status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status;
}

void Receiver::stop() {}

void Receiver::close() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->status.state = RxState::closed;
}

void Receiver::sweep(const std::vector<double>&, double, double) {}

bool Receiver::sweeping() const { return false; }

void Receiver::reopen() { throw OpenError(OpenError::kNotFound, "adapter not found"); }

void Receiver::set_state(RxState state, const std::string& text) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->status.state = state;
  if (!text.empty()) impl_->status.error = text;
}

}  // namespace wsdr
