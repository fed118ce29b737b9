#pragma once
// Finding and loading the OSD font sheet at start-up.

#include "hdz/osd_painter.h"

#include <cstdint>
#include <string>
#include <vector>

// BTFL_000.bmp beside the executable when it is there, else the copy
// installed with the program.
std::string font_path();

// Start-up: reads the sheet at font_path() into font, font_w and font_h and
// hands it to the painter. Logs "osd: no font at <path>" when there is no
// sheet, "osd: font at <path> not usable: <why>" when it cannot be read or is
// no BMP of ours, and "osd: font not taken" when it is no regular file, is
// larger than a sheet can sensibly be, does not fit in memory or the painter
// refuses it. The program runs on either way, only without an OSD.
void load_font(std::vector<uint32_t>& font, int& font_w, int& font_h, zk::OsdPainter& painter);
