// The spectrum plot: its geometry and texts as tables, and what the drawing
// does with levels, signals and clicks on carriers.

#include "app/ui_plot.h"

#include "app/ui_common.h"

#include "tests/app/temp_home.h"
#include "tests/app/ui_harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovarin::test {
namespace {

// Tests the plot in two layers. The tables call its helper functions directly, with no window, and
// fix ranges, pixel positions and texts as literal values. The drawing and click tests then run
// the whole plot in a headless UI frame and read the result back, either from the vertices of one
// colour in the background draw list or from the App fields a click changes. Those later tests
// take their expected pixels from plot_area itself, so they are only as right as the literal
// pixels checked in the PlotArea table.
nlohmann::json parse(char const* text) { return nlohmann::json::parse(text); }

// The big view of a 1280 x 800 window beside a 420-pixel panel.
const ImVec2 kViewMin(420, 0);
// With this view plot_area leaves margins of 50 pixels left, 60 above, 40 right and 86 below,
// giving an area from (470, 60) to (1240, 714).
const ImVec2 kViewMax(1280, 800);

// Only 'L' selects the low range; every other letter here, even an unknown one, falls to the upper
// range. The two overlap between 5635 and 5640 MHz.
TEST(PlotRange, LowBandOrUpperBand) {
  struct {
    char band;
    double lo, hi;
  } const cases[] = {{'L', 5340, 5640}, {'R', 5635, 5955}, {'F', 5635, 5955}, {'?', 5635, 5955}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.band);
    EXPECT_EQ(plot_range(c.band).lo, c.lo);
    EXPECT_EQ(plot_range(c.band).hi, c.hi);
  }
}

// The top is the highest level plus 5, rounded up to a ten, never under 30 and never over 1000. So
// 31 gives 36 and then 40, while 35 gives exactly 40 and is not pushed on to 50. Input without a
// single numeric level gets the 30 of an empty plot.
TEST(PlotTop, ThirtyOrHighestPlusFiveRoundedUp) {
  struct {
    char const* name;
    char const* spectrum;
    double top;
  } const cases[] = {
      {"no data", "{}", 30},
      {"not an object", "[1,2]", 30},
      {"db not an array", R"({"db":{"a":1}})", 30},
      {"empty db", R"({"db":[]})", 30},
      {"highest 31", R"({"db":[3,31.0,null]})", 40},
      {"highest 25", R"({"db":[25]})", 30},
      {"plus five lands on 40", R"({"db":[35]})", 40},
      {"only nulls", R"({"db":[null,null]})", 30},
      {"negative levels", R"({"db":[-40]})", 30},
      {"absurd level is capped", R"({"db":[1e300]})", 1000},
      {"strings are no levels", R"({"db":["99"]})", 30},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5635 is only the fallback for a missing first_mhz and has no influence on the top.
    EXPECT_EQ(plot_top(plot_levels(parse(c.spectrum), 5635)), c.top);
  }
}

// Both ends are included, so a top of 30 has four lines. A huge top is cut at 1000, which gives 0,
// 10, ... 1000: 101 lines.
TEST(PlotGrid, DbLinesEveryTenUpToTheTop) {
  EXPECT_EQ(plot_db_lines(30), (std::vector<int>{0, 10, 20, 30}));
  EXPECT_EQ(plot_db_lines(40), (std::vector<int>{0, 10, 20, 30, 40}));
  // The loop stays bounded whatever top it is handed.
  EXPECT_EQ(plot_db_lines(1e300).size(), 101u);
}

// Lines stand on multiples of 50, not at steps from the range's start: 5635 is followed by 5650,
// and the last one under 5955 is 5950.
TEST(PlotGrid, MhzLinesEveryFiftyInsideTheRange) {
  EXPECT_EQ(plot_mhz_lines(plot_range('R')), (std::vector<int>{5650, 5700, 5750, 5800, 5850, 5900, 5950}));
  EXPECT_EQ(plot_mhz_lines(plot_range('L')), (std::vector<int>{5350, 5400, 5450, 5500, 5550, 5600}));
}

