/*
 * Picks one font sheet path, decodes the BMP there into the caller's buffer and offers it to the
 * OSD painter. A failed read and a painter's refusal both end as a BmpRead value, so the switch at
 * the end is the single place that reports them.
 */
#include "app/font.h"

#include "app/bmp.h"
#include "app/platform.h"
#include "receiver/log.h"

#include <filesystem>
#include <new>

#ifndef TOVARIN_FONT_FALLBACK
#error "TOVARIN_FONT_FALLBACK must name the installed font sheet"
#endif

std::string font_path() {
  const std::string exe = tovarin::platform::own_path();
  if (!exe.empty()) {
    const std::string beside = std::filesystem::path(exe).parent_path().string() + "/BTFL_000.bmp";
    std::error_code ignored;
    // The link itself is examined, not its target, so a dangling link still counts as present and
    // the installed sheet is not tried.
    if (std::filesystem::exists(std::filesystem::symlink_status(beside, ignored))) return beside;
  }
  return TOVARIN_FONT_FALLBACK;
}

void load_font(std::vector<uint32_t>& font, int& font_w, int& font_h, zk::OsdPainter& painter) {
  using tovarin::BmpRead;
  // Eight times what the painter needs is room for any sheet drawn at a
  // finer scale; anything larger is no font sheet and would only take memory.
  constexpr tovarin::BmpLimits kLimits{8 * zk::OsdPainter::kSheetWidth, 8 * zk::OsdPainter::kSheetHeight};
  const std::string path = font_path();
  std::string why;
  BmpRead read = BmpRead::refused;
  try {
    read = tovarin::read_bmp_argb(path, kLimits, font, font_w, font_h, &why);
    // The painter is asked only after a good read, and its refusal is folded into the same result.
    // By then font, font_w and font_h already hold the new sheet.
    if (read == BmpRead::ok && !painter.set_font(font.data(), font_w, font_h)) read = BmpRead::refused;
  } catch (std::bad_alloc const&) {
    read = BmpRead::refused;
  }
  switch (read) {
    case BmpRead::ok:
      break;
    case BmpRead::missing:
      zk::logf(zk::kWarning, "osd: no font at %s", path.c_str());
      break;
    case BmpRead::unreadable:
      zk::logf(zk::kWarning, "osd: font at %s not usable: cannot be read (%s)", path.c_str(), why.c_str());
      break;
    case BmpRead::not_bmp:
      zk::logf(zk::kWarning, "osd: font at %s not usable: not a 24- or 32-bit BMP", path.c_str());
      break;
    case BmpRead::refused:
      zk::logf(zk::kWarning, "osd: font not taken");
      break;
  }
}
