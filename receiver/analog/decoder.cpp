/*
 * Turns a stream of demodulated samples into picture rows and frames. push_block() filters a chunk
 * into the rings and feeds its sync signal to track(), which fills a buffer for acquire() while
 * searching and afterwards looks for pulses. A line ends at a pulse that fits the grid or, failing
 * that, at the predicted place; end_line() then draws it, looks for a field start, advances the
 * grid and checks the lock. start_field() and put_part() hand finished pictures to the sink.
 * Positions are absolute sample numbers counted by samples_, and line_index_ runs on across fields
 * and losses of lock.
 */
#include "receiver/analog/decoder.h"

#include "receiver/log.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

// The luma band of the comb path at a sync SNR: the weaker the signal, the
// narrower, so that the noise does not sparkle in flat areas.
float luma_mhz_for(float snr) {
  // The pieces meet at their ends: 3 MHz at an SNR of 15 and 5 MHz at 70, rising to 5.8 just below
  // 130. From there on the answer is 0.
  if (snr >= 130) return 0;
  if (snr >= 70) return 0.0133333374f * snr + 4.0666666f;
  if (snr < 15) return 3;
  return 0.0363636352f * snr + 2.4545455f;
}

}  // namespace

// The picture switches are kept by address, so the atomic must outlive the decoder. The
// acquisition buffer covers 60 ms, about 1.2 million samples at 20 MHz; the sync ring gets its
// storage only when holding is enabled.
Decoder::Decoder(double rate, std::function<void(Frame const&)> sink, DecoderOpts const& opts,
                 std::atomic<PictureOpts> const& picture)
    : rate_(rate),
      sink_(std::move(sink)),
      opts_(opts),
      picture_(&picture),
      levels_(rate, opts.watch_levels),
      colour_filter_(rate),
      separator_(rate, int(opts.width), colour_filter_),
      drawer_(int(opts.width), rate, colour_filter_),
      filters_(rate, opts.colour),
      snapshot_(rate, opts.colour),
      acq_(size_t(std::max(0.0, rate * 0.06))),
      upside_(rate),
      sync_ring_(opts.hold ? SyncSamples::kSize : 0),
      hold_(rate, opts.hold_limit ? opts.hold_s : 0) {
  burst_lock_.hold = opts.hold;
  rhythm_.clear();
  // Standard 0 also starts as NTSC; acquire() then changes it by the measured line length.
  set_std(opts.standard == 2 ? kPal : kNtsc);
  refresh_switches();
}

VideoStd const& Decoder::standard_of_line(double line_us) {
  return std::fabs(line_us - kPal.line_us) <= std::fabs(line_us - kNtsc.line_us) ? kPal : kNtsc;
}

// Filters run over a whole chunk ahead of the line tracking, so a change in mid-chunk must rewind
// them. For a chunk from 1000 to 1512 and a change at 1200, the samples 1000 to 1200 are run again
// with the old setting and 1200 to 1512 with the new one. Outside a chunk the change is simply
// applied.
template <typename Change>
void Decoder::filters_change(Change const& change) {
  if (!chunk_) {
    change();
    return;
  }
  // The rest of the chunk went into the rings with the old setting.  The
  // sync path of the whole chunk is already out and is not made again.
  const Biquad sync_lp = filters_.sync_lp;
  const float median[2] = {filters_.median_history[0], filters_.median_history[1]};
  float discard[kChunk];
  filters_ = snapshot_;
  // Moves the write position back as well, so that the rerun overwrites the same stretch of the
  // rings instead of appending to it.
  rings_.written = int64_t(snapshot_at_);
  if (samples_ > snapshot_at_)
    filters_.run(rings_, chunk_ + (snapshot_at_ - chunk_start_), size_t(samples_ - snapshot_at_),
                 discard, comb_in_use);
  change();
  // A second change in the same chunk restarts from here, not from the chunk's start, and so keeps
  // the first change.
  snapshot_ = filters_;
  snapshot_at_ = samples_;
  if (chunk_end_ > samples_)
    filters_.run(rings_, chunk_ + (samples_ - chunk_start_), size_t(chunk_end_ - samples_), discard,
                 comb_in_use);
  // The rerun disturbed the sync filter's state. It goes back to where the first pass left it, so
  // that the next chunk continues the sync signal already handed out.
  filters_.sync_lp = sync_lp;
  filters_.median_history[0] = median[0];
  filters_.median_history[1] = median[1];
}

