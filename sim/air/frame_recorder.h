#pragma once
// A frame sink for tests: assembles the rows handed over in parts into
// whole pictures and measures them.  Safe to call from any thread.

#include "receiver/analog/types.h"
#include "sim/air/composite.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> rgba;  // bytes R, G, B, A in memory order, rows top first

  bool empty() const { return width <= 0 || height <= 0; }
};

// A bar as decoded: its mean R, G, B over the middle half of its columns and
// the largest difference of the three from trunc(255 x level).
struct BarMeasure {
  std::array<double, 3> mean{};
  std::array<int, 3> expected{};
  double error = 0;
};

struct BarReport {
  std::vector<BarMeasure> bars;
  double max_error = 0;
};

class FrameRecorder {
 public:
  // The sink.  A call whose size differs from the picture being assembled
  // starts a new one; a call reaching the last row completes it.
  void operator()(const zk::Frame& frame);
  std::function<void(const zk::Frame&)> sink() {
    return [this](const zk::Frame& f) { (*this)(f); };
  }

  uint64_t calls() const;
  uint64_t pictures() const;      // complete pictures
  uint64_t size_changes() const;  // a picture of another size than the one before
  double t_first() const;         // t_first of the first call
  double t_last() const;          // t_last of the latest call

  // The last complete picture (empty before there is one).
  Picture last_picture() const;

  // Writes the last complete picture as binary PPM; false when there is
  // none or the file cannot be written in full.
  bool write_ppm(const std::string& path) const;

  // Mean R, G, B (0..255) over columns x0..x1-1 and rows y0..y1-1 of the
  // last complete picture.  Throws std::invalid_argument when there is no
  // picture or the rectangle holds no pixel of it.
  std::array<double, 3> mean_rgb(int x0, int y0, int x1, int y1) const;

  // Each bar of a content table measured over the middle half of its
  // columns, on rows row_from..row_to-1 (row_to < 0: to the bottom).
  // column_of_us maps a time after the sync edge to a column.
  BarReport check_bars(const std::vector<ContentBar>& table,
                       const std::function<double(double us)>& column_of_us, int row_from = 0,
                       int row_to = -1) const;

 private:
  std::array<double, 3> mean_locked(int x0, int y0, int x1, int y1) const;

  mutable std::mutex mutex_;
  Picture assembling_;
  Picture complete_;
  uint64_t calls_ = 0;
  uint64_t pictures_ = 0;
  uint64_t size_changes_ = 0;
  double t_first_ = 0;
  double t_last_ = 0;
};

}  // namespace sim
