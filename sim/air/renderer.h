#pragma once
// Banks of the synthetic air rendered ahead on worker threads.
//
// The simulated receiver (and the emulated chip's stream) asks for banks in
// order; the renderer hands each coming bank's window (what the antennas
// hear, which does not depend on the gain) to one of up to four workers and
// keeps a bounded queue of finished windows.  The receive chain (the gain,
// the converter's noise, the DC-blocking filter, packing) stays on the
// caller's thread at the moment of asking, so a gain change needs nothing
// re-rendered.
//
// Every worker owns a copy of the air built from the same scene and renders
// stretches of a few banks in a row, taking the next stretch nobody has
// taken whenever it is free: an emitter's samples depend only on their air
// time, so a copy that skips the other workers' windows hears the same air.
// The bytes are the same as from one Air rendering bank by bank.  A copy
// that jumps ahead makes a little of the air before its window (a
// transmitter's symbol reaching into it), which a longer stretch spreads
// over more banks; taking stretches as they come, rather than in a fixed
// order, keeps one slowed worker from holding up the others.
//
// A scene whose air depends on the order of rendering renders on the
// caller's thread, with one info line saying why: timed events (an emitter's
// change takes effect at the first sample rendered after it) and recordings
// played back.  One thread asked for does the same, without the line; it is
// what stepped pacing uses.

#include "sim/air/air.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Renderer {
 public:
  static constexpr int kMaxThreads = 4;
  static constexpr int kQueueBanks = 32;

  // threads: workers to use, clamped to 1..4 (1: the caller's thread).
  // info: where the line about a scene that cannot be split goes (stderr
  // when empty).
  Renderer(const Scene& scene, int threads,
           std::function<void(const std::string&)> info = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The calls of Air, with the same meaning and the same bytes.
  void begin_run(double centre_hz, int rate_shift);
  void begin_run_at(int64_t tick, double centre_hz, int rate_shift);
  void set_gain_db(double gain_db);
  void render_bank(uint8_t* out);
  void render_counts(int16_t* a_iq, int16_t* b_iq);
  void skip_banks(uint64_t n);
  // The next bank's window (its buffers are swapped into w), and the
  // receive chain applied to one, as Air's calls of the same names.
  void render_window(AirWindow& w);
  void apply_model(AirWindow& w, double gain_a_db, double gain_b_db, uint8_t* out);
  void apply_model_counts(AirWindow& w, double gain_a_db, double gain_b_db, int16_t* a_iq,
                          int16_t* b_iq);

  // Workers in use: 0 when banks render on the caller's thread.
  int workers() const { return int(workers_.size()); }
  // The caller's air: its clock, scene and receive chain.
  const Air& air() const { return air_; }
  int64_t now_ticks() const { return air_.now_ticks(); }

 private:
  struct Slot {
    bool ready = false;
    uint64_t run = 0;
    uint64_t index = 0;
    AirWindow window;
    std::exception_ptr error;
  };
  struct Worker {
    std::unique_ptr<Air> air;
    int64_t rendered_until = 0;  // air time its copy has rendered up to
    bool placed = false;         // its copy's clock follows its last window
    // Under mutex_: its stretch, [next, end) of the run (none when empty).
    uint64_t run = 0;
    uint64_t next = 0;
    uint64_t end = 0;
    bool waiting = false;        // asleep until its next bank may render
    std::condition_variable wake;
    std::thread thread;
  };

  void start_run();
  // Under mutex_: whether worker w has a bank to render now (taking the
  // next stretch when it has none), and which.
  bool next_bank(Worker& w, uint64_t& index);
  // Under mutex_: wakes the worker that is to render bank `index`, or an
  // idle one when nobody has taken it, if asleep.
  void wake_for(uint64_t index, bool batch);
  void work(size_t w);
  void wake_all();

  const Scene scene_;
  Air air_;
  double gain_db_ = 0;
  AirWindow window_;  // render_bank's own

  // Under mutex_: the run and the caller's place in it.
  std::mutex mutex_;
  std::condition_variable to_caller_;
  bool stop_ = false;
  uint64_t run_ = 0;  // 0 before the first run
  int64_t run_tick_ = 0;
  int run_shift_ = 1;
  double run_centre_hz_ = 0;
  uint64_t run_counter_ = 0;  // the adapter's sample count at the run's first bank
  uint64_t next_ = 0;         // the caller's next bank of the run
  uint64_t ahead_ = 0;        // banks the workers may have ready beyond it
  uint64_t stretch_ = 1;      // banks in a row of one worker's stretch
  uint64_t taken_ = 0;        // the first bank of the run nobody has taken
  uint64_t counter_ = 0;      // the adapter's running sample count
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace sim