void Decoder::set_std(VideoStd const& std) {
  // Standards are told apart by address: a copy of kPal would count as NTSC.
  standard_ = &std == &kPal ? &kPal : &kNtsc;
  rhythm_.clear();
  line_len_ = standard_->line_us * 1e-6 * rate_;
  hold_.set_std(line_len_);
  const size_t field_pixels = size_t(opts_.width) * size_t(standard_->visible);
  for (auto& f : field_buf_) f.assign(field_pixels, 0);
  frame_.assign(2 * field_pixels, 0);
  line_times_.assign(size_t(standard_->visible), 0.0);
  rows_out = 0;
  // acquire() can get here in mid-chunk, so the samples after this point have to be filtered again
  // for the new standard.
  filters_change([&] { filters_.set_std(*standard_); });
  separator_.set_std(*standard_);
  // Lines taken before and after the change carry different generations, which stops the comb from
  // combining them.
  ++generation;
  drawer_.set_std(*standard_);
  burst_lock_.set_std(standard_ == &kPal);
  colour_filter_.set_std(*standard_);
}

// Runs at the end of each line, so a switch set from outside takes effect between lines. Relaxed
// loading is enough, as no other data is passed along with the flags.
void Decoder::refresh_switches() {
  // Bits the decoder does not know are ignored.
  picture_now_ = PictureOpts(picture_->load(std::memory_order_relaxed) & 7);
  const bool comb = (picture_now_ & kPictureComb) != 0;
  if (comb == comb_in_use) return;
  // The path change applies from the current sample on; the separator then drops its lines, and
  // the new generation keeps later ones from being combined with any from before.
  filters_change([&] { comb_in_use = comb; });
  ++generation;
  separator_.forget();
}

// The time t belongs to the end of the block; row_time() counts back from it. The samples need to
// stay valid only during the call, since chunk_ is cleared after each chunk.
void Decoder::push_block(float const* x, size_t n, double t) {
  block_end_ = samples_ + n;
  block_time_ = t;
  float sync[kChunk];
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t m = std::min(kChunk, n - at);
    chunk_ = x + at;
    chunk_start_ = samples_;
    chunk_end_ = samples_ + m;
    // The state before the chunk, taken ahead of the run because filters_change() may have to
    // return to it.
    snapshot_ = filters_;
    snapshot_at_ = samples_;
    filters_.run(rings_, chunk_, m, sync, comb_in_use);
    if (opts_.hold) {
      // In at most two pieces, either side of the ring's end.
      for (size_t k = 0; k < m;) {
        // Masking replaces the remainder, which requires the ring's size to be a power of two.
        const size_t at = (chunk_start_ + k) & (SyncSamples::kSize - 1);
        const size_t piece = std::min(m - k, SyncSamples::kSize - at);
        std::copy(sync + k, sync + k + piece, sync_ring_.begin() + std::ptrdiff_t(at));
        k += piece;
      }
    }
    if (!opts_.fixed_polarity) {
      // Suspicion needs at least 256 recent lines of which fewer than half had an hsync: 127 of
      // 256 is enough, 128 is not.
      const bool suspect = recent_count_ >= 256 && 2 * recent_sum_ < recent_count_;
      if (auto upside = upside_.feed(chunk_, m, suspect, levels_.sign)) {
        if (lost_log_.pass(signal_s())) {
          logf(kInfo, "video: lost lock (upside down: the signal scores %.2f the other way up, %.2f the way it was acquired), re-acquiring",
               double(upside->other_way), double(upside->as_acquired));
        }
        // The loop below goes on with the same chunk, whose samples now fill the acquisition
        // buffer.
        reset();
      }
    }
    for (size_t k = 0; k < m;) {
      // While searching, a sample only joins the buffer of the next
      // acquisition until it is full: a run at a time.
      if (searching && acq_fill_ < acq_.size()) {
        const size_t take = std::min(acq_.size() - acq_fill_, m - k);
        if (acq_fill_ == 0) acq_first_ = samples_;
        std::copy(sync + k, sync + k + take, acq_.begin() + std::ptrdiff_t(acq_fill_));
        acq_fill_ += take;
        samples_ += take;
        k += take;
        continue;
      }
      // Between pulses nothing happens before the flywheel limit: skip
      // eight samples at a time while all of them stay above the slice.
      if (!searching && !in_pulse_ && levels_.updates >= 64 && k + 8 <= m) {
        flywheel_limit();
        const float slice = levels_.slice, sign = levels_.sign;
        // track() acts on a sample beyond the limit, so the last of the eight, samples_ + 7, may
        // reach the limit but not pass it.
        while (k + 8 <= m && (!have_limit_ || samples_ + 7 <= limit_)) {
          bool above = true;
          for (size_t j = 0; j < 8; ++j) above &= sync[k + j] * sign >= slice;
          if (!above) break;
          k += 8;
          samples_ += 8;
        }
        if (k >= m) break;
      }
      track(sync[k]);
      ++k;
    }
    chunk_ = nullptr;
  }
  // A storm that has ended still says how much of it the log left out.
  if (rephase_log_.owes() || lost_log_.owes() || acquired_log_.owes() || hold_.rephase_log.owes()) {
    const double now_s = signal_s();
    rephase_log_.settle(now_s);
    lost_log_.settle(now_s);
    acquired_log_.settle(now_s);
    hold_.rephase_log.settle(now_s);
  }
}

