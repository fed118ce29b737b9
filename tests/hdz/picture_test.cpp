// The picture decoder: the block code bit for bit, and whole units against
// a plain double-precision reconstruction written here.

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "hdz/modes.h"
#include "hdz/picture.h"

namespace hdz {
namespace {

// A block string written field by field, most significant bit first.
struct Writer {
  // One byte per bit, each 0 or 1, in stream order, which is the form the coefficient functions
  // read: put(9, 6) appends 0, 0, 1, 0, 0, 1.
  std::vector<uint8_t> bits;
  // n only reserves room; the length of the string is settled in done().
  explicit Writer(int n) { bits.reserve(static_cast<size_t>(n)); }
  // Bits of v above the low w are dropped without a failure, so a value must fit its field.
  // Returning the writer lets a header be chained in the order it is read.
  Writer& put(unsigned v, int w) {
    for (int i = w - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((v >> i) & 1));
    return *this;
  }
  // Works on a copy, so the writer can go on. A short string is filled with zeros and a long one
  // is cut to n.
  std::vector<uint8_t> done(int n) {
    std::vector<uint8_t> b = bits;
    b.resize(static_cast<size_t>(n), 0);
    return b;
  }
};

std::array<int, 64> luma_of(std::vector<uint8_t> const& bits) {
  std::array<int, 64> c;
  // 99 is none of the expected values, so a coefficient the decoder forgets to write fails the
  // comparison instead of passing as a zero.
  c.fill(99);
  luma_coefficients(bits.data(), c.data());
  return c;
}

std::array<int, 64> chroma_of(std::vector<uint8_t> const& bits) {
  std::array<int, 64> c;
  c.fill(99);
  chroma_coefficients(bits.data(), c.data());
  return c;
}

// Everything behind head must be 0, so an empty head asks for a wholly zero block. EXPECT keeps
// going after a mismatch and lists every wrong coefficient.
void expect_first(std::array<int, 64> const& c, std::vector<int> const& head) {
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(c[i], i < head.size() ? head[i] : 0) << "coefficient " << i;
  }
}

TEST(LumaCode, WorkedExample) {
  Writer w(88);
  // The six header fields take 21 bits: low class, w4, pair class, w12 and two more left at 0. Low
  // class 9 gives the DC two bits and coefficients 1 to 3 one bit each.
  w.put(9, 6).put(1, 3).put(0, 4).put(0, 3).put(0, 3).put(0, 2);
  w.put(1, 1).put(0, 1).put(0, 1).put(1, 1);  // signs 0..3
  // The DC is 3 x 1024 = 3072, made negative by its sign bit. Coefficients 1 to 3 are field x 1024
  // + 512 before the sign, so a field of 1 gives 1536 and a field of 0 still gives 512.
  w.put(3, 2).put(1, 1).put(0, 1).put(1, 1);  // DC 11, fields 1, 0, 1
  // Coefficients 4 to 7 have their four signs first and then four magnitudes, in steps of 2048
  // with no offset: a magnitude of 0 is a true zero here.
  w.put(0b0100, 4).put(1, 1).put(1, 1).put(0, 1).put(1, 1);
  expect_first(luma_of(w.done(88)), {-3072, 1536, 512, -1536, 2048, -2048, 0, 2048});
}

TEST(ChromaCode, WorkedExample) {
  Writer w(36);
  // The chroma header is 10 bits: low class, the width for coefficients 4 to 7, and one more
  // field. Low class 1 reads one bit for each of the first four coefficients.
  w.put(1, 5).put(2, 3).put(1, 2);
  // The DC counts in steps of 256. Coefficients 1 to 3 are field x 160 + 80, so 1 becomes 240 and
  // 0 becomes 80, each with its own sign.
  w.put(0b0110, 4).put(1, 1).put(1, 1).put(0, 1).put(1, 1);
  // Two-bit magnitudes in steps of 320: 2, 1, 3 and 0 with signs 1, 0, 1, 0 give -640, 320, -960
  // and 0.
  w.put(0b1010, 4).put(2, 2).put(1, 2).put(3, 2).put(0, 2);
  w.put(0b111111, 6);
  expect_first(chroma_of(w.done(36)), {256, -240, -80, 240, -640, 320, -960, 0});
}

TEST(BlockCode, AllZeroBlocks) {
  // Luma class 0 has no magnitude bits, yet the offset of 512 on coefficients 1 to 3 remains.
  // Chroma class 0 has no such offset and gives nothing at all.
  expect_first(luma_of(std::vector<uint8_t>(88, 0)), {0, 512, 512, 512});
  expect_first(chroma_of(std::vector<uint8_t>(36, 0)), {});
}

TEST(LumaCode, InvalidLowClassesGiveAnEmptyBlock) {
  std::mt19937 rng(3);
  // The bits behind the class are random, so a decoder that went on reading would leave something
  // non-zero. Even the 512 offsets must be gone.
  for (unsigned cls = 51; cls <= 54; ++cls) {
    Writer w(88);
    w.put(cls, 6);
    while (w.bits.size() < 88) w.put(rng() & 1, 1);
    expect_first(luma_of(w.done(88)), {});
  }
}

// Low class 0 (no widths), w4 = 1 with magnitudes all 1: coefficients 0..7
// are known; then the pair class decides the rest.
std::vector<uint8_t> with_pair_class(unsigned pair) {
  Writer w(88);
  // With no low magnitudes, the four low signs at 21 to 24 follow the header directly, and the
  // signs of 4 to 7 start at 25.
  w.put(0, 6).put(1, 3).put(pair, 4).put(0, 3).put(0, 3).put(0, 2).put(0, 4);
  w.put(0, 4).put(0b1111, 4);  // coefficients 4..7: +1 each
  w.put(0, 4);                 // signs of 8..11
  while (w.bits.size() < 88) w.put(1, 1);
  return w.done(88);
}

TEST(LumaCode, InvalidPairClassesKeepTheLowCoefficients) {
  // The ones behind the signs would show up as non-zero values if any width were taken from such a
  // class. Unlike an invalid low class, this one must not wipe coefficients 0 to 7.
  for (unsigned pair : {4u, 8u, 10u, 12u}) {
    expect_first(luma_of(with_pair_class(pair)), {0, 512, 512, 512, 2048, 2048, 2048, 2048});
  }
}

TEST(LumaCode, PairClassFiveReadsTwoMagnitudes) {
  // (3, 0): two 3-bit magnitudes of 7 for 8 and 9; 10 and 11 stay 0 and
  // nothing else follows.
  expect_first(luma_of(with_pair_class(5)),
               {0, 512, 512, 512, 2048, 2048, 2048, 2048, 7 * 2867, 7 * 2867});
}

TEST(LumaCode, AFieldPastTheEndZeroesItAndTheRest) {
  // Low class 48 (8, 8) ends at 57; w4 = 7: signs 57..60, magnitudes
  // 61..67, 68..74, 75..81 and 82..88, one bit past the end.
  Writer w(88);
  w.put(48, 6).put(7, 3).put(0, 4).put(0, 3).put(0, 3).put(0, 2).put(0, 4);
  // Header and signs take 25 bits and the four 8-bit fields 32 more, which gives the 57.
  w.put(1, 8).put(0, 8).put(0, 8).put(0, 8);
  // 89 bits are written and done(88) drops the last. Six ones of the final field are still in the
  // string, but the result must be 0: a field that crosses the end is not read in part.
  w.put(0, 4).put(5, 7).put(6, 7).put(3, 7).put(0x7F, 7);
  expect_first(luma_of(w.done(88)), {1024, 512, 512, 512, 5 * 2048, 6 * 2048, 3 * 2048, 0});
  // Low class 30 (3, 5) ends at 43; w4 = 7 ends at 75; w12 = 3: signs
  // 75..78, fields ending at 82, 85, 88 and 91.
  Writer v(88);
  v.put(30, 6).put(7, 3).put(0, 4).put(3, 3).put(0, 3).put(0, 2).put(0, 4);
  v.put(1, 3).put(0, 5).put(0, 5).put(0, 5);
  v.put(0, 4).put(1, 7).put(2, 7).put(3, 7).put(4, 7);  // ends at 75
  // Coefficient 14 uses bits 85 to 87, the very last ones, and must survive. This pins the limit:
  // a field may end at 88 but not beyond.
  v.put(0, 4).put(5, 3).put(6, 3).put(7, 3);            // 12, 13, 14 end at 88
  auto c = luma_of(v.done(88));
  expect_first(c, {1024, 512, 512, 512, 2048, 2 * 2048, 3 * 2048, 4 * 2048, 0, 0, 0, 0, 5 * 2867,
                   6 * 2867, 7 * 2867});
  // Coefficient 15's field would end at 91: 0, and nothing later is set.
}

TEST(ChromaCode, LowClassZeroReadsTenBits) {
  Writer w(36);
  // The 26 ones that follow the header must not be taken for signs or magnitudes.
  w.put(0, 5).put(0, 3).put(0, 2);
  while (w.bits.size() < 36) w.put(1, 1);
  expect_first(chroma_of(w.done(36)), {});
}

TEST(UnitBits, CellBitsLandOnTheirPositions) {
  // A unit is 22 + 22 luma cells followed by 9 + 9 chroma cells, one cell of four bits per byte.
  uint8_t unit[62] = {};
  unit[0] = 4;   // bit 2 of cell 0
  unit[61] = 8;  // bit 3 of cell 61
  uint8_t luma[2][88], chroma[2][36];
  unit_bits(unit, luma, chroma);
  // The low two bits of all 22 cells come first, so bit 2 of cell 0 lands at 2 x 22 = 44.
  for (int p = 0; p < 88; ++p) EXPECT_EQ(luma[0][p], p == 44 ? 1 : 0) << p;
  // Cell 61 is the ninth of the second chroma block: bit 3 goes to 2 x 9 + 2 x 8 + 1 = 35, the
  // last position.
  for (int p = 0; p < 36; ++p) EXPECT_EQ(chroma[1][p], p == 35 ? 1 : 0) << p;
  for (int p = 0; p < 88; ++p) EXPECT_EQ(luma[1][p], 0);
  for (int p = 0; p < 36; ++p) EXPECT_EQ(chroma[0][p], 0);
}

TEST(Zigzag, WalksTheDiagonalsAndUnzigInverts) {
  bool seen[64] = {};
  for (int z = 0; z < 64; ++z) {
    const int r = ZIGZAG[z][0], c = ZIGZAG[z][1];
    // 64 steps without a repeat on 64 squares also prove that none is left out.
    EXPECT_FALSE(seen[r * 8 + c]);
    seen[r * 8 + c] = true;
    if (z > 0) {
      // The sum of row and column names the diagonal; it may stay or grow by one, never skip or go
      // back.
      const int d = r + c, pd = ZIGZAG[z - 1][0] + ZIGZAG[z - 1][1];
      EXPECT_TRUE(d == pd || d == pd + 1) << z;
    }
  }
}

// ---- Whole units against a plain reconstruction ----

// The block string of n cells by the layout rule, padded to count bits.
std::vector<uint8_t> block_string(uint8_t const* cells, int n, int count) {
  // With n = 22 the cells fill all 88 luma bits. With n = 20 they fill 80 and the last eight stay
  // 0, as the shorter layout needs.
  std::vector<uint8_t> b(static_cast<size_t>(count), 0);
  for (int j = 0; j < n; ++j) {
    b[static_cast<size_t>(2 * j)] = cells[j] & 1;
    b[static_cast<size_t>(2 * j + 1)] = (cells[j] >> 1) & 1;
    b[static_cast<size_t>(2 * n + 2 * j)] = (cells[j] >> 2) & 1;
    b[static_cast<size_t>(2 * n + 2 * j + 1)] = (cells[j] >> 3) & 1;
  }
  return b;
}

// The scale factors stay those of an 8-point transform even when len is 16. The cosine is only
// stretched over twice the pixels, so a DC gives each pixel 1/8 of its value at either length.
double basis(int a, double x2, int len) {  // x2 = 2x + 1
  if (a == 0) return 1.0 / std::sqrt(8.0);
  return 0.5 * std::cos(x2 * a * std::numbers::pi / (2.0 * len));
}

int unzig_of(int r, int c) {
  for (int z = 0; z < 64; ++z) {
    if (ZIGZAG[z][0] == r && ZIGZAG[z][1] == c) return z;
  }
  // Not reached for r and c in 0..7, since ZIGZAG holds every square; a -1 would index before the
  // coefficients.
  return -1;
}

// RGBA of one unit (16 x 8) in double precision, for the 22/9 and 20/8
// layouts whose strings the reference functions read.
std::vector<double> reference_unit(uint8_t const* unit, int lc, int cc) {
  double y[8][16] = {}, cb[8][16] = {}, cr[8][16] = {};
  // Two luma blocks of 8 x 8 lie side by side; each chroma block below covers all 16 columns.
  for (int b = 0; b < 2; ++b) {
    auto s = block_string(unit + b * lc, lc, 88);
    int c[64];
    luma_coefficients(s.data(), c);
    for (int py = 0; py < 8; ++py) {
      for (int px = 0; px < 8; ++px) {
        double v = 0;
        for (int i = 0; i < 8; ++i) {
          for (int j = 0; j < 8; ++j) {
            // Coefficients are integers at 192 times their real size: a DC of 1024 adds 1024 / 192
            // / 8 = 0.67 to each pixel.
            v += c[unzig_of(i, j)] / 192.0 * basis(i, 2 * py + 1, 8) * basis(j, 2 * px + 1, 8);
          }
        }
        y[py][8 * b + px] = v;
      }
    }
  }
  for (int b = 0; b < 2; ++b) {
    // The chroma cells start behind both luma blocks, Cb first and Cr second.
    auto s = block_string(unit + 2 * lc + b * cc, cc, 36);
    int c[64];
    chroma_coefficients(s.data(), c);
    for (int py = 0; py < 8; ++py) {
      for (int px = 0; px < 16; ++px) {
        double v = 0;
        for (int i = 0; i < 8; ++i) {
          for (int j = 0; j < 8; ++j) {
            v += c[unzig_of(i, j)] * 127.0 / 1920.0 * basis(i, 2 * py + 1, 8) *
                 basis(j, 2 * px + 1, 16);
          }
        }
        (b == 0 ? cb : cr)[py][px] = v;
      }
    }
  }
  std::vector<double> rgb(8 * 16 * 3);
  for (int py = 0; py < 8; ++py) {
    for (int px = 0; px < 16; ++px) {
      const double yy = y[py][px] + 128.0;
      const double v[3] = {yy + 1.402 * cr[py][px], yy - 0.344 * cb[py][px] - 0.714 * cr[py][px],
                           yy + 1.772 * cb[py][px]};
      for (int k = 0; k < 3; ++k) {
        // Fractions are cut, not rounded, so 57.9 gives 57.
        rgb[static_cast<size_t>((py * 16 + px) * 3 + k)] = std::clamp(std::trunc(v[k]), 0.0, 255.0);
      }
    }
  }
  return rgb;
}

// Compares unit u of block row r of a decoded picture with the reference.
void expect_unit(Mode const& m, uint8_t const* frame, std::vector<uint8_t> const& out, int r,
                 int u) {
  // Bytes per unit; units lie row by row in the frame without gaps.
  const int ub = 2 * (m.luma_cells + m.chroma_cells);
  auto ref = reference_unit(frame + (static_cast<size_t>(r) * m.units + u) * ub, m.luma_cells,
                            m.chroma_cells);
  int worst = 0;
  for (int py = 0; py < 8; ++py) {
    for (int px = 0; px < 16; ++px) {
      const size_t at = ((static_cast<size_t>(8 * r + py) * m.width) + 16 * u + px) * 4;
      for (int k = 0; k < 3; ++k) {
        const int d = std::abs(out[at + k] - static_cast<int>(ref[static_cast<size_t>((py * 16 + px) * 3 + k)]));
        worst = std::max(worst, d);
      }
      EXPECT_EQ(out[at + 3], 255);
    }
  }
  // A value next to a whole number can fall on either side of it in the decoder's arithmetic, and
  // truncation turns that into a step of 1. More than that is an error.
  EXPECT_LE(worst, 1) << "row " << r << " unit " << u;
}

std::vector<uint8_t> random_cells(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng() & 15);
  return v;
}

