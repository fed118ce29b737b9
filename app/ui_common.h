#pragma once
// What every drawing part of the window shares: the panel's colours, reading
// the controller's JSON texts without exceptions, and the segmented control.
//
// Everything here runs on the UI thread inside a toolkit frame (except the
// JSON readers, which are plain functions).

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tovarin {

// Colours of the panel and the big view (8 bits a channel, or fractions).
inline const ImVec4 kAccent{0.96f, 0.45f, 0.10f, 1.0f};
inline constexpr ImU32 kWarn = IM_COL32(245, 130, 40, 255);
inline constexpr ImU32 kLive = IM_COL32(64, 200, 110, 255);
inline constexpr ImU32 kAmber = IM_COL32(240, 180, 40, 255);
inline constexpr ImU32 kRed = IM_COL32(235, 70, 60, 255);
inline constexpr ImU32 kGrey = IM_COL32(150, 150, 160, 255);

// The picture texture as the main loop last uploaded it; 0 x 0 while the
// picture buffer is empty. The picture view draws it.
struct PictureTexture {
  ImTextureID id = nullptr;
  int width = 0;
  int height = 0;
};

// Members of the status and spectrum texts. Each returns the default when
// the value is not an object, the member is missing, or it has another type
// (a number for jnum/jint, a string for jstr, a boolean for jbool, an array
// for jarr, an object for jobj); nothing here throws.
double jnum(nlohmann::json const& v, char const* key, double def = 0);
int jint(nlohmann::json const& v, char const* key, int def = 0);
bool jbool(nlohmann::json const& v, char const* key, bool def = false);
std::string jstr(nlohmann::json const& v, char const* key, std::string const& def = {});
// A reference to the member, or to a shared empty array / empty object.
nlohmann::json const& jarr(nlohmann::json const& v, char const* key);
nlohmann::json const& jobj(nlohmann::json const& v, char const* key);
bool jhas(nlohmann::json const& v, char const* key);

// A row of equally wide buttons filling the width left on the current line;
// the chosen one is painted in kAccent with black text. Returns the index
// clicked in this frame, or -1 (always -1 for an empty list).
int segmented(char const* id, std::vector<char const*> const& labels, int selected);

}  // namespace tovarin
