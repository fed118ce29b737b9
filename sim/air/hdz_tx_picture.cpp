/*
 * Turns an RGB picture into the 4-bit cell codes of one frame and, alongside, the picture those
 * codes decode to. encode_picture works one row of blocks at a time: colour conversion, DCT,
 * scaling to integers, then code_luma or code_chroma, which choose field widths to fit the block's
 * bit budget and overwrite the coefficients with the values coded. place_block spreads the bits
 * over the cells. The inverse transform then runs on the overwritten coefficients, so the
 * reference picture carries the same coding loss as the frame.
 */
#include "sim/air/hdz_tx_picture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim::hdz_tx {

const uint8_t kBarColours[8][3] = {
    {191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
    {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0},
};

namespace {

constexpr double kLumaScale = 192.0;           // the receiver multiplies by 1/192
constexpr double kChromaScale = 1920.0 / 127.0;  // and by 127/1920

// The orthonormal 8-point DCT basis, and the same functions evaluated
// between the samples (two positions per chroma sample).
struct Basis {
  double b8[8][8];
  double b16[8][16];
  Basis() {
    for (int a = 0; a < 8; ++a) {
      for (int x = 0; x < 8; ++x) {
        b8[a][x] = a == 0 ? 1.0 / std::sqrt(8.0) : 0.5 * std::cos((2 * x + 1) * a * std::numbers::pi / 16);
      }
      for (int x = 0; x < 16; ++x) {
        // Output column x lies at chroma position x/2 - 1/4, so columns 0 and 1 fall a quarter
        // sample either side of sample 0. Evaluating the cosines there upsamples without a
        // separate filter.
        b16[a][x] = a == 0 ? 1.0 / std::sqrt(8.0) : 0.5 * std::cos((2 * x + 1) * a * std::numbers::pi / 32);
      }
    }
  }
};
// Filled during static initialisation, so encode_picture must not be called from another file's
// static initialiser.
const Basis kBasis;

int width_of(int m) {
  int w = 0;
  while (m >> w) ++w;
  return w;
}

int round_mag(double v, double step, int cap) {
  return std::min(cap, int(std::lround(std::abs(v) / step)));
}

// Half-step odd multiples: (2m + 1) x half.
int odd_mag(double v, double half, int cap) {
  // With half = 512, v = 1500 gives (2.93 - 1) / 2 = 0.96, so m = 1 and the decoded value is 1536.
  // A zero input rounds to -1 and is clamped to 0, which still decodes to one half step, never to
  // zero.
  return std::clamp(int(std::lround((std::abs(v) / half - 1.0) / 2.0)), 0, cap);
}

void put(std::vector<uint8_t>& bits, unsigned value, int width) {
  for (int k = width - 1; k >= 0; --k) bits.push_back(uint8_t((value >> k) & 1));
}

// The cheapest table entry (a + 3b) that holds widths a and b; entries from
// `from` to `to` - 1.
int pick_low(int need_a, int need_b, int from, int to) {
  // Width b is paid three times, once for each of coefficients 1-3. Needs of 2 and 3 pick {3, 3}
  // at cost 12 over {2, 4} at 14. The result is -1 if nothing fits, but both callers cap their
  // magnitudes so that {8, 8} or {6, 6} in their range holds them.
  int best = -1, cost = 1 << 30;
  for (int i = from; i < to; ++i) {
    const WidthPair e = LUMA_TAB[i];
    if (e.first < 0 || e.first < need_a || e.second < need_b) continue;
    if (e.first + 3 * e.second < cost) {
      cost = e.first + 3 * e.second;
      best = i;
    }
  }
  return best;
}

// Each width serves two coefficients, so comparing the plain sum is enough. Ties go to the lower
// index: needs of 3 and 2 take entry 3 {3, 3}, not entry 13 {4, 2}. Magnitudes capped at 15 need
// at most 4 bits, which entry 15 holds.
int pick_pair(int need_l, int need_o) {
  int best = -1, cost = 1 << 30;
  for (int i = 0; i < 16; ++i) {
    const WidthPair e = CFIELD[i];
    if (e.first < 0 || e.first < need_l || e.second < need_o) continue;
    if (e.first + e.second < cost) {
      cost = e.first + e.second;
      best = i;
    }
  }
  return best;
}

// A run of `count` coefficients from zigzag position `first` that share a step. The cap keeps the
// width within its header field: 127 needs width 7, the most a 3-bit field can state, and 7 needs
// width 3, the most for 2 bits.
struct Group {
  int first, count, step, width, cap;
  int mag[8];
  bool sign[8];
};

void quantise(const int* coef, Group& g) {
  int top = 0;
  for (int k = 0; k < g.count; ++k) {
    g.mag[k] = round_mag(coef[g.first + k], g.step, g.cap);
    // A coefficient that rounds to zero loses its sign, so the sign bit is 0 for it. coef itself
    // is left alone here, since the group may yet be dropped.
    g.sign[k] = coef[g.first + k] < 0 && g.mag[k] > 0;
    top = std::max(top, g.mag[k]);
  }
  g.width = width_of(top);
}

// All the signs go first, then all the magnitudes, then coef receives the decoded values. Each
// magnitude must already fit its width, because put() silently drops higher bits.
void write_group(std::vector<uint8_t>& bits, const Group& g, const int* widths, int* coef) {
  for (int k = 0; k < g.count; ++k) bits.push_back(g.sign[k]);
  for (int k = 0; k < g.count; ++k) put(bits, unsigned(g.mag[k]), widths[k]);
  for (int k = 0; k < g.count; ++k) coef[g.first + k] = (g.sign[k] ? -1 : 1) * g.mag[k] * g.step;
}

void clear_group(const Group& g, int* coef) {
  for (int k = 0; k < g.count; ++k) coef[g.first + k] = 0;
}

}  // namespace

// All widths are settled before any bit is written, because the 21 bits of class and width fields
// lead the string and the budget check needs the total. Every path then leaves coef holding
// decoded values, with dropped groups and positions 32-63 set to zero.
std::vector<uint8_t> code_luma(int* coef, int budget) {
  // Low group.
  int m[4];
  bool s[4];
  m[0] = round_mag(coef[0], 1024, 255);
  s[0] = coef[0] < 0 && m[0] > 0;
  for (int k = 1; k < 4; ++k) {
    m[k] = odd_mag(coef[k], 512, 255);
    s[k] = coef[k] < 0;
  }
  int need_a = width_of(m[0]);
  int need_b = width_of(std::max({m[1], m[2], m[3]}));
  Group g4{4, 4, 2048, 0, 127, {}, {}};
  Group g8{8, 4, 2867, 0, 15, {}, {}};
  Group g12{12, 4, 2867, 0, 127, {}, {}};
  Group g16{16, 8, 2867, 0, 127, {}, {}};
  Group g24{24, 8, 2867, 0, 7, {}, {}};
  for (Group* g : {&g4, &g8, &g12, &g16, &g24}) quantise(coef, *g);
  const int need_l = width_of(std::max(g8.mag[0], g8.mag[1]));
  const int need_o = width_of(std::max(g8.mag[2], g8.mag[3]));
  int pair = pick_pair(need_l, need_o);
  bool keep[5] = {true, true, true, true, true};  // 4-7, 8-11, 12-15, 16-23, 24-31
  int low = pick_low(need_a, need_b, 0, 64);
  auto cost = [&] {
    const WidthPair e = LUMA_TAB[low];
    // The 25 fixed bits are the six header fields (6 + 3 + 4 + 3 + 3 + 2) and the four low signs.
    // A group of width 0 sends neither signs nor magnitudes, so it adds nothing.
    int c = 25 + e.first + 3 * e.second;
    if (keep[0] && g4.width) c += 4 + 4 * g4.width;
    const int lo = CFIELD[pair].first + CFIELD[pair].second;
    if (keep[1] && lo) c += 4 + 2 * lo;
    if (keep[2] && g12.width) c += 4 + 4 * g12.width;
    if (keep[3] && g16.width) c += 8 + 8 * g16.width;
    if (keep[4] && g24.width) c += 8 + 8 * g24.width;
    return c;
  };
  for (int drop = 4; drop >= 0 && cost() > budget; --drop) keep[drop] = false;
  // The low group alone takes at most 25 + 8 + 24 = 57 bits, so this loop runs only for budgets
  // below that; the modes in kModes give luma 76 or more.
  while (cost() > budget && (need_a > 0 || need_b > 0)) {
    if (need_b > 0) --need_b; else --need_a;
    low = pick_low(need_a, need_b, 0, 64);
  }
  const WidthPair e = LUMA_TAB[low];
  m[0] = std::min(m[0], (1 << e.first) - 1);
  for (int k = 1; k < 4; ++k) m[k] = std::min(m[k], (1 << e.second) - 1);
  // Pair class 0 has widths {0, 0}, which is how a dropped 8-11 group is signalled; the code below
  // then clears it.
  if (!keep[1]) pair = 0;
  const int w4 = keep[0] ? g4.width : 0, w12 = keep[2] ? g12.width : 0;
  const int w16 = keep[3] ? g16.width : 0, w24 = keep[4] ? g24.width : 0;

  std::vector<uint8_t> bits;
  put(bits, unsigned(low), 6);
  put(bits, unsigned(w4), 3);
  put(bits, unsigned(pair), 4);
  put(bits, unsigned(w12), 3);
  put(bits, unsigned(w16), 3);
  put(bits, unsigned(w24), 2);
  for (int k = 0; k < 4; ++k) bits.push_back(s[k]);
  put(bits, unsigned(m[0]), e.first);
  for (int k = 1; k < 4; ++k) put(bits, unsigned(m[k]), e.second);
  coef[0] = (s[0] ? -1 : 1) * m[0] * 1024;
  for (int k = 1; k < 4; ++k) coef[k] = (s[k] ? -1 : 1) * (2 * m[k] + 1) * 512;
  auto group = [&](Group& g, int w) {
    if (w == 0) {
      clear_group(g, coef);
      return;
    }
    int widths[8];
    std::fill(widths, widths + 8, w);
    write_group(bits, g, widths, coef);
  };
  group(g4, w4);
  const int l = CFIELD[pair].first, o = CFIELD[pair].second;
  if (l + o == 0) {
    clear_group(g8, coef);
  } else {
    const int widths[4] = {l, l, o, o};
    for (int k = 0; k < 4; ++k) {
      g8.mag[k] = std::min(g8.mag[k], (1 << widths[k]) - 1);
      g8.sign[k] = g8.sign[k] && g8.mag[k] > 0;
    }
    write_group(bits, g8, widths, coef);
  }
  group(g12, w12);
  group(g16, w16);
  group(g24, w24);
  for (int k = 32; k < 64; ++k) coef[k] = 0;
  return bits;
}

std::vector<uint8_t> code_chroma(int* coef, int budget) {
  int m[4];
  bool s[4];
  m[0] = round_mag(coef[0], 256, 63);
  s[0] = coef[0] < 0 && m[0] > 0;
  bool any = m[0] > 0;
  for (int k = 1; k < 4; ++k) {
    m[k] = odd_mag(coef[k], 80, 63);
    s[k] = coef[k] < 0;
    // Below 40 a coefficient is nearer to zero than to the smallest codable value, 80. If that
    // holds for all three and the DC rounds to zero, low class 0 sends no low bits and decodes to
    // zeros. A lone 50 instead picks entry 7, {1, 0}.
    any = any || std::abs(coef[k]) >= 40;
  }
  int need_a = width_of(m[0]);
  int need_b = width_of(std::max({m[1], m[2], m[3]}));
  Group g4{4, 4, 320, 0, 127, {}, {}};
  Group g8{8, 8, 320, 0, 7, {}, {}};
  quantise(coef, g4);
  quantise(coef, g8);
  int low = any ? pick_low(need_a, need_b, 1, 32) : 0;
  bool keep4 = true, keep8 = true;
  auto cost = [&] {
    int c = 10;
    if (low) c += 4 + LUMA_TAB[low].first + 3 * LUMA_TAB[low].second;
    if (keep4 && g4.width) c += 4 + 4 * g4.width;
    if (keep8 && g8.width) c += 8 + 8 * g8.width;
    return c;
  };
  if (cost() > budget) keep8 = false;
  if (cost() > budget) keep4 = false;
  // Chroma budgets can be this tight: widths 6 and 6 cost 10 + 4 + 24 = 38 bits against 36 for
  // nine cells. Narrowing b to 5 picks {6, 5} and costs 35. The magnitudes are clipped to the
  // narrower widths afterwards.
  while (low && cost() > budget && (need_a > 0 || need_b > 0)) {
    if (need_b > 0) --need_b; else --need_a;
    low = pick_low(need_a, need_b, 1, 32);
  }
  const int a = low ? LUMA_TAB[low].first : 0, b = low ? LUMA_TAB[low].second : 0;
  const int w4 = keep4 ? g4.width : 0, w8 = keep8 ? g8.width : 0;
  std::vector<uint8_t> bits;
  put(bits, unsigned(low), 5);
  put(bits, unsigned(w4), 3);
  put(bits, unsigned(w8), 2);
  if (low) {
    m[0] = std::min(m[0], (1 << a) - 1);
    for (int k = 1; k < 4; ++k) m[k] = std::min(m[k], (1 << b) - 1);
    for (int k = 0; k < 4; ++k) bits.push_back(s[k]);
    put(bits, unsigned(m[0]), a);
    for (int k = 1; k < 4; ++k) put(bits, unsigned(m[k]), b);
    coef[0] = (s[0] ? -1 : 1) * m[0] * 256;
    for (int k = 1; k < 4; ++k) coef[k] = (s[k] ? -1 : 1) * (2 * m[k] + 1) * 80;
  } else {
    for (int k = 0; k < 4; ++k) coef[k] = 0;
  }
  int widths[8];
  std::fill(widths, widths + 8, w4);
  if (w4) write_group(bits, g4, widths, coef); else clear_group(g4, coef);
  std::fill(widths, widths + 8, w8);
  if (w8) write_group(bits, g8, widths, coef); else clear_group(g8, coef);
  for (int k = 16; k < 64; ++k) coef[k] = 0;
  return bits;
}

void place_block(const std::vector<uint8_t>& bits, int cells, uint8_t* out) {
  auto at = [&](int p) -> int { return p < int(bits.size()) ? bits[size_t(p)] & 1 : 0; };
  // With nine cells, cell 0 takes string bits 0, 1, 18 and 19. Positions past the end read as 0,
  // while bits beyond 4 x cells would be lost, so the coders' budget must be 4 x cells.
  for (int j = 0; j < cells; ++j) {
    out[j] = uint8_t(at(2 * j) | at(2 * j + 1) << 1 | at(2 * cells + 2 * j) << 2 |
                     at(2 * cells + 2 * j + 1) << 3);
  }
}

Picture test_card(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rgb.assign(size_t(width) * size_t(height) * 3, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p.rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      if (y < height / 2) {
        const uint8_t* c = kBarColours[std::min(7, x * 8 / width)];
        std::copy(c, c + 3, px);
      } else if (y < height * 3 / 4) {
        const uint8_t v = uint8_t(x * 255 / std::max(1, width - 1));
        px[0] = px[1] = px[2] = v;
      } else {
        // One-pixel stripes on the left, a one-pixel checkerboard on the right.
        const bool on = x < width / 2 ? (x & 1) : ((x ^ y) & 1);
        px[0] = px[1] = px[2] = on ? 192 : 64;
      }
    }
  }
  return p;
}