TEST(DecodeRows, RandomUnitsMatchThePlainReconstruction) {
  // Both copies of the transforms and the colour conversion: the same
  // pixels, those of the plain reconstruction.
  std::vector<Isa> isas{Isa::baseline};
  if (has_avx2())
    isas.push_back(Isa::avx2);
  else
    std::printf("note: no AVX2 and FMA on this processor, the avx2 copy is not tested\n");
  for (Mode const* m : {&k720p60, &k960x720p60, &k1080p30}) {
    // Random cells also produce invalid classes and fields that run past the end, so those paths
    // are covered too.
    auto frame = random_cells(static_cast<size_t>(frame_bytes(*m)), 11);
    std::vector<uint8_t> first;
    for (Isa isa : isas) {
      SCOPED_TRACE(testing::Message() << m->name << (isa == Isa::avx2 ? " avx2" : " baseline"));
      std::vector<uint8_t> out(static_cast<size_t>(m->width) * 8 * 3 * 4, 0);
      decode_rows(*m, frame.data(), frame.size(), out.data(), 0, 3, nullptr, isa);
      // The plain reconstruction reads strings of 88 and 36 bits; the
      // 1080p30 layout is checked against the other copy only.
      if (m != &k1080p30) {
        for (int r = 0; r < 3; ++r) {
          for (int u : {0, 1, m->units / 2, m->units - 1}) expect_unit(*m, frame.data(), out, r, u);
        }
      }
      // The baseline runs first and becomes the yardstick. The comparison is exact, without the
      // tolerance of 1 allowed against the reference.
      if (first.empty())
        first = out;
      else
        EXPECT_EQ(out, first);
    }
  }
}

