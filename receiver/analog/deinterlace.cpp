#include "receiver/analog/deinterlace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zk {

void weave(uint8_t const* first_field, uint8_t const* second_field, int width, int rows,
           uint8_t* frame) {
  if (width <= 0 || rows <= 0) return;
  const size_t row_bytes = size_t(width) * 4;
  for (int r = 0; r < rows; ++r) {
    std::memcpy(frame + size_t(2 * r) * row_bytes, first_field + size_t(r) * row_bytes, row_bytes);
    std::memcpy(frame + size_t(2 * r + 1) * row_bytes, second_field + size_t(r) * row_bytes,
                row_bytes);
  }
}

void double_lines(uint8_t const* field, int width, int rows, uint8_t* frame, int first, int end) {
  if (width <= 0 || rows <= 0) return;
  const int f = std::max(first, 0);
  const int e = std::min(2 * rows, end);
  const size_t row_bytes = size_t(width) * 4;
  for (int y = f; y < e; ++y)
    std::memcpy(frame + size_t(y) * row_bytes, field + size_t(y / 2) * row_bytes, row_bytes);
}

void Deinterlacer::smooth(uint8_t const* field, bool top, int width, int rows, uint8_t* frame,
                          int first, int end) {
  if (width <= 0 || rows <= 0) return;
  const int f = std::max(first, 0);
  const int e = std::min(2 * rows, end);
  if (f >= e) return;
  const size_t w = size_t(width);
  const size_t row_bytes = w * 4;
  const int own = top ? 0 : 1;  // parity of the frame rows the field fills

  for (int y = f; y < e; ++y)
    if ((y & 1) == own) std::memcpy(frame + size_t(y) * row_bytes, field + size_t(y / 2) * row_bytes, row_bytes);

  if (sums.size() < w * size_t(rows)) sums.resize(w * size_t(rows));
  if (directions.size() < w) directions.resize(w);
  const int s0 = std::max(f / 2 - 1, 0);
  const int s1 = std::min((e - 1) / 2 + 1, rows - 1);
  for (int r = s0; r <= s1; ++r) {
    uint8_t const* p = field + size_t(r) * row_bytes;
    uint16_t* s = sums.data() + size_t(r) * w;
    for (size_t x = 0; x < w; ++x) s[x] = uint16_t(p[4 * x] + 2 * p[4 * x + 1] + p[4 * x + 2]);
  }

  for (int y = f; y < e; ++y) {
    if ((y & 1) == own) continue;
    const int n = y / 2;
    const int a = top ? n : std::max(n - 1, 0);
    const int b = top ? std::min(n + 1, rows - 1) : n;
    uint16_t const* sa = sums.data() + size_t(a) * w;
    uint16_t const* sb = sums.data() + size_t(b) * w;
    uint8_t const* pa = field + size_t(a) * row_bytes;
    uint8_t const* pb = field + size_t(b) * row_bytes;
    uint8_t* out = frame + size_t(y) * row_bytes;
    int8_t* dir = directions.data();
    // The diagonal that joins the most alike pixels above and below, with a
    // penalty so that noise does not tilt flat areas; ties go to the more
    // negative direction.  Near the ends only the directions that stay
    // inside the row are candidates.
    auto edge_direction = [&](int x) {
      int best_d = 0, best_cost = 1 << 30;
      for (int d = -2; d <= 2; ++d) {
        if (x + d < 0 || x + d >= width || x - d < 0 || x - d >= width) continue;
        const int penalty = d == 0 ? 0 : (d == 1 || d == -1 ? 32 : 40);
        const int cost = std::abs(int(sa[x + d]) - int(sb[x - d])) + penalty;
        if (cost < best_cost) {
          best_cost = cost;
          best_d = d;
        }
      }
      dir[x] = int8_t(best_d);
    };
    const int inner_end = width - 2;
    for (int x = 0; x < std::min(2, width); ++x) edge_direction(x);
    for (int x = 2; x < inner_end; ++x) {
      // cost * 8 + candidate: the least key has the least cost and, among
      // equal costs, the more negative direction.
      const int k0 = (std::abs(int(sa[x - 2]) - int(sb[x + 2])) + 40) * 8;
      const int k1 = (std::abs(int(sa[x - 1]) - int(sb[x + 1])) + 32) * 8 + 1;
      const int k2 = std::abs(int(sa[x]) - int(sb[x])) * 8 + 2;
      const int k3 = (std::abs(int(sa[x + 1]) - int(sb[x - 1])) + 32) * 8 + 3;
      const int k4 = (std::abs(int(sa[x + 2]) - int(sb[x - 2])) + 40) * 8 + 4;
      const int best = std::min(std::min(std::min(k0, k1), std::min(k2, k3)), k4);
      dir[x] = int8_t((best & 7) - 2);
    }
    for (int x = std::max(inner_end, 2); x < width; ++x) edge_direction(x);

    // Byte by byte: the rounded-up mean along the direction, then the median
    // with the two vertical neighbours, which keeps it between them so that a
    // wrong direction cannot paint a colour that is in neither.
    // Four pixels at a time where the row allows: the same bytewise
    // operations on sixteen bytes at once.
    using V16 = uint8_t __attribute__((vector_size(16)));
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      uint32_t da[4], db[4];
      for (int k = 0; k < 4; ++k) {
        const int d = dir[x + k];
        std::memcpy(&da[k], pa + 4 * (x + k + d), 4);
        std::memcpy(&db[k], pb + 4 * (x + k - d), 4);
      }
      V16 a, b, u, v;
      std::memcpy(&a, da, 16);
      std::memcpy(&b, db, 16);
      std::memcpy(&u, pa + 4 * x, 16);
      std::memcpy(&v, pb + 4 * x, 16);
      const V16 mean = (a | b) - ((a ^ b) >> 1);
      const V16 lo = u < v ? u : v;
      const V16 hi = u < v ? v : u;
      const V16 m = mean < lo ? lo : mean;
      const V16 o = m > hi ? hi : m;
      std::memcpy(out + 4 * x, &o, 16);
    }
    for (; x < width; ++x) {
      const int d = dir[x];
      uint32_t da, db, va, vb;
      std::memcpy(&da, pa + 4 * (x + d), 4);
      std::memcpy(&db, pb + 4 * (x - d), 4);
      std::memcpy(&va, pa + 4 * x, 4);
      std::memcpy(&vb, pb + 4 * x, 4);
      using V4 = uint8_t __attribute__((vector_size(4)));
      V4 a, b, u, v;
      std::memcpy(&a, &da, 4);
      std::memcpy(&b, &db, 4);
      std::memcpy(&u, &va, 4);
      std::memcpy(&v, &vb, 4);
      const V4 mean = (a | b) - ((a ^ b) >> 1);
      const V4 lo = u < v ? u : v;
      const V4 hi = u < v ? v : u;
      const V4 m = mean < lo ? lo : mean;
      const V4 o = m > hi ? hi : m;
      std::memcpy(out + 4 * x, &o, 4);
    }
  }
}

}  // namespace zk
