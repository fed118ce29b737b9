#include "app/font.h"

#include "app/bmp.h"
#include "app/platform.h"
#include "receiver/log.h"

#include <filesystem>

#ifndef TOVARIN_FONT_FALLBACK
#error "TOVARIN_FONT_FALLBACK must name the installed font sheet"
#endif

std::string font_path() {
  const std::string exe = tovarin::platform::own_path();
  if (!exe.empty()) {
    const std::string beside = std::filesystem::path(exe).parent_path().string() + "/BTFL_000.bmp";
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(beside, ignored))) return beside;
  }
  return TOVARIN_FONT_FALLBACK;
}

void load_font(std::vector<uint32_t>& font, int& font_w, int& font_h, zk::OsdPainter& painter) {
  if (tovarin::load_bmp_argb(font_path(), font, font_w, font_h)) {
    if (!painter.set_font(font.data(), font_w, font_h)) zk::logf(zk::kWarning, "osd: font not taken");
  } else {
    zk::logf(zk::kWarning, "osd: no font at %s", font_path().c_str());
  }
}