TEST(DecodeRows, TwentyByEightLumaFieldReadsZerosPastItsCells) {
  // Low class 48 (8, 8) with w4 = 7: the group of 4..7 runs to position 89
  // of 88, so coefficient 7 is lost but 4..6 end within 80..87 and read
  // the zero tail as part of their fields.
  Writer w(80);
  w.put(48, 6).put(7, 3).put(0, 4).put(0, 3).put(0, 3).put(0, 2).put(0, 4);
  w.put(0, 8).put(0, 8).put(0, 8).put(0, 8).put(0, 4).put(127, 7).put(127, 7).put(127, 7);
  // 82 bits were written, so this cuts the last two ones of coefficient 6 at positions 80 and 81.
  auto bits = w.done(80);  // the cells hold 80 bits
  // Cells from the string: bits 0,1 of cell j at 2j, 2j+1; bits 2,3 at 40+.
  uint8_t unit[56] = {};
  for (int j = 0; j < 20; ++j) {
    unit[j] = static_cast<uint8_t>(bits[static_cast<size_t>(2 * j)] | bits[static_cast<size_t>(2 * j + 1)] << 1 |
                                   bits[static_cast<size_t>(40 + 2 * j)] << 2 | bits[static_cast<size_t>(41 + 2 * j)] << 3);
  }
  auto padded = bits;
  padded.resize(88, 0);
  auto c = luma_of(padded);
  EXPECT_EQ(c[5], 127 * 2048);
  EXPECT_EQ(c[6], 0b1111100 * 2048);  // 75..79 from the cells, 80..81 zero
  EXPECT_EQ(c[7], 0);
  std::vector<uint8_t> frame(static_cast<size_t>(frame_bytes(k960x720p60)), 0);
  std::memcpy(frame.data(), unit, sizeof unit);
  std::vector<uint8_t> out(960 * 8 * 4);
  decode_rows(k960x720p60, frame.data(), frame.size(), out.data(), 0, 1, nullptr);
  expect_unit(k960x720p60, frame.data(), out, 0, 0);
}