TEST(PlotArea, MapsMhzAndDbOntoTheArea) {
  const PlotArea a = plot_area(kViewMin, kViewMax, plot_range('R'), 30);
  EXPECT_EQ(a.min.x, 470);
  EXPECT_EQ(a.min.y, 60);
  EXPECT_EQ(a.max.x, 1240);
  EXPECT_EQ(a.max.y, 714);
  EXPECT_FALSE(a.too_small());
  // The 770 pixels of width hold 320 MHz, about 2.406 pixels each, so 5700 lies 65 MHz or 156.4
  // pixels right of 470.
  EXPECT_FLOAT_EQ(a.x(5635), 470);
  EXPECT_FLOAT_EQ(a.x(5955), 1240);
  EXPECT_NEAR(a.x(5700), 626.4, 0.05);
  // Pixels grow downwards while dB grow upwards. The 654 pixels of height hold 30 dB, 21.8 each,
  // so 15 dB lies 327 pixels above 714.
  EXPECT_FLOAT_EQ(a.y(0), 714);
  EXPECT_FLOAT_EQ(a.y(15), 387);
  EXPECT_FLOAT_EQ(a.y(30), 60);
  EXPECT_FLOAT_EQ(a.y(45), 60);   // above the top: at the top edge
  EXPECT_FLOAT_EQ(a.y(-8), 714);  // negative: at the bottom edge
  // mhz_at undoes x, which the click tests rely on; the tolerance allows for the pixel being a
  // float.
  EXPECT_NEAR(a.mhz_at(a.x(5812.5)), 5812.5, 1e-3);
}