// Finds the last sample at which a line may still wait for its pulse, and works it out again only
// when start or length has changed. A start of 1000 and a length of 1280 give 2382, so sample 2383
// ends the line. No limit exists before the first line start; the upper bound keeps the conversion
// within 64 bits.
void Decoder::flywheel_limit() {
  if (line_start == limit_start_ && line_len_ == limit_len_) return;
  limit_start_ = line_start;
  limit_len_ = line_len_;
  const double limit = std::floor(line_start + 1.08 * line_len_);
  have_limit_ = line_start >= 0 && limit >= 0 && limit < 1.8e19;
  limit_ = have_limit_ ? uint64_t(limit) : 0;
}

void Decoder::track(float x) {
  const uint64_t a = samples_;
  ++samples_;
  if (searching) {
    // The buffer is full, so this sample triggers the attempt. If that succeeds, the sample goes
    // on to the pulse detector below; otherwise it is dropped and the buffer fills anew.
    if (acq_fill_ >= acq_.size()) {
      rings_.now = int64_t(samples_);
      acquire();
    } else {
      if (acq_fill_ == 0) acq_first_ = a;
      acq_[acq_fill_++] = x;
    }
    if (searching) return;
  }
  if (levels_.updates < 64) levels_.track(x);
  // Multiplying by the sign puts sync below the slice whichever way up the signal is.
  const float v = x * levels_.sign;
  if (!in_pulse_ && v < levels_.slice) {
    in_pulse_ = true;
    broad_ = false;
    pulse_start_ = a;
  }
  if (in_pulse_) {
    // The count of low samples over the line is what close_line() uses to recognise vertical sync.
    ++sync_samples_;
    // A pulse longer than 0.3 of a line, 19.2 us of 64, is a broad one of the vertical sync. The
    // start of the first in the line is kept, as its place tells the parity.
    if (!broad_ && double(a - pulse_start_) > 0.3 * line_len_) {
      broad_ = true;
      if (!broad_seen_) {
        broad_seen_ = true;
        broad_start_ = double(pulse_start_);
      }
    }
    if (v >= levels_.slice) {
      in_pulse_ = false;
      const uint64_t w = a - pulse_start_;
      const double w_us = double(w) * 1e6 / rate_;
      // Hsync pulses last about 4.7 us. The bounds leave out the equalising pulses, about half as
      // long, and the broad ones.
      if (w_us > 3.0 && w_us < 6.5) {
        rings_.now = int64_t(samples_);
        on_hsync(double(pulse_start_), double(w));
      }
    }
  }
  // on_hsync() may have ended a line and lost the lock, in which case there is no grid left to
  // check.
  if (searching) return;
  flywheel_limit();
  // The line ends without a pulse at its predicted place, but not while a pulse is under way that
  // could still turn out to be an hsync.
  if (have_limit_ && a > limit_ &&
      (!in_pulse_ || double(a - pulse_start_) * 1e6 / rate_ >= 6.5)) {
    rings_.now = int64_t(samples_);
    ++missed;
    end_line(line_start + line_len_, false);
  }
}

void Decoder::acquire() {
  PulseScore best;
  float best_sign = 0;
  // Both ways up are surveyed in one pass: the buffer is larger than the
  // cache and each pass over it waits on memory.
  std::pair<std::optional<LevelPair>, std::optional<LevelPair>> surveyed;
  if (!opts_.fixed_polarity)
    surveyed = levels_.survey_both(acq_, acq_fill_);
  else
    surveyed.second = levels_.survey(acq_, acq_fill_, -1);
  auto try_sign = [&](float sign) {
    const PulseScore r = score_pulses(acq_, acq_fill_, rate_, sign, sign > 0 ? surveyed.first : surveyed.second);
    if (!r.ok) return;
    logf(kDebug, "video acq: sign %+.0f tip %.2f blank %.2f, %zu pulses, score %.2f", double(sign),
         double(r.levels.tip), double(r.levels.blank), r.pulses, double(r.score));
    // The first candidate must score above 0, and the second must beat it outright.
    if (r.score > (best_sign != 0 ? best.score : 0.0f)) {
      best = r;
      best_sign = sign;
    }
  };
  if (!opts_.fixed_polarity) try_sign(+1);
  try_sign(-1);
  if (best_sign != 0) {
    if (opts_.standard == 0) {
      VideoStd const& std = standard_of_line(best.line_us);
      if (&std != standard_) set_std(std);
    }
    line_len_ = best.line_us * 1e-6 * rate_;
    // A score up to 0.3 leaves the search on, although the line length, and perhaps the standard,
    // have already been taken from the best candidate.
    if (best.score > 0.3f) {
      // The other way up the subcarrier is turned by half a turn: a PAL
      // lock would sit on its false point a quarter turn off for good.
      if (best_sign != levels_.sign) burst_lock_.last_line = -1;
      levels_.acquired(best_sign, best.levels.tip, best.levels.blank);
      searching = false;
      // The pulses gave levels and line length but no position: the next hsync starts the grid.
      line_start = -1;
      ++acquisitions;
      // A period remembered from holding is preferred if it agrees within a quarter of a sample;
      // otherwise it belongs to another signal or rate and is dropped.
      if (opts_.hold && hold_.knows_period() && std::fabs(hold_.period - line_len_) <= 0.25)
        line_len_ = hold_.period;
      else
        hold_.forget_period();
      if (acquired_log_.pass(signal_s())) {
        logf(kInfo, "video: acquired, sync %s end, tip %.2f blank %.2f MHz, line %.3f us -> %s, score %.2f",
             best_sign > 0 ? "low" : "high", double(best.levels.tip), double(best.levels.blank),
             best.line_us, standard_->name, double(best.score));
      }
    }
  }
  // The second attempt, for signals whose single pulses could not be scored well enough. It relies
  // on the polarity already set and does not try the other one.
  if (searching && opts_.hold) {
    std::optional<double> period;
    if (hold_.knows_period()) period = hold_.period;
    const FoldLock lock = acquire_by_fold(acq_, acq_fill_, rate_, levels_.sign,
                                          int(opts_.standard), standard_, period);
    if (lock.ok) acquired_by_fold(lock);
  }
  acq_fill_ = 0;
}