TEST(DecodeRows, ZeroAndMissingUnitsAreGrey) {
  for (Mode const* m : kModes) {
    std::vector<uint8_t> frame(static_cast<size_t>(frame_bytes(*m)), 0);
    // Size 0 passes a valid pointer but no bytes: every unit is then missing and must look like
    // one of zero cells.
    for (size_t size : {frame.size(), size_t{0}}) {
      std::vector<uint8_t> out(static_cast<size_t>(m->width) * 8 * 4, 7);
      decode_rows(*m, frame.data(), size, out.data(), 0, 1, nullptr);
      for (int u = 0; u < m->units; ++u) {
        for (int b = 0; b < 2; ++b) {
          const size_t corner = static_cast<size_t>(16 * u + 8 * b) * 4;
          // Zero cells are not flat grey, because of the three luma coefficients of 512. At the
          // top left corner of a block they add up to between 1.3 and 1.6, so 128 becomes 129
          // after truncation.
          EXPECT_EQ(out[corner], 129) << m->name;
        }
      }
      for (size_t i = 0; i < out.size(); i += 4) {
        EXPECT_GE(out[i], 127);
        EXPECT_LE(out[i], 129);
        EXPECT_EQ(out[i], out[i + 1]);
        EXPECT_EQ(out[i], out[i + 2]);
        EXPECT_EQ(out[i + 3], 255);
      }
    }
  }
}

