/*
 * Turns an environment variable into a queue of timed commands, plays them against the app, and
 * writes frames as PPM images. read_script fills g_script through parse_script; each run_script
 * call then takes the due steps off the front and hands them to run_command one by one. The number
 * parsers turn text without a number into 0, so a step with an unreadable time is due at once when
 * its turn comes.
 */
#include "app/ui_script.h"

#include "receiver/log.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tovarin {

std::deque<Step> g_script;

namespace {

// isspace is undefined for negative values other than EOF, and a plain char may be negative, hence
// the cast.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_blanks(std::string_view text, size_t i) {
  while (i < text.size() && blank(text[i])) ++i;
  return i;
}

size_t skip_digits(std::string_view text, size_t i) {
  while (i < text.size() && digit(text[i])) ++i;
  return i;
}

}  // namespace

double leading_number(std::string_view text) {
  // Only the plain decimal spelling: strtod alone would also take "inf",
  // "nan" and hexadecimal numbers, and a step time must stay finite.
  const size_t begin = skip_blanks(text, 0);
  size_t i = begin;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t int_begin = i;
  i = skip_digits(text, i);
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers while a
  // lone "." or "-" gives 0.
  size_t digits = i - int_begin;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_begin = i + 1;
    const size_t frac_end = skip_digits(text, frac_begin);
    digits += frac_end - frac_begin;
    i = frac_end;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t exp_end = skip_digits(text, j);
    // The exponent is taken only when a digit follows it: "2e3" is 2000, but "2em" and "2e+" stop
    // before the e and give 2.
    if (exp_end > j) i = exp_end;
  }
  const std::string number(text.substr(begin, i - begin));
  const double value = std::strtod(number.c_str(), nullptr);
  // An exponent beyond double's range: the farthest finite time.
  if (!std::isfinite(value)) return std::copysign(DBL_MAX, value);
  return value;
}

int leading_int(std::string_view text) {
  size_t i = skip_blanks(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  bool any = false;
  for (; i < text.size() && digit(text[i]); ++i) {
    any = true;
    value = value * 10 + (text[i] - '0');
    // Stopping just past the int range keeps the long long from overflowing on a long run of
    // digits. The + 1 lets 2147483648 through, because with a minus sign it is the smallest int;
    // without one, the check after the loop rejects it.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return 0;
  }
  if (!any) return 0;
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Room for the backslash, the x, two hex digits and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(byte));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::deque<Step> parse_script(std::string_view text) {
  std::deque<Step> steps;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view step = text.substr(pos, end - pos);
    pos = end + 1;
    // Only the first colon separates time and command, so "3:shot=C:/a.ppm" keeps its path whole.
    // A piece without a colon, such as the empty one in ";;", is skipped without a log line.
    const size_t colon = step.find(':');
    if (colon == std::string_view::npos) continue;
    const double at = leading_number(step.substr(0, colon));
    // The list is run in order and never sorted: a step that would only
    // come in days holds every step after it, "quit" included.
    if (at > kLatestStepS) {
      zk::logf(zk::kWarning, "script: step \"%s\" refused: its time is more than a day away",
               escaped(step).c_str());
      continue;
    }
    steps.push_back({at, std::string(step.substr(colon + 1))});
  }
  return steps;
}

void read_script() {
  char const* text = std::getenv("TOVARIN_SCRIPT");
  if (text != nullptr) g_script = parse_script(text);
}

std::string ppm_header(int width, int height) {
  char header[64];
  std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
  return header;
}

bool write_ppm(std::string const& path, Framebuffer const& frame) {
  // The unique_ptr closes the file on each return path below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  const std::string header = ppm_header(frame.width, frame.height);
  std::fwrite(header.data(), 1, header.size(), file.get());
  // Checked before the casts to size_t, which would turn a negative size into a huge one.
  if (frame.width <= 0 || frame.height <= 0) return true;
  const size_t row = size_t(frame.width) * 3;
  // Keeps the row loop inside the buffer: 1920 x 1080 needs 5760 bytes a row and 6220800 in all. A
  // shorter buffer leaves only the header in the file.
  if (frame.rgb.size() < row * size_t(frame.height)) return true;
  // The framebuffer's first row is the bottom of the picture.
  for (int y = frame.height - 1; y >= 0; --y) std::fwrite(frame.rgb.data() + size_t(y) * row, 1, row, file.get());
  return true;
}

namespace {

void run_command(App& app, ScriptWindow const& window, std::string const& command) {
  static constexpr char const* kTabs[] = {"tab=channel", "tab=spectrum", "tab=picture", "tab=radio"};
  Settings& s = app.settings;
  if (command == "quit") {
    if (window.close) window.close();
  } else if (command == "scan") {
    if (app.state.load() != kAdapterRunning || !app.radio) return;
    // Without a saved channel the scan is given 0 Hz; a saved 5800 becomes 5.8e9.
    const double hz = s.channel_mhz > 0 ? double(s.channel_mhz) * 1e6 : 0.0;
    app.radio->scan(hz, s.hdzero ? zk::Kind::hdzero : zk::Kind::analog);
    app.adopt_scan = true;
    clear_picture();
  } else if (command == "panel") {
    app.show_panel = !app.show_panel;
  } else if (command.rfind("watch=", 0) == 0) {
    const int mhz = leading_int(std::string_view(command).substr(6));
    // 0 or less only clears the channel; a channel the adapter cannot tune
    // would be saved and tuned again at every start.
    if (mhz > 0 && !zk::Radio::tunes(mhz * 1e6)) {
      zk::logf(zk::kWarning, "script: %d MHz refused: the adapter tunes %.0f-%.0f MHz; nothing changed", mhz,
               zk::Radio::kTuneLoHz / 1e6, zk::Radio::kTuneHiHz / 1e6);
      return;
    }
    s.channel_mhz = mhz;
    // The last character picks the system: "watch=5800h" is HDZero on 5800 MHz, "watch=5800"
    // analog. leading_int has already stopped at the h. The prefix test guarantees that back() has
    // a character to read.
    s.hdzero = command.back() == 'h';
    s.save();
    watch_current(app, true);
  } else if (command.rfind("shot=", 0) == 0) {
    Framebuffer frame;
    if (window.read_frame) frame = window.read_frame();
    // An unwritable path is skipped; the script goes on.
    write_ppm(command.substr(5), frame);
  } else {
    // A command that matches none of the tab names falls through here and does nothing.
    for (int tab = 0; tab < 4; ++tab) {
      if (command == kTabs[tab]) {
        app.tab = tab;
        app.select_tab = tab;
      }
    }
  }
}

}  // namespace

void run_script(App& app, ScriptWindow const& window, double now, double start) {
  if (g_script.empty()) return;
  const double t = now - start;
  // Several steps may fall due in one call, and they run in written order: in "5:scan;2:quit" the
  // quit waits for the scan at 5 seconds.
  while (!g_script.empty() && t >= g_script.front().at) {
    // The step is moved out before pop_front destroys the element it came from.
    const Step step = std::move(g_script.front());
    g_script.pop_front();
    // Control bytes would start or garble lines of the log file.
    zk::logf(zk::kInfo, "script: %s", escaped(step.command).c_str());
    run_command(app, window, step.command);
  }
}

}  // namespace tovarin
