#include "sim/air/renderer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {

namespace {

// How far ahead of the caller the workers may render, in air time.  A new
// run starts at least 30 ms after the caller's place, so a copy of the air
// never has to go back in time for it.
constexpr int64_t kAheadTicks = 24 * 80'000;
// Banks in a row of one worker's stretch, at most: a longer stretch makes a
// copy jump less often, but holds more banks back while its worker is slow.
constexpr uint64_t kMaxStretch = 4;
// Samples a window's air reaches beyond its bank on either side (path B's
// lead and the mix's margin), rounded up.
constexpr int64_t kReach = 16;

// Why a scene has to render on one thread, or empty.
std::string unsplittable(const Scene& scene) {
  if (!scene.replay.empty()) return "the scene plays a recording";
  if (!scene.events.empty()) return "the scene has timed events";
  for (const EmitterSpec& e : scene.emitters) {
    if (!e.events.empty()) return "the scene has timed events";
  }
  return {};
}

}  // namespace

Renderer::Renderer(const Scene& scene, int threads, std::function<void(const std::string&)> info)
    : scene_(scene), air_(scene) {
  threads = std::clamp(threads, 1, kMaxThreads);
  if (threads == 1) return;
  const std::string why = unsplittable(scene_);
  if (!why.empty()) {
    const std::string line = "air: " + why + "; rendering on one thread";
    if (info) {
      info(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    return;
  }
  slots_.resize(kQueueBanks);
  for (int w = 0; w < threads; ++w) {
    auto worker = std::make_unique<Worker>();
    worker->air = std::make_unique<Air>(scene_);
    workers_.push_back(std::move(worker));
  }
  try {
    for (size_t w = 0; w < workers_.size(); ++w) {
      workers_[w]->thread = std::thread([this, w] { work(w); });
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_all();
    for (auto& worker : workers_) {
      if (worker->thread.joinable()) worker->thread.join();
    }
    throw;
  }
}

Renderer::~Renderer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_all();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void Renderer::wake_all() {
  for (auto& worker : workers_) worker->wake.notify_one();
}

void Renderer::start_run() {
  // Under mutex_, after air_ has taken the run.
  ++run_;
  run_tick_ = air_.now_ticks();
  run_shift_ = air_.rate_shift();
  run_centre_hz_ = air_.centre_hz();
  run_counter_ = counter_;
  next_ = 0;
  const int64_t bank_ticks = int64_t(kBankSamples) << run_shift_;
  ahead_ = uint64_t(std::clamp<int64_t>(kAheadTicks / bank_ticks, 1, kQueueBanks));
  // Every worker's stretch and as many again fit in what may be ahead.
  stretch_ = std::clamp<uint64_t>(ahead_ / (2 * workers_.size()), 1, kMaxStretch);
  taken_ = 0;
  for (Slot& s : slots_) s.ready = false;
}

bool Renderer::next_bank(Worker& w, uint64_t& index) {
  if (w.run != run_) {
    w.run = run_;
    w.next = w.end = 0;
  }
  w.next = std::max(w.next, next_);  // banks the caller skipped are passed over
  if (w.next >= w.end) {
    taken_ = std::max(taken_, next_);
    if (taken_ >= next_ + ahead_) return false;
    w.next = taken_;
    w.end = taken_ = taken_ + stretch_;
  }
  index = w.next;
  return index < next_ + ahead_;
}

void Renderer::wake_for(uint64_t index, bool batch) {
  // A worker is woken once two of its banks may be rendered (or the last
  // of its stretch), as waking a thread costs the caller about as much as
  // a tenth of a bank.
  if (index < taken_) {
    for (auto& worker : workers_) {
      Worker& w = *worker;
      if (w.run != run_ || index < w.next || index >= w.end) continue;
      if (w.waiting && (!batch || index > w.next || index + 1 == w.end)) w.wake.notify_one();
      return;
    }
    return;
  }
  if (batch && index == std::max(taken_, next_)) return;
  for (auto& worker : workers_) {
    Worker& w = *worker;
    if (w.waiting && (w.run != run_ || w.next >= w.end)) {
      w.wake.notify_one();
      return;
    }
  }
}

void Renderer::begin_run(double centre_hz, int rate_shift) {
  if (workers_.empty()) {
    air_.begin_run(centre_hz, rate_shift);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    air_.begin_run(centre_hz, rate_shift);
    start_run();
  }
  wake_all();
}

void Renderer::begin_run_at(int64_t tick, double centre_hz, int rate_shift) {
  if (workers_.empty()) {
    air_.begin_run_at(tick, centre_hz, rate_shift);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    air_.begin_run_at(tick, centre_hz, rate_shift);
    start_run();
  }
  wake_all();
}

void Renderer::set_gain_db(double gain_db) {
  gain_db_ = gain_db;
  air_.set_gain_db(gain_db);
}

void Renderer::skip_banks(uint64_t n) {
  if (workers_.empty()) {
    air_.skip_banks(n);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    air_.skip_banks(n);
    counter_ += n * kBankSamples;
    if (run_ != 0) next_ += n;
  }
  wake_all();
}

void Renderer::render_window(AirWindow& w) {
  if (workers_.empty()) {
    air_.render_window(w);
    return;
  }
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (run_ == 0) throw std::logic_error("Air::render_bank before begin_run");
    Slot& slot = slots_[next_ % slots_.size()];
    auto ready = [&] { return slot.ready && slot.run == run_ && slot.index == next_; };
    if (!ready()) {
      // Its worker may have been left asleep with one bank to render (see
      // wake_for).
      wake_for(next_, false);
      to_caller_.wait(lock, ready);
    }
    error = slot.error;
    if (!error) std::swap(w.in, slot.window.in), std::swap(w.ticks, slot.window.ticks);
    w.tick0 = slot.window.tick0;
    w.rate_shift = slot.window.rate_shift;
    w.centre_hz = slot.window.centre_hz;
    w.counter = slot.window.counter;
    w.step_first_db = slot.window.step_first_db;
    w.step_last_db = slot.window.step_last_db;
    w.replayed = false;
    slot.ready = false;
    // The caller's air keeps the clock as if it had rendered the bank; a
    // bank that failed is passed over (the stream stops on the error).
    air_.skip_banks(1);
    counter_ += kBankSamples;
    ++next_;
    // One more bank may be rendered ahead.
    wake_for(next_ + ahead_ - 1, ahead_ > 1);
  }
  if (error) std::rethrow_exception(error);
}

void Renderer::apply_model(AirWindow& w, double gain_a_db, double gain_b_db, uint8_t* out) {
  air_.apply_model(w, gain_a_db, gain_b_db, out);
}

void Renderer::apply_model_counts(AirWindow& w, double gain_a_db, double gain_b_db, int16_t* a_iq,
                                  int16_t* b_iq) {
  air_.apply_model_counts(w, gain_a_db, gain_b_db, a_iq, b_iq);
}

void Renderer::render_bank(uint8_t* out) {
  if (workers_.empty()) {
    air_.render_bank(out);
    return;
  }
  render_window(window_);
  air_.apply_model(window_, gain_db_, gain_db_, out);
}

void Renderer::render_counts(int16_t* a_iq, int16_t* b_iq) {
  if (workers_.empty()) {
    air_.render_counts(a_iq, b_iq);
    return;
  }
  render_window(window_);
  air_.apply_model_counts(window_, gain_db_, gain_db_, a_iq, b_iq);
}

void Renderer::work(size_t w) {
  Worker& me = *workers_[w];
  AirWindow window;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    uint64_t index = 0;
    me.waiting = true;
    me.wake.wait(lock, [&] { return stop_ || (run_ != 0 && next_bank(me, index)); });
    me.waiting = false;
    if (stop_) return;
    const uint64_t run = run_;
    const int64_t bank_ticks = int64_t(kBankSamples) << run_shift_;
    const int64_t tick = run_tick_ + int64_t(index) * bank_ticks;
    const int shift = run_shift_;
    const double centre_hz = run_centre_hz_;
    const uint64_t counter = run_counter_ + index * kBankSamples;
    me.next = index + 1;
    lock.unlock();

    std::exception_ptr error;
    try {
      // The bank after this copy's last one follows on as in one Air.
      // A run placed before what the copy has heard: emitters only go
      // forward in time, so the copy starts afresh.
      const int64_t step = int64_t{1} << shift;
      if (!me.placed || me.air->now_ticks() != tick || me.air->rate_shift() != shift ||
          me.air->centre_hz() != centre_hz) {
        if (tick - kReach * step < me.rendered_until) {
          me.air = std::make_unique<Air>(scene_);
          me.rendered_until = 0;
        }
        me.air->place(tick, centre_hz, shift);
      }
      me.placed = false;  // until the window is whole
      me.air->render_window(window);
      me.placed = true;
      window.counter = counter;
      me.rendered_until = tick + bank_ticks + kReach * step;
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    if (run == run_ && index >= next_ && index < next_ + slots_.size()) {
      Slot& slot = slots_[index % slots_.size()];
      std::swap(slot.window, window);
      slot.error = error;
      slot.run = run;
      slot.index = index;
      slot.ready = true;
      if (index == next_) to_caller_.notify_one();
    }
  }
}

}  // namespace sim
