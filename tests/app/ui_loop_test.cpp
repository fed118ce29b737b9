// The main loop's rules on the controller over the simulated receiver, with
// the status and spectrum texts given by the test where a case needs a text
// the controller would not write.

#include "app/ui_loop.h"

#include "app/channels.h"
#include "tests/app/radio_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovarin {
namespace {

using test::eventually;

// Records what the upload asked of the texture.
class FakeTexture : public TextureTarget {
 public:
  // The two counters tell the tests apart a texture made at a new size from one refilled at the
  // same size.
  void define(int width, int height, uint8_t const* rgba) override {
    ++defines;
    take(width, height, rgba);
  }
  void replace(int width, int height, uint8_t const* rgba) override {
    ++replaces;
    take(width, height, rgba);
  }
  int defines = 0;
  int replaces = 0;
  std::vector<uint8_t> pixels;

 private:
  // Copies width x height x 4 bytes, so the tests can compare the pixels after the source has
  // changed. The casts come before the multiplication, which therefore runs in size_t and not in
  // int.
  void take(int width, int height, uint8_t const* rgba) {
    pixels.assign(rgba, rgba + size_t(width) * size_t(height) * 4);
  }
};

// Runs the loop's rules by hand, with the clock passed in as a number, so each poll period and tab
// change happens exactly when a test says.
class LoopRules : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // g_pic is global and keeps what an earlier test stored. Clearing it here, before a test notes
    // g_pic.updates, keeps that count out of the differences checked later.
    clear_picture();
  }
  // The adapter-watch thread's report of an open.
  void open() {
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
    app_.opened.store(true);
  }
  // The upload state and the texture live as long as the fixture, so successive passes see what
  // the earlier ones uploaded.
  void pass(double now) { loop_rules(app_, now, upload_, texture_); }
  // Reads the controller's own status and not app_.status, the copy that the loop polls. The two
  // can differ, as when the loop has no adapter.
  std::string mode() { return status().value("mode", ""); }
  // The centre of the next tune the controller makes, once a bank showed it
  // the request.
  double next_tune_mhz() {
    // Taken before any step, so tunes made earlier are not mistaken for the next one.
    const size_t before = control().calls().size();
    double mhz = 0;
    eventually([&] {
      control().step(1);
      const auto calls = control().calls();
      if (calls.size() <= before) return false;
      auto const& s = calls.back().settings;
      // The centre wins when it is set; at 0 the tuned frequency itself is used. Both are in Hz,
      // hence the division.
      mhz = (s.centre_hz > 0 ? s.centre_hz : s.freq_hz) / 1e6;
      return true;
    }, std::chrono::seconds(30));
    // Still 0 when no new tune came in time, which is below the range the sweep test accepts.
    return mhz;
  }

  UploadState upload_;
  FakeTexture texture_;
};

TEST_F(LoopRules, NoAdapterAsksNothingAndKeepsTheStatusEmpty) {
  // The controller is open, so any request would show; the adapter-watch
  // thread has not reported it running.
  app_.radio->open(-1);
  // Starts from a status that is not empty, so that the pass has something to clear.
  app_.status = nlohmann::json{{"mode", "watch"}};
  app_.settings.channel_mhz = 5800;
  const uint64_t before = g_pic.updates;
  double now = 1;
  // Enters the spectrum tab and leaves it again, twice over, which are the changes that would ask
  // for a sweep or a watch on a running adapter. Steps of 0.3 s are long enough for a status poll
  // to be due.
  for (int tab : {1, 0, 1, 3, 0}) {
    app_.tab = tab;
    pass(now += 0.3);
    EXPECT_EQ(app_.status, nlohmann::json::object());
  }
  // Gives the controller the chance to act on a request, had one been made, before its mode is
  // read.
  control().step(2);
  EXPECT_EQ(mode(), "idle");
  EXPECT_EQ(g_pic.updates, before);
  EXPECT_EQ(app_.status_at, 0.0);
}