// The margins take 90 pixels of the width and 146 of the height. A view 140 wide therefore leaves
// exactly 50, which is still enough, and one 195 high leaves 49, which is not.
TEST(PlotArea, TooSmallUnderFiftyPixelsEitherWay) {
  struct {
    ImVec2 view_max;
    bool too_small;
  } const cases[] = {
      {ImVec2(420 + 139, 800), true},   // 49 wide
      {ImVec2(420 + 140, 800), false},  // 50 wide
      {ImVec2(1280, 195), true},        // 49 high
      {ImVec2(1280, 196), false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(plot_area(kViewMin, c.view_max, plot_range('R'), 30).too_small(), c.too_small) << c.view_max.x << " x "
                                                                                              << c.view_max.y;
  }
}

// A run is a stretch of neighbouring bins that all have a level and lie inside the range, both
// ends included. A bin keeps its place in the array whatever precedes it: with 0.5 MHz bins from
// 5700, the level at index 3 after a null sits at 5701.5. Runs of a single point are dropped,
// since a line needs two.
TEST(PlotRuns, NullsAndOutOfRangeBinsEndARun) {
  const PlotArea a = plot_area(kViewMin, kViewMax, plot_range('R'), 30);
  struct {
    char const* name;
    char const* spectrum;
    std::vector<std::vector<double>> runs;  // MHz of each run's points
  } const cases[] = {
      {"a lone bin draws nothing", R"({"first_mhz":5700,"bin_mhz":1,"db":[10,null,12,14]})", {{5702, 5703}}},
      {"bins below lo are left out", R"({"first_mhz":5632,"bin_mhz":1,"db":[5,5,5,5,5,5]})", {{5635, 5636, 5637}}},
      {"bins above hi are left out", R"({"first_mhz":5953,"bin_mhz":1,"db":[5,5,5,5,5]})", {{5953, 5954, 5955}}},
      {"two runs", R"({"first_mhz":5700,"bin_mhz":0.5,"db":[1,2,null,3,4,5]})", {{5700, 5700.5}, {5701.5, 5702, 5702.5}}},
      {"all outside", R"({"first_mhz":5000,"bin_mhz":0.5,"db":[1,2,3]})", {}},
      {"first and bin by default", R"({"db":[1,2]})", {{5635, 5635.5}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = plot_runs(plot_levels(parse(c.spectrum), 5635), a);
    // Sizes are asserted before indexing, because a shorter expected list would otherwise be read
    // past its end.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
      ASSERT_EQ(runs[r].size(), c.runs[r].size());
      // The expected MHz go through the same mapping as the plot, so a failure here means a wrong
      // bin, not a wrong scale.
      for (size_t i = 0; i < runs[r].size(); ++i) EXPECT_FLOAT_EQ(runs[r][i].x, a.x(c.runs[r][i]));
    }
  }
}

// The DJI model picks the plan only when marks is 1, and a model outside 0 to 2 gets the plan of
// model 0. The band letter matters for the analog and HDZero plans. Unknown marks behave as
// analog, so 9 with band F gives F1 to F8.
TEST(PlotMarkers, PlansByMarksAndModel) {
  struct {
    char const* name;
    int marks, dji_model;
    char band;
    // Exactly two entries: the first marker and the last one.
    std::vector<std::pair<std::string, double>> first_and_last;
    size_t count;
  } const cases[] = {
      {"analog R", 0, 0, 'R', {{"R1", 5658}, {"R8", 5917}}, 8},
      {"analog E", 0, 0, 'E', {{"E1", 5705}, {"E8", 5945}}, 8},
      {"DJI V1/V2", 1, 0, 'R', {{"CH1", 5660}, {"CH8", 5839}}, 8},
      {"DJI O3", 1, 1, 'R', {{"CH1", 5768.5}, {"40M", 5794.5}}, 4},
      {"DJI O4", 1, 2, 'R', {{"CH1", 5768.5}, {"40/60M", 5794.5}}, 4},
      {"DJI model out of range", 1, 7, 'R', {{"CH1", 5660}, {"CH8", 5839}}, 8},
      {"DJI model negative", 1, -1, 'R', {{"CH1", 5660}, {"CH8", 5839}}, 8},
      {"HDZero R", 2, 0, 'R', {{"R1", 5658}, {"F4", 5800}}, 12},
      {"HDZero L", 2, 0, 'L', {{"L1", 5362}, {"L8", 5621}}, 8},
      {"unknown marks", 9, 0, 'F', {{"F1", 5740}, {"F8", 5880}}, 8},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = plot_markers(c.marks, c.dji_model, c.band);
    // The count is asserted first, as front() and back() on an empty vector are undefined.
    ASSERT_EQ(m.size(), c.count);
    EXPECT_EQ(m.front().label, c.first_and_last[0].first);
    EXPECT_EQ(m.front().mhz, c.first_and_last[0].second);
    EXPECT_EQ(m.back().label, c.first_and_last[1].first);
    EXPECT_EQ(m.back().mhz, c.first_and_last[1].second);
  }
}

// The result is an index into the hits, or -1 for none. Both comparisons are strict: a distance of
// exactly 6 MHz is out while 5.9 is in, and an equally near later hit does not replace an earlier
// one. With hits 4 and 1 MHz away the second wins although it is listed later.
TEST(PlotPick, NearestWithinSixMhzFirstOfEquals) {
  struct {
    char const* name;
    std::vector<Hit> hits;
    double mhz;
    int pick;
  } const cases[] = {
      {"none", {}, 5800, -1},
      {"two MHz either side: the first listed", {{5798, "a"}, {5802, "b"}}, 5800, 0},
      {"either side, other order", {{5802, "b"}, {5798, "a"}}, 5800, 0},
      {"nearer wins", {{5796, ""}, {5801, ""}}, 5800, 1},
      {"six MHz is too far", {{5806, ""}}, 5800, -1},
      {"just inside", {{5805.9, ""}}, 5800, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plot_pick(c.hits, c.mhz), c.pick);
  }
}

// An empty kind counts as analog. A kind that is not known keeps its own word as the text, is
// greyed and cannot be watched. The match is case-sensitive, so "Analog" ends up in that group
// even though its text looks the same.
TEST(PlotCarriers, KindDecidesSystemColourAndClick) {
  struct {
    char const* kind;
    char const* text;
    bool decodable, hdzero;
    ImU32 colour;
  } const cases[] = {
      {"", "Analog", true, false, kLive},
      {"analog", "Analog", true, false, kLive},
      {"hdzero", "HDZero", true, true, kLive},
      {"hdzero_narrow", "HDZero", true, true, kLive},
      {"dji", "dji", false, false, kGrey},
      {"wifi", "wifi", false, false, kGrey},
      {"digital", "digital", false, false, kGrey},
      {"Analog", "Analog", false, false, kGrey},  // only the exact word
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    const CarrierSystem s = carrier_system(c.kind);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.decodable, c.decodable);
    EXPECT_EQ(s.hdzero, c.hdzero);
    // The colour goes with decodable in every row, so a live dot promises that a click will do
    // something.
    EXPECT_EQ(carrier_colour(c.kind), c.colour);
  }
}

// Unknown and empty kinds share the faint white of "digital". The drawing tests find a box by its
// exact colour, alpha included, so a change here has to be made there as well.
TEST(PlotSignals, BoxColourByKind) {
  struct {
    char const* kind;
    ImU32 colour;
  } const cases[] = {
      {"wifi", IM_COL32(90, 140, 255, 40)},          {"dji", IM_COL32(200, 90, 255, 45)},
      {"hdzero", IM_COL32(60, 220, 200, 45)},        {"hdzero_narrow", IM_COL32(60, 220, 200, 45)},
      {"digital", IM_COL32(255, 255, 255, 30)},      {"wifi6", IM_COL32(255, 255, 255, 30)},
      {"", IM_COL32(255, 255, 255, 30)},
  };
  for (auto const& c : cases) EXPECT_EQ(signal_colour(c.kind), c.colour) << c.kind;
}

// With a carrier, the text shows the carrier's own frequency, not the mouse's: 5881 under the
// mouse still reads 5880. The band decides between names for one frequency, so 5880 is R7 in band
// R and F8 in band F. Without a channel near, the rounded MHz stands in for the name.
TEST(PlotTexts, TooltipsAndTitle) {
  const Hit analog{5880.4, ""};
  const Hit dji{5660.2, "dji"};
  const Hit narrow{5917.0, "hdzero_narrow"};
  const Hit odd{5700.0, "analog"};
  struct {
    char const* name;
    Hit const* hit;
    double mhz;
    char band;
    char const* text;
  } const cases[] = {
      {"analog carrier, band R", &analog, 5881, 'R', "Analog R7  5880 MHz  -  click to watch"},
      {"analog carrier, band F", &analog, 5881, 'F', "Analog F8  5880 MHz  -  click to watch"},
      {"DJI carrier", &dji, 5660, 'R', "dji R1  5660 MHz  -  cannot be decoded"},
      {"HDZero narrow", &narrow, 5917, 'R', "HDZero R8  5917 MHz  -  click to watch"},
      {"no channel near the carrier", &odd, 5700, 'R', "Analog 5700  5700 MHz  -  click to watch"},
      {"no carrier, no channel", nullptr, 5700.2, 'R', "5700 MHz (5700)"},
      {"no carrier, on a channel", nullptr, 5657.6, 'R', "5658 MHz (R1)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plot_tooltip(c.hit, c.mhz, c.band), c.text);
  }
  // An unknown kind is printed as it is, so a 300-letter one makes a text far longer than any real
  // tooltip.
  const std::string long_kind(300, 'k');
  const Hit huge{5800, long_kind};
  EXPECT_EQ(plot_tooltip(&huge, 5800, 'R').size(), 119u);  // cut to its buffer

  EXPECT_EQ(plot_title(plot_range('R'), 2), "Spectrum 5635-5955 MHz   (passes: 2)");
  EXPECT_EQ(plot_title(plot_range('L'), 0), "Spectrum 5340-5640 MHz   (passes: 0)");
}

// Entries that are not numbers become NaN instead of being removed, so the bins after them keep
// their frequency. A boolean is not taken as a number.
TEST(PlotLevels, ReadsFirstBinAndLevels) {
  const PlotLevels l = plot_levels(parse(R"({"first_mhz":5600.5,"bin_mhz":0.25,"db":[1.5,null,"x",true]})"), 5635);
  ASSERT_TRUE(l.has_data);
  EXPECT_EQ(l.first_mhz, 5600.5);
  EXPECT_EQ(l.bin_mhz, 0.25);
  ASSERT_EQ(l.db.size(), 4u);
  EXPECT_EQ(l.db[0], 1.5f);
  EXPECT_TRUE(std::isnan(l.db[1]));
  EXPECT_TRUE(std::isnan(l.db[2]));
  EXPECT_TRUE(std::isnan(l.db[3]));
  // Values of the wrong type fall back as missing ones do: the start to the caller's 5340 and the
  // bin width to 0.5 MHz.
  const PlotLevels wrong = plot_levels(parse(R"({"first_mhz":"5600","bin_mhz":null,"db":[1]})"), 5340);
  EXPECT_EQ(wrong.first_mhz, 5340);
  EXPECT_EQ(wrong.bin_mhz, 0.5);
}

// ---- drawing ----

struct Vertices {
  size_t count = 0;
  // The limits start inverted, so the first matching vertex sets all four. With a count of 0 they
  // keep these values and mean nothing, so check the count first.
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
};

// The background draw list's vertices of one colour.
Vertices of_colour(ImU32 colour) {
  Vertices v;
  // Called after a frame has been drawn: ImGui keeps the list's contents until the next frame
  // begins.
  ImDrawList const* dl = ImGui::GetBackgroundDrawList();
  for (ImDrawVert const& p : dl->VtxBuffer) {
    // The whole packed colour must match. Shapes that share a colour are counted together, and
    // their limits span all of them.
    if (p.col != colour) continue;
    ++v.count;
    v.min_x = std::min(v.min_x, p.pos.x);
    v.max_x = std::max(v.max_x, p.pos.x);
    v.min_y = std::min(v.min_y, p.pos.y);
    v.max_y = std::max(v.max_y, p.pos.y);
  }
  return v;
}

// Draws the plot alone, without the panel, into the fixed view. Members are built in the order
// they are declared, so the temporary home exists before the App and is removed after it; settings
// saved by a click land there.
class PlotDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain fills: four vertices a quad, so shapes can be counted.
    ImGui::GetStyle().AntiAliasedFill = false;
    // Without smoothing a line segment is one quad as well, which the grid count depends on.
    ImGui::GetStyle().AntiAliasedLines = false;
    // A click on a decodable carrier switches to tab 0, so starting elsewhere makes the switch
    // visible.
    app_.tab = 1;
  }
  void draw() { draw_spectrum_plot(app_, kViewMin, kViewMax); }
  void frame() {
    ui_.frame([&] { draw(); });
  }
  // Assumes a top of 30, which holds while no level is above 25. With higher levels the x
  // positions stay right but the y positions do not. It follows the current band, so set that
  // first.
  PlotArea area() const { return plot_area(kViewMin, kViewMax, plot_range(app_.settings.band), 30); }

  TempHome home_;
  UiHarness ui_;
  App app_;
};

