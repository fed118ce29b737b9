/*
 * Draws the spectrum of the current band and lets the user click a carrier to watch it. Each frame
 * the JSON in app.spectrum becomes PlotLevels, the levels set the top of the dB axis, and range
 * and top together make a PlotArea that converts between MHz or dB and pixels. Layers are painted
 * from back to front: grid, signals, trace, markers, carriers, pointer. Carriers that are drawn
 * are also kept as hits, so the pointer can pick only what is visible. The helpers above
 * draw_spectrum_plot do no drawing of their own.
 */
#include "app/ui_plot.h"

#include "app/channels.h"
#include "app/ui_common.h"
#include "app/ui_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tovarin {
namespace {

constexpr ImU32 kBackground = IM_COL32(14, 15, 20, 255);
constexpr ImU32 kDbGrid = IM_COL32(255, 255, 255, 18);
constexpr ImU32 kMhzGrid = IM_COL32(255, 255, 255, 14);
constexpr ImU32 kAxisText = IM_COL32(140, 140, 150, 255);
constexpr ImU32 kSignalLabel = IM_COL32(220, 220, 230, 200);
constexpr ImU32 kTunedBar = IM_COL32(245, 115, 25, 200);
constexpr ImU32 kArea = IM_COL32(245, 115, 25, 50);
constexpr ImU32 kTrace = IM_COL32(250, 140, 50, 255);
constexpr ImU32 kTick = IM_COL32(200, 200, 210, 255);
constexpr ImU32 kTitle = IM_COL32(220, 220, 230, 255);
constexpr ImU32 kHover = IM_COL32(255, 255, 255, 60);

// Absurd levels must not make the dB grid loop run away.
constexpr double kTopCap = 1000;
// Positions far outside any display; keeps float conversions finite.
constexpr double kFarPx = 1e7;
// Far more bins than the band picture ever writes (1401 over 5300-6000 MHz
// at 0.5 MHz); a longer trace would only overrun the draw list's 16-bit
// vertex indices in one polyline.
constexpr size_t kMaxBins = 4096;

// rfind with position 0 can match only at the very start, so it does not search the rest of the
// text.
bool starts_with(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

float to_px(double v) { return static_cast<float>(std::clamp(v, -kFarPx, kFarPx)); }

}  // namespace

// Every letter but 'L' gets the upper range. The sweep and the spectrum poll ask for the same
// range, so the data fits the axis.
PlotRange plot_range(char band) {
  if (band == 'L') return {5340, 5640};
  return {5635, 5955};
}

PlotLevels plot_levels(nlohmann::json const& spectrum, double lo) {
  PlotLevels out;
  nlohmann::json const& db = jarr(spectrum, "db");
  if (db.empty()) return out;
  out.has_data = true;
  // Without these fields the trace starts at the range's lower end in steps of 0.5 MHz.
  out.first_mhz = jnum(spectrum, "first_mhz", lo);
  out.bin_mhz = jnum(spectrum, "bin_mhz", 0.5);
  const size_t n = std::min(db.size(), kMaxBins);
  out.db.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    nlohmann::json const& v = db[i];
    // An entry that is not a number becomes NaN and keeps its place, so later bins stay at their
    // frequency and the trace shows a gap. The clamp keeps the value within what a float can hold.
    out.db.push_back(v.is_number() ? static_cast<float>(std::clamp(v.get<double>(), -1e30, 1e30))
                                   : std::nanf(""));
  }
  return out;
}

// Leaves 5 dB above the highest level and rounds up to a full 10: a peak of 42 gives 47, then 50.
// Without data, or with weak levels, the top is 30, so it is never zero and y() can divide by it.
double plot_top(PlotLevels const& levels) {
  double highest = 30;
  for (float v : levels.db) {
    if (!std::isnan(v)) highest = std::max(highest, double(v) + 5);
  }
  return std::min(std::ceil(highest / 10) * 10, kTopCap);
}

float PlotArea::x(double mhz) const {
  // With a range of 5635 to 5955 and a width of 640, 5795 MHz lies 160 / 320 of the way, 320
  // pixels from the left edge.
  return to_px(min.x + (mhz - range.lo) / (range.hi - range.lo) * width());
}