TEST_F(LoopRules, SpectrumTabBeforeTheOpenResumesWithASweep) {
  // The sweep follows the band in the settings: each row gives the band's edges in MHz.
  struct {
    char band;
    double lo, hi;
  } const cases[] = {{'R', 5635, 5955}, {'L', 5340, 5640}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.band);
    app_.settings.band = c.band;
    app_.settings.channel_mhz = 5800;
    app_.tab = 1;  // a script step before the adapter came
    // This pass already records the tab change in last_tab. The sweep expected below must
    // therefore come from the open, not from a change of tab.
    pass(1);
    EXPECT_EQ(app_.last_tab, 1);
    const uint64_t before = g_pic.updates;
    // A scan result still waiting to be adopted must be dropped when the sweep starts.
    app_.adopt_scan = true;
    open();
    pass(2);
    EXPECT_EQ(mode(), "sweep");
    EXPECT_FALSE(app_.adopt_scan);
    EXPECT_EQ(g_pic.updates, before);  // a sweep keeps the picture
    // The sweep begins at the low edge: for band R the first tune must lie within 5635 to 5675
    // MHz.
    const double first = next_tune_mhz();
    EXPECT_GE(first, c.lo);
    EXPECT_LE(first, c.lo + 40);
    // Back to no adapter, so the next row again starts with the tab chosen before the open.
    app_.radio->close();
    app_.state.store(kAdapterNone);
  }
}

TEST_F(LoopRules, OpenWithASavedChannelWatchesIt) {
  app_.settings.channel_mhz = 5800;
  const uint64_t before = g_pic.updates;
  open();
  pass(1);
  EXPECT_FALSE(app_.opened.load());
  EXPECT_EQ(mode(), "watch");
  // Exactly one more update: the old picture is cleared once when the watch begins.
  EXPECT_EQ(g_pic.updates, before + 1);
  // Called for its wait alone: once a tune has been made, the status is read for the watched
  // frequency.
  next_tune_mhz();
  EXPECT_DOUBLE_EQ(status().value("watch_hz", 0.0), 5.8e9);
}

TEST_F(LoopRules, OpenWithoutAChannelScansAndAdoptsTheResult) {
  const uint64_t before = g_pic.updates;
  open();
  pass(1);
  EXPECT_EQ(mode(), "scan");
  EXPECT_TRUE(app_.adopt_scan);
  EXPECT_EQ(g_pic.updates, before + 1);
  // The scan's end as the controller reports it.
  poll_status(app_, 2, [] { return R"({"mode":"watch","watch_hz":5.7154e+09,"kind":"analog"})"; });
  EXPECT_FALSE(app_.adopt_scan);
  EXPECT_EQ(app_.settings.channel_mhz, 5715);
  // Read back from the file, since adopting a result must also save it. The channel is in whole
  // MHz: 5.7154e9 Hz becomes 5715.
  Settings saved;
  saved.load();
  EXPECT_EQ(saved.channel_mhz, 5715);
}

TEST_F(LoopRules, ReopenAppliesTheSettingsAgain) {
  // The second open must bring this value back after the test has overwritten the controller's
  // copy, although the settings did not change in between.
  app_.settings.diversity = 2;
  app_.settings.channel_mhz = 5800;
  open();
  pass(1);
  EXPECT_EQ(app_.radio->antennas.load(), 2);
  app_.radio->antennas.store(0);  // the controller rebuilt by a reopen
  open();
  pass(2);
  EXPECT_EQ(app_.radio->antennas.load(), 2);
  EXPECT_EQ(mode(), "watch");
}

TEST_F(LoopRules, LeavingTheSpectrumTabWatchesOrGoesIdle) {
  struct {
    int channel;
    char const* mode;
  } const cases[] = {{0, "idle"}, {5800, "watch"}};
  open();
  // Drops the report of the open, so the modes below come from the tab changes alone.
  app_.opened.store(false);
  double now = 1;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mode);
    app_.settings.channel_mhz = c.channel;
    app_.tab = 1;
    pass(now += 1);
    EXPECT_EQ(mode(), "sweep");
    // Leaving for another tab goes back to the saved channel; with channel 0 there is none, so the
    // controller goes idle.
    app_.tab = 2;
    pass(now += 1);
    EXPECT_EQ(mode(), c.mode);
    EXPECT_EQ(app_.last_tab, 2);
  }
  // Between other tabs nothing is asked.
  app_.tab = 3;
  pass(now += 1);
  EXPECT_EQ(mode(), "watch");
}