// The view is 80 pixels wide and the side margins alone need 90. The spectrum has levels, a
// carrier and a signal, so the single quad shows that nothing else is drawn in so little room.
TEST_F(PlotDrawing, UnderFiftyPixelsOnlyTheBackground) {
  app_.spectrum = parse(R"({"db":[5,6,7],"carriers":[{"mhz":5700,"snr":3}],"signals":[{"lo_mhz":5640,"hi_mhz":5700}]})");
  ui_.frame([&] { draw_spectrum_plot(app_, ImVec2(1200, 0), ImVec2(1280, 800)); });
  ImDrawList const* dl = ImGui::GetBackgroundDrawList();
  ASSERT_EQ(dl->VtxBuffer.Size, 4);
  for (ImDrawVert const& p : dl->VtxBuffer) EXPECT_EQ(p.col, IM_COL32(14, 15, 20, 255));
}

TEST_F(PlotDrawing, SpectrumExampleDrawsEveryPart) {
  app_.spectrum = parse(
      R"({"first_mhz":5635.0,"bin_mhz":0.5,"at_mhz":5650.0,"at_width_mhz":33.0,"sweeps":2,"db":[3.1,null,4.0],)"
      R"("carriers":[{"mhz":5660.2,"width":18.5,"snr":21.4,"kind":"dji"}],)"
      R"("signals":[{"lo_mhz":5650.0,"hi_mhz":5670.0,"kind":"dji","label":"DJI","active":true}]})");
  frame();
  const PlotArea a = area();
  // No two neighbouring levels: no trace, and no "Sweeping..." either.
  EXPECT_EQ(of_colour(IM_COL32(250, 140, 50, 255)).count, 0u);
  EXPECT_EQ(of_colour(IM_COL32(245, 115, 25, 50)).count, 0u);
  const Vertices box = of_colour(IM_COL32(200, 90, 255, 45));
  EXPECT_EQ(box.count, 4u);
  EXPECT_FLOAT_EQ(box.min_x, a.x(5650));
  EXPECT_FLOAT_EQ(box.max_x, a.x(5670));
  // The bar marks the part being received: 5650 plus or minus half of 33, so 5633.5 to 5666.5, cut
  // at the left edge and 4 pixels high along the bottom.
  const Vertices bar = of_colour(IM_COL32(245, 115, 25, 200));
  EXPECT_EQ(bar.count, 4u);
  EXPECT_FLOAT_EQ(bar.min_x, a.min.x);  // 5633.5 lies left of the range
  EXPECT_FLOAT_EQ(bar.max_x, a.x(5666.5));
  EXPECT_FLOAT_EQ(bar.min_y, a.max.y - 4);
  // The dot is round, so its centre is taken from the middle of its limits. Any other shape or
  // text in this grey would shift that centre.
  const Vertices dot = of_colour(kGrey);
  EXPECT_GT(dot.count, 0u);
  EXPECT_NEAR((dot.min_x + dot.max_x) / 2, a.x(5660.2), 0.5);
  EXPECT_NEAR((dot.min_y + dot.max_y) / 2, a.y(21.4), 0.5);
}