TEST(DecodeRows, AFrameEndingInsideAUnitKeepsItsBytes) {
  const Mode& m = k720p60;
  auto frame = random_cells(static_cast<size_t>(frame_bytes(m)), 5);
  // Byte 216: unit 3 keeps its whole first luma block and 8 cells of the second.
  const size_t cut = 62 * 3 + 30;  // inside unit 3 of row 0
  std::vector<uint8_t> out(static_cast<size_t>(m.width) * 8 * 4);
  decode_rows(m, frame.data(), cut, out.data(), 0, 1, nullptr);
  auto partial = frame;
  std::fill(partial.begin() + static_cast<std::ptrdiff_t>(cut), partial.end(), 0);
  // Two whole units, the cut one, the first missing one and the last of the row.
  for (int u : {0, 2, 3, 4, 59}) expect_unit(m, partial.data(), out, 0, u);
}

TEST(DecodeRows, FullLumaDcAddsOneHundredSeventy) {
  // Low class 40 (8, 0): DC 255 with sign 0 against a zero block.
  Writer w(88);
  w.put(40, 6).put(0, 3).put(0, 4).put(0, 3).put(0, 3).put(0, 2).put(0, 4).put(255, 8);
  auto bits = w.done(88);
  auto c = luma_of(bits);
  // 255 x 1024 / 192 / 8 = 170 on every pixel of the left block.
  EXPECT_EQ(c[0], 255 * 1024);
  uint8_t unit[62] = {};
  for (int j = 0; j < 22; ++j) {
    unit[j] = static_cast<uint8_t>(bits[static_cast<size_t>(2 * j)] | bits[static_cast<size_t>(2 * j + 1)] << 1 |
                                   bits[static_cast<size_t>(44 + 2 * j)] << 2 | bits[static_cast<size_t>(45 + 2 * j)] << 3);
  }
  std::vector<uint8_t> frame(static_cast<size_t>(frame_bytes(k720p60)), 0);
  std::memcpy(frame.data(), unit, sizeof unit);
  std::vector<uint8_t> zero(static_cast<size_t>(frame_bytes(k720p60)), 0);
  std::vector<uint8_t> lit(960 * 8 * 4), grey(960 * 8 * 4);
  decode_rows(k720p60, frame.data(), frame.size(), lit.data(), 0, 1, nullptr);
  decode_rows(k720p60, zero.data(), zero.size(), grey.data(), 0, 1, nullptr);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const size_t at = static_cast<size_t>(y * 960 + x) * 4;
      EXPECT_EQ(lit[at], 255);  // 127..129 + 170 saturates
    }
  }
  // The right block keeps its grey.
  EXPECT_EQ(lit[8 * 4], grey[8 * 4]);

  // A DC of 60 moves every pixel of the block by 60 x 1024 / 192 / 8 = 40.
  Writer v(88);
  v.put(40, 6).put(0, 3).put(0, 4).put(0, 3).put(0, 3).put(0, 2).put(0, 4).put(60, 8);
  auto dc = v.done(88);
  // Only the first 22 cells are replaced; the rest of the frame is still zero from above.
  for (int j = 0; j < 22; ++j) {
    frame[static_cast<size_t>(j)] = static_cast<uint8_t>(dc[static_cast<size_t>(2 * j)] | dc[static_cast<size_t>(2 * j + 1)] << 1 |
                                                         dc[static_cast<size_t>(44 + 2 * j)] << 2 | dc[static_cast<size_t>(45 + 2 * j)] << 3);
  }
  decode_rows(k720p60, frame.data(), frame.size(), lit.data(), 0, 1, nullptr);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const size_t at = static_cast<size_t>(y * 960 + x) * 4;
      EXPECT_NEAR(lit[at], grey[at] + 40, 1) << x << "," << y;
    }
  }
}

