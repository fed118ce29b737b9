/*
 * Paints the big view in picture mode into the background draw list, which lies behind the
 * toolkit's windows. draw_picture_view takes the delivery time from g_pic under its mutex and, by
 * the picture's age, draws either the texture or a centred message. The shape comes from
 * picture_aspect and goes into picture_size; the pill's content comes from status_pill and is
 * drawn last, on top. These helpers work on their arguments alone and need no toolkit frame.
 */
#include "app/ui_picture_view.h"

#include "app/ui_status.h"

#include <cfloat>
#include <cstdio>
#include <mutex>

namespace tovarin {
namespace {

constexpr ImU32 kBackground = IM_COL32(0, 0, 0, 255);
constexpr ImU32 kMessage = IM_COL32(120, 120, 130, 255);
constexpr ImU32 kPillBox = IM_COL32(0, 0, 0, 170);
constexpr ImU32 kPillText = IM_COL32(235, 235, 235, 255);
constexpr ImU32 kUntinted = IM_COL32(255, 255, 255, 255);

// How long a picture stays on screen without a new delivery.
constexpr double kFreshSeconds = 1.0;

}  // namespace

double picture_aspect(nlohmann::json const& status, bool wide) {
  if (jstr(status, "kind") == "hdzero" && jhas(status, "video")) {
    // A missing aspect, or any text other than "16:9", gives 4:3.
    return jstr(jobj(status, "video"), "aspect", "4:3") == "16:9" ? 16.0 / 9.0 : 4.0 / 3.0;
  }
  return wide ? 16.0 / 9.0 : 4.0 / 3.0;
}

// A 1600 x 900 view (ratio 1.78) with a 4:3 picture gives 1200 x 900 for fit 0, 1600 x 900 for fit
// 1 and 1600 x 1200 for fit 2. The scale comes last, so 0.5 halves both sides of each. The view's
// height must not be zero.
ImVec2 picture_size(ImVec2 view, double aspect, int fit, float scale) {
  double w = view.x;
  double h = view.y;
  const double r = w / h;
  if (fit == 0) {
    if (r > aspect) {
      w = h * aspect;
    } else {
      h = w / aspect;
    }
  } else if (fit != 1) {
    if (r > aspect) {
      h = w / aspect;
    } else {
      w = h * aspect;
    }
  }
  return ImVec2(static_cast<float>(w * scale), static_cast<float>(h * scale));
}

char const* big_view_message(int adapter_state, nlohmann::json const& status) {
  switch (adapter_state) {
    case kAdapterSwitching:
    case kAdapterStarting:
      return "Starting...";
    case kAdapterRunning:
      // "No signal" also covers a running adapter whose status is still empty.
      return jstr(status, "mode") == "scan" ? "Scanning..." : "No signal";
    default:
      return "No adapter";
  }
}

Pill status_pill(nlohmann::json const& status, int adapter_state, bool stats, char band) {
  Pill pill;
  // The default Pill has shown = false, which tells the caller to draw nothing.
  if (!stats || adapter_state != kAdapterRunning || jstr(status, "mode") != "watch") return pill;
  const double mhz = jnum(status, "watch_hz") / 1e6;
  const bool hdzero = jstr(status, "kind") == "hdzero";
  nlohmann::json const& video = jobj(status, "video");
  pill.locked = jbool(video, "locked");
  // The two systems report their format in different places; the text is used only while locked.
  const std::string lock_text = hdzero ? jstr(jobj(status, "hdz"), "mode") : jstr(video, "std");
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s%s  %.0f MHz   SNR %.0f dB   %.0f fps   %s", hdzero ? "HDZero " : "",
                channel_label(mhz, band).c_str(), mhz, jnum(status, "snr_db"), jnum(video, "fps"),
                pill.locked ? lock_text.c_str() : "no lock");
  pill.text = buf;
  pill.shown = true;
  return pill;
}

void draw_picture_view(App& app, ImVec2 view_min, ImVec2 view_max, PictureTexture const& texture, double now) {
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  dl->AddRectFilled(view_min, view_max, kBackground);
  tovarin::Settings const& s = app.settings;

  double delivered = 0;
  {
    // Held just to copy the time, so drawing does not keep store_frame waiting on a decode thread.
    std::lock_guard lock(g_pic.mutex);
    delivered = g_pic.time;
  }
  if (texture.width > 0 && texture.height > 0 && now - delivered < kFreshSeconds) {
    const ImVec2 view(view_max.x - view_min.x, view_max.y - view_min.y);
    const ImVec2 size = picture_size(view, picture_aspect(app.status, s.wide), s.fit, s.scale);
    const ImVec2 centre((view_min.x + view_max.x) / 2, (view_min.y + view_max.y) / 2);
    // With Crop, or a size above 100 %, the picture is larger than the view and would spill out of
    // its rectangle.
    dl->PushClipRect(view_min, view_max, true);
    dl->AddImage(texture.id, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2),
                 ImVec2(centre.x + size.x / 2, centre.y + size.y / 2), ImVec2(0, 0), ImVec2(1, 1), kUntinted);
    dl->PopClipRect();
  } else {
    char const* message = big_view_message(app.state.load(), app.status);
    ImGuiIO const& io = ImGui::GetIO();
    ImFont* font = io.FontDefault != nullptr ? io.FontDefault : io.Fonts->Fonts[0];
    // GetFontSize reports the current font's size with the global scale applied, so the font is
    // pushed just to read it.
    ImGui::PushFont(font);
    const float size = ImGui::GetFontSize() * 2.2f;
    ImGui::PopFont();
    const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, message);
    dl->AddText(font, size,
                ImVec2((view_min.x + view_max.x - text.x) / 2, (view_min.y + view_max.y - text.y) / 2), kMessage,
                message);
  }

  const Pill pill = status_pill(app.status, app.state.load(), s.stats, s.band);
  if (!pill.shown) return;
  const ImVec2 t = ImGui::CalcTextSize(pill.text.c_str());
  const ImVec2 box(view_min.x + 14, view_min.y + 14);
  // The 34 is 24 on the left for the dot plus 10 on the right, and the 12 is 6 above and 6 below.
  // The radius is larger than the box can take, which makes the ends half circles.
  dl->AddRectFilled(box, ImVec2(box.x + t.x + 34, box.y + t.y + 12), kPillBox, 100.0f, ImDrawFlags_RoundCornersAll);
  dl->AddCircleFilled(ImVec2(box.x + 13, box.y + 6 + t.y / 2), 5.0f, pill.locked ? kLive : kWarn);
  dl->AddText(ImVec2(box.x + 24, box.y + 6), kPillText, pill.text.c_str());
}

}  // namespace tovarin