float PlotArea::y(double db) const {
  double v = db;
  // Written as a negation so that NaN lands on the base line too, as levels below the noise do.
  if (!(v > 0)) v = 0;
  if (v > top) v = top;
  // Screen y grows downwards, so levels are taken off the bottom edge: 20 dB of a top of 50 is 200
  // pixels up in a plot 500 high.
  return to_px(max.y - v / top * height());
}

// The inverse of x(), without clamping; the width must not be zero.
double PlotArea::mhz_at(float px) const { return range.lo + (px - min.x) / width() * (range.hi - range.lo); }

// The margins hold what is drawn outside the plot: dB numbers on the left, the title above, and
// ticks, marker names and MHz numbers below. Changing one means checking the offsets in
// draw_spectrum_plot.
PlotArea plot_area(ImVec2 view_min, ImVec2 view_max, PlotRange range, double top) {
  PlotArea a;
  a.min = ImVec2(view_min.x + 50, view_min.y + 60);
  a.max = ImVec2(view_max.x - 40, view_max.y - 86);
  a.range = range;
  a.top = top;
  return a;
}

std::vector<int> plot_db_lines(double top) {
  std::vector<int> out;
  for (int d = 0; d <= top && d <= kTopCap; d += 10) out.push_back(d);
  return out;
}

std::vector<int> plot_mhz_lines(PlotRange range) {
  std::vector<int> out;
  // Starts at the first multiple of 50 inside the range: 5635 / 50 is 112.7, rounded up to 113, so
  // the lines run from 5650 to 5950.
  for (double f = std::ceil(range.lo / 50) * 50; f <= range.hi; f += 50) out.push_back(static_cast<int>(f));
  return out;
}

// Cuts the trace wherever a bin is NaN or outside the range, so no line bridges a gap. Levels 10,
// 12, NaN, 9 give one run of two points; the lone 9 is dropped, since a line needs two.
std::vector<std::vector<ImVec2>> plot_runs(PlotLevels const& levels, PlotArea const& area) {
  std::vector<std::vector<ImVec2>> runs;
  std::vector<ImVec2> run;
  auto end_run = [&] {
    if (run.size() >= 2) runs.push_back(run);
    run.clear();
  };
  for (size_t i = 0; i < levels.db.size(); ++i) {
    const double f = levels.first_mhz + static_cast<double>(i) * levels.bin_mhz;
    const float v = levels.db[i];
    // The negated test also ends the run when the frequency itself is NaN.
    if (std::isnan(v) || !(f >= area.range.lo && f <= area.range.hi)) {
      end_run();
      continue;
    }
    run.emplace_back(area.x(f), area.y(v));
  }
  // The last run has no gap after it to close it.
  end_run();
  return runs;
}

// marks 1 takes a fixed table by dji_model and ignores the band, 2 takes the HDZero list and any
// other value the analog one. The caller leaves out markers beyond the range.
std::vector<Marker> plot_markers(int marks, int dji_model, char band) {
  std::vector<Marker> out;
  if (marks == 1) {
    switch (dji_model) {
      case 1:
        out = {{"CH1", 5768.5}, {"CH2", 5804.5}, {"CH3", 5839.5}, {"40M", 5794.5}};
        break;
      case 2:
        out = {{"CH1", 5768.5}, {"CH2", 5789.5}, {"CH3", 5814.5}, {"40/60M", 5794.5}};
        break;
      default:
        out = {{"CH1", 5660}, {"CH2", 5695}, {"CH3", 5735}, {"CH4", 5770},
               {"CH5", 5805}, {"CH6", 5878}, {"CH7", 5914}, {"CH8", 5839}};
        break;
    }
    return out;
  }
  for (Channel const& c : marks == 2 ? hdz_channels(band) : analog_channels(band)) out.push_back({c.name(), double(c.mhz)});
  return out;
}

int plot_pick(std::vector<Hit> const& hits, double mhz) {
  int best = -1;
  // A hit must be closer than 6 MHz, and on a tie the earlier one stays. With hits at 5800 and
  // 5806 and the pointer at 5804, the distances 4 and 2 pick the second.
  double best_distance = 6.0;
  for (size_t i = 0; i < hits.size(); ++i) {
    const double d = std::fabs(hits[i].mhz - mhz);
    if (d < best_distance) {
      best = static_cast<int>(i);
      best_distance = d;
    }
  }
  return best;
}

