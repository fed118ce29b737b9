/*
 * Gathers decoded video rows into whole pictures and measures the latest whole one. Rows are
 * copied into a working picture, and once a call's range reaches the bottom row that picture is
 * copied to a second one, which the getter, the PPM writer and the colour measurements read. One
 * mutex guards both pictures and the counters, so a reader on another thread gets a finished copy
 * while new rows arrive.
 */
#include "sim/air/frame_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

void FrameRecorder::operator()(const zk::Frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_ == 0) t_first_ = frame.t_first;
  ++calls_;
  t_last_ = frame.t_last;
  // Calls without a usable size still count and move the times, but touch no picture.
  if (frame.width <= 0 || frame.height <= 0) return;
  // Only a size change clears the buffer. At an unchanged size, rows that are not delivered keep
  // the pixels of the picture before. The first size met is not counted as a change.
  if (frame.width != assembling_.width || frame.height != assembling_.height) {
    if (!assembling_.empty()) ++size_changes_;
    assembling_.width = frame.width;
    assembling_.height = frame.height;
    assembling_.rgba.assign(size_t(frame.width) * size_t(frame.height), 0);
  }
  // frame.rgba is indexed from row 0 of the picture, not from row_from. Clamping turns rows
  // -2..500 of a 480-row frame into 0..480.
  const int32_t from = std::max(frame.row_from, 0);
  const int32_t to = std::min(frame.row_to, frame.height);
  if (frame.rgba != nullptr && from < to) {
    const size_t w = size_t(frame.width);
    std::copy(frame.rgba + from * w, frame.rgba + to * w, assembling_.rgba.begin() + from * w);
  }
  // Copied, not moved, so the working buffer keeps its size for the next picture.
  if (frame.row_to >= frame.height) {
    ++pictures_;
    complete_ = assembling_;
  }
}

uint64_t FrameRecorder::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

uint64_t FrameRecorder::pictures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_;
}

uint64_t FrameRecorder::size_changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_changes_;
}

double FrameRecorder::t_first() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return t_first_;
}

double FrameRecorder::t_last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return t_last_;
}

Picture FrameRecorder::last_picture() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_;
}

bool FrameRecorder::write_ppm(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (complete_.empty()) return false;
  std::vector<uint8_t> rgb(complete_.rgba.size() * 3);
  for (size_t i = 0; i < complete_.rgba.size(); ++i) {
    // Bytes R, G, B, A in memory order, whatever the host's byte order.
    uint8_t b[4];
    std::memcpy(b, &complete_.rgba[i], 4);
    rgb[3 * i] = b[0];
    rgb[3 * i + 1] = b[1];
    rgb[3 * i + 2] = b[2];
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool header = std::fprintf(f, "P6\n%d %d\n255\n", complete_.width, complete_.height) > 0;
  const bool body = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  // Closed even after a failed write, and the result counts because buffered bytes may reach the
  // disk only here.
  const bool closed = std::fclose(f) == 0;
  return header && body && closed;
}

// The caller must hold mutex_. It is not recursive, so check_bars calls this and not mean_rgb.
std::array<double, 3> FrameRecorder::mean_locked(int x0, int y0, int x1, int y1) const {
  if (complete_.empty()) throw std::invalid_argument("mean_rgb: no complete picture yet");
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, complete_.width);
  y1 = std::min(y1, complete_.height);
  if (x0 >= x1 || y0 >= y1) throw std::invalid_argument("mean_rgb: the rectangle holds no pixel");
  std::array<double, 3> sum{};
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t b[4];
      std::memcpy(b, &complete_.rgba[size_t(y) * size_t(complete_.width) + size_t(x)], 4);
      for (int c = 0; c < 3; ++c) sum[c] += b[c];
    }
  }
  const double count = double(x1 - x0) * double(y1 - y0);
  for (double& s : sum) s /= count;
  return sum;
}

std::array<double, 3> FrameRecorder::mean_rgb(int x0, int y0, int x1, int y1) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mean_locked(x0, y0, x1, y1);
}

BarReport FrameRecorder::check_bars(const std::vector<ContentBar>& table,
                                    const std::function<double(double us)>& column_of_us,
                                    int row_from, int row_to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (row_to < 0) row_to = complete_.height;
  BarReport report;
  for (const ContentBar& bar : table) {
    const double c0 = column_of_us(bar.start_us), c1 = column_of_us(bar.end_us);
    // Columns 100 to 180 give a quarter of 20, so columns 120..159 are averaged. Rounding goes
    // inwards, and a bar too narrow to leave a column makes mean_locked throw.
    const double quarter = (c1 - c0) / 4;
    BarMeasure m;
    m.mean = mean_locked(int(std::ceil(c0 + quarter)), row_from, int(std::floor(c1 - quarter)),
                         row_to);
    // A level of 0.75 gives 191.25 and so 191; the 1e-9 keeps a product just under a whole number
    // from dropping by one.
    for (int c = 0; c < 3; ++c) {
      // Integer, as a decoder's 8-bit output would read a level.
      m.expected[c] = int(255.0 * bar.rgb[c] + 1e-9);
      m.error = std::max(m.error, std::fabs(m.mean[c] - m.expected[c]));
    }
    report.max_error = std::max(report.max_error, m.error);
    report.bars.push_back(m);
  }
  return report;
}

}  // namespace sim
