// The HDZero watch's picture path: parts on their way to the decode thread
// (merging, dropping, row times) and what the decoder hands to the sink.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "hdz/datalink.h"
#include "hdz/modes.h"
#include "hdz/osd_painter.h"
#include "hdz/picture.h"
#include "hdz/watch.h"

namespace zk {
namespace {

// A sink the test can hold shut: while held, the decode thread waits in it,
// so parts queue up deterministically behind it.
struct GateSink {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  int entered = 0;
  struct Got {
    int width, height, row_from, row_to;
    double t_first, t_last;
    std::vector<uint8_t> pixels;  // the whole picture as the sink saw it
  };
  // An entry is added before the gate is tested, so a part held in the sink can already be read
  // here, under the mutex.
  std::vector<Got> got;

  void operator()(Frame const& f) {
    std::unique_lock lock(mutex);
    const auto* p = reinterpret_cast<uint8_t const*>(f.rgba);
    // Copies the whole picture and not just row_from to row_to, so a test can also check what the
    // rows outside the part hold.
    got.push_back({f.width, f.height, f.row_from, f.row_to, f.t_first, f.t_last,
                   std::vector<uint8_t>(p, p + static_cast<size_t>(f.width) * f.height * 4)});
    // Counted before the wait below, so wait_entered(1) returns while the decode thread is still
    // held with its first part. The test's wait and the gate share one condition variable, hence
    // notify_all.
    ++entered;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can lock it and read got while the decode thread is
    // held.
    cv.wait(lock, [this] { return !held; });
  }
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
  // A later part reaching the sink: the decode thread has finished the
  // bookkeeping of every part before it.
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    // entered is never reset, so n counts the parts since the sink was made, not since the last
    // call.
    cv.wait(lock, [&] { return entered >= n; });
  }
};

struct PictureWatch {
  PictureWatch() {
    // With the OSD off, the sink sees the decoder's pixels alone; the OSD test sets this again for
    // each of its cases.
    settings.show_osd.store(false);
    watch = std::make_unique<HdzWatch>(HdzWatch::Setup{}, settings, [this](Frame const& f) { sink(f); });
  }
  ~PictureWatch() {
    // The gate must open before the watch goes: a decode thread still waiting in the sink could
    // not end, and the watch's destructor would wait for it forever.
    sink.release();
    watch.reset();
  }
  // Sends an empty part behind the others and waits for it in the sink. The count includes the
  // empty part itself: after one real part it is 2. Starting at row 0, it does not continue the
  // parts sent before it, which end at row 6, 10 or the last one, so it stays a part of its own.
  void flush(int entered) {
    const uint8_t none = 0;
    watch->to_decoder(&none, 0, hdz::k720p60, 0, 0, 0);
    sink.wait_entered(entered);
  }
  size_t waiting() {
    // Counts waiting parts only; the one the decode thread has taken to the sink is no longer in
    // the queue.
    std::lock_guard lock(watch->decode_queue.mutex);
    return watch->decode_queue.items.size();
  }
  HdzWatch::Settings settings;
  GateSink sink;
  std::unique_ptr<HdzWatch> watch;
};

std::vector<uint8_t> random_rows(hdz::Mode const& mode, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  // A block row's share of the coded frame, times the rows wanted. The fixed seed makes each run
  // send the same bytes.
  std::vector<uint8_t> bytes(static_cast<size_t>(hdz::frame_bytes(mode) / mode.block_rows) * rows);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

TEST(WatchPicture, FullDecodeQueueDropsItsOldestPart) {
  PictureWatch w;
  w.sink.hold();
  const auto bytes = random_rows(hdz::k720p60, 2, 1);
  w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k720p60, 0, 2, 1.0);
  // The first part must have left the queue before the five are sent, or it would take a place
  // there and change both counts below.
  w.sink.wait_entered(1);
  // Five parts of different frames: none continues the one before.
  for (int i = 0; i < 5; ++i) w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k720p60, 40 + 3 * i, 42 + 3 * i, 1.0);
  // The parts cover rows 40 to 42, 43 to 45 and so on, the end not included, so a row is missing
  // between neighbours and they cannot merge. Five were sent: four wait and one is dropped.
  EXPECT_EQ(w.waiting(), 4u);
  EXPECT_EQ(w.watch->status().decode_dropped, 1u);
}

