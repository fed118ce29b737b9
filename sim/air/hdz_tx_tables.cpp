/*
 * Expands the compact tables into the scrambling sequence, the data cell lists of the four symbol
 * kinds and the constellation points. Sequence and lists are built together on the first call that
 * needs either and then stay fixed, so references from data_cells remain valid. Indices are
 * masked, so they wrap rather than overrun.
 */
#include "sim/air/hdz_tx_tables.h"


namespace sim::hdz_tx {

namespace {

struct Derived {
  uint8_t seq[1024];
  CellList cells[4];
  Derived() {
    for (int n = 0; n < 32; ++n) seq[n] = kSeqStart[n];
    // Each code reaches back 32 places, so the seeds must be in first: seq[32] = 10 ^ 1 ^ 15 ^ 4 ^
    // 15 = 15.
    for (int n = 32; n < 1024; ++n) {
      seq[n] = uint8_t((seq[n - 18] ^ seq[n - 25] ^ seq[n - 29] ^ seq[n - 32] ^ 15) & 15);
    }
    for (int k = 0; k < 4; ++k) {
      cells[k].count = 0;
      for (int i = 1023; i >= 0; --i) {
        const int a = i - kCentreBin;
        if (a < -kUsedHalf || a > kUsedHalf) continue;
        // This span includes the three link cells, -9 to -11. Kinds 0-2 keep 889 - 15 - 24 - 28 +
        // 1 = 823 cells, the 1 being a pilot also on the every-eighth grid; kind 3 keeps 824, as
        // offset -4 overlaps too.
        if (a >= -11 && a <= 3) continue;
        if (is_continual(a)) continue;
        if ((a + kUsedHalf) % 8 == 0 && ((a + kUsedHalf) / 8) % 4 == k) continue;
        cells[k].bin[cells[k].count++] = uint16_t(i);
      }
    }
  }
};

const Derived& derived() {
  static const Derived d;
  return d;
}

}  // namespace

uint8_t seq(int n) { return derived().seq[n & 1023]; }

bool is_continual(int a) {
  for (int p : kPilots) {
    if (p == a) return true;
  }
  return false;
}

const CellList& data_cells(int kind) { return derived().cells[kind & 3]; }

namespace {

// 1/sqrt(5) and 2/sqrt(5): the two levels of an axis at unit mean power.
constexpr double kInner = 0.44721359549995793928, kOuter = 0.89442719099991587856;

constexpr Point point_of(int c) {
  return {(c & 4 ? kOuter : kInner) * (c & 1 ? 1 : -1), (c & 8 ? kOuter : kInner) * (c & 2 ? 1 : -1)};
}

constexpr Point kPoints[16] = {point_of(0),  point_of(1),  point_of(2),  point_of(3),
                               point_of(4),  point_of(5),  point_of(6),  point_of(7),
                               point_of(8),  point_of(9),  point_of(10), point_of(11),
                               point_of(12), point_of(13), point_of(14), point_of(15)};

}  // namespace

Point code_point(int code) { return kPoints[code & 15]; }

}  // namespace sim::hdz_tx