void Decoder::acquired_by_fold(FoldLock const& lock) {
  if (lock.std && lock.std != standard_) set_std(*lock.std);
  line_len_ = lock.line_len;
  levels_.acquired(levels_.sign, lock.tip, lock.blank);
  searching = false;
  ++acquisitions;
  // Unlike the pulse search, the fold also yields the position, so the grid stands at once without
  // waiting for an hsync.
  line_start = double(acq_first_) + lock.phase - hold_.edge_offset;
  hold_.acquired();
  if (acquired_log_.pass(signal_s())) {
    logf(kInfo, "video: acquired by the fold of the lines (%d of %d parts), tip %.2f blank %.2f MHz, line %.4f us -> %s",
         lock.parts, 8, double(lock.tip), double(lock.blank), lock.line_len / rate_ * 1e6,
         standard_->name);
  }
}

int64_t Decoder::field_line() const {
  return field_.parity >= 0 ? line_index_ - field_.line : -1;
}

// Decides whether a pulse starting at c with width w belongs to the grid. One near the predicted
// start ends the line; others are counted, and a regular run of them can move the grid through
// rephase().
void Decoder::on_hsync(double c, double w) {
  if (line_start < 0) {
    // The first line of a grid: what the pulse detector counted before it
    // belongs to no line.
    line_start = c;
    sync_samples_ = 0;
    broad_seen_ = false;
    return;
  }
  const double f = line_start + line_len_;
  double g = c;
  // An unusual width means that noise has shifted an edge. The start is then also reckoned from
  // the end: if it came 5 samples late and the width 5 short, end minus mean width gives the right
  // place. The estimate nearer the prediction wins.
  if (mean_width > 0 && std::fabs(w - mean_width) > 0.1e-6 * rate_) {
    const double by_end = c + w - mean_width;
    if (std::fabs(by_end - f) < std::fabs(c - f)) g = by_end;
  }
  const bool continues_run =
      last_off_grid >= 0 && std::fabs(c - (last_off_grid + line_len_)) < 0.03 * line_len_;
  if (holding()) {
    // While holding, a pulse within 1 us confirms the line but does not move it: the line ends at
    // the prediction, and held_line() does the steering.
    if (std::fabs(g - f) <= 1e-6 * rate_) {
      missed = off_grid_run = 0;
      end_line(f, true);
      return;
    }
  } else {
    // A grid the fold agrees with accepts pulses within 1.5 us instead of 8% of a line, about 5
    // us. Two off-grid pulses in a run that this one continues lift the restriction, so that a
    // real jump can be followed.
    const bool narrow = opts_.hold && hold_.agrees && hold_.good_marks() < 58 &&
                        !(off_grid_run >= 2 && continues_run);
    const double tolerance = narrow ? 1.5e-6 * rate_ : 0.08 * line_len_;
    if (std::fabs(g - f) <= tolerance) {
      if (mean_width == 0)
        mean_width = w;
      else
        mean_width += std::clamp(w - mean_width, -1.0, 1.0) * 0.0625;
      // Position follows quickly, length slowly: a pulse 10 samples late moves the next line by 6
      // samples but the length by 0.03. The mean width above moves by at most 1/16 sample for one
      // pulse.
      const double s = 0.4 * f + 0.6 * g;
      line_len_ = 0.995 * line_len_ + 0.005 * (s - line_start);
      missed = off_grid_run = 0;
      end_line(s, true);
      return;
    }
  }
  if (continues_run) {
    const int32_t run_before = off_grid_run;
    ++off_grid_run;
    last_off_grid = c;
    // Moving the grid takes at least six off-grid pulses a line apart and four lines missed in a
    // row, so stray noise pulses do not suffice.
    if (run_before >= 5 && missed >= 4) rephase(c);
  } else {
    off_grid_run = 1;
    last_off_grid = c;
  }
}

