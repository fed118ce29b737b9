/*
 * Turns raw antenna samples into decoded pictures through a chain of threads joined by queues.
 * bank unpacks the samples, measures their level and resamples path A; with setup.antennas at 1
 * the block takes a detour through resample_b_loop for path B. frontend_loop makes equalizer
 * records from the blocks, equalize_loop makes block-row data from those, and decode_loop paints
 * the rows into one lasting frame buffer and calls the sink. When a block or batch is dropped on
 * the way, the next one is marked with a gap. Results for status() pass through atomics, or
 * through status_mutex where several values belong together.
 */
#include "hdz/watch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>

#include "hdz/picture.h"
#include "receiver/log.h"
#include "receiver/threads.h"

namespace zk {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Linux keeps at most 15 characters of a thread's name.
void name_thread(char const* name) {
  // The array starts as zeros and takes at most 15 bytes, so a terminator always remains; "hdz
  // decode helper" becomes "hdz decode help". A longer name would make pthread_setname_np refuse
  // it altogether.
  char text[16] = {};
  std::memcpy(text, name, std::min(std::strlen(name), sizeof text - 1));
  pthread_setname_np(pthread_self(), text);
}

void start_thread(char const* name, bool fast) {
  name_thread(name);
  boost_thread(name);
  keep_off_slow_cores(name, fast);
}

// The busy share of a thread over windows of one second.
struct LoadWindow {
  Clock::time_point start = Clock::now();
  double busy = 0;

  // True when a window closed; elapsed then holds its length.
  bool update(std::atomic<double>& load, double* elapsed = nullptr) {
    const auto now = Clock::now();
    const double span = seconds_since(start, now);
    if (span < 1.0) return false;
    load.store(busy / span);
    if (elapsed) *elapsed = span;
    busy = 0;
    start = now;
    return true;
  }
};

double rate_hz(int band) { return band == 1 ? 17e6 : 27e6; }

// The decode thread's partner: the two take block rows of one part from a
// shared counter, so each row is decoded exactly once.
struct RowPair {
  // The mutex guards job, busy and stop. The plain fields out, mode and rows are written by the
  // decode thread before it posts job under the mutex, and may change again only when busy is
  // false and job is null.
  std::mutex mutex;
  std::condition_variable cv;
  HdzWatch::Cells const* job = nullptr;
  bool busy = false;
  bool stop = false;
  uint8_t* out = nullptr;
  hdz::Mode const* mode = nullptr;
  std::atomic<int> next_row{0};
  int rows = 0;
  std::thread thread;

  void decode_rows_of(HdzWatch::Cells const& part) {
    // Each fetch_add claims one row, counted from the start of the part and not of the frame. Both
    // threads overshoot when the rows run out (12 rows shared by two threads leave the counter at
    // 14), so the counter must be set back to 0 before each part.
    for (int k = next_row.fetch_add(1); k < rows; k = next_row.fetch_add(1)) {
      hdz::decode_rows(*mode, part.bytes.data(), part.bytes.size(), out, k, k + 1, nullptr);
    }
  }