TEST(WatchPicture, ContinuingPartsMergeWhileWaiting) {
  PictureWatch w;
  w.sink.hold();
  const auto bytes = random_rows(hdz::k720p60, 10, 2);
  w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k720p60, 0, 10, 1.0);
  w.sink.wait_entered(1);
  w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k720p60, 10, 20, 2.0);
  w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k720p60, 20, 30, 3.0);
  // Another mode does not continue the part.
  w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k540p90, 30, 40, 4.0);
  // Declared after w and so released before w's destructor runs, which needs the decode thread to
  // get at this queue again.
  std::lock_guard lock(w.watch->decode_queue.mutex);
  // Rows 0 to 10 are held in the sink; what waits is the merged part and the one in the other
  // mode.
  ASSERT_EQ(w.watch->decode_queue.items.size(), 2u);
  HdzWatch::Cells const& merged = w.watch->decode_queue.items.front();
  EXPECT_EQ(merged.from_row, 10);
  EXPECT_EQ(merged.to_row, 30);
  EXPECT_EQ(merged.bytes.size(), 2 * bytes.size());
  const double g = 1056.0 / 27e6;
  // The end time comes from the part merged last. With g about 39.1 microseconds, 15 g is 0.587
  // ms, which gives 2.999413.
  EXPECT_DOUBLE_EQ(merged.t_last, 3.0 - 15 * g);
  // The start time stays that of the earlier part: its end, 2.0 - 15 g, less ten of 90 block rows'
  // share of 411 g (1.786 ms), about 1.997627.
  EXPECT_DOUBLE_EQ(merged.t_first, 2.0 - 15 * g - 10.0 * (426 - 17 + 2) * g / 90);
  EXPECT_EQ(w.watch->decode_queue.dropped.load(), 0u);
}

TEST(WatchPicture, RowTimesFromTheBankTime) {
  struct Case {
    hdz::Mode const* mode;
    int from, to;
    double t;
    double rate;
  };
  const Case cases[] = {
      {&hdz::k720p60, 0, 90, 5.0, 27e6},
      {&hdz::k540p60, 3, 13, 7.5, 17e6},
      {&hdz::k720p60, 0, 90, 0.0, 0},
      {&hdz::k720p60, 0, 90, -1.0, 0},
  };
  for (auto const& c : cases) {
    PictureWatch w;
    w.sink.hold();
    const auto bytes = random_rows(*c.mode, c.to - c.from, 3);
    w.watch->to_decoder(bytes.data(), bytes.size(), *c.mode, c.from, c.to, c.t);
    w.sink.wait_entered(1);
    // Must be released before w is destroyed, since release() takes the same mutex; reverse order
    // of declaration sees to it.
    std::lock_guard lock(w.sink.mutex);
    auto const& got = w.sink.got.front();
    // A bank time of zero or below means no time is known: both row times are then exactly 0, with
    // no offset taken from them.
    if (c.t <= 0) {
      EXPECT_EQ(got.t_first, 0);
      EXPECT_EQ(got.t_last, 0);
      continue;
    }
    const double g = 1056.0 / c.rate;
    EXPECT_DOUBLE_EQ(got.t_last, c.t - 15 * g);
    // The span grows with the rows in the part: all 90 block rows of 720p60 take 411 g, about
    // 16.07 ms.
    EXPECT_DOUBLE_EQ(got.t_first,
                     got.t_last - (c.to - c.from) * (c.mode->symbols - c.mode->first_data + 2) * g / c.mode->block_rows);
    // A block row is 8 pixel rows, so block rows 3 to 13 become pixel rows 24 to 104.
    EXPECT_EQ(got.row_from, 8 * c.from);
    EXPECT_EQ(got.row_to, 8 * c.to);
  }
}

// Parts of 10 rows (decode thread alone) and 11 rows (with its partner)
// give the pixels of one thread decoding them.
TEST(WatchPicture, PartsDecodeAsOneThreadWould) {
  for (int rows : {10, 11, 90}) {
    PictureWatch w;
    hdz::Mode const& mode = hdz::k720p60;
    // Puts the part at the bottom of the picture, so that even 10 rows (80 to 90) end the frame.
    const int from = mode.block_rows - rows;
    const auto bytes = random_rows(mode, rows, 10 + rows);
    w.watch->to_decoder(bytes.data(), bytes.size(), mode, from, mode.block_rows, 1.0);
    // The pictures alone would not need this; last_frame_ms does, as it may be written only after
    // the sink returns.
    w.flush(2);
    std::vector<uint8_t> want(static_cast<size_t>(mode.width) * mode.height * 4, 0);
    uint8_t* out = want.data() + static_cast<size_t>(from) * 8 * mode.width * 4;
    // k counts from the part's first row, both in the coded bytes and from out, which already
    // points at block row from.
    for (int k = 0; k < rows; ++k) hdz::decode_rows(mode, bytes.data(), bytes.size(), out, k, k + 1, nullptr);
    std::lock_guard lock(w.sink.mutex);
    EXPECT_TRUE(w.sink.got.front().pixels == want) << rows;
    // It ended at the last block row: a whole frame.
    EXPECT_GE(w.watch->last_frame_ms.load(), 0);
  }
}