// Moves the line start to c while line_index_ counts on. Field knowledge is merely doubted when
// the signal is held or was until recently; otherwise it is forgotten. The new generation
// separates the lines on either side of the jump.
void Decoder::rephase(double c) {
  ++rephases;
  ++generation;
  if (opts_.hold && (hold_.holding || hold_.since_hold < 2 * standard_->lines_per_field))
    rhythm_.doubt();
  else
    rhythm_.forget();
  if (rephase_log_.pass(signal_s())) {
    logf(kInfo, "video: re-phased the line grid by %+.2f us at line %lld of the field, after %d lines without an hsync",
         std::remainder(c - line_start, line_len_) / rate_ * 1e6,
         static_cast<long long>(field_line()), missed);
  }
  line_start = c;
  sync_samples_ = 0;
  broad_seen_ = false;
  missed = off_grid_run = 0;
  hold_.jumped();
  vsync_.clear();
}

void Decoder::push_recent(bool hsync) {
  // Once the ring is full, the oldest entry leaves the sum before it is overwritten, so the sum
  // stays right without adding up the ring.
  if (recent_count_ == kRecent) recent_sum_ -= recent_[recent_pos_];
  else ++recent_count_;
  recent_[recent_pos_] = hsync ? 1 : 0;
  recent_sum_ += hsync ? 1 : 0;
  recent_pos_ = (recent_pos_ + 1) % kRecent;
}

// Levels come first, as drawing uses them; drawing comes before close_line(), which advances
// line_index_ and line_start. The check for a lost lock must be last: a reset any earlier would
// have its line_start overwritten by close_line().
void Decoder::end_line(double next, bool hsync) {
  ++lines;
  if (hsync) ++lines_with_hsync;
  push_recent(hsync);
  hold_.hsync_marks = (hold_.hsync_marks << 1) | (hsync ? 1u : 0u);
  hold_.grace_marks <<= 1;
  std::optional<LevelPair> looked;
  if (!holding()) {
    const float old_tip = levels_.tip;
    const SyncLevels::Look look = levels_.look(rings_, line_start);
    looked = look.levels;
    if (look.moved) {
      logf(kDebug, "video: the levels moved by %+.2f MHz, to tip %.2f blank %.2f, at line %lld of the field",
           double(levels_.tip - old_tip), double(levels_.tip), double(levels_.blank),
           static_cast<long long>(field_line()));
      // A field start found with the old levels rests on a wrong slice, so it is discarded before
      // it can be confirmed.
      pending.reset();
    }
  }
  render_line(line_start, hsync, looked);
  close_line(next, looked.has_value());
  check_lost();
}

void Decoder::close_line(double next, bool levels_seen) {
  const double h = double(sync_samples_);
  const double half = 0.5 * line_len_;
  const int64_t lpf = standard_->lines_per_field;
  const SyncSamples ring{sync_ring_.data(), samples_};
  if (opts_.hold) {
    // A long unconfirmed hold with full confidence in the field rhythm skips the vertical sync
    // search and lets the rhythm place the fields.
    const bool skip = hold_.limit_s > 0 && hold_.holding && hold_.unconfirmed >= 128 &&
                      field_.parity >= 0 && rhythm_.confidence(field_.parity) == 2;
    std::optional<FieldStart> found;
    if (skip)
      vsync_.clear();
    else
      found = vsync_.line(ring, line_start, line_len_, rate_, levels_.sign,
                          {levels_.tip, levels_.blank}, standard_ == &kPal, line_index_);
    if (found) {
      if (opts_.field_rhythm) {
        const FieldRhythm::Signal s =
            hold_.holding ? FieldRhythm::kHeld
                          : (hold_.since_hold < 2 * lpf ? FieldRhythm::kJustReleased
                                                        : FieldRhythm::kPlain);
        // The rhythm may accept the start found, answer with another one or reject it; a differing
        // answer counts as put right.
        if (auto answer = rhythm_.seen(field_, *found, lpf, s)) {
          if (!(*answer == *found)) ++fields_put_right;
          start_field(*answer);
        }
      } else if (!(*found == field_)) {
        start_field(*found);
      }
    }
  }
  if (holding()) {
    pending.reset();
  } else if (!levels_seen) {
    // A start noted at the previous line takes effect one line later, which leaves room for a
    // level jump to cancel it.
    if (pending) {
      const FieldStart p = *pending;
      pending.reset();
      if (opts_.field_rhythm) {
        if (auto answer = rhythm_.found(field_, p, lpf)) {
          if (!(*answer == p)) ++fields_put_right;
          start_field(*answer);
        }
      } else {
        start_field(p);
      }
    } else if (h > half && !prev_vsync_line_ && broad_seen_) {
      // Position of the first broad pulse in lines, measured to the line start it lies nearest or
      // just after: 0.02 and 0.97 give parity 0, while 0.5 gives 1.
      const double l = (broad_start_ - line_start) / line_len_;
      const int32_t parity = std::fabs(l - std::floor(l + 0.25)) >= 0.25 ? 1 : 0;
      pending = FieldStart{parity, line_index_};
    }
  }
  if (!pending) {
    // With no start seen in time, the rhythm supplies one. While holding it is asked as if four
    // lines earlier, which gives the search above time to answer first.
    if (auto due = rhythm_.overdue(field_, holding() ? line_index_ - 4 : line_index_)) {
      start_field(*due);
      ++fields_coasted;
    }
  }
  if (opts_.hold) {
    bool vsync_like = h > half;
    if (!vsync_like && vsync_.count >= 2) vsync_like = vsync_.half(0) < 0.5f || vsync_.half(1) < 0.5f;
    // The hold may shift the next line start, so it has to run before line_start is set.
    next = held_line(next, vsync_like);
  }
  prev_vsync_line_ = h > half;
  ++line_index_;
  sync_samples_ = 0;
  broad_seen_ = false;
  line_start = next;
  refresh_switches();
}