TEST_F(LoopRules, ScanAdoption) {
  // A scan ends when the mode is no longer "scan". The flag then drops in every row, but a channel
  // is adopted only from mode "watch" with a usable frequency. The two rows at 5658 MHz differ in
  // the starting band: A is kept, while L gives way to R. At 0 Hz even the kind "hdzero" is not
  // taken over.
  struct {
    char const* name;
    char const* text;
    char band_before;
    bool adopt_after;
    int channel;
    char band;
    bool hdzero;
  } const cases[] = {
      {"still scanning", R"({"mode":"scan"})", 'R', true, 0, 'R', false},
      {"no channel near", R"({"mode":"watch","watch_hz":5.7154e+09,"kind":"analog"})", 'R', false, 5715, 'R', false},
      {"nearest in another band", R"({"mode":"watch","watch_hz":5.7324e+09,"kind":"analog"})", 'F', false, 5732, 'R',
       false},
      {"shared by the current band", R"({"mode":"watch","watch_hz":5.8802e+09,"kind":"analog"})", 'F', false, 5880,
       'F', false},
      {"HDZero low band from R", R"({"mode":"watch","watch_hz":5.3621e+09,"kind":"hdzero"})", 'R', false, 5362, 'L',
       true},
      {"HDZero upper from A", R"({"mode":"watch","watch_hz":5.658e+09,"kind":"hdzero"})", 'A', false, 5658, 'A', true},
      {"HDZero upper from L", R"({"mode":"watch","watch_hz":5.658e+09,"kind":"hdzero"})", 'L', false, 5658, 'R', true},
      {"watch at 0", R"({"mode":"watch","watch_hz":0,"kind":"hdzero"})", 'R', false, 0, 'R', false},
      {"ended otherwise", R"({"mode":"idle","watch_hz":5.8e+09})", 'R', false, 0, 'R', false},
      {"no mode", R"({})", 'R', false, 0, 'R', false},
      {"mistyped members", R"({"mode":"watch","watch_hz":"5800","kind":7})", 'R', false, 0, 'R', false},
  };
  app_.state.store(kAdapterRunning);
  double now = 1;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each row, or a channel adopted by one row would pass for the result of
    // the next.
    app_.settings = Settings{};
    app_.settings.band = c.band_before;
    app_.adopt_scan = true;
    // A whole second between rows, so that no poll is skipped as too early.
    poll_status(app_, now += 1, [&] { return std::string(c.text); });
    EXPECT_EQ(app_.adopt_scan, c.adopt_after);
    EXPECT_EQ(app_.settings.channel_mhz, c.channel);
    EXPECT_EQ(app_.settings.band, c.band);
    EXPECT_EQ(app_.settings.hdzero, c.hdzero);
  }
}

TEST_F(LoopRules, StatusPollKeepsTheOldValueOnABadTextAndStillAdvances) {
  app_.state.store(kAdapterRunning);
  int asked = 0;
  std::string text = R"({"mode":"watch"})";
  // Captures text by reference: changing the string later changes what the next poll receives.
  auto source = [&] {
    ++asked;
    return text;
  };
  poll_status(app_, 10, source);
  EXPECT_EQ(app_.status, nlohmann::json({{"mode", "watch"}}));
  // Cut off in the middle, so parsing fails.
  text = R"({"mode":)";
  poll_status(app_, 10.2, source);  // within the period: not asked
  EXPECT_EQ(asked, 1);
  poll_status(app_, 10.3, source);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(app_.status, nlohmann::json({{"mode", "watch"}}));
  // The time moves on although the text was bad, so the next attempt waits a full period instead
  // of coming with every frame.
  EXPECT_EQ(app_.status_at, 10.3);
  // Only 0.2 s after the last poll, so the source is not called; a call would have moved status_at
  // to 10.5.
  poll_status(app_, 10.5, [&]() -> std::string { throw std::runtime_error("gone"); });
  EXPECT_EQ(app_.status_at, 10.3);
  // Now the poll is due and the source throws. The exception must stay inside the poll, with the
  // old status kept and the time advanced as for a bad text.
  poll_status(app_, 10.6, [&]() -> std::string { throw std::runtime_error("gone"); });
  EXPECT_EQ(app_.status, nlohmann::json({{"mode", "watch"}}));
  EXPECT_EQ(app_.status_at, 10.6);
}

