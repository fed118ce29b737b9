// The HDZero framer and hand-off: frame starts and the mode vote, the picture
// start, the decision of each cell into the frame, and the delivery of
// finished rows to the callback.  Runs on the equalizer's thread, as the
// equalizer does.
#include "hdz/frontend.h"

#include "hdz/fft.h"
#include "hdz/frontend_parts.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <cassert>

namespace hdz {

using namespace frontend_parts;

// The rows argument is the packed pair from frame_symbol: first row in the low 32 bits, end row in
// the high 32. Zero unpacks to an empty range, so "nothing to deliver" needs no flag of its own.
void FrontEnd::deliver(uint64_t rows, Callback const& callback) {
  const int from = static_cast<int>(rows & 0xFFFFFFFFu);
  const int to = static_cast<int>(rows >> 32);
  if (from >= to) return;
  Mode const& m = mode_in_use();
  const uint64_t row_bytes = static_cast<uint64_t>(m.units) * 2 * static_cast<uint64_t>(m.luma_cells + m.chroma_cells);
  const uint64_t begin = static_cast<uint64_t>(from) * row_bytes;
  // A frame closed by its symbol count may be short of bytes. The end is cut to what was filled,
  // so the callback can get fewer bytes than the row range implies, even zero.
  const uint64_t end = std::min(static_cast<uint64_t>(to) * row_bytes, filled);
  if (link.osd.have_status) {
    for (StatusMode const& sm : kStatusModes) {
      // Held frames are counted only on the part that reaches the last row, so a frame delivered
      // in several parts counts once.
      if (sm.code == link.osd.status[0] && !decoder_takes(sm.name)) {
        // The transmitter sends a mode nobody here decodes.
        if (to == m.block_rows) frames_held.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  if (callback) callback(frame.data() + begin, end > begin ? end - begin : 0, m, from, to);
}

// Returns true only when the current mode changes; the caller must then run mode_changed. Each
// agreement with the current mode takes one vote from every rival, down to zero, and the third in
// a row settles the mode.
bool ModeVote::told(Mode const& mode) {
  if (&mode == current) {
    for (int& v : votes) v = std::max(v, 1) - 1;
    if (!settled) {
      if (agree >= 2) settled = true;
      agree += 1;
    }
    return false;
  }
  agree = 0;
  for (int k = 0; k < 6; ++k) {
    if (kModes[k] != &mode) continue;
    votes[k] += 1;
    // Before settling, three votes switch the mode; afterwards it takes 60, so scattered
    // misreadings, worn down by agreements in between, do not displace a working mode.
    if (votes[k] >= (settled ? 60 : 3)) {
      current = &mode;
      settled = true;
      std::fill(std::begin(votes), std::end(votes), 0);
      return true;
    }
    return false;
  }
  return false;
}

// Keeps the newest KEPT offsets in a ring and takes their median from the fifth on; until then
// start stays as mode_changed left it. Offsets 20, 20, 21, 20, 35 give 20, so one late reading
// moves nothing.
void PictureStart::began(int offset) {
  hist[count % KEPT] = static_cast<int16_t>(offset);
  count += 1;
  if (count < 5) return;
  const int n = static_cast<int>(std::min<uint32_t>(count, KEPT));
  // At most fifteen values: an insertion sort.
  int sorted[KEPT];
  for (int k = 0; k < n; ++k) {
    int j = k;
    for (; j > 0 && sorted[j - 1] > hist[k]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = hist[k];
  }
  start = std::max(sorted[n / 2], floor);
}

// Tells whether a distance in symbols is a whole number of frames. A frame lasts n + 1/k symbols,
// so k frames take k * n + 1. For {268, 3}, distances 268 and 805 fit as one and three frames,
// while 270 leaves two symbols over where one frame allows at most one.
bool whole_frames(uint64_t distance, Band band) {
  struct Length {
    int64_t n, k;
  };
  static constexpr Length kWide[4] = {{426, 7}, {284, 11}, {852, 4}, {426, 12}};
  static constexpr Length kNarrow[1] = {{268, 3}};
  Length const* list = nullptr;
  int count = 0;
  if (band == Band::wide) {
    list = kWide;
    count = 4;
  } else if (band == Band::narrow) {
    list = kNarrow;
    count = 1;
  }
  // Distances this far apart fit nothing of interest; keep the arithmetic
  // clear of overflow.
  if (distance > (uint64_t{1} << 40)) return false;
  const int64_t e = static_cast<int64_t>(distance);
  for (int i = 0; i < count; ++i) {
    const int64_t n = list[i].n, k = list[i].k;
    // Adding half a frame before the division rounds to the nearest frame count; distances under
    // about half a frame give zero and are refused below.
    const int64_t c = k * e + k * n / 2;
    const int64_t m = k * n + 1;
    const int64_t frames = c / m;
    const int64_t r = e - frames * n;
    // The leftover grows by one symbol per k frames; the extra one allows for the unknown phase at
    // which counting began.
    if (frames >= 1 && r >= 0 && r <= c / (k * m) + 1) return true;
  }
  return false;
}

void FrontEnd::mode_changed() {
  Mode const& m = mode_in_use();
  // Every phase of the fractional frame length is possible again: three slots give binary 111.
  // start_frame narrows this down.
  start_slots = (uint32_t{1} << (m.slots % 32)) - 1;
  mode_out.store(&m, std::memory_order_relaxed);
  picture_start.floor = m.first_data;
  picture_start.start = m.first_data;
  picture_start.measuring = m.fixed_start == 0;
  picture_start.count = 0;
}

// Acts only when the packet count has moved. Once told is set, start_frame stops voting, even if
// the mode stays the same. True means the mode changed, and equalize_in then discards rows
// computed under the old one.
bool FrontEnd::told_by_status() {
  if (link.osd.packets == status_seen) return false;
  status_seen = link.osd.packets;
  Mode const* r = told_mode(link.osd, band);
  if (!r) return false;
  Mode const* before = &mode_in_use();
  told = r;
  if (r == before) return false;
  spaced = nullptr;
  if (frame_open) {
    frame_open = 0;
    frames_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  mode_changed();
  return true;
}

// Appends one symbol's cells to the frame, one byte each. The count is clipped to the space left,
// so the last symbol cannot overrun the frame.
void FrontEnd::take_cells(int kind, float const* scale) {
  Mode const& m = mode_in_use();
  const uint64_t total = static_cast<uint64_t>(frame_bytes(m));
  if (filled >= total) return;
  const uint64_t n = std::min<uint64_t>(total - filled, static_cast<uint64_t>(LAY.cell_count[kind]));
  // Without gathering, filled still advances, so row counts and the frame's end come out the same.
  if (!gather_cells) {
    filled += n;
    return;
  }
  // Decide and descramble every used bin first (branch-free, so it
  // vectorizes), then gather the kind's data cells in their order.
  // Bitwise | rather than ||, and one scale per half rather than a choice
  // per bin: short-circuits branch, and mispredict on random cells.
  uint8_t code[1024];
  float const* x = reinterpret_cast<float const*>(eq_cells.data());
  uint8_t const* descramble = LAY.xor_code[kind];
  auto decide = [&](int from, int to, float sc) {
    for (int i = from; i < to; ++i) {
      const float re = x[2 * i] * sc, im = x[2 * i + 1] * sc;
      // Bits 0 and 1 are the signs of re and im, bits 2 and 3 mark the outer levels. Scaled values
      // 0.9 and -0.3 give 1 + 4 = 5 before descrambling. The fixed 0.67 works because the scale
      // normalises the mean data power.
      code[i] = static_cast<uint8_t>(((re > 0.0f) | (im > 0.0f) << 1 | ((re > 0.67f) | (re <= -0.67f)) << 2 |
                                      ((im > 0.67f) | (im <= -0.67f)) << 3) ^
                                     descramble[i]);
    }
  };
  decide(kFirstUsedBin, kCentreBin, scale[0]);
  decide(kCentreBin, kFirstUsedBin + kUsedCells, scale[1]);
  uint8_t* dst = frame.data() + filled;
  uint16_t const* bins = LAY.cells[kind];
  for (uint64_t j = 0; j < n; ++j) dst[j] = code[bins[j]];
  filled += n;
}

// Accepts a frame start either measured from a quiet run or predicted from the previous start,
// then resets the per-frame state. Both kinds are recognised 15 symbols after the start they set.
void FrontEnd::start_frame(uint64_t s, bool data_like) {
  Mode const& m = mode_in_use();
  const int64_t k = m.slots, N = m.symbols, M = k * N + 1;
  plain_run = data_like ? 0 : plain_run + 1;
  const int64_t c = static_cast<int64_t>(s) - 15;
  const int64_t e = had_start ? c - static_cast<int64_t>(frame_start) : 0;
  auto fits = [&](int64_t d) { return d >= 0 && whole_frames(static_cast<uint64_t>(d), band); };

  bool accepted = false, confirmed = false, g = false;
  // Testing for exactly 13 lets a longer quiet run trigger only once.
  if (s > 14 && plain_run == 13) {
    // Thirteen quiet symbols in a row end a frame's gap: the frame began
    // two symbols after the gap's start.
    g = fits(e);
    if (!(had_start && e < 55)) {
      // With no confirmed rhythm any start will do. With one, a start must fit it, come too late
      // to judge, or correct a prediction by one symbol. Anything else waits as a candidate until
      // a second one lies whole frames after it, so a single stray gap cannot move the framing.
      if (!free_start || g || e >= 64 * M || (predicted && e == 1)) {
        accepted = true;
      } else {
        confirmed = candidate_seen && fits(c - static_cast<int64_t>(candidate_at));
        candidate_seen = 1;
        candidate_at = static_cast<uint64_t>(c);
        g = false;
        accepted = confirmed;
      }
    }
  } else {
    g = fits(e);
  }
  // Only the last slot is followed by a frame one symbol longer. Prediction needs a single
  // surviving slot and a fitting pattern, and stops after 30 predicted starts in a row.
  const int64_t x = start_slots == (uint32_t{1} << (k - 1)) ? 1 : 0;
  const bool pred = std::popcount(start_slots) == 1 && spacing_fits == 1 && predicted_run <= 29 &&
                    static_cast<int64_t>(s) == static_cast<int64_t>(frame_start) + N + x + 15;
  if (!accepted && !pred) return;

  Mode const* r = spaced;
  short_gaps = 0;
  long_starts = 0;
  spaced = nullptr;
  bool switched = false;
  // A vote needs two agreeing signs: the mode suggested by the last frame's pattern and a start
  // distance equal to that mode's length.
  if (!told && accepted && r && (e == r->symbols || e == r->symbols + 1)) {
    switched = mode_vote.told(*r);
    if (switched) mode_changed();
  }
  // After a switch, mode_changed has already reset the slots, and k, N and M still belong to the
  // old mode.
  if (!switched) {
    const int64_t w = (e * k + M / 2) / M;
    const int64_t extra = e - N * w;
    uint32_t next = 0;
    // Moves each possible slot on by w frames and keeps those that explain the extra symbols. With
    // k = 3 and N = 268, distance 268 turns 111 into 110 and a second one leaves 100; the next
    // frame must then last 269.
    for (int64_t i = 0; i < k && i < 32; ++i) {
      if (!((start_slots >> i) & 1)) continue;
      if ((w + i) / k == extra) next |= uint32_t{1} << ((w + i) % k);
    }
    if (!had_start || e >= 64 * M || next == 0) next = (uint32_t{1} << (k % 32)) - 1;
    start_slots = next;
  }
  candidate_seen = 0;
  if (pred) {
    predicted_run += 1;
  } else {
    free_start = g || confirmed;
    predicted_run = 0;
  }
  predicted = pred;
  frame_quiet = frame_symbols = frame_noisy = 0;
  picture_start.run = 0;
  if (frame_open) frames_dropped.fetch_add(1, std::memory_order_relaxed);
  frame_open = 1;
  had_start = 1;
  frame_start = static_cast<uint64_t>(c);
  filled = 0;
  part_quiet = part_symbols = rows_done = 0;
}

// Classifies the symbol, updates the framing, takes its cells and returns the rows now ready, or
// zero. start_frame must come first, since the steps after it measure from frame_start.
uint64_t FrontEnd::frame_symbol(uint64_t s, int kind, Equalized const& eq) {
  auto rows = [](int from, int to) {
    return static_cast<uint64_t>(static_cast<uint32_t>(from)) | static_cast<uint64_t>(static_cast<uint32_t>(to)) << 32;
  };
  // 1-3. Is this a picture data symbol?
  kinds.quality[s % 128] = eq.shares.inner;
  if (s % 8 == 0) {
    float sorted[128];
    std::copy(std::begin(kinds.quality), std::end(kinds.quality), sorted);
    std::nth_element(sorted, sorted + 64, sorted + 128);
    kinds.median = sorted[64];
  }
  // The threshold follows the recent median within 0.1 to 0.3: the reset value 0.258 gives 0.129,
  // a median of 0.4 is capped at 0.3.
  const float thr = std::max(std::min(1.5f * kinds.median - 0.258f, 0.3f), 0.1f);
  const bool data_like = eq.shares.axis < -0.15f || (eq.shares.axis <= 0.2f && eq.shares.inner >= thr);
  // 4. Error power of data symbols.
  if (data_like) {
    const double v = double{eq.error_sum} / 743.0;
    const double ep = error_power;
    error_power = ep < 0.0 ? v : ep + (v - ep) / 256.0;
  }
  // 5. Frame starts.
  start_frame(s, data_like);
  // 6. The pattern of quiet and data symbols after a found start tells
  // the frame length.
  if (frame_open && !predicted) {
    const uint32_t d = static_cast<uint32_t>(s - frame_start);
    Mode const* suggestion = nullptr;
    if (d >= 19 && d <= 26) {
      if (!data_like) short_gaps += 1;
      if (d == 26 && short_gaps < 5) suggestion = &k720p60;
    }
    if (d >= 43 && d <= 50) {
      if (data_like) long_starts += 1;
      if (d == 50 && short_gaps >= 5) suggestion = long_starts < 4 ? &k540p90crop : &k1080p30;
    }
    if (suggestion) {
      // Kept even when the frame is dropped below for a misfit, because the next start_frame needs
      // it to vote for the new mode.
      spaced = suggestion;
      if (!told) {
        spacing_fits = suggestion == mode_vote.current;
      } else {
        // A told mode outside these three cannot be checked by the pattern, so any suggestion
        // passes.
        spacing_fits = suggestion == told ||
                       (told != &k720p60 && told != &k1080p30 && told != &k540p90crop);
      }
      if (!spacing_fits) {
        frame_open = 0;
        frames_dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  // 7-8.
  Mode const& m = mode_in_use();
  if (!frame_open || s < frame_start + static_cast<uint64_t>(m.first_data)) return 0;
  frame_symbols += 1;
  if (eq.error_sum > 0.016f * 743.0f) frame_noisy += 1;
  if (eq.shares.inner > 0.42f) {
    frame_quiet += 1;
    part_quiet += 1;
  }
  part_symbols += 1;
  // 9. Where the picture begins.
  if (picture_start.run <= 2) {
    // Counts data-like symbols in a row up to three, then stays there for the frame. The offset
    // recorded is that of the first of the three. Predicted starts are left out, being no
    // measurement.
    picture_start.run = data_like ? picture_start.run + 1 : 0;
    if (picture_start.run == 3 && !predicted && picture_start.measuring) {
      picture_start.began(static_cast<int>(s - frame_start) - 2);
    }
  }
  // Near the picture's edges only the plain threshold decides, as quiet symbols are expected
  // there.
  const bool edge = picture_start.run < 3 || s + 2 >= frame_start + static_cast<uint64_t>(m.symbols);
  // 10. Take the symbol's cells?
  if (s >= frame_start + static_cast<uint64_t>(std::max(picture_start.start, 0))) {
    bool take;
    if (eq.shares.axis < -0.15f) {
      take = true;
    } else {
      const float loud = kinds.loudness(s);
      const float g = std::min(eq.shares.own_inner, eq.shares.inner) - thr;
      if (eq.shares.axis > 0.45f && (g < 0.03f || loud >= 1.1f)) {
        take = false;
      } else if (loud >= 1.15f && g < 0.1f) {
        take = false;
      } else if (edge || eq.shares.inner >= thr) {
        take = eq.shares.inner >= thr;
      } else {
        // Inside the picture a weak symbol is still taken if its loudness is known and ordinary.
        // Skipping a real one would shift every later cell of the frame, since filled advances
        // only on a take.
        take = eq.shares.inner >= 0.1f && loud >= 0.0f && loud < 1.08f;
      }
    }
    if (take) {
      const float scale[2] = {eq.scale_low, eq.scale_high};
      take_cells(kind, scale);
    }
  }
  // 11. Frame end.
  const uint64_t row_bytes = static_cast<uint64_t>(m.units) * 2 * static_cast<uint64_t>(m.luma_cells + m.chroma_cells);
  if (filled >= static_cast<uint64_t>(m.block_rows) * row_bytes ||
      s == frame_start + static_cast<uint64_t>(m.symbols) + 3) {
    frame_open = 0;
    // Exactly half is still accepted; noise counts only against predicted frames, whose start was
    // not measured.
    const bool bad = (predicted && 2 * frame_noisy > frame_symbols) || 2 * frame_quiet > frame_symbols;
    if (bad) {
      frames_dropped.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    frames_done.fetch_add(1, std::memory_order_relaxed);
    return rows(rows_done, m.block_rows);
  }
  // 12. Early parts for the watch.
  const int done = static_cast<int>(filled / row_bytes);
  // Parts go out only once this frame's pattern has suggested a mode; a predicted frame has no
  // such check and is delivered whole at its end.
  if (part_rows <= 0 || !spaced || done - rows_done < part_rows) return 0;
  const int q = part_quiet, n = part_symbols;
  part_quiet = part_symbols = 0;
  const int from = rows_done;
  // Advances even if the part is withheld as mostly quiet, so those rows are not sent later.
  rows_done = done;
  if (2 * q > n) return 0;
  return rows(from, done);
}

}  // namespace hdz
