// The analog watch path: every bank of the tuned channel is checked against
// the tuning, conditioned and FM-demodulated on the dsp thread, then decoded
// into pictures on the decode thread.

#include "receiver/radio.h"

#include "receiver/analog/front_end.h"
#include "receiver/log.h"
#include "receiver/threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace zk {
namespace {

constexpr double kTuningSlackHz = 1000;
constexpr int kFallbackShift = 2;  // 20 MS/s
constexpr int kPopTimeoutMs = 200;
constexpr int64_t kRefreshMs = 1000;

// 80 MHz shifted right by the rate shift, exactly as the sampler forms its
// rates; a shift outside what the stream can run matches no bank.
std::optional<double> watch_rate(int shift) {
  if (shift < 0 || shift > 26) return std::nullopt;
  return static_cast<double>(80'000'000LL >> shift);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Radio::handle_watch(Bank const& bank) {
  double hz = 0;
  int shift = 0;
  {
    std::lock_guard lock(state_mutex);
    hz = freq_hz;
    shift = rate_shift;
  }
  // The first banks after every tune still belong to the old one.
  const double wanted = bank.meta.centre_hz + bank.meta.shift_hz;
  if (!(std::fabs(wanted - hz) <= kTuningSlackHz)) return;
  const std::optional<double> rate = watch_rate(shift);
  if (!rate || bank.meta.fs != *rate) return;

  const int64_t now = now_ms();
  // A generation is a uint32 and "none" is -1: both fit a signed 64-bit
  // value without wrapping.
  const int64_t gen = bank.meta.gen;
  if (!front_end || bank.meta.fs != fe_rate || bank.meta.shift_hz != fe_shift) {
    new_front_end(bank);
  } else if (gen != last_bank_gen && stream_restarted(bank, now)) {
    fall_back(hz);
    return;
  }
  if (blocks_lost(bank, now)) {
    fall_back(hz);
    return;
  }

  const bool gap = gen != last_bank_gen || bank.meta.seq != last_bank_seq + 1;
  last_bank_gen = gen;
  last_bank_seq = bank.meta.seq;

  unpack(bank, Path::A, iq_a);
  iq_b_ready = false;
  take_diversity(bank.meta.fs);
  watch_gain(bank, now);
  // Measured before the repair, which would fill the notch the measurement
  // must see as the adapter delivers it.
  measure_snr(iq_a, bank.meta.fs, bank.meta.shift_hz, now);
  record_bank(bank);

  std::optional<std::span<std::complex<float>>> b;
  if (antennas_applied != 0) {
    path_b(bank);
    b = std::span<std::complex<float>>(iq_b);
  }
  repair.bank({bank.meta.fs, bank.meta.shift_hz, gain.gain_db.load()}, now, iq_a, b);
  combine_antennas(bank, gap, now);
  demod_for_decoder(gap, bank.t);
}

void Radio::new_front_end(Bank const& bank) {
  DecoderOpts opts;
  opts.width = 720;
  opts.per_field = true;
  opts.standard = 0;
  opts.fixed_polarity = false;
  opts.colour = true;
  opts.watch_levels = decoder_switches[0];
  opts.field_rhythm = decoder_switches[1];
  opts.hold = decoder_switches[2];
  opts.hold_limit = decoder_switches[3];
  opts.hold_s = 5.0;
  opts.channel_filter = decoder_switches[4];
  opts.colour_follows_filter = decoder_switches[5];
  opts.channel_filter_option = false;

  // Blocks already queued hold the old front end until they are decoded.
  front_end = std::make_shared<FrontEnd>(bank.meta.fs, bank.meta.shift_hz, gate.sink(), opts, picture.load());
  fe_rate = bank.meta.fs;
  fe_shift = bank.meta.shift_hz;
  combiner.reset(bank.meta.fs, combiner.select_mode());
  // The next bank switches the repair on again with fresh restorers.
  repair.active = false;
}

bool Radio::stream_restarted(Bank const& bank, int64_t now) {
  const wsdr::RxStatus status = receiver_status();
  logf(kWarning, "radio: stream restarted (gen %u, %s), decoder keeps going", static_cast<unsigned>(bank.meta.gen),
       status.last_fault.c_str());
  return fallback.stream_restarted(now, bank.meta.fs);
}

bool Radio::blocks_lost(Bank const& bank, int64_t now) {
  if (!has_receiver() || !fallback.poll_due(now)) return false;
  double busy = 0;
  {
    std::lock_guard lock(state_mutex);
    if (hdz_watch) {
      const HdzWatch::Status s = hdz_watch->status();
      busy = std::max({s.load_b, s.load_fe, s.load_eq, s.load_decode});
    } else {
      busy = decode_load;
    }
    busy = std::max(busy, dsp_load);
  }
  const wsdr::RxStatus status = receiver_status();
  return fallback.blocks_lost(now, bank.meta.fs, status.dropped_later, busy);
}

void Radio::fall_back(double hz) {
  front_end.reset();
  last_bank_gen = -1;
  // Banks at the old rate are dropped until the new rate arrives; the first
  // 20 MS/s bank builds a new front end.
  tune(hz, kFallbackShift, true, Kind::analog);
}

void Radio::demod_for_decoder(bool gap, double t) {
  DemodBlock block;
  block.samples = decode_queue.pool.take();
  block.front_end = front_end;
  block.gap = gap;
  block.t = t;
  // The decoder re-reads the switches at every line on the decode thread.
  front_end->picture.store(picture.load());
  front_end->demod(iq_a.data(), iq_a.size(), block.samples);
  decode_queue.push(std::move(block));
}

void Radio::decode_loop() {
  boost_thread("decode");
  keep_off_slow_cores("decode", fast_cores.load());
  if (stop.load()) return;

  int64_t load_start = now_ms();
  double busy = 0;
  std::shared_ptr<FrontEnd> current;
  DemodBlock block;
  while (!stop.load()) {
    if (!decode_queue.pop(block, kPopTimeoutMs, stop)) continue;
    const auto start = std::chrono::steady_clock::now();
    int64_t now = now_ms();
    if (block.front_end != current) {
      current = block.front_end;
      // The new decoder counts its frames from 0.
      frames_at = 0;
      fps_at_ms = now;
    }
    if (block.gap) gate.gap(now);
    if (current) current->decode(block.samples, block.t);
    decode_queue.pool.give(std::move(block.samples));
    block.front_end.reset();

    now = now_ms();
    if (current && now - fps_at_ms >= kRefreshMs) {
      const Decoder::Stats stats = current->stats();
      std::lock_guard lock(state_mutex);
      video = stats;
      fps = static_cast<float>(static_cast<double>(stats.frames - frames_at) * 1000.0 /
                               static_cast<double>(now - fps_at_ms));
      frames_at = stats.frames;
      fps_at_ms = now;
    }

    busy += seconds_since(start);
    if (now - load_start >= kRefreshMs) {
      std::lock_guard lock(state_mutex);
      decode_load = busy / (static_cast<double>(now - load_start) / 1000.0);
      busy = 0;
      load_start = now;
    }
  }
  current.reset();
}

}  // namespace zk
