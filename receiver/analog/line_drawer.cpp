/*
 * Paints one picture row per call by interpolating the sample rings at each pixel's time. draw
 * blackens the row, finds the pixels whose samples are usable, and picks grey, plain colour or
 * calmed colour. set_std must run first, since it sizes the tables and sets the pixel spacing.
 * Both colour paths keep values from earlier lines, so rows should be drawn in order.
 */
#include "receiver/analog/line_drawer.h"

#include "receiver/analog/draw_kernel.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

// The two ring samples either side of a position and the fraction between them.
struct Between {
  size_t a, b;
  float frac;
};

Between between(double q) {
  const double n = std::trunc(q);
  const int64_t i = int64_t(n);
  return {SampleRings::index(i), SampleRings::index(i + 1), float(q - n)};
}

}  // namespace

// The colour filter is held by reference and must outlive the drawer.
LineDrawer::LineDrawer(int width, double rate, FilterColour const& colour_filter)
    : width(width), rate(rate), colour_filter(colour_filter) {}

void LineDrawer::set_std(VideoStd const& std) {
  active_start = rate * 1e-6 * std.active_start_us;
  active_length = rate * 1e-6 * std.active_us;
  pal = &std == &kPal || std.fsc_hz == kPal.fsc_hz;
  luma_per_span = pal ? 3.0f / 7.0f : 0.4f;
  // The extra entries serve the centre of a cut-off last cell: at width 721 the last pixel is 720,
  // its cell is 180, and the centre read is 4 * 180 + 2 = 722.
  positions.resize(size_t(width) + 3);
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = double(i) * active_length / width;
  prev_u.assign(size_t(width) + 3, 0.0f);
  prev_v.assign(size_t(width) + 3, 0.0f);
  // Centres of the four cells in a 16-pixel block, as sample offsets for size_by_brightness.
  const int ks[4] = {2, 6, 10, 14};
  for (int k = 0; k < 4; ++k) probe_offsets[k] = int32_t(std::lround(ks[k] * active_length / width));
  gains.assign(size_t(width) / 4 + 5, 1.0f);
  sum_u.assign(size_t(width) / 4 + 2, 0.0f);
  sum_v.assign(size_t(width) / 4 + 2, 0.0f);
  calm_u.assign(size_t(width) / 4 + 2, 0.0f);
  calm_v.assign(size_t(width) / 4 + 2, 0.0f);
  // With -2 the next row expected is -1, so row 0 cannot pass for a continuation.
  last_row = -2;
}

float LineDrawer::brightness(SampleRings const& rings, double q, float k,
                             DrawParams const& p) const {
  const Between at = between(q);
  const float a = rings.composite[at.a];
  const float s = a + (rings.composite[at.b] - a) * at.frac;
  return (p.sign * s - p.blank) * k;
}

// Multiplies the chroma sample by the rotation, which takes the line's reference phase away. A
// sample of size 0.1 at that phase gives u0 = -0.1 and w = 0.
void LineDrawer::colour_at(SampleRings const& rings, double q, float const r[2], float& u0,
                           float& w) const {
  const Between at = between(q);
  const std::complex<float> a = rings.chroma[at.a];
  const std::complex<float> c = a + (rings.chroma[at.b] - a) * at.frac;
  u0 = -(c.real() * r[0] - c.imag() * r[1]);
  w = c.imag() * r[0] + c.real() * r[1];
}

