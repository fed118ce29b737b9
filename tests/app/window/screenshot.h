#pragma once
// Screenshots of the program under test, as its script mode writes them
// (binary PPM), and the pixel checks the window tests make on them.

#include "tests/app/temp_home.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tovarin::test {

inline double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Rgb {
  int r, g, b;
};

struct Image {
  int width = 0;
  int height = 0;
  std::string header;
  std::string pixels;

  Rgb at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {uint8_t(pixels[i]), uint8_t(pixels[i + 1]), uint8_t(pixels[i + 2])};
  }
};

inline std::optional<Image> load_ppm(std::string const& path) {
  const std::string data = read_file(path);
  Image img;
  int consumed = 0;
  if (std::sscanf(data.c_str(), "P6\n%d %d\n255\n%n", &img.width, &img.height, &consumed) != 2 || consumed == 0) {
    return std::nullopt;
  }
  img.header = data.substr(0, size_t(consumed));
  img.pixels = data.substr(size_t(consumed));
  if (img.pixels.size() != size_t(img.width) * size_t(img.height) * 3) return std::nullopt;
  return img;
}

inline bool near(Rgb p, Rgb want, int tol) {
  return std::abs(p.r - want.r) <= tol && std::abs(p.g - want.g) <= tol && std::abs(p.b - want.b) <= tol;
}

// Pixels in [x0, x1) x [y0, y1) within tol of a colour.
inline int count_near(Image const& img, int x0, int y0, int x1, int y1, Rgb want, int tol = 8) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) n += near(img.at(x, y), want, tol);
  }
  return n;
}

// Pixels of text in colour want drawn over the background bg: each lies on
// the way from bg to want (antialiased edges part way), at least half way.
inline int count_tinted(Image const& img, int x0, int y0, int x1, int y1, Rgb want, Rgb bg) {
  const double d[3] = {double(want.r - bg.r), double(want.g - bg.g), double(want.b - bg.b)};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
      const Rgb p = img.at(x, y);
      const double v[3] = {double(p.r - bg.r), double(p.g - bg.g), double(p.b - bg.b)};
      const double a = (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / dd;
      if (a < 0.5 || a > 1.1) continue;
      bool on_line = true;
      for (int i = 0; i < 3; ++i) on_line = on_line && std::abs(v[i] - a * d[i]) <= 8;
      n += on_line;
    }
  }
  return n;
}

}  // namespace tovarin::test