CarrierSystem carrier_system(std::string const& kind) {
  // A prefix test, so longer kinds that begin with "hdzero" count as well. An empty kind counts as
  // analog; an unknown one is shown by its own name and cannot be clicked.
  if (starts_with(kind, "hdzero")) return {"HDZero", true, true};
  if (kind.empty() || kind == "analog") return {"Analog", true, false};
  return {kind, false, false};
}

ImU32 carrier_colour(std::string const& kind) { return carrier_system(kind).decodable ? kLive : kGrey; }

// The low alpha lets the grid show through the filled band.
ImU32 signal_colour(std::string const& kind) {
  if (kind == "wifi") return IM_COL32(90, 140, 255, 40);
  if (kind == "dji") return IM_COL32(200, 90, 255, 45);
  if (starts_with(kind, "hdzero")) return IM_COL32(60, 220, 200, 45);
  return IM_COL32(255, 255, 255, 30);
}

// mhz is the pointer's frequency and is used only without a hit; otherwise the text names the
// carrier's own. snprintf cuts a long kind to fit the buffer.
std::string plot_tooltip(Hit const* hit, double mhz, char band) {
  char buf[120];
  if (hit == nullptr) {
    std::snprintf(buf, sizeof buf, "%.0f MHz (%s)", mhz, channel_label(mhz, band).c_str());
    return buf;
  }
  const CarrierSystem sys = carrier_system(hit->kind);
  std::snprintf(buf, sizeof buf, "%s %s  %.0f MHz  -  %s", sys.text.c_str(), channel_label(hit->mhz, band).c_str(),
                hit->mhz, sys.decodable ? "click to watch" : "cannot be decoded");
  return buf;
}

std::string plot_title(PlotRange range, int sweeps) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Spectrum %.0f-%.0f MHz   (passes: %d)", range.lo, range.hi, sweeps);
  return buf;
}