TEST_F(LoopRules, SpectrumPollOnlyOnTheSpectrumTabWhileRunning) {
  int asked = 0;
  auto source = [&] {
    ++asked;
    return std::string(R"({"bins":[1.5]})");
  };
  app_.tab = 1;
  // Tab and last tab agree, so no tab change is seen and the polling is tested alone.
  app_.last_tab = 1;
  spectrum_tab_rule(app_, 1, source);  // adapter away
  EXPECT_EQ(asked, 0);
  app_.state.store(kAdapterRunning);
  spectrum_tab_rule(app_, 2, source);
  // 0.15 s after the previous poll is too early, so the count stays at 1.
  spectrum_tab_rule(app_, 2.15, source);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(app_.spectrum, nlohmann::json::parse(R"({"bins":[1.5]})"));
  spectrum_tab_rule(app_, 2.3, [] { return std::string("not json"); });
  EXPECT_EQ(app_.spectrum, nlohmann::json::parse(R"({"bins":[1.5]})"));
  EXPECT_EQ(app_.spectrum_at, 2.3);
  app_.tab = 0;
  app_.last_tab = 0;
  // Long past the period, so the tab is what holds the poll back.
  spectrum_tab_rule(app_, 5, source);
  EXPECT_EQ(asked, 1);
}

// ---- frame sink and upload ----

std::vector<uint32_t> numbered(int width, int height, uint32_t base) {
  std::vector<uint32_t> px(size_t(width) * size_t(height));
  // Each pixel gets its own value, row after row. With a base of 1 or more none is 0, so a written
  // pixel can be told from a zeroed one.
  for (size_t i = 0; i < px.size(); ++i) px[i] = base + uint32_t(i);
  return px;
}

// Takes the four bytes as one number, in the same byte order in which numbered() laid them out.
// The position is not checked, so x and y must lie inside the picture.
uint32_t pixel(Picture const& pic, int x, int y) {
  uint32_t v = 0;
  std::memcpy(&v, pic.rgba.data() + (size_t(y) * size_t(pic.width) + size_t(x)) * 4, 4);
  return v;
}

TEST(FrameSink, SizeChangeResizesZeroesAndRedefinesTheTexture) {
  Picture pic;
  UploadState up;
  FakeTexture tex;
  const auto ntsc = numbered(720, 480, 1);
  store_frame(pic, {ntsc.data(), 720, 480, 0, 480}, 1.0);
  upload_picture(pic, up, tex);
  EXPECT_EQ(tex.defines, 1);
  // The next picture is PAL; only its first rows came so far.
  const auto pal = numbered(720, 576, 1);
  // Rows 0 to 9: the end row is not included. The buffer still takes the full PAL size at once,
  // and row 10 onwards must be zero rather than left over from the NTSC picture.
  store_frame(pic, {pal.data(), 720, 576, 0, 10}, 2.0);
  EXPECT_EQ(pic.rgba.size(), 720u * 576 * 4);
  EXPECT_EQ(pixel(pic, 0, 9), pal[9 * 720]);
  EXPECT_EQ(pixel(pic, 5, 10), 0u);
  EXPECT_EQ(pixel(pic, 719, 575), 0u);
  EXPECT_EQ(pic.time, 2.0);
  upload_picture(pic, up, tex);
  EXPECT_EQ(tex.defines, 2);
  EXPECT_EQ(tex.replaces, 0);
  EXPECT_EQ(up.width, 720);
  EXPECT_EQ(up.height, 576);
}