TEST(WatchPicture, AnotherModeClearsTheFrameBuffer) {
  PictureWatch w;
  const auto whole = random_rows(hdz::k540p90, hdz::k540p90.block_rows, 4);
  w.watch->to_decoder(whole.data(), whole.size(), hdz::k540p90, 0, hdz::k540p90.block_rows, 1.0);
  const auto part = random_rows(hdz::k720p60, 1, 5);
  w.watch->to_decoder(part.data(), part.size(), hdz::k720p60, 5, 6, 1.0);
  w.flush(3);
  std::lock_guard lock(w.sink.mutex);
  // Entry 0 is the whole picture in the first mode and entry 2 the flush; entry 1 is the single
  // row after the change of mode.
  auto const& got = w.sink.got[1];
  ASSERT_EQ(got.width, 960);
  const size_t row = static_cast<size_t>(got.width) * 4;
  for (size_t i = 0; i < got.pixels.size(); ++i) {
    const size_t y = i / row;
    // Block row 5, the only one sent in the new mode. Anything but zero elsewhere would be left
    // over from the first picture.
    if (y >= 40 && y < 48) continue;
    ASSERT_EQ(got.pixels[i], 0) << "pixel row " << y;
  }
  EXPECT_GE(w.watch->last_frame_ms.load(), 0);  // the first part was whole
}

TEST(WatchPicture, PartialFramesDoNotCountAsFrames) {
  PictureWatch w;
  const auto bytes = random_rows(hdz::k720p60, 10, 6);
  w.watch->to_decoder(bytes.data(), bytes.size(), hdz::k720p60, 0, 10, 1.0);
  w.flush(2);
  // Neither part ends at the last block row: one stops at row 10, the flush at row 0. So the value
  // stays at -1, no frame yet.
  EXPECT_EQ(w.watch->last_frame_ms.load(), -1);
  EXPECT_EQ(w.watch->status().frame_age_ms, -1);
}

// The OSD goes over each part's rows only, and only when asked for and a
// font is loaded.
TEST(WatchPicture, OsdOverEachPartsRows) {
  struct Case {
    bool show, font;
  };
  std::vector<uint32_t> sheet(static_cast<size_t>(OsdPainter::kSheetWidth) * OsdPainter::kSheetHeight);
  // The multiplier is odd, so the product's low bit is that of i: odd pixels are coloured and even
  // ones are 0.
  for (size_t i = 0; i < sheet.size(); ++i) sheet[i] = (i * 2654435761u) & 1 ? 0xFF20C040u : 0;
  for (auto const& c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    PictureWatch w;
    w.settings.show_osd.store(c.show);
    if (c.font) {
      ASSERT_TRUE(w.settings.painter.set_font(sheet.data(), OsdPainter::kSheetWidth, OsdPainter::kSheetHeight));
    }
    hdz::Osd osd{};
    osd.cols = 53;
    osd.rows = 20;
    for (int r = 0; r < 20; ++r) {
      // Glyph numbers run on through the grid and start again at 0 after 511, which falls at row
      // 9, column 34.
      for (int col = 0; col < 53; ++col) osd.glyph[r][col] = static_cast<uint16_t>((r * 53 + col) % 512);
    }
    {
      std::lock_guard lock(w.watch->status_mutex);
      // Set before the part is sent, so the decode thread finds this grid when it paints.
      w.watch->osd = osd;
    }
    hdz::Mode const& mode = hdz::k720p60;
    const auto bytes = random_rows(mode, 12, 8);
    w.watch->to_decoder(bytes.data(), bytes.size(), mode, 30, 42, 1.0);
    w.sink.wait_entered(1);

    std::vector<uint8_t> want(static_cast<size_t>(mode.width) * mode.height * 4, 0);
    uint8_t* out = want.data() + static_cast<size_t>(30) * 8 * mode.width * 4;
    for (int k = 0; k < 12; ++k) hdz::decode_rows(mode, bytes.data(), bytes.size(), out, k, k + 1, nullptr);
    const std::vector<uint8_t> plain = want;
    // Pixel rows 240 to 336 are block rows 30 to 42. The comparison below covers the whole
    // picture, so glyphs painted outside the part would fail it.
    if (c.show && c.font) w.settings.painter.draw(osd, want.data(), mode.width, mode.height, 240, 336);
    std::lock_guard lock(w.sink.mutex);
    EXPECT_TRUE(w.sink.got.front().pixels == want) << c.show << c.font;
    if (c.show && c.font) {
      EXPECT_FALSE(want == plain);  // the grid did paint something
    }
  }
}

}  // namespace
}  // namespace zk
