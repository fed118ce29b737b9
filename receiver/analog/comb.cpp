// The comb half of the line separator: separating brightness and colour
// with the lines D above and below, and drawing comb-path rows.
#include "receiver/analog/line_info.h"
#include "receiver/analog/line_separator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <bit>
#include <cstring>

namespace zk {

// Draws the line taken `delay` lines ago, because separating it needs the line below, which is the
// newest one. With a delay of 2 and a fresh row 10, row 8 is drawn from rows 6, 8 and 10. Returns
// false and leaves the row alone if that slot holds another field or a row not exactly `delay`
// higher.
bool LineSeparator::draw(uint32_t* row) {
  const int d = delay;
  Line const& fresh = lines[size_t(current)];
  Line const& cur = lines[size_t((current - d + 2 * kLines) % kLines)];
  Line const& above = lines[size_t((current - 2 * d + 2 * kLines) % kLines)];
  if (cur.field != fresh.field || fresh.row != cur.row + d) return false;

  const bool coloured = cur.coloured;
  const bool calm_on = coloured && cur.calm.gain > 0;
  // The memory of the previous row is renewed before the early returns below, so a grey row breaks
  // the chain and the next coloured row does not blend with colour from further up.
  const bool consecutive = cur.field == last_field && cur.row == last_row + 1;
  const bool keep_colour = consecutive && prev_coloured;
  const bool keep_calm = consecutive && prev_calm && calm_on;
  last_field = cur.field;
  last_row = cur.row;
  prev_coloured = coloured;
  prev_calm = calm_on;

  if (!cur.taken) {
    std::fill(row, row + width, opaque_black());
    return true;
  }
  if (!coloured) {
    grey(row, cur);
    return true;
  }
  // The slot above may hold another field or an older line grid, so field, row and generation are
  // compared. For the line below, the check on entry has settled field and row.
  const bool use_above = above.coloured && above.field == cur.field &&
                         above.row == cur.row - d && above.generation == cur.generation;
  const bool use_below = fresh.coloured && fresh.generation == cur.generation;
  separate(use_above ? &above : nullptr, cur, use_below ? &fresh : nullptr);
  // The order matters: the averages carried from row to row must hold colour not yet sized by
  // brightness, or one row's brightness would leak into the colour of the next.
  if (pal) mean_with_above(keep_colour);
  if (cur.calm.gain > 0) calm_colour(cur, keep_calm);
  if (colour_filter.shape.width_mhz > 0) size_by_brightness(cur);
  paint(row, rolled_off(), cur.chroma_gain);
  return true;
}

namespace {

// One row of separate(), made for each combination of the neighbours present
// and the calm switch, four points at a time (len is a multiple of four).
// An absent neighbour counts with weight, colour and distance 0, as the
// general form would give it; lane by lane the arithmetic and the choices
// (NaN included) are those of the scalar form with std::min, std::max and
// std::clamp.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline F4 load4(float const* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }
inline F4 splat4(float x) { return F4{x, x, x, x}; }
inline F4 min4(F4 a, F4 b) { return b < a ? b : a; }
inline F4 max4(F4 a, F4 b) { return a < b ? b : a; }
inline F4 clamp01(F4 v) {
  const F4 zero = splat4(0.0f), one = splat4(1.0f);
  const F4 t = v < zero ? zero : v;
  return one < t ? one : t;
}
// The cast reinterprets the bits, and + binds tighter than &, so the mask is 0x7fffffff in each
// lane and clears the sign.
inline F4 fabs4(F4 v) { return F4(I4(v) & I4{} + 0x7fffffff); }

template <bool kAbove, bool kBelow, bool kCalm>
void separate_row(int len, float const* y, float const* low, float const* c_i, float const* c_q,
                  float const* a_low, float const* a_i, float const* a_q, float const* b_low,
                  float const* b_i, float const* b_q, float const* cos_table,
                  float const* sin_table, float const r[4], float* luma, float* out_i,
                  float* out_q) {
  // Just under 1.5 and 5: weight 1 up to about 0.1 of white apart, 0 at 0.3.
  const F4 full = splat4(1.49999988f), slope = splat4(4.99999952f);
  const F4 r0 = splat4(r[0]), r1 = splat4(r[1]), r2 = splat4(r[2]), r3 = splat4(r[3]);
  const F4 zero = splat4(0.0f), half = splat4(0.5f), two = splat4(2.0f);
  for (int j = 0; j < len; j += 4) {
    const F4 c0i = load4(c_i + j), c0q = load4(c_q + j), lw = load4(low + j);
    F4 wa = zero, wb = zero, ai = zero, aq = zero, bi = zero, bq = zero, da = zero, db = zero;
    if constexpr (kAbove) {
      wa = clamp01(full - slope * fabs4(lw - load4(a_low + j)));
      ai = load4(a_i + j), aq = load4(a_q + j);
      // Squared distances to the neighbour's colour and to its negative; the smaller counts, since
      // both cases separate well. An equal colour survives the averaging below, while an opposite
      // one cancels and stays in the brightness: 0.2 here and -0.2 above, at weight 1 and with
      // nothing below, give 0.
      const F4 m = (c0i - ai) * (c0i - ai) + (c0q - aq) * (c0q - aq);
      const F4 p = (c0i + ai) * (c0i + ai) + (c0q + aq) * (c0q + aq);
      da = min4(m, p);
    }
    if constexpr (kBelow) {
      wb = clamp01(full - slope * fabs4(lw - load4(b_low + j)));
      bi = load4(b_i + j), bq = load4(b_q + j);
      const F4 m = (c0i - bi) * (c0i - bi) + (c0q - bq) * (c0q - bq);
      const F4 p = (c0i + bi) * (c0i + bi) + (c0q + bq) * (c0q + bq);
      db = min4(m, p);
    }
    // The neighbour whose colour is closer to this line's weighs more.
    const F4 ka = wa * (db + 0.0009f), kb = wb * (da + 0.0009f);
    // With both weights 0 the floor avoids a division by zero; the neighbour mean is then 0 and,
    // as m is 0 too, this line's own colour stands.
    const F4 inv = 1.0f / max4(ka + kb, splat4(1e-12f));
    const F4 ni = (ka * ai + kb * bi) * inv, nq = (ka * aq + kb * bq) * inv;
    const F4 m = max4(wa, wb);
    const F4 ci = c0i + (ni - c0i) * half * m, cq = c0q + (nq - c0q) * half * m;
    // Turns the colour by the line's rotation, puts it back on the carrier and takes it from the
    // composite signal, which leaves the brightness.
    const F4 re = ci * r0 + cq * r2, im = cq * r3 - ci * r1;
    store4(luma + j,
           load4(y + j) + two * (load4(sin_table + j) * im - load4(cos_table + j) * re));
    // Without calming, colour fades out where neither neighbour resembles this line; with it, the
    // full colour goes on to calm_colour(). The brightness above is the same either way.
    const F4 out = kCalm ? splat4(1.0f) : m;
    store4(out_i + j, ci * out);
    store4(out_q + j, cq * out);
  }
}

}  // namespace

void LineSeparator::separate(Line const* a, Line const& line, Line const* b) {
  const bool calm = line.calm.gain > 0;
  float const* a_low = a ? a->low.data() : nullptr;
  float const* a_i = a ? a->chroma_i.data() : nullptr;
  float const* a_q = a ? a->chroma_q.data() : nullptr;
  float const* b_low = b ? b->low.data() : nullptr;
  float const* b_i = b ? b->chroma_i.data() : nullptr;
  float const* b_q = b ? b->chroma_q.data() : nullptr;
  auto row = [&]<bool kAbove, bool kBelow, bool kCalm>() {
    separate_row<kAbove, kBelow, kCalm>(len, line.y.data(), line.low.data(), line.chroma_i.data(),
                                        line.chroma_q.data(), a_low, a_i, a_q, b_low, b_i, b_q,
                                        cos_table.data(), sin_table.data(), line.rotation,
                                        luma.data(), out_i.data(), out_q.data());
  };
  // Bits 4, 2 and 1 stand for above, below and calm: a line above with calming is 5. The null
  // pointers of an absent neighbour are not read, as its loads are compiled out.
  const int which = (a ? 4 : 0) | (b ? 2 : 0) | (calm ? 1 : 0);
  switch (which) {
    case 0: row.template operator()<false, false, false>(); break;
    case 1: row.template operator()<false, false, true>(); break;
    case 2: row.template operator()<false, true, false>(); break;
    case 3: row.template operator()<false, true, true>(); break;
    case 4: row.template operator()<true, false, false>(); break;
    case 5: row.template operator()<true, false, true>(); break;
    case 6: row.template operator()<true, true, false>(); break;
    default: row.template operator()<true, true, true>(); break;
  }
}

// Averages with the row drawn just before, not the one `delay` above. What is kept is the colour
// before averaging, so it reaches back one row and no further: 0.3 then 0.1 gives 0.2 and stores
// 0.1. Without `keep` the colour passes unchanged but is still stored.
void LineSeparator::mean_with_above(bool keep) {
  const float f = keep ? 0.5f : 0.0f;
  for (int j = 0; j < len; ++j) {
    const size_t k = size_t(j);
    const float oi = out_i[k], oq = out_q[k];
    out_i[k] += (prev_chroma_i[k] - oi) * f;
    out_q[k] += (prev_chroma_q[k] - oq) * f;
    prev_chroma_i[k] = oi;
    prev_chroma_q[k] = oq;
  }
}

// Smooths along the row with a box of 2d+1 samples, then down the rows by moving the stored colour
// a fraction `gain` towards the box mean. Radius 1 gives d = 6 and 13 samples. Limiting d to kPad
// keeps the box inside the padding; without `keep` the gain is 1, which restarts from this row
// alone.
void LineSeparator::calm_colour(Line const& line, bool keep) {
  const int d = std::clamp(4 * line.calm.radius + 2, 0, kPad);
  const float g = keep ? line.calm.gain : 1.0f;
  const float inv = 1.0f / float(2 * d + 1);
  for (auto [out, calm] : {std::pair{&out_i, &calm_i}, std::pair{&out_q, &calm_q}}) {
    float* pad = padded_.data();
    std::fill(pad, pad + kPad, (*out)[0]);
    std::copy(out->begin(), out->end(), pad + kPad);
    std::fill(pad + kPad + len, pad + 2 * kPad + len, (*out)[size_t(len - 1)]);
    // Running box sum over the padded row.
    float sum = 0;
    for (int t = -d; t <= d; ++t) sum += pad[kPad + t];
    for (int j = 0; j < len; ++j) {
      const size_t k = size_t(j);
      if (j > 0) sum += pad[kPad + j + d] - pad[kPad + j - d - 1];
      (*calm)[k] += (sum * inv - (*calm)[k]) * g;
      (*out)[k] = (*calm)[k];
    }
  }
}

// Corrects colour for the filter's response at the frequency the brightness puts the signal on,
// one factor for 16 samples. It is relative to the response at blank, so a block with a brightness
// sum of 0 keeps its colour as it is.
void LineSeparator::size_by_brightness(Line const& line) {
  const float ref = colour_filter.factor(line.blank_freq);
  const float scale = line.span * line.sign * brightness_scale;
  for (int at = kLead; at < kLead + width; at += 16) {
    float sum = 0;
    for (int j = at; j < at + 16; ++j) sum += line.low[size_t(j)];
    const float f = line.blank_freq + sum * scale;
    const float factor = colour_filter.factor(f) / ref;
    for (int j = at; j < at + 16; ++j) {
      out_i[size_t(j)] *= factor;
      out_q[size_t(j)] *= factor;
    }
  }
}

// The result may lie in scratch_, which grey() also writes, so it must be used before the next
// filtering into that buffer.
float const* LineSeparator::rolled_off() {
  if (!luma_on) return luma.data();
  filter(luma_lowpass.data(), int(luma_lowpass.size()), luma.data(), scratch_.data());
  return scratch_.data();
}

namespace {

// to_byte and rgba_pixel four pixels at a time, lane by lane the same.
inline I4 to_bytes(F4 v) {
  const F4 s = v * 255.0f;
  // NaN fails the comparison and becomes 0, so the conversion below stays within 0 to 255. It
  // truncates: 0.5 gives 127.
  const F4 low = s > 0.0f ? s : F4{};
  return __builtin_convertvector(low < 255.0f ? low : F4{} + 255.0f, I4);
}

inline void store_pixels(uint32_t* row, I4 r, I4 g, I4 b) {
  const I4 words = r | g << 8 | b << 16 | (I4{} + int32_t(0xFF000000u));
  std::memcpy(row, &words, sizeof words);
}

}  // namespace

void LineSeparator::grey(uint32_t* row, Line const& line) {
  filter(grey_lowpass.data(), int(grey_lowpass.size()), line.y.data(), scratch_.data());
  int x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 4 <= width; x += 4) {
      const I4 g = to_bytes(load4(scratch_.data() + kLead + x));
      store_pixels(row + x, g, g, g);
    }
  }
  for (; x < width; ++x) {
    const uint32_t g = to_byte(scratch_[size_t(kLead + x)]);
    row[x] = rgba_pixel(g, g, g);
  }
}

// Both colour parts change sign before the YUV matrix. With y = 0.5, u = 0 and v = 0.1 the pixel
// is 156, 112, 127. The second loop takes the last pixels of a width not divisible by four, or the
// whole row on a big-endian machine.
void LineSeparator::paint(uint32_t* row, float const* l, float chroma_gain) {
  int x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // yuv_pixel four pixels at a time, the same operations in each lane.
    for (; x + 4 <= width; x += 4) {
      const size_t p = size_t(kLead + x);
      const F4 y = load4(l + p);
      const F4 u = -load4(out_i.data() + p) * chroma_gain;
      const F4 v = -load4(out_q.data() + p) * chroma_gain;
      store_pixels(row + x, to_bytes(y + 1.14f * v), to_bytes(y - 0.395f * u - 0.581f * v),
                   to_bytes(y + 2.032f * u));
    }
  }
  for (; x < width; ++x) {
    const size_t p = size_t(kLead + x);
    row[x] = yuv_pixel(l[p], -out_i[p] * chroma_gain, -out_q[p] * chroma_gain);
  }
}

}  // namespace zk