  void run(bool fast) {
    start_thread("hdz decode helper", fast);
    std::unique_lock lock(mutex);
    for (;;) {
      // A posted job is looked at before stop, so it is still carried out when both are set. Job
      // is cleared and busy set under one hold of the mutex, which leaves the decode thread no
      // moment in which a taken job looks finished.
      if (job) {
        HdzWatch::Cells const* part = job;
        job = nullptr;
        busy = true;
        lock.unlock();
        decode_rows_of(*part);
        lock.lock();
        busy = false;
        cv.notify_all();
      } else if (stop) {
        return;
      } else {
        cv.wait(lock);
      }
    }
  }
};

// JSON has no notation for infinity or not a number, so such values are written as 0.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// Keeps a pointer to settings_in, which must outlive this object; the threads read it while they
// run, so changed settings take effect without a restart. The threads start last, in the body,
// when the members they use have been initialised.
HdzWatch::HdzWatch(Setup const& setup_in, Settings const& settings_in, std::function<void(Frame const&)> sink_in)
    : setup(setup_in),
      settings(&settings_in),
      sink(std::move(sink_in)),
      resampler_a(setup_in.shift_hz, static_cast<hdz::Band>(setup_in.band)),
      band(setup_in.band) {
  if (setup.antennas == 1) resampler_a.remove_dc = true;
  if (setup.antennas == 2) active = 0;
  try {
    if (setup.antennas == 1) threads.emplace_back([this] { resample_b_loop(); });
    threads.emplace_back([this] { frontend_loop(); });
    threads.emplace_back([this] { equalize_loop(); });
    threads.emplace_back([this] { decode_loop(); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // ends the process. The threads already started are therefore stopped and joined here before
    // the exception goes on.
    shut_down();
    throw;
  }
}

HdzWatch::~HdzWatch() { shut_down(); }

void HdzWatch::shut_down() {
  stop.store(true);
  // The empty lock comes after stop is set: a consumer that tested stop under the mutex just
  // before is by then really waiting, and the notification reaches it. Without the lock it could
  // fall between the test and the wait.
  auto wake = [](auto& queue) {
    { std::lock_guard lock(queue.mutex); }
    queue.not_empty.notify_all();
  };
  wake(b_queue);
  wake(fe_queue);
  wake(eq_queue);
  wake(decode_queue);
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

// Takes words of 8 bytes, ignoring an incomplete one at the end, and returns what read_level
// gives: the level, and whether it is a new reading. The order matters: level, antenna choice and
// probe need both paths' samples, and in mode 1 path B's buffer is moved away at the end.
std::pair<double, bool> HdzWatch::bank(std::vector<uint8_t> const& bytes, double t) {
  const size_t n = bytes.size() / 8;
  const bool two = setup.antennas != 0;
  iq_a.resize(2 * n);
  if (two) iq_b.resize(2 * n);
  // Each path's I and Q as one 32-bit word (I in the low half, as the
  // int16 pairs lie in memory on this little-endian host), in loops without
  // a branch so that they vectorise. The bank is fresh from the adapter and
  // not in the cache: it is read once for both paths, a piece at a time,
  // each piece asking for the next one ahead of its use.
  uint8_t const* words = bytes.data();
  auto pair_of = [](uint64_t w, int at) {
    const uint64_t p = w >> at;
    return static_cast<uint32_t>(((p << 4) & 0xFFF0) | ((p << 8) & 0xFFF0'0000));
  };
  constexpr size_t kPiece = 512;  // words: 4 KB
  int16_t* out_a = iq_a.data();
  int16_t* out_b = two ? iq_b.data() : nullptr;
  for (size_t from = 0; from < n; from += kPiece) {
    const size_t to = std::min(n, from + kPiece);
    if (to < n) {
      const size_t ahead = std::min(n, to + kPiece);
      // One request for every 8 words, which is 64 bytes, the usual cache line; a full piece of
      // 512 words takes 64 of them.
      for (size_t i = to; i < ahead; i += 8) __builtin_prefetch(words + 8 * i);
    }
    if (two) {
      for (size_t i = from; i < to; ++i) {
        uint64_t w;
        std::memcpy(&w, words + 8 * i, 8);
        const uint32_t a = pair_of(w, 0), b = pair_of(w, 24);
        std::memcpy(out_a + 2 * i, &a, 4);
        std::memcpy(out_b + 2 * i, &b, 4);
      }
    } else {
      for (size_t i = from; i < to; ++i) {
        uint64_t w;
        std::memcpy(&w, words + 8 * i, 8);
        const uint32_t a = pair_of(w, 0);
        std::memcpy(out_a + 2 * i, &a, 4);
      }
    }
  }

  const auto result = read_level();

  // In this mode only iq_a goes on to the resampler, so the front end sees a single stream. The
  // choice is fed with the lock and SNR that frontend_loop last published, which lag behind the
  // samples at hand.
  if (setup.antennas == 2) {
    select.process(iq_a.data(), iq_b.data(), n, fe_locked.load(), fe_snr_db.load());
    active.store(select.active);
    switches.store(select.switches);
  }

  // The probe runs only while nothing is locked, and its answer goes into band alone. The
  // resamplers and the front end here keep to setup.band.
  if (fe_locked.load()) {
    probe.reset();
  } else {
    band.store(static_cast<int>(probe.push(static_cast<hdz::Band>(band.load()), iq_a.data(),
                                           two ? iq_b.data() : nullptr, n)));
  }

  const size_t rate = static_cast<size_t>(hdz::rate_msps(static_cast<hdz::Band>(setup.band)));
  Block block;
  block.t = t;
  block.a = sample_pool.take();
  // Room for the resampled count plus two to spare, cut afterwards to the number process returns.
  // With n = 40000 and a rate of 30, for example, that is 30002 samples before the cut.
  block.a.resize(n * rate / 40 + 2);
  block.a.resize(resampler_a.process(iq_a.data(), n, block.a.data()));

  if (setup.antennas == 1) {
    // The raw samples of path B travel with the block to resample_b_loop, which returns the buffer
    // to iq_pool; a spare takes its place here, so nothing is copied.
    block.raw_b = std::move(iq_b);
    iq_b = iq_pool.take();
    b_queue.push_waiting(std::move(block));
  } else {
    to_front_end(std::move(block));
  }
  return result;
}

std::pair<double, bool> HdzWatch::read_level() {
  const size_t n = iq_a.size() / 2;
  auto add = [n](std::vector<int16_t> const& iq, double& power) {
    // Every 16th sample is enough for a mean level. The division by 16 undoes the scaling from the
    // unpacking, so levels are in units of the original 12-bit values.
    for (size_t i = 0; i < n; i += 16) {
      const double re = iq[2 * i] / 16.0;
      const double im = iq[2 * i + 1] / 16.0;
      power += re * re + im * im;
    }
  };
  add(iq_a, power_a);
  if (setup.antennas != 0) add(iq_b, power_b);
  level_count += n;
  if (level_count < 4'000'000) return {0, false};
  // A sixteenth of the samples went into the sums, so 4,000,000 counted samples mean a divisor of
  // 250,000. The sums run on over as many banks as it takes to get there.
  const double m = static_cast<double>(level_count) * 0.0625;
  const double a = std::sqrt(power_a / m);
  const double b = setup.antennas != 0 ? std::sqrt(power_b / m) : 0.0;
  const double stronger = std::max(a, b);
  power_a = power_b = 0;
  level_count = 0;
  {
    std::lock_guard lock(status_mutex);
    level = stronger;
    level_a = a;
    level_b = b;
  }
  return {stronger, true};
}

// Called from resample_b_loop in mode 1 and directly from bank in the others, so the blocks of one
// setup all come by the same route and keep their order.
void HdzWatch::to_front_end(Block&& block) {
  fe_queue.push(std::move(block), [this](Block& lost, Block& next) {
    // The front end must learn of the hole, or it would join the samples
    // on either side as one stream.
    next.gap = true;
    recycle(lost);
  });
}

void HdzWatch::recycle(Block& block) {
  std::lock_guard lock(sample_pool.mutex);
  if (sample_pool.spares.size() < sample_pool.capacity) sample_pool.spares.push_back(std::move(block.a));
  // Blocks without a path B have an empty vector here; putting it in the pool would use up a place
  // without saving an allocation. Buffers beyond the pool's capacity stay in the block and are
  // freed with it.
  if (block.b.capacity() > 0 && sample_pool.spares.size() < sample_pool.capacity) {
    sample_pool.spares.push_back(std::move(block.b));
  }
}

void HdzWatch::resample_b_loop() {
  start_thread("hdz antenna b", setup.fast_cores);
  // The resampler and prep live as long as the thread, outside the loop, since consecutive blocks
  // are pieces of one stream.
  hdz::Resampler resampler(setup.shift_hz, static_cast<hdz::Band>(setup.band));
  resampler.remove_dc = true;
  hdz::AntennaPrep prep;
  const size_t rate = static_cast<size_t>(hdz::rate_msps(static_cast<hdz::Band>(setup.band)));
  LoadWindow window;
  Block block;
  while (!stop.load()) {
    if (b_queue.pop(block, 200, stop)) {
      const auto began = Clock::now();
      const size_t n = block.raw_b.size() / 2;
      prep.process(block.raw_b.data(), n);
      block.b = sample_pool.take();
      block.b.resize(n * rate / 40 + 2);
      resampler.process(block.raw_b.data(), n, block.b.data());
      // The front end gets one length for both paths, that of A. Any surplus of B is cut and any
      // shortfall filled with zeros, so that B's pointer covers the whole length.
      block.b.resize(block.a.size());
      iq_pool.give(std::move(block.raw_b));
      block.raw_b = {};
      to_front_end(std::move(block));
      block = Block();
      window.busy += seconds_since(began, Clock::now());
    }
    window.update(load_b);
  }
}

void HdzWatch::frontend_loop() {
  constexpr char const* kName = "hdz front end";
  // start_thread is not used here, because the choice of cores is left to pin below.
  name_thread(kName);
  boost_thread(kName);

  bool advised = false;
  const int target = fastest_core(&advised);
  // The core applied last: -2 before the first call of pin, -1 when the thread is left unpinned,
  // otherwise the core's number.
  int applied = -2;
  // Only the sign of pin_cpu counts: positive asks for pinning, zero declines it, negative follows
  // the advice from fastest_core. The core itself is always target. If target is 4 and pinning is
  // wanted, applied goes from -2 to 4 on the first call, and later calls only check that the
  // placement still holds.
  auto pin = [&] {
    const int choice = settings->pin_cpu;
    const bool wanted = choice > 0 || (choice < 0 && advised);
    if ((wanted && target == applied) || (!wanted && applied == -1)) {
      if (keep_on_core(applied)) {
        // fetch_add returns the count before the addition, so only the first re-pin is logged; the
        // later ones show in the status alone.
        if (repins.fetch_add(1) == 0) {
          logf(kWarning, "radio: HDZero front end thread moved off cpu%d by the system: put back (counted in the status)",
               applied);
        }
      }
    } else if (wanted) {
      applied = target;
      if (target < 0) {
        any_core();
        keep_off_slow_cores(kName, setup.fast_cores);
      } else {
        const bool ok = keep_on_core(target);
        logf(kInfo, "radio: HDZero front end thread pinned to cpu%d: %s", target, ok ? "ok" : "not pinned");
      }
    } else {
      applied = -1;
      any_core();
      keep_off_slow_cores(kName, setup.fast_cores);
    }
  };
  pin();

  const hdz::FrontEnd::Status cleared{false, 0, 0, 0, 0, 0, 0, {0, 0}, 0, &hdz::k720p60};
  // Shared with the batches on their way to the equalizer. When this thread lets go of a front
  // end, those batches keep it alive until they have been worked off.
  std::shared_ptr<hdz::FrontEnd> fe;
  hdz::FrontEnd::Status latest = cleared;
  bool backlog = false;
  bool hole = false;  // a block with a hole before it has yielded no batch yet
  auto previous = Clock::now();
  auto tick = previous;
  LoadWindow window;
  Block block;

  while (!stop.load()) {
    if (fe_queue.pop(block, 200, stop)) {
      const auto now = Clock::now();
      const double gap_s = seconds_since(previous, now);
      size_t fill;
      {
        std::lock_guard lock(fe_queue.mutex);
        fill = fe_queue.items.size();
      }
      // Two thresholds keep the warning from repeating while the queue hovers around one value: a
      // backlog begins at 128 waiting blocks and ends below 32. A fill of 130 sets it, 60 keeps it
      // and 31 clears it.
      const bool backlog_now = fill >= (backlog ? 32u : 128u);
      if (fe && (gap_s >= 0.02 || (backlog_now && !backlog))) {
        logf(kWarning,
             "stall: HDZero front end: %.1f ms since the block before, queue %zu of %zu, busy %.0f of the last %.0f "
             "ms, dropped %llu",
             gap_s * 1e3, fill, static_cast<size_t>(fe_queue.capacity), window.busy * 1e3,
             seconds_since(window.start, now) * 1e3, static_cast<unsigned long long>(fe_queue.dropped.load()));
      }
      if (!fe) {
        // The number of antennas is settled by the first block after a start or a pause and stays
        // until this front end is let go.
        fe = std::make_shared<hdz::FrontEnd>(setup.shift_hz, 8, block.b.empty() ? 1 : 2,
                                             static_cast<hdz::Band>(setup.band));
      }
      // A block may yield no records, so the mark is carried on until a batch goes out to take it
      // along; otherwise the equalizer would not hear of the hole.
      hole = hole || block.gap;
      std::vector<hdz::EqIn> records = eq_pool.take();
      fe->push_sync_over(block.a.data(), block.a.size(), records, block.b.empty() ? nullptr : block.b.data());
      latest = fe->status();
      if (!latest.mode) latest.mode = &hdz::k720p60;
      fe_locked.store(latest.locked);
      fe_snr_db.store(latest.ant_snr_db[0]);
      const auto done = Clock::now();

      if (records.empty()) {
        eq_pool.give(std::move(records));
      } else {
        Batch batch{fe, std::move(records), hole, block.t};
        hole = false;
        eq_queue.push(std::move(batch), [this](Batch& lost, Batch& next) {
          next.gap = true;
          eq_pool.give(std::move(lost.items));
          lost.fe.reset();
        });
      }
      recycle(block);
      block = Block();
      window.busy += seconds_since(now, done);
      backlog = backlog_now;
      // Taken at the pop and not at the end of the work, so the gap in the warning includes the
      // time spent on the block before.
      previous = now;
    } else if (fe) {
      // The stream stopped: the next block starts a fresh acquisition.
      fe.reset();
      latest = cleared;
      fe_locked.store(false);
      fe_snr_db.store(0);
      hole = false;
    }
    const auto now = Clock::now();
    // Ten times a second is enough for the status and for pin, which picks up a changed pin_cpu
    // here. This runs after timed-out pops too, so a stopped stream shows up as cleared.
    if (seconds_since(tick, now) >= 0.1) {
      tick = now;
      pin();
      std::lock_guard lock(status_mutex);
      fe_status = latest;
    }
    window.update(load_fe);
  }
}

void HdzWatch::equalize_loop() {
  start_thread("hdz equalizer", setup.fast_cores);
  double batch_t = 0;
  const hdz::FrontEnd::Callback picture = [this, &batch_t](uint8_t const* data, size_t n, hdz::Mode const& mode,
                                                           int from, int to) {
    to_decoder(data, n, mode, from, to, batch_t);
  };

  LoadWindow window;
  // Only compared, never followed: the front end it names may be gone already.
  hdz::FrontEnd const* copied_from = nullptr;
  uint64_t copied_packets = 0;
  std::vector<std::vector<hdz::EqIn>> spent;
  Batch batch;
  while (!stop.load()) {
    if (eq_queue.pop(batch, 200, stop)) {
      const auto began = Clock::now();
      hdz::FrontEnd& fe = *batch.fe;
      // Must come before the batch's own records, which belong to the stream after the hole.
      if (batch.gap) fe.eq_apply(hdz::EqIn::kUnlock, 0);
      // The callback reads batch_t by reference during equalize, so it has to be set first.
      batch_t = batch.t;
      fe.part_rows = settings->low_latency.load() ? 10 : 0;
      fe.equalize(std::move(batch.items), picture, spent);
      // The packet count alone would not do: a new front end can happen to stand at the same count
      // as the one before it.
      if (fe.link.osd.packets != copied_packets || &fe != copied_from) {
        std::lock_guard lock(status_mutex);
        osd = fe.link.osd;
        copied_packets = fe.link.osd.packets;
        copied_from = &fe;
      }
      // Gives up this batch's hold on the front end, which may destroy it on this thread; fe must
      // not be used after this line.
      batch = Batch();
      window.busy += seconds_since(began, Clock::now());
      for (auto& records : spent) eq_pool.give(std::move(records));
      spent.clear();
    }
    window.update(load_eq);
  }
}

void HdzWatch::to_decoder(uint8_t const* data, size_t n, hdz::Mode const& mode, int from, int to, double t) {
  std::vector<uint8_t> copy = byte_pool.take();
  copy.assign(data, data + n);
  double t_first = 0, t_last = 0;
  if (t > 0) {
    // The last row left the air about 15 symbols before the block's end;
    // a frame's rows are spread over its data symbols.
    const double g = 1056.0 / rate_hz(mode.band);
    // A symbol of 1056 samples lasts about 62 µs at 17e6 and 39 µs at 27e6, so the 15 symbols are
    // about 0.93 or 0.59 ms. The part's share of the frame time goes by its rows: 10 rows of 90
    // take a ninth of it. Without a block time both stay 0.
    t_last = t - 15 * g;
    t_first = t_last - (to - from) * (mode.symbols - mode.first_data + 2) * g / mode.block_rows;
  }
  {
    std::lock_guard lock(decode_queue.mutex);
    if (!decode_queue.items.empty()) {
      Cells& newest = decode_queue.items.back();
      if (newest.mode == &mode && newest.to_row == from) {
        // Rows that continue the waiting part join it: low-latency parts of
        // one frame never push each other out.
        newest.bytes.insert(newest.bytes.end(), copy.begin(), copy.end());
        newest.to_row = to;
        newest.t_last = t_last;
        byte_pool.give(std::move(copy));
        return;
      }
    }
  }
  // No gap is passed on here. The rows of a lost part simply keep the earlier picture in
  // decode_loop's frame buffer.
  decode_queue.push(Cells{std::move(copy), &mode, from, to, t_first, t_last},
                    [this](Cells& lost, Cells&) { byte_pool.give(std::move(lost.bytes)); });
}

void HdzWatch::decode_loop() {
  start_thread("hdz decode", setup.fast_cores);
  // The largest picture the buffer takes, at 4 bytes a pixel; a mode's width times its lines must
  // fit into it.
  constexpr size_t kFrameBuffer = 1440 * 1080 * 4;
  std::vector<uint8_t> frame(kFrameBuffer, 0);
  RowPair pair;
  pair.thread = std::thread([&pair, fast = setup.fast_cores] { pair.run(fast); });

  hdz::Mode const* previous = nullptr;
  LoadWindow window;
  uint64_t frames = 0, frames_at_start = 0;
  Cells part;
  hdz::Osd painted{};
  while (!stop.load()) {
    if (decode_queue.pop(part, 200, stop)) {
      const auto began = Clock::now();
      hdz::Mode const& mode = *part.mode;
      // Another mode can have another line length, and the old pixels would then show up in the
      // wrong places until every row had been painted again.
      if (part.mode != previous) std::fill(frame.begin(), frame.end(), 0);
      previous = part.mode;

      const int rows = part.to_row - part.from_row;
      // Rows are counted from the part's start, so out has to point at its first line: 8 lines to
      // a block row and 4 bytes to a pixel. At a width of 1280, row 10 begins at byte 409,600.
      pair.out = frame.data() + static_cast<size_t>(part.from_row) * 8 * mode.width * 4;
      pair.mode = part.mode;
      pair.rows = rows;
      pair.next_row.store(0);
      // Parts of up to 10 rows, the size low latency asks for, are decoded by this thread alone,
      // sparing them the handover.
      if (rows > 10) {
        std::lock_guard lock(pair.mutex);
        pair.job = &part;
        pair.cv.notify_all();
      }
      pair.decode_rows_of(part);
      if (rows > 10) {
        std::unique_lock lock(pair.mutex);
        // All rows are claimed by now. If the helper has not woken yet, clearing job withdraws the
        // offer; if it has, the wait lasts until its last row is finished. Only then may part be
        // reused and the picture be shown.
        pair.job = nullptr;
        pair.cv.wait(lock, [&pair] { return !pair.busy; });
      }

      if (settings->show_osd.load() && settings->painter.has_font()) {
        {
          std::lock_guard lock(status_mutex);
          painted = osd;
        }
        settings->painter.draw(painted, frame.data(), mode.width, mode.height, 8 * part.from_row, 8 * part.to_row);
      }

      Frame picture;
      // The picture points into the frame buffer, which the next part paints over, so the sink has
      // to finish with the pixels or copy them before it returns. Its time counts towards this
      // thread's load.
      picture.rgba = reinterpret_cast<uint32_t const*>(frame.data());
      picture.width = mode.width;
      picture.height = mode.height;
      picture.row_from = 8 * part.from_row;
      picture.row_to = 8 * part.to_row;
      picture.t_first = part.t_first;
      picture.t_last = part.t_last;
      sink(picture);

      // A frame counts when its last row arrives, even if earlier rows were lost. Low-latency
      // parts that end sooner do not count.
      if (part.to_row == mode.block_rows) {
        ++frames;
        last_frame_ms.store(now_ms());
      }
      window.busy += seconds_since(began, Clock::now());
      byte_pool.give(std::move(part.bytes));
      part = Cells();
    }
    double elapsed = 0;
    if (window.update(load_decode, &elapsed)) {
      fps.store(static_cast<float>((frames - frames_at_start) / elapsed));
      frames_at_start = frames;
    }
  }

  {
    std::lock_guard lock(pair.mutex);
    // Set under the mutex so that the helper cannot miss it between its test and its wait. The
    // join must come before pair goes out of scope.
    pair.stop = true;
    pair.cv.notify_all();
  }
  pair.thread.join();
}

HdzWatch::Status HdzWatch::status() const {
  Status s;
  s.antennas = setup.antennas;
  s.band = setup.band;
  s.active = active.load();
  s.switches = switches.load();
  s.fps = fps.load();
  s.repins = repins.load();
  s.load_b = load_b.load();
  s.load_fe = load_fe.load();
  s.load_eq = load_eq.load();
  s.load_decode = load_decode.load();
  const int64_t last = last_frame_ms.load();
  s.frame_age_ms = last >= 0 ? now_ms() - last : -1;
  s.fe_dropped = fe_queue.dropped.load();
  s.eq_dropped = eq_queue.dropped.load();
  s.decode_dropped = decode_queue.dropped.load();

  hdz::Osd copy;
  {
    std::lock_guard lock(status_mutex);
    s.fe = fe_status;
    s.level = level;
    s.level_a = level_a;
    s.level_b = level_b;
    copy = osd;
  }
  if (!s.fe.mode) s.fe.mode = &hdz::k720p60;
  s.ant_snr_db[0] = s.fe.ant_snr_db[0];
  s.ant_snr_db[1] = s.fe.ant_snr_db[1];

  // With one antenna chosen, the front end's single SNR belongs to the active one. The other's is
  // estimated from the ratio of the levels: 20 dB and half the level give 20 - 6 = 14 dB. The
  // estimate is 0 unless the SNR and both levels are positive, which also keeps the logarithm
  // defined.
  if (s.active >= 0 && s.active <= 1 && s.fe.antennas > 0) {
    const float snr = s.fe.ant_snr_db[0];
    const int other = 1 - s.active;
    s.ant_snr_db[s.active] = snr;
    const double mine = s.active == 0 ? s.level_a : s.level_b;
    const double theirs = s.active == 0 ? s.level_b : s.level_a;
    s.ant_snr_db[other] = snr > 0 && s.level_a > 0 && s.level_b > 0
                              ? static_cast<float>(snr + 20.0 * std::log10(theirs / mine))
                              : 0.0f;
  }

  // A mode announced in the link's status that the decoder does not take is remembered, so that
  // the reports name it instead of the front end's mode.
  if (copy.have_status) {
    for (auto const& entry : hdz::kStatusModes) {
      if (entry.code == copy.status[0]) {
        if (!hdz::decoder_takes(entry.name)) s.undecoded = &entry;
        break;
      }
    }
  }

  switch (s.fe.mode->aspect) {
    case 1:
      s.aspect = "4:3";
      break;
    case 2:
      s.aspect = "16:9";
      break;
    // A mode with aspect 0 leaves the question to byte 11 of the link status; any other value
    // there leaves s.aspect as it was.
    case 0:
      if (copy.have_status) {
        if (copy.status[11] == 0xAA) s.aspect = "4:3";
        if (copy.status[11] == 0x55) s.aspect = "16:9";
      }
      break;
    default:
      break;
  }

  s.packets = copy.packets;
  s.bad = copy.bad;
  s.cols = copy.cols;
  s.rows = copy.rows;
  if (copy.have_status) {
    for (int i = 1; i <= 4; ++i) {
      const uint8_t c = copy.status[i];
      // The characters go into the JSON text unescaped, so quotes, backslashes and anything
      // outside printable ASCII are left out, spaces included.
      if (c >= 0x21 && c <= 0x7E && c != '"' && c != '\\') s.fc.push_back(static_cast<char>(c));
    }
  }
  return s;
}

std::string HdzWatch::Status::std_name() const {
  return std::string("HDZero ") + (undecoded ? undecoded->name : fe.mode ? fe.mode->name : hdz::k720p60.name);
}

// Writes a run of members, each with a comma before it, to be put inside an object that is already
// open and has at least one member.
std::ostream& HdzWatch::Status::json(std::ostream& out) const {
  hdz::Mode const& mode = fe.mode ? *fe.mode : hdz::k720p60;
  const bool valid = fe.locked && fps > 0 && !undecoded;
  const double largest = std::max({finite(load_b), finite(load_fe), finite(load_eq), finite(load_decode)});
  // Every slots frames share one extra symbol. With slots 1 and 425 symbols at 27e6, for example,
  // 25568.2 symbols a second over 426 make 60.02 frames a second.
  const double rate =
      undecoded ? 0.0 : mode.slots * (rate_hz(mode.band) / 1056.0) / (mode.slots * mode.symbols + 1.0);
  const char* mode_name = undecoded ? undecoded->name : mode.name;
  auto b = [](bool v) { return v ? "true" : "false"; };

  out << ",\"decode_load\":" << largest;
  if (fe.locked) {
    out << ",\"snr_db\":" << finite(std::max(fe.ant_snr_db[0], fe.ant_snr_db[1]));
  }
  out << ",\"video\":{\"locked\":" << b(valid) << ",\"holding\":false,\"lock\":" << (valid ? 1 : 0) << ",\"std\":\""
      << std_name() << "\",\"rate\":" << rate << ",\"fps\":" << finite(fps)
      << ",\"acquisitions\":0,\"losses\":0,\"rephases\":0,\"colour\":true,\"evm_db\":" << finite(fe.evm_db);
  if (valid && aspect) out << ",\"aspect\":\"" << aspect << "\"";
  out << "}";
  out << ",\"antennas\":{\"diversity\":\"" << (antennas == 1 ? "combine" : antennas == 2 ? "best" : "off")
      << "\",\"active\":" << (active > 0 ? active : 0) << ",\"snr_a\":" << finite(ant_snr_db[0])
      << ",\"snr_b\":" << finite(ant_snr_db[1]) << "}";
  // The SNR pair in this section is the front end's own, whereas the antennas section above
  // carries the pair with status()'s estimate for the idle antenna.
  out << ",\"hdz\":{\"locked\":" << b(fe.locked) << ",\"mode\":\"" << mode_name << "\",\"decoded\":" << b(!undecoded)
      << ",\"held\":" << fe.held << ",\"band\":" << (band == 1 ? 17 : 27) << ",\"carrier_hz\":" << finite(fe.carrier_hz)
      << ",\"clock_ppm\":" << finite(fe.clock_ppm) << ",\"evm_db\":" << finite(fe.evm_db) << ",\"frames\":" << fe.frames
      << ",\"dropped\":" << fe.dropped << ",\"fps\":" << finite(fps) << ",\"frame_age_ms\":" << frame_age_ms
      << ",\"ant_snr_db\":[" << finite(fe.ant_snr_db[0]) << "," << finite(fe.ant_snr_db[1])
      << "],\"antennas\":" << (antennas == 0 ? 1 : 2) << ",\"active\":" << active << ",\"switches\":" << switches
      << ",\"level\":" << finite(level) << ",\"level_a\":" << finite(level_a) << ",\"level_b\":" << finite(level_b)
      << ",\"fe_load\":" << finite(load_fe) << ",\"eq_load\":" << finite(load_eq)
      << ",\"decode_load\":" << finite(load_decode) << ",\"resample_b\":" << finite(load_b)
      << ",\"fe_dropped\":" << fe_dropped << ",\"eq_dropped\":" << eq_dropped << ",\"decode_dropped\":" << decode_dropped
      << ",\"repins\":" << repins << "}";
  out << ",\"link\":{\"packets\":" << packets << ",\"bad\":" << bad << ",\"fc\":\"" << fc << "\",\"cols\":" << cols
      << ",\"rows\":" << rows << "}";
  return out;
}

std::string HdzWatch::Status::log() const {
  hdz::Mode const& mode = fe.mode ? *fe.mode : hdz::k720p60;
  // Unlike in json, an undecoded mode is not tested here, because the branch below deals with it
  // first.
  const bool valid = fe.locked && fps > 0;
  std::string tail;
  if (undecoded) {
    tail = " (not decoded)";
  } else if (valid && aspect) {
    tail = std::string(" ") + aspect;
  }
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  char text[512];
  // snprintf cuts a text that does not fit the 512 bytes and still terminates it.
  std::snprintf(text, sizeof text,
                "antennas %d%s, level %.0f (a %.0f b %.0f), load b %.0f%% front end %.0f%% equalize %.0f%% decode "
                "%.0f%%, dropped front end %llu equalize %llu decode %llu, re-pins %llu, %s %s%s carrier %.0f Hz "
                "clock %.1f ppm evm %.1f dB, frames %llu dropped %llu, fps %.0f, link packets %llu bad %llu",
                antennas == 0 ? 1 : 2, active < 0 ? "" : active == 0 ? " (best: A)" : " (best: B)", level, level_a,
                level_b, 100 * load_b, 100 * load_fe, 100 * load_eq, 100 * load_decode, u(fe_dropped), u(eq_dropped),
                u(decode_dropped), u(repins), fe.locked ? "locked" : "searching",
                undecoded ? undecoded->name : mode.name, tail.c_str(), fe.carrier_hz, fe.clock_ppm, fe.evm_db,
                u(fe.frames), u(fe.dropped), static_cast<double>(fps), u(packets), u(bad));
  return text;
}

}  // namespace zk