TEST_F(PlotDrawing, TraceAreaQuadsFollowTheRuns) {
  // Bins 5632..5637 at 1 MHz: three below lo are left out, then three
  // points, a null, and two more: 2 + 1 neighbouring pairs.
  app_.spectrum = parse(R"({"first_mhz":5632,"bin_mhz":1,"db":[9,9,9,5,6,7,null,8,9]})");
  frame();
  const PlotArea a = area();
  const Vertices fill = of_colour(IM_COL32(245, 115, 25, 50));
  // Each pair of neighbours fills one quad: 5635-5636, 5636-5637 and 5639-5640. The gap at 5638
  // gets none.
  EXPECT_EQ(fill.count, 3u * 4u);
  EXPECT_FLOAT_EQ(fill.min_x, a.x(5635));
  EXPECT_FLOAT_EQ(fill.max_x, a.x(5640));
  EXPECT_FLOAT_EQ(fill.max_y, a.max.y);
  const Vertices line = of_colour(IM_COL32(250, 140, 50, 255));
  EXPECT_GT(line.count, 0u);
  // The line has a thickness, so its vertices may reach a little left of the area.
  EXPECT_GE(line.min_x, a.min.x - 1);
}

// A signal partly outside is narrowed to the visible part, and one wholly outside is skipped.
// Entries without limits or of the wrong type are skipped too, and do not stop the valid ones from
// being drawn.
TEST_F(PlotDrawing, SignalsAreCutToTheArea) {
  app_.spectrum = parse(R"({"signals":[{"lo_mhz":5600,"hi_mhz":5660,"kind":"hdzero","label":"HDZero"},)"
                        R"({"lo_mhz":5960,"hi_mhz":5990,"kind":"wifi"},{"kind":"digital"},7]})");
  frame();
  const PlotArea a = area();
  const Vertices box = of_colour(IM_COL32(60, 220, 200, 45));
  EXPECT_EQ(box.count, 4u);
  EXPECT_FLOAT_EQ(box.min_x, a.min.x);
  EXPECT_FLOAT_EQ(box.max_x, a.x(5660));
  EXPECT_EQ(of_colour(IM_COL32(90, 140, 255, 40)).count, 0u);    // entirely outside
  EXPECT_EQ(of_colour(IM_COL32(255, 255, 255, 30)).count, 0u);   // 0..0 MHz, and not an object
}

