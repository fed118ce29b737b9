/*
 * Draws the controls that choose the plot's channel marks and band, and lists the recognised
 * signals. Rows of buttons answer with the index clicked, or a negative number when nothing was.
 * Both band rows pass their choice to spectrum_band_chosen, which alone decides whether a new
 * sweep and a save are needed.
 */
#include "app/ui_spectrum_tab.h"

#include "app/channels.h"
#include "app/ui_common.h"
#include "app/ui_plot.h"

#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <cstring>

namespace tovarin {
namespace {

int band_position(char band) {
  char const* at = std::strchr(kBands, band);
  // strchr also finds the terminating zero, so '\0' is ruled out first; it would otherwise give an
  // index past the last letter. An unknown letter gives 0.
  return band != '\0' && at != nullptr ? static_cast<int>(at - kBands) : 0;
}

void section(char const* title) {
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::TextDisabled("%s", title);
  ImGui::Separator();
}

}  // namespace

void spectrum_band_chosen(App& app, char band) {
  const char before = app.settings.band;
  app.settings.band = band;
  // Only crossing to or from 'L' changes the range, so going from R to F leaves the sweep alone
  // while R to L starts a new one.
  if ((before == 'L') != (band == 'L') && app.state.load() == kAdapterRunning && app.radio) {
    const PlotRange r = plot_range(band);
    app.radio->sweep(r.lo * 1e6, r.hi * 1e6);
    app.adopt_scan = false;
  }
  if (band != before) app.settings.save();
}

std::string spectrum_signal_line(nlohmann::json const& signal) {
  const std::string label = jstr(signal, "label", "?");
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s  %.0f-%.0f MHz%s", label.c_str(), jnum(signal, "lo_mhz"), jnum(signal, "hi_mhz"),
                jbool(signal, "active", true) ? "" : "  (idle)");
  return buf;
}

void draw_spectrum_tab(App& app) {
  tovarin::Settings& s = app.settings;
  section("Channels marked");
  const int marks = segmented("marks", {"Analog", "DJI", "HDZero"}, s.marks);
  if (marks >= 0) {
    s.marks = marks;
    s.save();
  }

  if (s.marks == 1) {
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::Combo("##dji", &s.dji_model, kDjiModels.data(), static_cast<int>(kDjiModels.size()))) s.save();
  } else if (s.marks == 2) {
    const int c = segmented("shband", {"Raceband", "Lowband"}, s.band == 'L' ? 1 : 0);
    // Any band but 'L' shows as Raceband in this row, and a click on it stores 'R' even if the
    // band was 'F'.
    if (c >= 0) spectrum_band_chosen(app, c == 1 ? 'L' : 'R');
  } else {
    const int c = segmented("saband", {"R", "F", "A", "B", "E", "L"}, band_position(s.band));
    // The index goes straight into kBands, so the labels have to keep the order of its letters.
    if (c >= 0) spectrum_band_chosen(app, kBands[c]);
  }

  ImGui::Dummy(ImVec2(0, 4));
  ImGui::TextWrapped("The spectrum shows in the big view. Click an analog or HDZero signal there to watch it.");

  nlohmann::json const& signals = jarr(app.spectrum, "signals");
  if (signals.empty()) return;
  section("Recognised on the air");
  for (auto const& signal : signals) ImGui::BulletText("%s", spectrum_signal_line(signal).c_str());
}

}  // namespace tovarin