void LineDrawer::draw(uint32_t* row, SampleRings const& rings, LineInfo const& info,
                      DrawParams const& p) {
  const uint32_t black = opaque_black();
  std::fill(row, row + width, black);
  if (positions.empty()) return;
  const double x0 = active_start + info.start;
  const float span = p.blank - p.tip;
  const float k = luma_per_span / span;
  // Written as !(span > 0) so that NaN is refused too. The 4e18 bound keeps positions within
  // int64_t, where the casts below are defined.
  if (!(span > 0) || !std::isfinite(k) || !std::isfinite(x0) ||
      !(std::fabs(x0 + active_length) < 4e18))
    return;

  // Pixels whose samples are too old, or not yet tracked, stay black.
  int first = 0;
  while (first < width) {
    const double q = x0 + positions[size_t(first)];
    if (q >= 0 && rings.now - int64_t(q) < 8184) break;
    ++first;
  }
  // The margin of 8 keeps the second interpolation sample behind now: with now at 5000, a pixel at
  // 4991 is drawn and one at 4992 is not.
  int end = width;
  while (end > first && int64_t(x0 + positions[size_t(end - 1)]) + 8 >= rings.now) --end;
  if (end <= first) return;

  if (!info.colour.on) {
    draw_grey(row, rings, x0, k, first, end, p);
    return;
  }
  float const* g = colour_filter.shape.width_mhz > 0 ? size_by_brightness(rings, x0, first, end, p)
                                                     : nullptr;
  const float saturation = 0.215f / std::max(info.colour.level, 1e-6f);
  const float phi = float(info.colour.phase);
  const float rotation[2] = {std::cos(phi), -std::sin(phi)};
  if (!(info.colour.calm.gain > 0)) {
    draw_colour(row, rings, x0, k, rotation, saturation, g, info.colour.vswitch, first, end, p);
    return;
  }
  // Smoothing down the picture needs the row directly above in the same field. After a gap, such
  // as row 12 following row 10, the weight of 1 replaces the old colours entirely. Rows drawn by
  // the other paths leave last_row alone and so cause such a gap.
  const bool follows = info.field == last_field && info.row == last_row + 1;
  const float weight = follows ? info.colour.calm.gain : 1.0f;
  last_field = info.field;
  last_row = info.row;
  draw_colour_calm(row, rings, x0, k, rotation, saturation, g, weight, info.colour.calm, first,
                   end, p);
}

void LineDrawer::draw_grey(uint32_t* row, SampleRings const& rings, double x0, float k, int first,
                           int end, DrawParams const& p) const {
  for (int i = first; i < end; ++i) {
    const uint32_t g = to_byte(brightness(rings, x0 + positions[size_t(i)], k, p));
    row[i] = rgba_pixel(g, g, g);
  }
}

void LineDrawer::draw_colour(uint32_t* row, SampleRings const& rings, double x0, float k,
                             float const rotation[2], float saturation, float const* gains,
                             bool vswitch, int first, int end, DrawParams const& p) {
  if (isa == Isa::avx2 && has_avx2()) {
    drawing::ColourRow r;
    r.row = row;
    r.composite = rings.composite.data();
    r.chroma = reinterpret_cast<float const*>(rings.chroma.data());
    r.positions = positions.data();
    r.x0 = x0;
    r.chroma_delay = p.chroma_delay;
    r.k = k;
    r.sign = p.sign;
    r.blank = p.blank;
    r.rotation[0] = rotation[0];
    r.rotation[1] = rotation[1];
    r.saturation = saturation;
    r.gains = gains;
    r.pal = pal;
    r.vswitch = vswitch;
    r.prev_u = prev_u.data();
    r.prev_v = prev_v.data();
    r.first = first;
    r.end = end;
    // The kernel draws groups of four and returns the first pixel left: from 0 to 722 it returns
    // 720, and the loop below draws the last two.
    first = drawing::colour_avx2(r);
  }
  for (int i = first; i < end; ++i) {
    const double q = x0 + positions[size_t(i)];
    const float y = brightness(rings, q, k, p);
    float u0 = 0, w = 0;
    colour_at(rings, q + p.chroma_delay, rotation, u0, w);
    const float g = saturation * (gains ? gains[i / 4] : 1.0f);
    float u = u0 * g;
    float v = (pal && vswitch) ? w * g : -w * g;
    if (pal) {
      // Averaging with the previous PAL line cancels the hue error of the path.
      const float pu = prev_u[size_t(i)], pv = prev_v[size_t(i)];
      // Stores the colour before averaging, so a row blends two lines and not a growing tail: U of
      // 0.2 then 0.1 draws 0.15 and stores 0.1.
      prev_u[size_t(i)] = u;
      prev_v[size_t(i)] = v;
      u = (u + pu) / 2;
      v = (v + pv) / 2;
    }
    row[i] = yuv_pixel(y, u, v);
  }
}

