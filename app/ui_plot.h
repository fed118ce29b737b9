#pragma once
// The swept spectrum in the big view: level trace over the noise floor, the
// dB and MHz grids, recognised signals, the tuned bar, channel-plan ticks,
// carrier dots, and a hover read-out whose click watches a carrier.
//
// The geometry and the texts are plain functions so that they can be
// checked without a frame; draw_spectrum_plot puts them together once per
// frame into the background draw list.

#include "app/app.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

namespace tovarin {

// The DJI channel plans the Spectrum tab offers; an index outside gives the
// first plan.
inline constexpr std::array<char const*, 3> kDjiModels{"V1/V2 / Walksnail", "O3", "O4"};

// The part of the band that is swept and plotted, in MHz: the low band
// for 'L', the upper band for every other letter.
struct PlotRange {
  double lo = 5635;
  double hi = 5955;
};
PlotRange plot_range(char band);

// The levels of a spectrum text. has_data only when the text is an object
// whose "db" is a non-empty array; a bin without a number is NaN. Bins past
// the 4096th are not read.
struct PlotLevels {
  bool has_data = false;
  double first_mhz = 0;
  double bin_mhz = 0.5;
  std::vector<float> db;
};
PlotLevels plot_levels(nlohmann::json const& spectrum, double lo);

// The top of the dB scale: 30, or the highest level plus 5 rounded up to a
// multiple of 10. Capped at 1000 dB so that absurd levels keep the grid
// loop short; real levels never come near.
double plot_top(PlotLevels const& levels);

// The plot area inside a big view and the mapping of MHz and dB onto it.
struct PlotArea {
  ImVec2 min;  // X0, Y0
  ImVec2 max;  // X1, Y1
  PlotRange range;
  double top = 30;

  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  // Too small to draw anything but the background.
  bool too_small() const { return width() < 50 || height() < 50; }
  float x(double mhz) const;
  // The level clamped to 0 .. top first.
  float y(double db) const;
  // The frequency under a horizontal position.
  double mhz_at(float x) const;
};
PlotArea plot_area(ImVec2 view_min, ImVec2 view_max, PlotRange range, double top);

// dB values of the grid lines, 0 up to top in steps of 10.
std::vector<int> plot_db_lines(double top);
// MHz of the grid lines: every 50 MHz from lo rounded up, up to hi.
std::vector<int> plot_mhz_lines(PlotRange range);

// The trace split into runs: a bin without a level, or outside the range,
// ends a run. Runs of one point are dropped (they draw nothing).
std::vector<std::vector<ImVec2>> plot_runs(PlotLevels const& levels, PlotArea const& area);

// One tick of a channel plan.
struct Marker {
  std::string label;
  double mhz = 0;
};
// The ticks for the "marks" and "dji_model" settings and the band.
std::vector<Marker> plot_markers(int marks, int dji_model, char band);

// A carrier that the hover can pick; kind is empty when the carrier had none.
struct Hit {
  double mhz = 0;
  std::string kind;
};
// The index of the carrier nearest to mhz among those closer than 6 MHz
// (the first of equally near ones), or -1.
int plot_pick(std::vector<Hit> const& hits, double mhz);

// What a carrier's kind means to the viewer.
struct CarrierSystem {
  std::string text;  // "HDZero", "Analog", or the kind itself
  bool decodable = false;
  bool hdzero = false;
};
CarrierSystem carrier_system(std::string const& kind);
// The dot colour: live for what can be watched, grey for the rest.
ImU32 carrier_colour(std::string const& kind);
// The box colour of a recognised signal by its kind.
ImU32 signal_colour(std::string const& kind);

// The hover read-out: with a hit, its system, channel, MHz and whether a
// click watches it; without one, the MHz under the mouse and its channel.
std::string plot_tooltip(Hit const* hit, double mhz, char band);
std::string plot_title(PlotRange range, int sweeps);

// Draws the plot over the view rectangle; a click on a decodable carrier
// takes it as the saved channel, watches it and selects the Channel tab.
void draw_spectrum_plot(App& app, ImVec2 view_min, ImVec2 view_max);

}  // namespace tovarin