// Updates the noise figures and lets the hold decide line length, levels and the next start. SNR
// is sync depth over the root of the median noise: 0.3 MHz over the root of 0.0009 is 10. It is
// renewed at every 32nd noise position.
double Decoder::held_line(double next, bool vsync_like) {
  const float d = levels_.blank - levels_.tip;
  const SyncSamples ring{sync_ring_.data(), samples_};
  if (noise_.line(ring, line_start, rate_, standard_->fsc_hz) && noise_.pos % 32 == 0) {
    const bool measurable = noise_.count >= 32 && d > 0.05f;
    if (measurable) {
      const float snr = d / std::sqrt(std::max(noise_.median(SyncNoise::kSize), 1e-6f));
      if (snr > 0) {
        burst_lock_.weak_update(snr);
        separator_.set_luma_mhz(luma_mhz_for(snr));
      }
    }
    snr32_ = measurable ? d / std::sqrt(std::max(noise_.median(32), 1e-6f)) : 0;
  }
  // Sync depth is learnt only from an unheld signal with good marks; the first value is taken
  // whole, later ones count 1/16.
  if (!hold_.holding && hold_.good_marks() >= 58 && lines >= 128 && d > 0.2f)
    sync_depth_mhz_ = sync_depth_mhz_ <= 0 ? d : sync_depth_mhz_ + (d - sync_depth_mhz_) / 16;

  LineHold::Line l;
  l.start = line_start;
  l.next = next;
  l.line_index = line_index_;
  l.field_line = field_line();
  l.lines = lines;
  l.vsync_like = vsync_like;
  l.line_len = line_len_;
  l.sign = levels_.sign;
  l.tip = levels_.tip;
  l.blank = levels_.blank;
  l.snr32 = snr32_;
  const LineHold::Verdict v = hold_.line(ring, l);
  line_len_ = v.line_len;
  if (v.set_levels) levels_.set(v.levels.tip, v.levels.blank);
  if (v.jumped) {
    ++rephases;
    ++generation;
    rhythm_.doubt();
    vsync_.clear();
  }
  return v.next;
}

// With holding, the patience grows with the good time since acquisition, from half a second up to
// the hold limit: with a limit of 10 s, 3 s of good signal allow 3 s without confirmation.
// Otherwise fewer than 40% of recent lines with an hsync lose the lock, once two fields or a full
// history have been counted.
void Decoder::check_lost() {
  if (searching) return;
  if (opts_.hold) {
    const double m = hold_.since_confirmed;
    const double good = (double(lines) - m) * line_len_;
    const double half_second = 0.5 * rate_;
    const double limit =
        good < half_second ? half_second : std::min(good, std::max(0.5, hold_.limit_s) * rate_);
    if (m * line_len_ > limit) {
      if (lost_log_.pass(signal_s())) {
        logf(kInfo, "video: lost lock (nothing has shown the line grid right for %.1f s, %s), re-acquiring",
             m * line_len_ / rate_, hold_.holding ? "held by the fold" : "not held");
      }
      reset();
    }
    return;
  }
  const size_t need = std::min<size_t>(2 * size_t(standard_->lines_per_field), kRecent);
  if (recent_count_ >= need && 10 * recent_sum_ < 4 * recent_count_) {
    if (lost_log_.pass(signal_s())) {
      logf(kInfo, "video: lost lock (%d/%d recent lines), re-acquiring", int(recent_sum_),
           int(recent_count_));
    }
    reset();
  }
}

