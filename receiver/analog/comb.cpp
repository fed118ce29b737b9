// The comb half of the line separator: separating brightness and colour
// with the lines D above and below, and drawing comb-path rows.
#include "receiver/analog/line_info.h"
#include "receiver/analog/line_separator.h"

#include <algorithm>
#include <cmath>

namespace zk {

bool LineSeparator::draw(uint32_t* row) {
  const int d = delay;
  Line const& fresh = lines[size_t(current)];
  Line const& cur = lines[size_t((current - d + 2 * kLines) % kLines)];
  Line const& above = lines[size_t((current - 2 * d + 2 * kLines) % kLines)];
  if (cur.field != fresh.field || fresh.row != cur.row + d) return false;

  const bool coloured = cur.coloured;
  const bool calm_on = coloured && cur.calm.gain > 0;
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
  const bool use_above = above.coloured && above.field == cur.field &&
                         above.row == cur.row - d && above.generation == cur.generation;
  const bool use_below = fresh.coloured && fresh.generation == cur.generation;
  separate(use_above ? &above : nullptr, cur, use_below ? &fresh : nullptr);
  if (pal) mean_with_above(keep_colour);
  if (cur.calm.gain > 0) calm_colour(cur, keep_calm);
  if (colour_filter.shape.width_mhz > 0) size_by_brightness(cur);
  paint(row, rolled_off(), cur.chroma_gain);
  return true;
}

void LineSeparator::separate(Line const* a, Line const& line, Line const* b) {
  // Just under 1.5 and 5: weight 1 up to about 0.1 of white apart, 0 at 0.3.
  constexpr float kFull = 1.49999988f, kSlope = 4.99999952f;
  float const* r = line.rotation;
  const bool calm = line.calm.gain > 0;
  for (int j = 0; j < len; ++j) {
    const size_t k = size_t(j);
    const float c0i = line.chroma_i[k], c0q = line.chroma_q[k];
    float wa = 0, wb = 0, ai = 0, aq = 0, bi = 0, bq = 0, da = 0, db = 0;
    if (a) {
      wa = std::clamp(kFull - kSlope * std::fabs(line.low[k] - a->low[k]), 0.0f, 1.0f);
      ai = a->chroma_i[k], aq = a->chroma_q[k];
      const float m = (c0i - ai) * (c0i - ai) + (c0q - aq) * (c0q - aq);
      const float p = (c0i + ai) * (c0i + ai) + (c0q + aq) * (c0q + aq);
      da = std::min(m, p);
    }
    if (b) {
      wb = std::clamp(kFull - kSlope * std::fabs(line.low[k] - b->low[k]), 0.0f, 1.0f);
      bi = b->chroma_i[k], bq = b->chroma_q[k];
      const float m = (c0i - bi) * (c0i - bi) + (c0q - bq) * (c0q - bq);
      const float p = (c0i + bi) * (c0i + bi) + (c0q + bq) * (c0q + bq);
      db = std::min(m, p);
    }
    // The neighbour whose colour is closer to this line's weighs more.
    const float ka = wa * (db + 0.0009f), kb = wb * (da + 0.0009f);
    const float inv = 1.0f / std::max(ka + kb, 1e-12f);
    const float ni = (ka * ai + kb * bi) * inv, nq = (ka * aq + kb * bq) * inv;
    const float m = std::max(wa, wb);
    const float ci = c0i + (ni - c0i) * 0.5f * m, cq = c0q + (nq - c0q) * 0.5f * m;
    const float re = ci * r[0] + cq * r[2], im = cq * r[3] - ci * r[1];
    luma[k] = line.y[k] + 2 * (sin_table[k] * im - cos_table[k] * re);
    const float out = calm ? 1.0f : m;
    out_i[k] = ci * out;
    out_q[k] = cq * out;
  }
}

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

float const* LineSeparator::rolled_off() {
  if (!luma_on) return luma.data();
  filter(luma_lowpass.data(), int(luma_lowpass.size()), luma.data(), scratch_.data());
  return scratch_.data();
}

void LineSeparator::grey(uint32_t* row, Line const& line) {
  filter(grey_lowpass.data(), int(grey_lowpass.size()), line.y.data(), scratch_.data());
  for (int x = 0; x < width; ++x) {
    const uint32_t g = to_byte(scratch_[size_t(kLead + x)]);
    row[x] = rgba_pixel(g, g, g);
  }
}

void LineSeparator::paint(uint32_t* row, float const* l, float chroma_gain) {
  for (int x = 0; x < width; ++x) {
    const size_t p = size_t(kLead + x);
    row[x] = yuv_pixel(l[p], -out_i[p] * chroma_gain, -out_q[p] * chroma_gain);
  }
}

}  // namespace zk
