/*
 * Reads members of JSON values without throwing and draws the segmented button row. The readers
 * share one lookup that gives null for a value that is no object, a null key or an absent member.
 * Each typed reader then checks the member's type before fetching it, because the library's own
 * conversion throws on a mismatch.
 */
#include "app/ui_common.h"

#include <cmath>
#include <limits>

namespace tovarin {
namespace {

nlohmann::json const* member(nlohmann::json const& v, char const* key) {
  if (!v.is_object() || key == nullptr) return nullptr;
  const auto it = v.find(key);
  // The pointer leads into v itself, so it is good only while v lives and keeps that member.
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

double jnum(nlohmann::json const& v, char const* key, double def) {
  nlohmann::json const* m = member(v, key);
  // A JSON boolean is not a number here, so true gives the default and not 1.
  if (m == nullptr || !m->is_number()) return def;
  return m->get<double>();
}

int jint(nlohmann::json const& v, char const* key, int def) {
  nlohmann::json const* m = member(v, key);
  if (m == nullptr || !m->is_number()) return def;
  if (m->is_number_integer() || m->is_number_unsigned()) {
    // Wide integers clamp instead of wrapping.
    if (m->is_number_unsigned()) {
      // The library counts unsigned values as integers too, so they are handled first: read as
      // int64_t, the largest would turn negative. 3000000000 gives 2147483647.
      const auto u = m->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(u);
    }
    const auto i = m->get<int64_t>();
    if (i > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (i < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(i);
  }
  const double d = m->get<double>();
  if (!std::isfinite(d)) return def;
  // Converting a double outside int's range is undefined, so the limits are tested before the
  // cast: 1e12 gives 2147483647, while -2.9 truncates to -2.
  if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

bool jbool(nlohmann::json const& v, char const* key, bool def) {
  nlohmann::json const* m = member(v, key);
  if (m == nullptr || !m->is_boolean()) return def;
  return m->get<bool>();
}

std::string jstr(nlohmann::json const& v, char const* key, std::string const& def) {
  nlohmann::json const* m = member(v, key);
  if (m == nullptr || !m->is_string()) return def;
  return m->get_ref<std::string const&>();
}

nlohmann::json const& jarr(nlohmann::json const& v, char const* key) {
  // Static, so the reference returned stays valid after the call.
  static const nlohmann::json empty = nlohmann::json::array();
  nlohmann::json const* m = member(v, key);
  return m != nullptr && m->is_array() ? *m : empty;
}

nlohmann::json const& jobj(nlohmann::json const& v, char const* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  nlohmann::json const* m = member(v, key);
  return m != nullptr && m->is_object() ? *m : empty;
}

// A member whose value is JSON null still counts as present.
bool jhas(nlohmann::json const& v, char const* key) { return member(v, key) != nullptr; }

int segmented(char const* id, std::vector<char const*> const& labels, int selected) {
  // Leaves before anything is pushed, which keeps the toolkit's stacks balanced and avoids
  // dividing by zero labels.
  if (labels.empty()) return -1;
  ImGui::PushID(id);
  ImGuiStyle const& style = ImGui::GetStyle();
  const float available = ImGui::GetContentRegionAvail().x;
  const float gap = style.ItemSpacing.x * 0.5f;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, style.ItemSpacing.y));
  const float n = static_cast<float>(labels.size());
  // Three labels in 306 pixels with a gap of 3 get (306 - 6) / 3 = 100 each.
  const float width = (available - gap * (n - 1)) / n;
  int clicked = -1;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    // A selected index outside the list, such as -1, paints no button as chosen.
    const bool chosen = static_cast<int>(i) == selected;
    if (chosen) {
      ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccent);
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 1));
    }
    // The index as ID lets two buttons of a row carry the same label.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Button(labels[i], ImVec2(width, 0))) clicked = static_cast<int>(i);
    ImGui::PopID();
    if (chosen) ImGui::PopStyleColor(3);
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  return clicked;
}

}  // namespace tovarin