EncodedPicture encode_picture(const Mode& mode, const Picture& source) {
  // The loops below index source.rgb without further checks, so both the dimensions and the buffer
  // length must match first.
  if (source.width != mode.width || source.height != mode.height ||
      source.rgb.size() != size_t(mode.width) * size_t(mode.height) * 3) {
    throw std::invalid_argument("HDZero encoder: picture size differs from the mode's");
  }
  EncodedPicture out;
  out.source = source;
  const int W = mode.width;
  // Rows past the picture (536 of 540 rows hold blocks) are not sent.
  const int rows = mode.block_rows * 8;
  out.bytes.assign(size_t(mode.frame_bytes()), 0);
  out.coefficients.assign(size_t(mode.block_rows) * size_t(mode.units) * 4 * 64, 0);
  out.reference.width = W;
  out.reference.height = mode.height;
  out.reference.rgb.assign(source.rgb.size(), 0);
  const int lb = 4 * mode.luma_cells, cb = 4 * mode.chroma_cells;
  std::vector<double> Y(size_t(W) * 8), Cb(size_t(W) * 8), Cr(size_t(W) * 8);
  std::vector<double> rY(size_t(W) * 8), rCb(size_t(W) * 8), rCr(size_t(W) * 8);
  for (int r = 0; r < mode.block_rows; ++r) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < W; ++x) {
        const uint8_t* px = &source.rgb[(size_t(8 * r + y) * size_t(W) + size_t(x)) * 3];
        const double R = px[0], G = px[1], B = px[2];
        const double yl = 0.299 * R + 0.587 * G + 0.114 * B;
        Y[size_t(y * W + x)] = yl - 128.0;
        Cb[size_t(y * W + x)] = (B - yl) / 1.772;
        Cr[size_t(y * W + x)] = (R - yl) / 1.402;
      }
    }
    for (int u = 0; u < mode.units; ++u) {
      // A unit covers 16 x 8 pixels: two luma blocks side by side, then Cb and Cr blocks that each
      // span all 16 columns. Its bytes follow in that same order.
      uint8_t* unit = &out.bytes[size_t(r * mode.units + u) * size_t(mode.unit_bytes())];
      int* blocks = &out.coefficients[size_t(r * mode.units + u) * 4 * 64];
      for (int b = 0; b < 4; ++b) {
        const bool luma = b < 2;
        // Samples of the block: luma 8 x 8 pixels; chroma 8 rows of 8 pair means.
        double s[8][8];
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            if (luma) {
              s[y][x] = Y[size_t(y * W + 16 * u + 8 * b + x)];
            } else {
              const std::vector<double>& c = b == 2 ? Cb : Cr;
              s[y][x] = 0.5 * (c[size_t(y * W + 16 * u + 2 * x)] + c[size_t(y * W + 16 * u + 2 * x + 1)]);
            }
          }
        }
        int* coef = blocks + 64 * b;
        for (int k = 0; k < 64; ++k) {
          const int i = ZIGZAG[k].row, j = ZIGZAG[k].col;
          double f = 0;
          for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) f += kBasis.b8[i][y] * kBasis.b8[j][x] * s[y][x];
          }
          // A black luma block has DC -128 x 8 = -1024, scaled to -196608, which code_luma sends
          // as magnitude 192 of step 1024.
          coef[k] = int(std::lround(f * (luma ? kLumaScale : kChromaScale)));
        }
        // This must come before the reconstruction below, which reads the coded values that the
        // call leaves in coef.
        const std::vector<uint8_t> bits = luma ? code_luma(coef, lb) : code_chroma(coef, cb);
        uint8_t* at = unit + (luma ? b * mode.luma_cells : 2 * mode.luma_cells + (b - 2) * mode.chroma_cells);
        place_block(bits, luma ? mode.luma_cells : mode.chroma_cells, at);
        // Reconstruction as the receiver does it, in double.
        double F[8][8] = {};
        for (int k = 0; k < 64; ++k) {
          F[ZIGZAG[k].row][ZIGZAG[k].col] = coef[k] / (luma ? kLumaScale : kChromaScale);
        }
        const int cols = luma ? 8 : 16;
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < cols; ++x) {
            double v = 0;
            for (int i = 0; i < 8; ++i) {
              double t = 0;
              for (int j = 0; j < 8; ++j) t += F[i][j] * (luma ? kBasis.b8[j][x] : kBasis.b16[j][x]);
              v += kBasis.b8[i][y] * t;
            }
            if (luma) rY[size_t(y * W + 16 * u + 8 * b + x)] = v;
            else (b == 2 ? rCb : rCr)[size_t(y * W + 16 * u + x)] = v;
          }
        }
      }
    }
    for (int y = 0; y < 8 && 8 * r + y < rows; ++y) {
      for (int x = 0; x < W; ++x) {
        const size_t i = size_t(y * W + x);
        const double yl = rY[i] + 128.0;
        const double c[3] = {yl + 1.402 * rCr[i], (yl - 0.344 * rCb[i]) - 0.714 * rCr[i], yl + 1.772 * rCb[i]};
        uint8_t* px = &out.reference.rgb[(size_t(8 * r + y) * size_t(W) + size_t(x)) * 3];
        // The clamp comes first because converting a double outside the range of uint8_t is
        // undefined. The conversion drops the fraction, so 190.9 becomes 190.
        for (int k = 0; k < 3; ++k) px[k] = uint8_t(std::clamp(c[k], 0.0, 255.0));
      }
    }
  }
  return out;
}

}  // namespace sim::hdz_tx
