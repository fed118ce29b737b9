// The air the stream image captures: a window of the synthetic air at the
// bank's air time, centre and rate, then the adapter's receive chain at
// each path's gain as the registers held them at capture.  None of it runs
// under the chip's register lock.  In realtime pacing a chip thread renders
// windows ahead for the current tuning, so a capture only applies the
// chain; a capture that finds its window missing renders it itself and is
// counted late.

#include "sim/chip/rtl8822b.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::chip {

namespace {

constexpr size_t kAheadDepth = 16;  // banks rendered ahead: 3.3 ms at 40 MS/s, over a loaded machine's hiccups

int64_t bank_ticks(int shift) { return int64_t(kBankSamples) << shift; }

}  // namespace

std::shared_ptr<Rtl8822b::AirBox> Rtl8822b::ensure_air() {
  std::lock_guard lock(air_mutex_);
  if (!air_ && air_error_.empty()) {
    try {
      air_ = std::make_shared<AirBox>(*scene_);
    } catch (std::exception const& e) {
      air_error_ = e.what();
    }
  }
  return air_;
}

void Rtl8822b::render(Capture& job) {
  job.bytes.resize(kBankBytes);
  const std::shared_ptr<AirBox> box = ensure_air();
  if (!box) {
    std::fill(job.bytes.begin(), job.bytes.end(), 0);
    return;
  }
  const bool ahead = options_.pacing.mode == Pacing::realtime && options_.pacing.render_ahead;
  bool taken = false;
  if (ahead) {
    std::unique_lock lock(ahead_mutex_);
    const bool same = ahead_wanted_ && ahead_centre_ == job.centre_hz && ahead_shift_ == job.shift;
    if (!same) {
      // Rendered for another tuning: all of it is stale.
      for (Ahead& a : ahead_) ahead_spare_.push_back(std::move(a.window));
      ahead_.clear();
      ++ahead_gen_;
      ahead_centre_ = job.centre_hz;
      ahead_shift_ = job.shift;
      ahead_wanted_ = true;
    }
    auto drop_stale = [&] {
      while (!ahead_.empty() && ahead_.front().tick < job.tick) {
        ahead_spare_.push_back(std::move(ahead_.front().window));
        ahead_.pop_front();
      }
    };
    auto ready = [&] { return !ahead_.empty() && ahead_.front().tick == job.tick; };
    drop_stale();
    if (!ready()) {
      // Late: the thread renders this window next (one render, one
      // sequence of windows) and the capture waits for it.
      late_renders_.fetch_add(1);
      if (ahead_busy_ != job.tick && (ahead_.empty() || ahead_.front().tick > job.tick)) {
        for (Ahead& a : ahead_) ahead_spare_.push_back(std::move(a.window));
        ahead_.clear();
        ahead_tick_ = job.tick;
        if (ahead_busy_ >= 0) ++ahead_gen_;  // what the thread renders now is of no use
      }
      if (!ahead_thread_.joinable()) ahead_thread_ = std::thread(&Rtl8822b::ahead_loop, this);
      ahead_cv_.notify_all();
      ahead_cv_.wait(lock, [&] {
        drop_stale();
        if (ready() || ahead_stop_ || !ahead_wanted_) return true;
        // Nothing is on its way to this window any more (the scene
        // changed under it): it is rendered here.
        return ahead_busy_ != job.tick && ahead_tick_ > job.tick;
      });
    }
    if (ready()) {
      std::swap(capture_window_, ahead_.front().window);
      ahead_spare_.push_back(std::move(ahead_.front().window));
      ahead_.pop_front();
      taken = true;
    }
  }
  try {
    if (!taken) {
      std::lock_guard lock(window_mutex_);
      Air& air = box->air;
      if (!box->placed || air.now_ticks() != job.tick || air.centre_hz() != job.centre_hz ||
          air.rate_shift() != job.shift) {
        air.place(job.tick, job.centre_hz, job.shift);
        box->placed = true;
      }
      air.render_window(capture_window_);
    }
    // The words' running count is the chip's, so renders thrown away
    // (rendered ahead for a tuning that changed) do not move it.
    capture_window_.counter = job.counter;
    std::lock_guard lock(model_mutex_);
    if (job.reset) box->air.reset_model();
    box->air.apply_model(capture_window_, job.gain_db[0], job.gain_db[1], job.bytes.data());
  } catch (std::exception const&) {
    std::fill(job.bytes.begin(), job.bytes.end(), 0);
  }
  if (ahead) ahead_request(job.tick + bank_ticks(job.shift), job.centre_hz, job.shift);
}