// The level of 1e300 would ask for endless grid lines. The top is capped at 1000, so 101 lines of
// four vertices remain, whatever the carrier and the tuning bar hold.
TEST_F(PlotDrawing, AbsurdLevelsKeepTheGridBounded) {
  app_.spectrum = parse(R"({"db":[1e300,-1e300,5],"carriers":[{"mhz":5700,"snr":1e300}],"at_mhz":1e300,"at_width_mhz":1e300})");
  frame();
  // 0, 10, ... 1000 dB.
  EXPECT_EQ(of_colour(IM_COL32(255, 255, 255, 18)).count, 101u * 4u);
}

TEST_F(PlotDrawing, HugeArraysAreDrawnWithinTheDrawList) {
  // 0.001 MHz bins: 320,000 of them would lie inside the range.
  nlohmann::json db = nlohmann::json::array();
  // Every fifth level is null, which breaks the trace into many runs of four points.
  for (int i = 0; i < 100000; ++i) db.push_back(i % 5 == 0 ? nlohmann::json() : nlohmann::json(i % 40));
  nlohmann::json carriers = nlohmann::json::array();
  nlohmann::json signals = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    // All thousand carriers and signals lie between 5640 and about 5941 MHz, inside the range, so
    // none drops out for its position.
    carriers.push_back({{"mhz", 5640 + i * 0.3}, {"snr", i % 30}});
    signals.push_back({{"lo_mhz", 5640 + i * 0.3}, {"hi_mhz", 5641 + i * 0.3}, {"kind", "wifi"}, {"label", "W"}});
  }
  app_.spectrum = {{"first_mhz", 5635.0}, {"bin_mhz", 0.001}, {"db", db}, {"carriers", carriers}, {"signals", signals}};
  // Smoothed edges, as in the window: the most vertices.
  ImGui::GetStyle().AntiAliasedFill = true;
  ImGui::GetStyle().AntiAliasedLines = true;
  frame();
  // The levels are cut to the first 4096 bins, about 4.1 MHz at this width, and the trace is still
  // drawn from them.
  EXPECT_EQ(plot_levels(app_.spectrum, 5635).db.size(), 4096u);
  EXPECT_GT(of_colour(IM_COL32(250, 140, 50, 255)).count, 0u);
}

