/*
 * Draws the Channel tab from top to bottom, each section reading the settings as it goes. A click
 * changes them at once, so sections drawn later in the same frame already show the new system or
 * band. The system row and the grid save a choice before they start watching it. What a scan found
 * is read from the status JSON, which feeds both the dots on the grid and the table below it.
 */
#include "app/ui_channel_tab.h"

#include "app/channels.h"
#include "app/ui_common.h"
#include "app/ui_panel.h"
#include "app/ui_status.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tovarin {
namespace {

// "pilots" as the table and the dots read it: the elements of an array or
// of an object, otherwise none.
nlohmann::json const& pilots_of(nlohmann::json const& status) {
  // Both readers return references into status or to a static empty value, so the result must not
  // outlive status. An empty array falls through to the object reader, which then yields an empty
  // object.
  nlohmann::json const& list = jarr(status, "pilots");
  return list.empty() ? jobj(status, "pilots") : list;
}

bool is_hdzero_pilot(nlohmann::json const& pilot) { return jstr(pilot, "kind") == "hdzero"; }

std::vector<Channel> channels_of(Settings const& s) {
  return s.hdzero ? hdz_channels(s.band) : analog_channels(s.band);
}

int band_index(char band) {
  // strchr also finds the terminating null, so a zero band is sorted out first; otherwise it would
  // give an index past the last letter. An unknown letter selects button 0.
  char const* at = band != '\0' ? std::strchr(kBands, band) : nullptr;
  return at != nullptr ? static_cast<int>(at - kBands) : 0;
}

void draw_system(App& app) {
  Settings& s = app.settings;
  tab_section("System");
  const int clicked = segmented("sys", {"Analog", "HDZero"}, s.hdzero ? 1 : 0);
  // No click gives -1, and a click on the system already in use changes nothing, so neither saves
  // nor retunes.
  if (clicked < 0 || (clicked == 1) == s.hdzero) return;
  s.hdzero = clicked == 1;
  bool listed = false;
  // The saved channel survives the switch only when the new system lists the same MHz in the
  // current band. Otherwise it becomes 0, no channel, and no watch is started below.
  for (Channel const& c : channels_of(s)) listed = listed || c.mhz == s.channel_mhz;
  if (!listed) s.channel_mhz = 0;
  s.save();
  if (s.channel_mhz != 0) watch_current(app, true);
}

void draw_band(App& app) {
  Settings& s = app.settings;
  tab_section("Band");
  if (s.hdzero) {
    const int clicked = segmented("hband", {"Raceband", "Lowband"}, s.band == 'L' ? 1 : 0);
    if (clicked >= 0) {
      // Choosing a band only changes which channels the grid offers; the saved channel stays until
      // a grid button is clicked.
      s.band = clicked == 1 ? 'L' : 'R';
      s.save();
    }
    return;
  }
  const int clicked = segmented("aband", {"R", "F", "A", "B", "E", "L"}, band_index(s.band));
  if (clicked >= 0) {
    // The click index is looked up in kBands and band_index goes the other way, so the button
    // labels must keep the order of kBands.
    s.band = kBands[clicked];
    s.save();
  }
  ImGui::TextDisabled("%s", band_name(s.band));
}

void draw_grid(App& app) {
  Settings& s = app.settings;
  tab_section("Channel");
  const std::vector<Channel> list = channels_of(s);
  const float gap = ImGui::GetStyle().ItemSpacing.x * 0.5f;
  // Four columns share what three gaps leave: with 412 pixels available and a gap of 4, each
  // button is (412 - 12) / 4 = 100 wide.
  const float width = (ImGui::GetContentRegionAvail().x - 3 * gap) / 4;
  const float height = 2.6f * ImGui::GetFontSize();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, gap));
  for (size_t i = 0; i < list.size(); ++i) {
    Channel const& c = list[i];
    if (i % 4 != 0) ImGui::SameLine();
    const bool chosen = c.mhz == s.channel_mhz;
    if (chosen) {
      ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccent);
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 1));
    }
    char label[48];
    // The toolkit hides what follows "##" but counts it in the button's ID, so the index keeps
    // buttons apart even if their texts match.
    std::snprintf(label, sizeof label, "%s\n%d##ch%zu", c.name().c_str(), c.mhz, i);
    // The corner is taken before the button is drawn, because the button moves the cursor and the
    // dot below still needs it.
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::Button(label, ImVec2(width, height));
    if (chosen) ImGui::PopStyleColor(3);
    if (clicked) {
      s.channel_mhz = c.mhz;
      s.save();
      watch_current(app, true);
    }
    if (pilot_near(app.status, c.mhz, s.hdzero)) {
      // Drawn after the button so that it lies on top, with its centre 8 pixels in from the right
      // and top edges.
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(top_left.x + width - 8, top_left.y + 8), 4, kLive);
    }
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 6));
}