void draw_spectrum_plot(App& app, ImVec2 view_min, ImVec2 view_max) {
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  dl->AddRectFilled(view_min, view_max, kBackground);

  const PlotRange range = plot_range(app.settings.band);
  const PlotLevels levels = plot_levels(app.spectrum, range.lo);
  const PlotArea a = plot_area(view_min, view_max, range, plot_top(levels));
  // A view this small keeps only its background.
  if (a.too_small()) return;
  const float X0 = a.min.x, Y0 = a.min.y, X1 = a.max.x, Y1 = a.max.y;
  nlohmann::json const& spectrum = app.spectrum;
  char label[16];

  for (int d : plot_db_lines(a.top)) {
    const float y = a.y(d);
    dl->AddLine(ImVec2(X0, y), ImVec2(X1, y), kDbGrid, 1.0f);
    std::snprintf(label, sizeof label, "%d", d);
    dl->AddText(ImVec2(X0 - 28, y - 7), kAxisText, label);
  }
  dl->AddText(ImVec2(X0 - 40, Y0 - 26), kAxisText, "dB over noise");

  for (int f : plot_mhz_lines(range)) {
    const float x = a.x(f);
    dl->AddLine(ImVec2(x, Y0), ImVec2(x, Y1), kMhzGrid, 1.0f);
    std::snprintf(label, sizeof label, "%d", f);
    dl->AddText(ImVec2(x - 14, Y1 + 30), kAxisText, label);
  }

  // Signals lie under the trace.
  for (auto const& s : jarr(spectrum, "signals")) {
    const float xa = std::max(a.x(jnum(s, "lo_mhz")), X0);
    const float xb = std::min(a.x(jnum(s, "hi_mhz")), X1);
    // Clipping moves both edges of a signal outside the range to the same side, so nothing is left
    // to draw. One from 5620 to 5650 in the upper range is drawn from 5635.
    if (!(xa < xb)) continue;
    dl->AddRectFilled(ImVec2(xa, Y0), ImVec2(xb, Y1), signal_colour(jstr(s, "kind")));
    const std::string text = jstr(s, "label");
    dl->AddText(ImVec2(xa + 3, Y0 + 3), kSignalLabel, text.c_str());
  }

  const double at = jnum(spectrum, "at_mhz");
  if (at > 0) {
    const double half = jnum(spectrum, "at_width_mhz") / 2;
    const float xa = std::max(a.x(at - half), X0);
    const float xb = std::min(a.x(at + half), X1);
    // A tuned frequency outside the range has no bar inside the plot.
    if (xa < xb) dl->AddRectFilled(ImVec2(xa, Y1 - 4), ImVec2(xb, Y1), kTunedBar);
  }

  if (levels.has_data) {
    for (auto const& run : plot_runs(levels, a)) {
      for (size_t i = 0; i + 1 < run.size(); ++i) {
        // AddConvexPolyFilled needs a convex shape, which the area under a whole trace seldom is,
        // so each pair of points gets its own quad down to the base line.
        const ImVec2 quad[4] = {run[i], run[i + 1], ImVec2(run[i + 1].x, Y1), ImVec2(run[i].x, Y1)};
        dl->AddConvexPolyFilled(quad, 4, kArea);
      }
      dl->AddPolyline(run.data(), static_cast<int>(run.size()), kTrace, ImDrawFlags_None, 1.6f);
    }
  } else {
    dl->AddText(ImVec2(X0 + a.width() / 2 - 30, Y0 + a.height() / 2), kGrey,
                app.state.load() == kAdapterRunning ? "Sweeping..." : "No adapter");
  }

  for (Marker const& m : plot_markers(app.settings.marks, app.settings.dji_model, app.settings.band)) {
    if (!(m.mhz >= range.lo && m.mhz <= range.hi)) continue;
    const float x = a.x(m.mhz);
    dl->AddLine(ImVec2(x, Y1), ImVec2(x, Y1 + 8), kTick, 1.5f);
    const float w = ImGui::CalcTextSize(m.label.c_str()).x;
    dl->AddText(ImVec2(x - w / 2, Y1 + 10), kTitle, m.label.c_str());
  }

  std::vector<Hit> hits;
  for (auto const& c : jarr(spectrum, "carriers")) {
    const double mhz = jnum(c, "mhz");
    if (!(mhz >= range.lo && mhz <= range.hi)) continue;
    std::string kind = jstr(c, "kind");
    // The top comes from the trace alone, so a carrier with a higher snr sits on the upper edge.
    dl->AddCircleFilled(ImVec2(a.x(mhz), a.y(jnum(c, "snr"))), 4.5f, carrier_colour(kind));
    hits.push_back({mhz, std::move(kind)});
  }

  ImGuiIO const& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  // WantCaptureMouse is set while a toolkit window such as the panel has the mouse, so a click
  // there does not reach the plot. The 30 pixels below the plot make the marker names count as
  // part of it.
  if (!io.WantCaptureMouse && mouse.x >= X0 && mouse.x <= X1 && mouse.y >= Y0 && mouse.y <= Y1 + 30) {
    dl->AddLine(ImVec2(mouse.x, Y0), ImVec2(mouse.x, Y1), kHover, 1.0f);
    const double m = a.mhz_at(mouse.x);
    const int pick = plot_pick(hits, m);
    if (pick < 0) {
      ImGui::SetTooltip("%s", plot_tooltip(nullptr, m, app.settings.band).c_str());
    } else {
      Hit const hit = hits[static_cast<size_t>(pick)];
      ImGui::SetTooltip("%s", plot_tooltip(&hit, m, app.settings.band).c_str());
      const CarrierSystem sys = carrier_system(hit.kind);
      if (sys.decodable && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        take_found_signal(app, hit.mhz, sys.hdzero);
        // select_tab makes the tab bar follow; without it the bar would still report its old tab
        // and draw_tabs would write that back. last_tab stays as it is, so spectrum_tab_rule sees
        // the change on the next pass.
        app.tab = 0;
        app.select_tab = 0;
      }
    }
  }

  const std::string title = plot_title(range, jint(spectrum, "sweeps"));
  dl->AddText(ImVec2(X0, view_min.y + 12), kTitle, title.c_str());
}

}  // namespace tovarin