TEST_F(PlotDrawing, NoDataShowsSweepingOrNoAdapter) {
  // Text vertices carry the text colour; only these texts use this grey.
  frame();
  const size_t no_adapter = of_colour(kGrey).count;
  EXPECT_EQ(no_adapter, 9u * 4u);  // "No adapter": nine glyph quads (a blank draws none)
  // The text depends on the adapter's state alone here, as the spectrum stays empty in both
  // frames.
  app_.state.store(kAdapterRunning);
  frame();
  EXPECT_EQ(of_colour(kGrey).count, 11u * 4u);  // "Sweeping..."
}

class PlotClick : public PlotDrawing {
 protected:
  // A click on the plot at the carrier's frequency, half-way up.
  void click_at(double mhz) {
    // The area is worked out before the click from the band as it stands now, so a test must set
    // the band before calling this.
    const PlotArea a = area();
    ui_.click(a.x(mhz), (a.min.y + a.max.y) / 2, [&] { draw(); });
  }
};

// The carrier is turned into a channel: its frequency is replaced by that of the nearest channel,
// or rounded if none is near, so 5713.2 becomes 5713. The band is kept when it names that channel,
// as F does for 5880. Band A does not have 5917, so it changes to R.
TEST_F(PlotClick, DecodableCarriersBecomeTheSavedChannel) {
  struct {
    char const* name;
    char const* kind;
    double mhz;
    char band_before;
    bool hdzero;
    int channel;
    char band;
  } const cases[] = {
      {"analog with band F", "", 5880.4, 'F', false, 5880, 'F'},
      {"analog with band R", "", 5880.4, 'R', false, 5880, 'R'},
      {"analog kind", "analog", 5880.4, 'R', false, 5880, 'R'},
      {"HDZero narrow", "hdzero_narrow", 5917.2, 'A', true, 5917, 'R'},
      {"no channel near", "", 5713.2, 'R', false, 5713, 'R'},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings = Settings{};
    app_.settings.band = c.band_before;
    // Starts from the opposite value, so the expected one can only come from the click.
    app_.settings.hdzero = !c.hdzero;
    app_.tab = 1;
    app_.select_tab = -1;
    nlohmann::json carrier = {{"mhz", c.mhz}, {"snr", 12.0}};
    // An empty kind in the table leaves the key out, to cover a carrier that has none.
    if (*c.kind != '\0') carrier["kind"] = c.kind;
    app_.spectrum = {{"carriers", nlohmann::json::array({carrier})}};
    // One MHz beside the carrier, to show that the pick snaps to it and that the mouse's own
    // frequency is not saved.
    click_at(c.mhz + 1);
    EXPECT_EQ(app_.settings.channel_mhz, c.channel);
    EXPECT_EQ(app_.settings.band, c.band);
    EXPECT_EQ(app_.settings.hdzero, c.hdzero);
    EXPECT_EQ(app_.tab, 0);
    EXPECT_EQ(app_.select_tab, 0);
  }
  // Saved too.
  const auto saved = nlohmann::json::parse(read_file(home_.app_dir() + "/settings.json"));
  // Each case overwrites the file, so only the last one's channel is found.
  EXPECT_EQ(saved.value("channel_mhz", 0), 5713);
}