// Returns to searching. Line length, standard, line_index_ and the pixel buffers stay, while the
// line counts start over because check_lost() reckons the good time from them.
void Decoder::reset() {
  ++losses;
  searching = true;
  acq_fill_ = 0;
  in_pulse_ = false;
  upside_.clear();
  lines = lines_with_hsync = 0;
  field_ = FieldStart{};
  low_latency = false;
  field_done = {false, false};
  recent_pos_ = recent_count_ = recent_sum_ = 0;
  line_start = -1;
  levels_.restart();
  pending.reset();
  rhythm_.clear();
  missed = off_grid_run = 0;
  last_off_grid = -1;
  mean_width = 0;
  ++generation;
  hold_.restart();
  vsync_.clear();
  noise_.count = 0;
  snr32_ = 0;
}

// ---- Rows, fields and frames.

uint32_t* Decoder::field_row(int32_t parity, int64_t row) {
  return field_buf_[size_t(parity)].data() + size_t(row) * opts_.width;
}

double Decoder::row_time() const {
  // A time of 0 means unknown; the negated comparison also catches NaN. With a block ending at 10
  // s and 40000 samples to go at 20 MHz, the answer is 9.998 s.
  if (!(block_time_ > 0)) return 0;
  return block_time_ - double(block_end_ - samples_) / rate_;
}

LineColour Decoder::judge(Burst const& burst, bool hsync) {
  LineColour lc;
  // A line without an hsync keeps colour only where the lock follows the
  // mean burst of a weak, held signal.
  const bool judged = hsync || !opts_.colour ||
                      (holding() && burst_lock_.weak && burst_lock_.hold && !burst_lock_.pal);
  if (judged && opts_.colour && burst.valid) {
    lc.on = burst_lock_.line(burst, line_index_, levels_.blank - levels_.tip, lc.vswitch);
    if (lc.on) lc.calm = burst_lock_.calm();
  }
  // Phase and level are passed on even when the line gets no colour.
  lc.phase = burst_lock_.phase;
  lc.level = burst_lock_.level;
  return lc;
}

void Decoder::render_line(double start, bool hsync, std::optional<LevelPair> const& levels) {
  // Without a known field there is no row to draw into.
  if (field_.parity < 0) return;
  const int64_t r = line_index_ - standard_->first_visible - field_.line;
  const bool in_picture = r >= 0 && r < standard_->visible;
  // Levels are measured on picture lines with an hsync, unless this line has already brought its
  // own or the hold is in charge of them.
  if (hsync && in_picture && !levels && !holding()) levels_.measure(rings_, start);
  LineInfo info;
  info.start = start;
  info.row = r;
  info.field = field_.parity;
  info.levels = levels;
  if (comb_in_use)
    comb_line(info, in_picture, hsync);
  else if (in_picture)
    notch_line(info, hsync);
}

// Takes the new line in, then draws the one `delay` rows above it. Lines outside the picture are
// passed on as well: with a delay of 2, the last row can be drawn only when the second line below
// the picture arrives.
void Decoder::comb_line(LineInfo const& info, bool in_picture, bool hsync) {
  const LineSeparator::Place place{info.field, info.row, int64_t(generation)};
  if (in_picture) {
    const LevelPair lv = info.levels ? *info.levels : LevelPair{levels_.tip, levels_.blank};
    const Burst burst = separator_.take(rings_, info.start, place, levels_.sign, lv);
    // The verdict on colour needs the burst that take() measures, and must be in place before
    // draw() reads the line.
    separator_.refer(judge(burst, hsync));
  } else {
    separator_.pass(place);
  }
  const int64_t row = info.row - separator_.delay;
  if (row >= 0 && row < standard_->visible && separator_.draw(field_row(info.field, row)))
    row_drawn(row);
}

void Decoder::notch_line(LineInfo& info, bool hsync) {
  info.colour = judge(filters_.burst(rings_, info.start), hsync);
  const LevelPair lv = info.levels ? *info.levels : LevelPair{levels_.tip, levels_.blank};
  const DrawParams params{levels_.sign, lv.tip, lv.blank, rate_ * 2.1e-7};
  drawer_.draw(field_row(info.field, info.row), rings_, info, params);
  row_drawn(info.row);
}

void Decoder::row_drawn(int64_t row) {
  line_times_[size_t(row)] = row_time();
  if (!low_latency) return;
  const bool smooth = (picture_now_ & kPictureSmooth) != 0;
  // Counts the frame lines that can be made so far. Smoothing a parity 1 field needs the next row
  // for the line in between, so row 31 completes 63 lines there and 64 otherwise. Parts go out
  // from 64 lines on.
  const int64_t done = smooth && field_.parity == 1 ? 2 * row + 1 : 2 * row + 2;
  if (done - rows_out >= 64) put_part(int(done));
}