void LineDrawer::draw_colour_calm(uint32_t* row, SampleRings const& rings, double x0, float k,
                                  float const rotation[2], float saturation, float const* gains,
                                  float weight, Calm calm, int first, int end,
                                  DrawParams const& p) {
  const int c0 = first / 4, c1 = (end - 1) / 4;
  // Raw cell colours, then their running sums for the box.
  for (int j = c0; j <= c1; ++j) {
    float u0 = 0, w = 0;
    colour_at(rings, x0 + positions[size_t(4 * j + 2)] + p.chroma_delay, rotation, u0, w);
    sum_u[size_t(j)] = u0 * saturation;
    sum_v[size_t(j)] = -w * saturation;
  }
  // Running sums in place let a box of any radius cost one subtraction per cell.
  for (int j = c0 + 1; j <= c1; ++j) {
    sum_u[size_t(j)] += sum_u[size_t(j - 1)];
    sum_v[size_t(j)] += sum_v[size_t(j - 1)];
  }
  const int radius = std::max(0, calm.radius);
  for (int j = c0; j <= c1; ++j) {
    // The box is cut at the ends and n counts the cells left: with c0 = 0 and a radius of 2, cell
    // 1 averages cells 0 to 3, so n is 4.
    const int lo = std::max(c0, j - radius), hi = std::min(c1, j + radius);
    const float below_u = lo > c0 ? sum_u[size_t(lo - 1)] : 0.0f;
    const float below_v = lo > c0 ? sum_v[size_t(lo - 1)] : 0.0f;
    const float n = float(hi - lo + 1);
    const float box_u = (sum_u[size_t(hi)] - below_u) / n;
    const float box_v = (sum_v[size_t(hi)] - below_v) / n;
    // Moves part of the way to the new average: from 0.10 towards 0.18 with a weight of 0.25 gives
    // 0.12.
    calm_u[size_t(j)] += (box_u - calm_u[size_t(j)]) * weight;
    calm_v[size_t(j)] += (box_v - calm_v[size_t(j)]) * weight;
  }
  for (int i = first; i < end; ++i) {
    const int j = std::min(i / 4, c1);
    // The gain goes on the drawn value, so the colour carried to the next row stays free of it.
    const float g = gains ? gains[j] : 1.0f;
    const float y = brightness(rings, x0 + positions[size_t(i)], k, p);
    row[i] = yuv_pixel(y, calm_u[size_t(j)] * g, calm_v[size_t(j)] * g);
  }
}

// Evens out the channel filter's effect on colour, which varies with the frequency the brightness
// sets. Block 3 covers pixels 48 to 63, and its four probes give one factor for cells 12 to 15.
// The result points into gains and holds until the next call.
float const* LineDrawer::size_by_brightness(SampleRings const& rings, double x0, int first,
                                            int end, DrawParams const& p) {
  // p.blank has the sign applied, while the ring holds raw values; multiplying by the sign again
  // makes them comparable.
  const float ref = colour_filter.factor(p.blank * p.sign);
  for (int b = first / 16; b <= (end - 1) / 16; ++b) {
    const int64_t n = int64_t(x0 + positions[size_t(std::min(16 * b, width - 1))]);
    float f = 0;
    for (int32_t off : probe_offsets) f += rings.composite[SampleRings::index(n + off)];
    const float factor = colour_filter.factor(f / 4) / ref;
    for (int c = 4 * b; c < 4 * b + 4; ++c) gains[size_t(c)] = factor;
  }
  return gains.data();
}

}  // namespace zk