void Rtl8822b::ahead_request(int64_t tick, double centre_hz, int shift) {
  {
    std::lock_guard lock(ahead_mutex_);
    const bool same = ahead_wanted_ && centre_hz == ahead_centre_ && shift == ahead_shift_;
    if (!same) {
      for (Ahead& a : ahead_) ahead_spare_.push_back(std::move(a.window));
      ahead_.clear();
      ++ahead_gen_;
      ahead_tick_ = tick;
    } else {
      while (!ahead_.empty() && ahead_.front().tick < tick) {
        ahead_spare_.push_back(std::move(ahead_.front().window));
        ahead_.pop_front();
      }
      if (ahead_tick_ < tick) ahead_tick_ = tick;  // the thread skips what is past
    }
    ahead_wanted_ = true;
    ahead_centre_ = centre_hz;
    ahead_shift_ = shift;
    if (!ahead_thread_.joinable()) ahead_thread_ = std::thread(&Rtl8822b::ahead_loop, this);
  }
  ahead_cv_.notify_all();
}

void Rtl8822b::ahead_loop() {
  for (;;) {
    Ahead item;
    uint64_t gen = 0;
    {
      std::unique_lock lock(ahead_mutex_);
      ahead_cv_.wait(lock, [&] { return ahead_stop_ || (ahead_wanted_ && ahead_.size() < kAheadDepth); });
      if (ahead_stop_) return;
      item.tick = ahead_tick_;
      item.centre_hz = ahead_centre_;
      item.shift = ahead_shift_;
      gen = ahead_gen_;
      ahead_busy_ = item.tick;
      ahead_tick_ += bank_ticks(item.shift);
      if (!ahead_spare_.empty()) {
        item.window = std::move(ahead_spare_.back());
        ahead_spare_.pop_back();
      }
    }
    const std::shared_ptr<AirBox> box = ensure_air();
    bool ok = box != nullptr;
    if (ok) {
      std::lock_guard lock(window_mutex_);
      try {
        Air& air = box->air;
        if (!box->placed || air.now_ticks() != item.tick || air.centre_hz() != item.centre_hz ||
            air.rate_shift() != item.shift) {
          air.place(item.tick, item.centre_hz, item.shift);
          box->placed = true;
        }
        air.render_window(item.window);
      } catch (std::exception const&) {
        ok = false;
      }
    }
    {
      std::lock_guard lock(ahead_mutex_);
      ahead_busy_ = -1;
      if (ok && gen == ahead_gen_ && ahead_wanted_) {
        ahead_.push_back(std::move(item));
      } else {
        if (!ok) ahead_wanted_ = false;
        ahead_spare_.push_back(std::move(item.window));
      }
    }
    ahead_cv_.notify_all();
  }
}

void Rtl8822b::set_scene(Scene const& scene) {
  // The air is made here, outside every lock the stream takes, so that
  // the first capture does not wait for it.
  auto box = std::make_shared<AirBox>(scene);
  {
    std::lock_guard lock(air_mutex_);
    scene_ = std::make_shared<Scene const>(scene);
    air_ = std::move(box);
    air_error_.clear();
  }
  {
    std::lock_guard lock(ahead_mutex_);
    for (Ahead& a : ahead_) ahead_spare_.push_back(std::move(a.window));
    ahead_.clear();
    ++ahead_gen_;
  }
  ahead_cv_.notify_all();
}

}  // namespace sim::chip