void Decoder::put_part(int to) {
  const int visible = standard_->visible;
  to = std::min(to, 2 * visible);
  if (to <= rows_out || field_.parity < 0) return;
  const int width = int(opts_.width);
  auto const* field = reinterpret_cast<uint8_t const*>(field_buf_[size_t(field_.parity)].data());
  auto* frame = reinterpret_cast<uint8_t*>(frame_.data());
  if (picture_now_ & kPictureSmooth)
    deinterlacer_.smooth(field, field_.parity == 1, width, visible, frame, rows_out, to);
  else
    double_lines(field, width, visible, frame, rows_out, to);
  const int lo = std::max(rows_out / 2, 0), hi = std::min(visible - 1, (to - 1) / 2);
  double t_first = 0, t_last = 0;
  if (lo <= hi) {
    t_first = line_times_[size_t(hi)];
    for (int i = lo; i <= hi; ++i)
      if (line_times_[size_t(i)] > 0) {
        t_first = line_times_[size_t(i)];
        break;
      }
    t_last = line_times_[size_t(lo)];
    for (int i = hi; i >= lo; --i)
      if (line_times_[size_t(i)] > 0) {
        t_last = line_times_[size_t(i)];
        break;
      }
  }
  if (to >= 2 * visible) ++frames;
  if (sink_) {
    Frame f;
    // The sink gets a pointer to the decoder's own buffer, which later parts overwrite, so it must
    // use or copy the pixels before returning.
    f.rgba = frame_.data();
    f.width = width;
    f.height = 2 * visible;
    f.row_from = rows_out;
    f.row_to = to;
    f.t_first = t_first;
    f.t_last = t_last;
    sink_(f);
  }
  rows_out = to;
}

void Decoder::start_field(FieldStart fs) {
  const int visible = standard_->visible;
  if (field_.parity == 0 || field_.parity == 1) field_done[size_t(field_.parity)] = true;
  // The old field's remaining lines go out first, while field_ and rows_out still describe it.
  if (opts_.per_field && field_.parity >= 0) put_part(2 * visible);
  if (!opts_.per_field && field_done[0] && field_done[1]) {
    // Parity 1 begins half a line before its broad pulses: its rows are the
    // upper ones of each pair.
    weave(reinterpret_cast<uint8_t const*>(field_buf_[1].data()),
          reinterpret_cast<uint8_t const*>(field_buf_[0].data()), int(opts_.width), visible,
          reinterpret_cast<uint8_t*>(frame_.data()));
    ++frames;
    if (sink_) {
      Frame f;
      f.rgba = frame_.data();
      f.width = int(opts_.width);
      f.height = 2 * visible;
      f.row_from = 0;
      f.row_to = 2 * visible;
      sink_(f);
    }
    field_done = {false, false};
  }
  field_ = fs;
  ++fields;
  // A woven frame is a parity 0 field and the parity 1 field after it. A parity 1 field left
  // without its partner is dropped here, not paired with a later one.
  if (fs.parity == 0) field_done[1] = false;
  // Fixed for the whole field, so a switch in mid-field does not change how its rows are handed
  // out.
  low_latency = opts_.per_field && (picture_now_ & kPictureLowLatency) != 0;
  rows_out = 0;
  std::fill(line_times_.begin(), line_times_.end(), 0.0);
}

// ---- Statistics.

float Decoder::sync_snr() const {
  const float d = levels_.blank - levels_.tip;
  // Returns 0 for unknown: while searching, with too few measurements, or with a sync depth too
  // small to divide by noise.
  if (searching || levels_.updates < 64 || noise_.count < 32 || !(d > 0.05f)) return 0;
  return d / std::sqrt(std::max(noise_.median(SyncNoise::kSize), 1e-6f));
}

Decoder::Stats Decoder::stats() const {
  Stats s;
  s.searching = searching;
  s.sign = levels_.sign;
  s.tip_mhz = levels_.tip;
  s.blank_mhz = levels_.blank;
  s.lines = lines;
  s.lines_with_hsync = lines_with_hsync;
  s.fields = fields;
  s.frames = frames;
  s.acquisitions = acquisitions;
  s.losses = losses;
  s.rephases = rephases;
  s.level_jumps = levels_.jumps;
  s.fields_coasted = fields_coasted;
  s.fields_put_right = fields_put_right;
  s.line_us = line_len_ / rate_ * 1e6;
  s.lock = recent_count_ > 0 ? float(recent_sum_) / float(recent_count_) : 0;
  s.colour = burst_lock_.colour;
  s.burst_error = burst_lock_.average[1];
  s.std = standard_->name;
  s.field_rate = standard_->field_rate_hz();
  const bool on_grid = !searching && line_start >= 0;
  s.line_start = on_grid ? line_start : -1;
  // Reckoned back from the current line at the present length: 10 lines into the field at 1280
  // samples is 12800 samples before line_start. It is -1 without a grid or field.
  s.field_start = on_grid && field_.parity >= 0
                      ? line_start - double(line_index_ - field_.line) * line_len_
                      : -1;
  s.field = on_grid ? field_.parity : -1;
  s.holding = holding();
  s.holds = hold_.holds;
  s.sync_snr = sync_snr();
  s.sync_depth_mhz = sync_depth_mhz_;
  return s;
}

}  // namespace zk