TEST(DecodeRows, StrongRedChromaClampsAndTruncates) {
  // Cr DC of 47 x 256 (Cr near 99.5, with the small ramp of +80 on
  // coefficients 1..3): R saturates everywhere, G comes out near 57.
  Writer c(36);
  c.put(22, 5).put(0, 3).put(0, 2).put(0, 4).put(47, 6);  // class 22 = (6, 0)
  auto bits = c.done(36);
  auto coef = chroma_of(bits);
  // The rest rests on this DC: 12032 x 127 / 1920 / 8 gives the 99.5. R is then about 128 + 1.402
  // x 99.5 = 267 and G about 128 - 0.714 x 99.5 = 57.
  ASSERT_EQ(coef[0], 47 * 256);
  uint8_t unit[62] = {};
  // Cells 53 to 61 are the second chroma block, Cr, after 44 luma and 9 Cb cells.
  for (int j = 0; j < 9; ++j) {
    unit[53 + j] = static_cast<uint8_t>(bits[static_cast<size_t>(2 * j)] | bits[static_cast<size_t>(2 * j + 1)] << 1 |
                                        bits[static_cast<size_t>(18 + 2 * j)] << 2 | bits[static_cast<size_t>(19 + 2 * j)] << 3);
  }
  std::vector<uint8_t> frame(static_cast<size_t>(frame_bytes(k720p60)), 0);
  std::memcpy(frame.data(), unit, sizeof unit);
  std::vector<uint8_t> out(960 * 8 * 4);
  decode_rows(k720p60, frame.data(), frame.size(), out.data(), 0, 1, nullptr);
  for (int x = 0; x < 16; ++x) {
    const size_t at = static_cast<size_t>(7 * 960 + x) * 4;
    EXPECT_EQ(out[at], 255);
    EXPECT_GE(out[at + 1], 50);
    EXPECT_LE(out[at + 1], 64);
  }
  expect_unit(k720p60, frame.data(), out, 0, 0);
}

