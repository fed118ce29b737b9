#pragma once
// The timed script of TOVARIN_SCRIPT: steps "time:command" separated by ";",
// run on the UI thread after a frame is drawn and before it is shown, for
// test runs and screenshots of the window.

#include "app/app.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin {

struct Step {
  double at = 0;        // seconds after the main loop's start
  std::string command;  // taken as written, compared exactly
};

// Steps in the order written; never sorted.
extern std::deque<Step> g_script;

// Steps due more than a day after the start are refused (logged, left out).
inline constexpr double kLatestStepS = 86400;
std::deque<Step> parse_script(std::string_view text);
// Fills g_script from TOVARIN_SCRIPT (nothing when it is not set).
void read_script();

// The frame just drawn, as the framebuffer holds it: rows bottom first,
// each width x 3 bytes R, G, B.
struct Framebuffer {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// What the script needs of the window.
struct ScriptWindow {
  std::function<void()> close;              // ask the window to close
  std::function<Framebuffer()> read_frame;  // read back the drawn frame
};

// Runs the steps due at now (the loop started at start), in order, each
// logged as "script: <command>".
void run_script(App& app, ScriptWindow const& window, double now, double start);

// "P6\n<w> <h>\n255\n"
std::string ppm_header(int width, int height);
// Writes the frame as a P6 image with its top row first; false when the
// path cannot be opened (nothing else is done then).
bool write_ppm(std::string const& path, Framebuffer const& frame);

// The text with control bytes written out ("\n", "\r", "\t", "\x1b"), so
// that it stays on one line of the log.
std::string escaped(std::string_view text);

// The integer at the start of text (blanks and a sign allowed); no digits,
// or a value outside int, give 0.
int leading_int(std::string_view text);
// The decimal number at the start of text (blanks skipped); no number gives
// 0, and the result is always finite.
double leading_number(std::string_view text);

}  // namespace tovarin
