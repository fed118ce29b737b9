/*
 * Checks how Settings reads, writes and places settings.json, using real files in a throw-away
 * home folder. Two tables drive most of the loading: one pairs file contents with the change
 * expected to a default Settings, the other holds entries that cannot be used and the warning each
 * must give. Results are mostly compared as text from describe, so a failure shows which members
 * differ. Tests that touch the disk create a TempHome first, because the folder is worked out from
 * the environment variables it sets. The rest covers the choice of folder, the exact saved text,
 * saves from two processes at once and the typed get underneath.
 */
#include "app/settings.h"

#include "tests/app/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

namespace tovarin {
namespace {

using test::read_file;
using test::TempHome;
using test::write_file;

// Every member, for failure messages that show what differs.
std::string describe(Settings const& s) {
  // This text also stands in for an equality test, so a member missing here would go unchecked.
  // Floats print with the stream's default six significant digits; smaller differences do not
  // show.
  std::ostringstream out;
  out << "hdzero=" << s.hdzero << " band=" << s.band << " channel_mhz=" << s.channel_mhz << " wide=" << s.wide
      << " fit=" << s.fit << " scale=" << s.scale << " stats=" << s.stats << " comb=" << s.comb
      << " smooth_lines=" << s.smooth_lines << " low_latency=" << s.low_latency << " osd=" << s.osd
      << " rate40=" << s.rate40 << " diversity=" << s.diversity << " offset_tune=" << s.offset_tune
      << " blind_spot_repair=" << s.blind_spot_repair << " gain_auto=" << s.gain_auto << " gain_db=" << s.gain_db
      << " marks=" << s.marks << " dji_model=" << s.dji_model;
  return out.str();
}

// One file content and the edit that turns a default Settings into what load should give.
struct LoadCase {
  char const* name;
  char const* file;  // null: no settings.json
  // An empty body means the file must change nothing.
  std::function<void(Settings&)> expect;
};

// A value of the wrong type leaves its member alone, while text that does not parse leaves all
// members alone. Numbers for fit, scale, gain_db, diversity and marks are clamped: fit 7 gives 2
// and -3 gives 0. A channel is not clamped: 6001 falls back to the default 0, yet -20 is kept. The
// wrapping case matters because 4294973096 minus 2^32 is 5800, a channel that would pass the band
// check if the number were narrowed first.
const LoadCase kLoadCases[] = {
    {"no file", nullptr, [](Settings&) {}},
    {"band lower case", R"({"band": "r"})", [](Settings&) {}},
    {"band two letters", R"({"band": "RF"})", [](Settings&) {}},
    {"band a number", R"({"band": 5})", [](Settings&) {}},
    {"band low", R"({"band": "L"})", [](Settings& s) { s.band = 'L'; }},
    {"band not a band", R"({"band": "X"})", [](Settings&) {}},
    {"fit above", R"({"fit": 7})", [](Settings& s) { s.fit = 2; }},
    {"fit below", R"({"fit": -3})", [](Settings& s) { s.fit = 0; }},
    {"fit truncated", R"({"fit": 1.9})", [](Settings& s) { s.fit = 1; }},
    {"fit from true", R"({"fit": true})", [](Settings& s) { s.fit = 1; }},
    {"stats from a number", R"({"stats": 1})", [](Settings&) {}},
    {"stats false", R"({"stats": false})", [](Settings& s) { s.stats = false; }},
    {"scale below", R"({"scale": 0.2})", [](Settings& s) { s.scale = 0.5f; }},
    {"scale from a string", R"({"scale": "1.2"})", [](Settings&) {}},
    {"gain above", R"({"gain_db": 60})", [](Settings& s) { s.gain_db = 45.0f; }},
    {"gain below", R"({"gain_db": -5})", [](Settings& s) { s.gain_db = 0.0f; }},
    {"channel negative", R"({"channel_mhz": -20})", [](Settings& s) { s.channel_mhz = -20; }},
    // A channel the adapter cannot tune loads as no channel; the band's ends
    // are tuned.
    {"channel above the band", R"({"channel_mhz": 6001})", [](Settings&) {}},
    {"channel below the band", R"({"channel_mhz": 5299})", [](Settings&) {}},
    {"channel of one megahertz", R"({"channel_mhz": 1})", [](Settings&) {}},
    {"channel largest int", R"({"channel_mhz": 2147483647})", [](Settings&) {}},
    {"channel lowest of the band", R"({"channel_mhz": 5300})", [](Settings& s) { s.channel_mhz = 5300; }},
    {"channel highest of the band", R"({"channel_mhz": 6000})", [](Settings& s) { s.channel_mhz = 6000; }},
    {"channel null", R"({"channel_mhz": null})", [](Settings&) {}},
    {"diversity above", R"({"diversity": 9})", [](Settings& s) { s.diversity = 2; }},
    {"marks above", R"({"marks": 3})", [](Settings& s) { s.marks = 2; }},
    {"dji model unbounded", R"({"dji_model": 77})", [](Settings& s) { s.dji_model = 77; }},
    {"an array", R"([{"fit": 2}])", [](Settings&) {}},
    {"syntax error after good keys", R"({"fit": 2, "band": "L", "wide": tru})", [](Settings&) {}},
    {"unclosed object", R"({"fit": 2)", [](Settings&) {}},
    {"text after the object", R"({"fit": 2} and then some words)", [](Settings& s) { s.fit = 2; }},
    {"second object after the first", R"({"fit": 2}{"fit": 1})", [](Settings& s) { s.fit = 2; }},
    {"comment", "// mine\n{\"fit\": 2}", [](Settings&) {}},
    {"byte order mark", "\xEF\xBB\xBF{\"fit\": 2}", [](Settings& s) { s.fit = 2; }},
    {"unknown keys", R"({"colour": "red", "hdzero": true})", [](Settings& s) { s.hdzero = true; }},
    {"every key", R"({"hdzero": true, "band": "E", "channel_mhz": 5705, "wide": true, "fit": 1, "scale": 1.25,
       "stats": false, "comb": false, "smooth_lines": false, "low_latency": false, "osd": false,
       "rate40": false, "diversity": 0, "offset_tune": false, "blind_spot_repair": false,
       "gain_auto": false, "gain_db": 12.5, "marks": 1, "dji_model": 3})",
     [](Settings& s) {
       // Given by position, so the list must follow the order of the members in Settings. Each
       // value differs from its default, so a key that load did not read would show.
       s = Settings{true, 'E', 5705, true, 1, 1.25f, false, false, false, false, false,
                    false, 0, false, false, false, 12.5f, 1, 3};
     }},
    // Numbers outside the member's range do not convert; clamped keys then
    // clamp the value kept.
    {"fit huge", R"({"fit": 1e300})", [](Settings&) {}},
    {"channel wraps past int", R"({"channel_mhz": 4294973096})", [](Settings&) {}},
    {"channel huge float", R"({"channel_mhz": 1e30})", [](Settings&) {}},
    {"channel just inside int", R"({"channel_mhz": -2147483648.9})",
     [](Settings& s) { s.channel_mhz = -2147483647 - 1; }},
    {"scale beyond float", R"({"scale": 1e39})", [](Settings&) {}},
    {"gain beyond float", R"({"gain_db": -1e39})", [](Settings&) {}},
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(LoadCase const& c, std::ostream* os) { *os << c.name; }

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

// Both objects start from the defaults; one goes through the file and load, the other through the
// case's expect, and the two must describe alike.
TEST_P(SettingsLoad, GivesTheExpectedValues) {
  TempHome home;
  LoadCase const& c = GetParam();
  // With a null file nothing is written, so load meets a folder without settings.json.
  if (c.file != nullptr) write_file(home.app_dir() + "/settings.json", c.file);
  Settings loaded;
  loaded.load();
  Settings expected;
  c.expect(expected);
  EXPECT_EQ(describe(loaded), describe(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsLoad, ::testing::ValuesIn(kLoadCases),
                         [](auto const& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "fit above" becomes "fit_above". Names must stay distinct after
                           // the replacement.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The file holds a good fit of 2 before the error. Starting from 1 and 'F', which are not the
// defaults, tells three outcomes apart: values kept, values reset, and values taken before the
// parse failed.
TEST(SettingsLoad, KeepsValuesAlreadyHeldWhenTheFileIsBroken) {
  TempHome home;
  write_file(home.app_dir() + "/settings.json", R"({"fit": 2, oops})");
  Settings s;
  s.fit = 1;
  s.band = 'F';
  s.load();
  EXPECT_EQ(s.fit, 1);
  EXPECT_EQ(s.band, 'F');
}

// The text for fit leaves the 1 already held, marks is still taken, and the number 0 does not
// convert to a bool, so osd stays true.
TEST(SettingsLoad, MistypedKeyKeepsOnlyItsOwnMember) {
  TempHome home;
  write_file(home.app_dir() + "/settings.json", R"({"fit": "two", "marks": 1, "osd": 0})");
  Settings s;
  s.fit = 1;
  s.load();
  EXPECT_EQ(s.fit, 1);
  EXPECT_EQ(s.marks, 1);
  EXPECT_TRUE(s.osd);
}

// The variables change between calls, so dir must read them afresh each time. It also creates the
// folder it returns.
TEST(SettingsDir, FollowsXdgDataHomeThenHome) {
  TempHome home;
  EXPECT_EQ(Settings::dir(), home.root() + "/data/Tovarin");
  EXPECT_TRUE(std::filesystem::is_directory(home.root() + "/data/Tovarin"));

  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG_DATA_HOME is passed over just like an empty or missing one, and HOME decides.
  EXPECT_EQ(Settings::dir(), home.root() + "/.local/share/Tovarin");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(Settings::dir(), home.root() + "/.local/share/Tovarin");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Settings::dir(), home.root() + "/.local/share/Tovarin");
  EXPECT_TRUE(std::filesystem::is_directory(home.root() + "/.local/share/Tovarin"));
}

// With neither variable usable the path is relative, so the test moves into the temporary folder
// first; otherwise dir would create .local/share in whatever folder the tests run from.
TEST(SettingsDir, AnEmptyHomeCountsAsUnset) {
  TempHome home;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(home.root());
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  const std::string without = Settings::dir();
  ::setenv("XDG_DATA_HOME", "", 1);
  const std::string both_empty = Settings::dir();
  ::setenv("XDG_DATA_HOME", (home.root() + "/data").c_str(), 1);
  // An absolute XDG_DATA_HOME is enough by itself, even while HOME is empty.
  const std::string with_xdg = Settings::dir();
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before TempHome removes the folder.
  std::filesystem::current_path(before);
  EXPECT_EQ(without, "./.local/share/Tovarin");
  EXPECT_EQ(both_empty, "./.local/share/Tovarin");
  EXPECT_EQ(with_xdg, home.root() + "/data/Tovarin");
}

// Here HOME is missing rather than empty. Results are gathered in locals while the current folder
// is changed and checked once it is restored.
TEST(SettingsDir, WithoutHomeLivesBelowTheCurrentFolder) {
  TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(home.root());
  const std::string dir = Settings::dir();
  // Looking through the absolute path proves that the relative one was resolved inside the
  // temporary home.
  const bool made = std::filesystem::is_directory(home.root() + "/.local/share/Tovarin");
  Settings s;
  s.fit = 2;
  s.save();
  const bool saved = std::filesystem::exists(home.root() + "/.local/share/Tovarin/settings.json");
  std::filesystem::current_path(before);
  EXPECT_EQ(dir, "./.local/share/Tovarin");
  EXPECT_TRUE(made);
  EXPECT_TRUE(saved);
}

TEST(SettingsDir, ReturnsThePathEvenWhenItCannotBeMade) {
  TempHome home;
  // A regular file stands where the parent folder would be, so creating Tovarin below it must
  // fail.
  write_file(home.root() + "/blocked", "a file where a folder should be");
  ::setenv("XDG_DATA_HOME", (home.root() + "/blocked").c_str(), 1);
  EXPECT_EQ(Settings::dir(), home.root() + "/blocked/Tovarin");
  Settings s;
  s.save();  // silently nothing
  // There is nothing to read below a regular file, so the defaults must remain.
  s.load();
  EXPECT_EQ(describe(s), describe(Settings{}));
}

// The exact text of a saved default Settings: keys in alphabetical order, two blanks of indent and
// no newline after the last brace. A new member or a changed default must be entered here too.
constexpr char kDefaultsText[] = R"({
  "band": "R",
  "blind_spot_repair": true,
  "channel_mhz": 0,
  "comb": true,
  "diversity": 1,
  "dji_model": 0,
  "fit": 0,
  "gain_auto": true,
  "gain_db": 30.0,
  "hdzero": false,
  "low_latency": true,
  "marks": 0,
  "offset_tune": true,
  "osd": true,
  "rate40": true,
  "scale": 1.0,
  "smooth_lines": true,
  "stats": true,
  "wide": false
})";

// The load finds no file, so the save starts from plain defaults. The last check shows that no
// temporary file stays behind under the fixed name.
TEST(SettingsSave, FirstSaveWritesEveryKeySorted) {
  TempHome home;
  Settings s;
  s.load();
  s.save();
  EXPECT_EQ(read_file(home.app_dir() + "/settings.json"), kDefaultsText);
  EXPECT_FALSE(std::filesystem::exists(home.app_dir() + "/settings.json.tmp"));
}

// 0.8 has no exact binary form. The float nearest to it, widened to double, prints as
// 0.800000011920929, and the comma in the search text shows that the number ends there.
TEST(SettingsSave, FloatsAreWrittenWidened) {
  TempHome home;
  Settings s;
  s.scale = 0.8f;
  s.save();
  EXPECT_NE(read_file(home.app_dir() + "/settings.json").find("\"scale\": 0.800000011920929,"),
            std::string::npos);
}

// A save writes the members of Settings and does not merge with the old file, so "colour"
// disappears while the band and gain that were loaded survive.
TEST(SettingsSave, RoundTripsAndDropsUnknownKeys) {
  TempHome home;
  write_file(home.app_dir() + "/settings.json", R"({"band": "A", "colour": "red", "gain_db": 12.5})");
  Settings s;
  s.load();
  s.channel_mhz = 5865;
  s.save();
  const std::string text = read_file(home.app_dir() + "/settings.json");
  EXPECT_EQ(text.find("colour"), std::string::npos);
  Settings again;
  again.load();
  EXPECT_EQ(describe(again), describe(s));
}

// Every entry of the settings folder but the log.
std::vector<std::string> folder_entries(std::string const& folder) {
  std::vector<std::string> names;
  for (auto const& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order; sorting lets the tests compare with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Both leftovers hold cut-off JSON, so any save that wrote through them or removed them would be
// noticed. The final listing also shows that the save's own temporary file is gone.
TEST(SettingsSave, OtherInstancesTemporaryFilesAreLeftAlone) {
  TempHome home;
  // Files another instance is writing at this moment, under the fixed name
  // of earlier versions and under a name of its own.
  write_file(home.app_dir() + "/settings.json.tmp", "{\"fit\": 1");
  write_file(home.app_dir() + "/settings.json.1.tmp", "{\"fit\": 2");
  Settings s;
  s.save();
  EXPECT_EQ(read_file(home.app_dir() + "/settings.json"), kDefaultsText);
  EXPECT_EQ(read_file(home.app_dir() + "/settings.json.tmp"), "{\"fit\": 1");
  EXPECT_EQ(read_file(home.app_dir() + "/settings.json.1.tmp"), "{\"fit\": 2");
  EXPECT_EQ(folder_entries(home.app_dir()),
            (std::vector<std::string>{"settings.json", "settings.json.1.tmp", "settings.json.tmp"}));
}

TEST(SettingsSave, FailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
  TempHome home;
  Settings s;
  // The order matters: had the folder been there at load, the first save would have moved it to
  // settings.json.bad instead of failing.
  s.load();  // no file yet
  // Something that cannot be replaced by a file appears after the load.
  write_file(home.app_dir() + "/settings.json/keep", "x");
  s.save();
  EXPECT_EQ(read_file(home.app_dir() + "/settings.json/keep"), "x");
  EXPECT_EQ(folder_entries(home.app_dir()), std::vector<std::string>{"settings.json"});
}

// Two instances saving at the same time: a reader never sees an empty,
// cut or mixed file, whichever of them renamed last.
TEST(SettingsSave, TwoInstancesSavingTogetherNeverLeaveAPartialFile) {
  TempHome home;
  Settings first;
  // Puts a complete file in place before the children start, so the reading loop does not begin
  // with a missing one.
  first.save();
  const std::string path = home.app_dir() + "/settings.json";
  std::vector<pid_t> children;
  for (int who = 0; who < 2; ++who) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, which skips destructors; a normal return would run its
      // copy of TempHome and delete the folder under the parent and the other child.
      Settings mine;
      // The children write fit 1 and 2 with channels from 5300 to 5449, so the contents keep
      // changing over 300 saves.
      mine.fit = who + 1;
      for (int i = 0; i < 150; ++i) {
        mine.channel_mhz = 5300 + i;
        mine.save();
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int whole = 0, broken = 0;
  for (;;) {
    int status = 0;
    bool running = false;
    // waitpid with WNOHANG gives 0 while the child still runs and something else once it has
    // ended. The polling comes before the read, so the last round reads the file after both
    // children have finished.
    for (pid_t pid : children) running = running || ::waitpid(pid, &status, WNOHANG) == 0;
    const std::string text = read_file(path);
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(text);
    } catch (std::exception const&) {
    }
    // 19 is the number of keys in kDefaultsText and has to grow with it. Text that does not parse
    // leaves j null, which counts as broken.
    if (j.is_object() && j.size() == 19u && !text.empty() && text.back() == '}') {
      ++whole;
    } else {
      ++broken;
    }
    if (!running) break;
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(broken, 0) << whole << " whole reads";
  // No temporary file of either process may remain, and nothing may have been set aside as bad.
  EXPECT_EQ(folder_entries(home.app_dir()), std::vector<std::string>{"settings.json"});
}

// A file that is there but cannot be used: the defaults stand, the log
// gets one line saying why, and the file is kept as settings.json.bad by
// the first save (only the first).
struct BadFileCase {
  char const* name;
  // Receives the full path of settings.json and puts an entry of any kind there, not just a
  // regular file.
  std::function<void(std::string const& path)> make;
  char const* reason;  // what the warning says after the path
};

// The settings of a user who changed every one of them.
constexpr char kUsersText[] = R"({
  "band": "E", "blind_spot_repair": false, "channel_mhz": 5705, "comb": false, "diversity": 0,
  "dji_model": 3, "fit": 1, "gain_auto": false, "gain_db": 12.5, "hdzero": true, "low_latency": false,
  "marks": 1, "offset_tune": false, "osd": false, "rate40": false, "scale": 1.25,
  "smooth_lines": false, "stats": false, "wide": true
})";

// Drops the last brace and whatever follows it, so all keys and values are still readable by eye
// but the object never closes.
std::string cut_last_brace() {
  std::string text = kUsersText;
  text.erase(text.rfind('}'));
  return text;
}

// The reasons stop at the library's error number, so its wording after that is free to change.
// 1e400 is too large even for a double and fails the whole parse, unlike 1e39 in the load table,
// which parses and is turned down for its one float member.
const BadFileCase kBadFiles[] = {
    {"last brace cut off", [](std::string const& p) { write_file(p, cut_last_brace()); },
     "not JSON: [json.exception.parse_error.101]"},
    {"number beyond double", [](std::string const& p) { write_file(p, R"({"fit": 1, "gain_db": 1e400})"); },
     "not JSON: [json.exception.out_of_range.406]"},
    {"a JSON array", [](std::string const& p) { write_file(p, R"([{"fit": 2}])"); }, "not a JSON object"},
    {"a folder", [](std::string const& p) { std::filesystem::create_directories(p + "/inside"); },
     "cannot be read: not a regular file"},
    {"a FIFO", [](std::string const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
     "cannot be read: not a regular file"},
};

void PrintTo(BadFileCase const& c, std::ostream* os) { *os << c.name; }

class SettingsBadFile : public ::testing::TestWithParam<BadFileCase> {};

// Follows one bad entry through its life: load reports it and keeps the defaults, the first save
// moves it to settings.json.bad, and the second save must leave it there.
TEST_P(SettingsBadFile, IsKeptAsideAtTheFirstSaveAndReportedOnce) {
  TempHome home;
  BadFileCase const& c = GetParam();
  const std::string path = home.app_dir() + "/settings.json";
  // An older kept file is already in the way, so the move has to replace it.
  write_file(path + ".bad", "an older bad file");
  c.make(path);
  // Looks at the entry without opening it, which matters for the FIFO. The type is also the one
  // thing that can be compared after the move for entries with no text to read.
  const auto type = std::filesystem::symlink_status(path).type();
  const bool regular = type == std::filesystem::file_type::regular;
  // Reading a FIFO here would block, so only a regular file has its text remembered.
  const std::string original = regular ? read_file(path) : "";

  Settings s;
  // A FIFO held the load forever: the test must end either way.
  ::alarm(30);
  // If this blocks for 30 seconds, the alarm signal ends the test process; the alarm is cancelled
  // as soon as load returns.
  s.load();
  ::alarm(0);
  EXPECT_EQ(describe(s), describe(Settings{}));
  const std::string warning = s.load_warning();
  const std::string start = "settings: " + path + " " + c.reason;
  // Compares only the beginning, as a parse error goes on with details from the library.
  EXPECT_EQ(warning.substr(0, start.size()), start) << warning;
  EXPECT_NE(warning.find("; the defaults stand, and the file is kept as settings.json.bad"), std::string::npos)
      << warning;
  // The warning must fit on a single log line.
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 0);

  // The new channel marks the file written by this save, so the fresh load below proves that it
  // took the place of the bad one.
  s.channel_mhz = 5740;
  s.save();
  // The user's file, whatever it is, replaced the older one.
  EXPECT_EQ(std::filesystem::symlink_status(path + ".bad").type(), type);
  if (regular) {
    EXPECT_EQ(read_file(path + ".bad"), original);
  }
  Settings again;
  again.load();
  EXPECT_EQ(again.channel_mhz, 5740);
  EXPECT_EQ(again.load_warning(), "");

  // Later saves replace settings.json as usual and leave the kept file.
  s.channel_mhz = 5760;
  // Had this save moved settings.json aside again, the kept entry would now be the file with
  // channel 5740.
  s.save();
  EXPECT_EQ(std::filesystem::symlink_status(path + ".bad").type(), type);
  if (regular) {
    EXPECT_EQ(read_file(path + ".bad"), original);
  }
  again.load();
  EXPECT_EQ(again.channel_mhz, 5760);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsBadFile, ::testing::ValuesIn(kBadFiles), [](auto const& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// The first load finds no file and the second a wrongly typed fit. Neither counts as a bad file,
// so there is no warning and the save keeps nothing aside.
TEST(SettingsBadFile, NoFileAndAMistypedMemberAreNotReported) {
  TempHome home;
  Settings s;
  s.load();
  EXPECT_EQ(s.load_warning(), "");
  write_file(home.app_dir() + "/settings.json", R"({"fit": "two", "marks": 1})");
  s.load();
  EXPECT_EQ(s.load_warning(), "");
  EXPECT_EQ(s.marks, 1);
  s.save();
  EXPECT_FALSE(std::filesystem::exists(home.app_dir() + "/settings.json.bad"));
}

// A bool is taken only from true or false, while int and float also accept true as 1. Thus
// 3000000000 is above the int limit of 2147483647 and reaches only the float, and -2.75 is cut
// toward zero to -2 for the int.
TEST(SettingsGet, ConvertsOnlyWhatTheTypeAllows) {
  const auto j = nlohmann::json::parse(R"({"t": true, "i": -7, "u": 3000000000, "f": -2.75, "s": "1", "n": null,
                                           "a": [1], "o": {}})");
  struct {
    char const* key;
    // Doubles as the expected value: b starts false, and the one bool in the table is true.
    bool b_taken;
    bool i_taken;
    int i_value;
    bool f_taken;
    float f_value;
  } const cases[] = {
      {"t", true, true, 1, true, 1.0f},     {"i", false, true, -7, true, -7.0f},
      {"u", false, false, 0, true, 3e9f},   {"f", false, true, -2, true, -2.75f},
      {"s", false, false, 0, false, 0},     {"n", false, false, 0, false, 0},
      {"a", false, false, 0, false, 0},     {"o", false, false, 0, false, 0},
      {"missing", false, false, 0, false, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.key);
    bool b = false;
    // 99 appears nowhere in the table, so a member that get left alone can be told from one it
    // set.
    int i = 99;
    float f = 99.0f;
    get(j, c.key, b);
    get(j, c.key, i);
    get(j, c.key, f);
    EXPECT_EQ(b, c.b_taken);
    EXPECT_EQ(i, c.i_taken ? c.i_value : 99);
    EXPECT_EQ(f, c.f_taken ? c.f_value : 99.0f);
  }
  // An array has no keys, so asking it for "0" must leave the value alone instead of returning its
  // first element.
  int from_array = 5;
  get(nlohmann::json::parse("[1]"), "0", from_array);
  EXPECT_EQ(from_array, 5);
}

}  // namespace
}  // namespace tovarin