void draw_scan(App& app) {
  Settings const& s = app.settings;
  const bool running = app.state.load() == kAdapterRunning;
  const bool scanning = jstr(app.status, "mode") == "scan";
  ImGui::BeginDisabled(!running || scanning);
  const bool clicked = ImGui::Button(scanning ? "Scanning..." : "Scan for video  (S)",
                                     ImVec2(-1, 2.2f * ImGui::GetFontSize()));
  ImGui::EndDisabled();
  // The radio pointer is tested apart from the adapter state before it is used.
  if (clicked && running && app.radio) {
    // The saved channel goes to the scan in Hz, 5800 MHz as 5.8e9; without a saved channel it is
    // 0.
    const double hz = s.channel_mhz > 0 ? s.channel_mhz * 1e6 : 0.0;
    app.radio->scan(hz, s.hdzero ? zk::Kind::hdzero : zk::Kind::analog);
    app.adopt_scan = true;
    clear_picture();
  }
  ImGui::TextDisabled("Scan looks on every analog channel, then HDZero's.");
}

void draw_pilots(App& app) {
  nlohmann::json const& pilots = pilots_of(app.status);
  if (pilots.empty()) return;
  tab_section("Found by the last scan (click to watch)");
  // EndTable may only follow a BeginTable that returned true, hence the early return.
  if (!ImGui::BeginTable("pilots", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) return;
  ImGui::TableSetupColumn("Channel");
  ImGui::TableSetupColumn("MHz");
  ImGui::TableSetupColumn("System");
  ImGui::TableSetupColumn("SNR");
  ImGui::TableHeadersRow();
  // A click takes the saved channel (and may change the band) only after the
  // table is drawn, so every row of this frame reads the same settings.
  bool take = false;
  double take_mhz = 0;
  bool take_hdzero = false;
  int n = 0;
  for (nlohmann::json const& pilot : pilots) {
    const double mhz = jnum(pilot, "mhz");
    const bool hdzero = is_hdzero_pilot(pilot);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    char label[64];
    // The row number makes the ID unique when two pilots have the same channel text.
    std::snprintf(label, sizeof label, "%s##p%d", pilot_channel_text(pilot, app.settings.band).c_str(), n);
    if (ImGui::Selectable(label, false, ImGuiSelectableFlags_SpanAllColumns)) {
      take = true;
      take_mhz = mhz;
      take_hdzero = hdzero;
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::Text("%.0f", mhz);
    ImGui::TableSetColumnIndex(2);
    ImGui::TextUnformatted(hdzero ? "HDZero" : jstr(pilot, "std", "Analog").c_str());
    ImGui::TableSetColumnIndex(3);
    ImGui::Text("%.0f dB", jnum(pilot, "snr"));
    ++n;
  }
  ImGui::EndTable();
  if (take) take_found_signal(app, take_mhz, take_hdzero);
}

}  // namespace

void draw_channel_tab(App& app) {
  draw_system(app);
  draw_band(app);
  draw_grid(app);
  draw_scan(app);
  draw_pilots(app);
}

char const* band_name(char band) {
  switch (band) {
    case 'R': return "Raceband";
    case 'F': return "Fatshark";
    case 'A': return "Boscam A";
    case 'B': return "Boscam B";
    case 'E': return "Boscam E";
    default: return "Lowband";
  }
}

bool pilot_near(nlohmann::json const& status, double mhz, bool hdzero) {
  for (nlohmann::json const& pilot : pilots_of(status)) {
    if (is_hdzero_pilot(pilot) != hdzero) continue;
    // The limit is exclusive: for 5800 MHz a pilot at 5803.9 counts and one at 5804 does not.
    if (std::fabs(jnum(pilot, "mhz") - mhz) < 4.0) return true;
  }
  return false;
}

std::string pilot_channel_text(nlohmann::json const& pilot, char band) {
  // A missing name, or one that is not a string, also arrives here as an empty text and takes the
  // MHz route.
  std::string name = jstr(pilot, "name");
  if (!name.empty()) return name;
  return channel_label(jnum(pilot, "mhz"), band);
}

}  // namespace tovarin