// A channel of 0 is the default, so it staying 0 shows that the click chose nothing. A grey
// carrier ignores a direct hit, and 6.5 MHz is beyond the reach of the pick.
TEST_F(PlotClick, UndecodableOrFarCarriersChangeNothing) {
  struct {
    char const* name;
    char const* carriers;
    double at;
  } const cases[] = {
      {"dji", R"([{"mhz":5800.0,"snr":5.0,"kind":"dji"}])", 5800},
      {"wifi", R"([{"mhz":5800.0,"snr":5.0,"kind":"wifi"}])", 5801},
      {"too far", R"([{"mhz":5800.0,"snr":5.0}])", 5806.5},
      {"outside the range", R"([{"mhz":5630.0,"snr":5.0}])", 5636},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings = Settings{};
    app_.tab = 1;
    app_.select_tab = -1;
    app_.spectrum = {{"carriers", nlohmann::json::parse(c.carriers)}};
    click_at(c.at);
    EXPECT_EQ(app_.settings.channel_mhz, 0);
    EXPECT_EQ(app_.tab, 1);
    EXPECT_EQ(app_.select_tab, -1);
  }
}

TEST_F(PlotClick, TheFirstOfTwoEquallyNearCarriersIsTaken) {
  // Half-way across the area lies exactly 5795 MHz; 5793 reads as B4
  // (5790) and 5797 as F4 (5800).
  const PlotArea a = area();
  const float x = (a.min.x + a.max.x) / 2;
  // Must be exact: the slightest rounding would make one carrier nearer, and the order of the list
  // would no longer decide.
  ASSERT_EQ(a.mhz_at(x), 5795.0);
  struct {
    char const* carriers;
    int channel;
  } const cases[] = {
      {R"([{"mhz":5793.0,"snr":5.0},{"mhz":5797.0,"snr":5.0}])", 5790},
      {R"([{"mhz":5797.0,"snr":5.0},{"mhz":5793.0,"snr":5.0}])", 5800},
  };
  for (auto const& c : cases) {
    app_.settings = Settings{};
    app_.spectrum = {{"carriers", nlohmann::json::parse(c.carriers)}};
    // Only the order differs between the cases, and the saved channel changes with it: 5793
    // becomes 5790 and 5797 becomes 5800.
    ui_.click(x, 300, [&] { draw(); });
    EXPECT_EQ(app_.settings.channel_mhz, c.channel) << c.carriers;
  }
}

// The area ends at 714, so a click at 743 still counts and one at 745 does not. This lets the
// scale below the area be clicked as well.
TEST_F(PlotClick, HoverStripReachesThirtyPixelsBelowTheArea) {
  app_.spectrum = parse(R"({"carriers":[{"mhz":5800.0,"snr":5.0}]})");
  const PlotArea a = area();
  ui_.click(a.x(5800), a.max.y + 29, [&] { draw(); });
  EXPECT_EQ(app_.settings.channel_mhz, 5800);
  // Clears the channel of the first click, which would otherwise hide that the second did nothing.
  app_.settings = Settings{};
  ui_.click(a.x(5800), a.max.y + 31, [&] { draw(); });
  EXPECT_EQ(app_.settings.channel_mhz, 0);
}

TEST_F(PlotClick, AWindowUnderTheMouseKeepsTheClick) {
  app_.spectrum = parse(R"({"carriers":[{"mhz":5800.0,"snr":5.0}]})");
  const PlotArea a = area();
  const float x = a.x(5800);
  // The window covers 50 pixels on each side of the click point and is submitted by the same
  // callback as the plot. The carrier under it would be picked if the plot looked at the mouse
  // position alone.
  ui_.click(x, 300, [&] {
    ImGui::SetNextWindowPos(ImVec2(x - 50, 250));
    ImGui::SetNextWindowSize(ImVec2(100, 100));
    ImGui::Begin("over", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    draw();
  });
  EXPECT_EQ(app_.settings.channel_mhz, 0);
}

}  // namespace
}  // namespace tovarin::test