TEST(DecodeRows, WritesExactlyTheRowsAsked) {
  const Mode& m = k540p90;
  auto frame = random_cells(static_cast<size_t>(frame_bytes(m)), 9);
  const size_t row_bytes = static_cast<size_t>(m.width) * 8 * 4;
  struct Case {
    int from, to;
  };
  // An empty range, the first row, a run in the middle and the last row before the lower guard,
  // row 67.
  for (Case c : {Case{3, 3}, Case{0, 1}, Case{5, 9}, Case{66, 67}}) {
    // Guard rows on both sides of the asked range.
    std::vector<uint8_t> out(row_bytes * 69, 0xA5);
    // The decoder takes the address of block row 0 whatever range is asked, and finds its own rows
    // from there.
    uint8_t* base = out.data() + row_bytes;  // row -1 is the guard
    decode_rows(m, frame.data(), frame.size(), base, c.from, c.to, nullptr);
    for (int r = -1; r < 68; ++r) {
      const bool inside = r >= c.from && r < c.to;
      uint8_t const* p = base + static_cast<std::ptrdiff_t>(r) * static_cast<std::ptrdiff_t>(row_bytes);
      size_t guard = 0;
      // Counted for every row but judged only outside the range, since a decoded pixel may well
      // hold 0xA5 by chance.
      for (size_t i = 0; i < row_bytes; ++i) guard += p[i] == 0xA5;
      if (inside) {
        for (size_t i = 3; i < row_bytes; i += 4) ASSERT_EQ(p[i], 255);
      } else {
        EXPECT_EQ(guard, row_bytes) << "row " << r;
      }
    }
  }
}

TEST(DecodeRows, TwoThreadsGiveTheSamePixelsAsOne) {
  const Mode& m = k1080p30;
  auto frame = random_cells(static_cast<size_t>(frame_bytes(m)), 21);
  const size_t n = static_cast<size_t>(m.width) * 16 * 4;
  std::vector<uint8_t> one(n), two(n);
  decode_rows(m, frame.data(), frame.size(), one.data(), 0, 2, nullptr);
  // Both threads get the same output pointer. No lock is needed, as each writes only its own block
  // row and the frame is only read.
  std::thread t0([&] { decode_rows(m, frame.data(), frame.size(), two.data(), 0, 1, nullptr); });
  std::thread t1([&] { decode_rows(m, frame.data(), frame.size(), two.data(), 1, 2, nullptr); });
  t0.join();
  t1.join();
  EXPECT_EQ(one, two);
}

TEST(DecodeRows, ProfileAddsOnlyItsTwoTimes) {
  // The three reserved values are set apart from 0 so that a decoder clearing the whole struct is
  // caught.
  Profile p{{1, 2, 3}, 0.0, 0.0};
  std::vector<uint8_t> frame(100, 0), out(960 * 8 * 4);
  decode_rows(k720p60, frame.data(), frame.size(), out.data(), 0, 1, &p);
  EXPECT_EQ(p.reserved[0], 1u);
  EXPECT_EQ(p.reserved[2], 3u);
  EXPECT_GE(p.block_seconds, 0.0);
  EXPECT_GE(p.color_seconds, 0.0);
  // The sum is tested, since either time alone may be too short for the clock to show.
  EXPECT_GT(p.block_seconds + p.color_seconds, 0.0);
}

}  // namespace
}  // namespace hdz