TEST(FrameSink, RowRangesBuildTheFrameInPlace) {
  Picture pic;
  UploadState up;
  FakeTexture tex;
  const auto frame = numbered(720, 480, 7);
  const uint64_t before = pic.updates;
  store_frame(pic, {frame.data(), 720, 480, 0, 100}, 1.0);
  // Uploading between the two parts makes the texture at full size now, so the second part has to
  // arrive as a replace.
  upload_picture(pic, up, tex);
  // The pointer is to the top of the whole frame, not to row 100: the row range selects from both
  // source and picture.
  store_frame(pic, {frame.data(), 720, 480, 100, 480}, 1.1);
  EXPECT_EQ(pic.updates, before + 2);
  EXPECT_EQ(std::memcmp(pic.rgba.data(), frame.data(), pic.rgba.size()), 0);
  upload_picture(pic, up, tex);
  EXPECT_EQ(tex.defines, 1);
  EXPECT_EQ(tex.replaces, 1);
  EXPECT_EQ(std::memcmp(tex.pixels.data(), frame.data(), tex.pixels.size()), 0);
  // Nothing new: nothing uploaded.
  upload_picture(pic, up, tex);
  EXPECT_EQ(tex.defines + tex.replaces, 2);
}

TEST(FrameSink, RowRangesAreClampedToThePicture) {
  struct {
    char const* name;
    int from, to;
    // Half-open like from and to, so 0, 0 means that no row is written.
    int first, last;  // rows that must hold the frame; the rest stay zero
  } const cases[] = {
      {"negative start", -5, 10, 0, 10},
      {"end beyond the height", 470, 900, 470, 480},
      {"wholly outside", 500, 900, 0, 0},
      {"reversed", 300, 200, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Picture pic;
    const auto frame = numbered(720, 480, 1);
    store_frame(pic, {frame.data(), 720, 480, c.from, c.to}, 1.0);
    // Must hold before the loop, since pixel() reads without a bounds check.
    ASSERT_EQ(pic.rgba.size(), frame.size() * 4);
    for (int y = 0; y < 480; ++y) {
      const bool inside = y >= c.first && y < c.last;
      ASSERT_EQ(pixel(pic, 3, y), inside ? frame[size_t(y) * 720 + 3] : 0u) << "row " << y;
    }
    // A range that leaves no rows still counts as an update.
    EXPECT_EQ(pic.updates, 1u);
  }
}

TEST(FrameSink, ClearedPictureEmptiesTheTextureSize) {
  UploadState up;
  FakeTexture tex;
  const auto frame = numbered(16, 8, 1);
  // Uses the global picture because clear_picture() works on that one.
  store_frame(g_pic, {frame.data(), 16, 8, 0, 8}, 1.0);
  upload_picture(g_pic, up, tex);
  EXPECT_EQ(up.width, 16);
  clear_picture();
  upload_picture(g_pic, up, tex);
  EXPECT_EQ(up.width, 0);
  EXPECT_EQ(up.height, 0);
  // Forgetting the size makes no call to the texture, so the one define from before is still the
  // total.
  EXPECT_EQ(tex.defines + tex.replaces, 1);
  // The same size again after a clear is defined anew.
  store_frame(g_pic, {frame.data(), 16, 8, 0, 8}, 2.0);
  upload_picture(g_pic, up, tex);
  EXPECT_EQ(tex.defines, 2);
  clear_picture();
}

TEST(FrameSink, ABrokenFrameIsAnEmptyPicture) {
  Picture pic;
  // The width is negative and there is no pixel data, so the frame must be refused before its size
  // is used or the pointer read.
  store_frame(pic, {nullptr, -3, 5, 0, 5}, 1.0);
  EXPECT_EQ(pic.width, 0);
  EXPECT_TRUE(pic.rgba.empty());
  UploadState up;
  FakeTexture tex;
  upload_picture(pic, up, tex);
  EXPECT_EQ(tex.defines + tex.replaces, 0);
}

}  // namespace
}  // namespace tovarin
