// The HDZero watch's status texts: the JSON members and the log line.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "hdz/watch.h"

namespace zk {
namespace {

// The text is a run of members, each led by a comma and without outer braces, meant to follow
// another member in an object.
std::string json_of(HdzWatch::Status const& s) {
  std::ostringstream out;
  s.json(out);
  return out.str();
}

// A strict reader of JSON values: true when text is one whole value.
struct JsonCheck {
  // Only a reference, so the text must outlive the reader.
  std::string const& t;
  // The next unread character. At the end of the text t[i] reads as a zero character, which
  // matches none of the marks looked for, so a cut-off text fails.
  size_t i = 0;

  void ws() {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  }
  // Leaves i alone when the word does not match, so value() can try the next alternative from the
  // same place.
  bool lit(char const* w) {
    const size_t n = std::strlen(w);
    if (t.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  bool str() {
    if (t[i] != '"') return false;
    for (++i; i < t.size(); ++i) {
      // Unsigned, so that bytes from 0x80 up do not turn negative and get refused as control
      // characters below.
      const unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        // Steps onto the character after the backslash, so an escaped quote does not end the
        // string.
        if (++i >= t.size() || std::strchr("\"\\/bfnrtu", t[i]) == nullptr) return false;
      }
    }
    return false;
  }
  bool num() {
    const size_t from = i;
    if (i < t.size() && t[i] == '-') ++i;
    // A digit must come first, after a minus at most. This is what refuses nan, inf and -inf, the
    // words a stream writes for values JSON cannot hold.
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    while (i < t.size() && std::strchr("0123456789.eE+-", t[i])) ++i;
    return i > from;
  }
  // Reads one value from i and leaves i just past it. Objects and arrays call it again for what
  // they hold, so nesting is followed to any depth the stack allows.
  bool value() {
    ws();
    if (i >= t.size()) return false;
    const char c = t[i];
    bool ok;
    if (c == '{') {
      ++i;
      ws();
      // The empty object is handled here because the loop insists on a key.
      if (t[i] == '}') return ++i, true;
      for (;;) {
        ws();
        if (!str()) return false;
        ws();
        if (t[i++] != ':' || !value()) return false;
        ws();
        // After a comma the loop wants another key, so {"a":1,} is refused at the brace.
        if (t[i] == ',') { ++i; continue; }
        if (t[i] == '}') return ++i, true;
        return false;
      }
    }
    if (c == '[') {
      ++i;
      ws();
      if (t[i] == ']') return ++i, true;
      for (;;) {
        if (!value()) return false;
        ws();
        // Likewise [1,] fails, since value() finds no value at the bracket.
        if (t[i] == ',') { ++i; continue; }
        if (t[i] == ']') return ++i, true;
        return false;
      }
    }
    if (c == '"') return str();
    ok = lit("true") || lit("false") || lit("null") || num();
    return ok;
  }
  // Text left over after the value, such as a second object, makes the whole invalid.
  bool whole() { return value() && (ws(), i == t.size()); }
};

bool valid_json_object(std::string const& members) {
  // The leading comma of the members needs something before it; a first member of our own supplies
  // that.
  const std::string text = "{\"open\":true" + members + "}";
  // text is a named variable because the reader keeps a reference to it.
  JsonCheck check{text};
  return check.whole();
}

TEST(WatchStatus, DefaultStatusTexts) {
  const HdzWatch::Status s;
  // An exact match, so a new, renamed or reordered member must be entered here too. The unset
  // active antenna shows as 0 under "antennas" but as -1 under "hdz", and zero antennas are
  // reported as 1.
  EXPECT_EQ(json_of(s),
            ",\"decode_load\":0,\"video\":{\"locked\":false,\"holding\":false,\"lock\":0,\"std\":\"HDZero 720p60\","
            "\"rate\":59.9991,\"fps\":0,\"acquisitions\":0,\"losses\":0,\"rephases\":0,\"colour\":true,\"evm_db\":0},"
            "\"antennas\":{\"diversity\":\"off\",\"active\":0,\"snr_a\":0,\"snr_b\":0},\"hdz\":{\"locked\":false,"
            "\"mode\":\"720p60\",\"decoded\":true,\"held\":0,\"band\":27,\"carrier_hz\":0,\"clock_ppm\":0,\"evm_db\":0,"
            "\"frames\":0,\"dropped\":0,\"fps\":0,\"frame_age_ms\":-1,\"ant_snr_db\":[0,0],\"antennas\":1,"
            "\"active\":-1,\"switches\":0,\"level\":0,\"level_a\":0,\"level_b\":0,\"fe_load\":0,\"eq_load\":0,"
            "\"decode_load\":0,\"resample_b\":0,\"fe_dropped\":0,\"eq_dropped\":0,\"decode_dropped\":0,\"repins\":0},"
            "\"link\":{\"packets\":0,\"bad\":0,\"fc\":\"\",\"cols\":0,\"rows\":0}");
  EXPECT_EQ(s.log(),
            "antennas 1, level 0 (a 0 b 0), load b 0% front end 0% equalize 0% decode 0%, dropped front end 0 "
            "equalize 0 decode 0, re-pins 0, searching 720p60 carrier 0 Hz clock 0.0 ppm evm 0.0 dB, frames 0 "
            "dropped 0, fps 0, link packets 0 bad 0");
}

TEST(WatchStatus, RateOfEveryLockedMode) {
  // In the order of hdz::kModes, with the six significant digits a stream writes by default.
  const char* expected[6] = {"59.9991", "90", "30.0008", "60.0075", "90", "59.9944"};
  for (int m = 0; m < 6; ++m) {
    HdzWatch::Status s;
    s.fe.locked = true;
    s.fe.mode = hdz::kModes[m];
    // The closing comma pins the whole number: "90," would not match 90.0008.
    EXPECT_NE(json_of(s).find(std::string("\"rate\":") + expected[m] + ","), std::string::npos) << m;
  }
}

TEST(WatchStatus, BestAntennaText) {
  struct Case {
    int antennas, active;
    const char* best;
    const char* diversity;
    const char* shown_active;
  };
  const Case cases[] = {
      {0, -1, "", "off", "0"},
      {1, -1, "", "combine", "0"},
      {2, 0, " (best: A)", "best", "0"},
      {2, 1, " (best: B)", "best", "1"},
  };
  for (auto const& c : cases) {
    HdzWatch::Status s;
    s.antennas = c.antennas;
    s.active = c.active;
    const std::string text = json_of(s);
    // For antennas 1 and active -1 this looks for "combine" with active 0: here the unset antenna
    // is shown as 0.
    EXPECT_NE(text.find(std::string("\"diversity\":\"") + c.diversity + "\",\"active\":" + c.shown_active),
              std::string::npos)
        << text;
    // The same number under "hdz" is written as it is, -1 included. The "switches" after it tells
    // this member from the one above.
    EXPECT_NE(text.find(",\"active\":" + std::to_string(c.active) + ",\"switches\""), std::string::npos);
    // rfind from position 0 can match only at the start, so this tests how the line begins. A
    // setting of 0 reads as one antenna, 1 and 2 both as two.
    EXPECT_EQ(s.log().rfind(std::string("antennas ") + (c.antennas ? "2" : "1") + c.best + ", level", 0), 0u)
        << s.log();
  }
}

TEST(WatchStatus, UndecodedModeWhileLocked) {
  HdzWatch::Status s;
  s.fe.locked = true;
  // Frame rate and aspect are filled in as for a running picture, so their absence below comes
  // from the undecoded mode alone.
  s.fps = 50;
  s.aspect = "16:9";
  s.undecoded = &hdz::kStatusModes[2];  // 720p50
  const std::string text = json_of(s);
  EXPECT_NE(text.find("\"mode\":\"720p50\",\"decoded\":false"), std::string::npos);
  EXPECT_NE(text.find("\"std\":\"HDZero 720p50\",\"rate\":0,"), std::string::npos);
  // Only the "video" object has "holding" after "locked", so the front end's own lock cannot
  // satisfy this search.
  EXPECT_NE(text.find("\"locked\":false,\"holding\""), std::string::npos);  // no picture of it
  EXPECT_EQ(text.find("\"aspect\""), std::string::npos);
  // The log still reports the lock, with a note that the mode is not decoded.
  EXPECT_NE(s.log().find("locked 720p50 (not decoded) carrier"), std::string::npos) << s.log();
}

TEST(WatchStatus, LockedWithPicturesShowsSnrAndAspect) {
  HdzWatch::Status s;
  s.fe.locked = true;
  s.fe.ant_snr_db[0] = 12;
  s.fe.ant_snr_db[1] = 18;
  s.fps = 60;
  s.aspect = "16:9";
  const std::string text = json_of(s);
  // One figure for both antennas: the greater of 12 and 18.
  EXPECT_NE(text.find(",\"snr_db\":18,"), std::string::npos);
  EXPECT_NE(text.find("\"lock\":1"), std::string::npos);
  // The brace pins the aspect as the last member of its object.
  EXPECT_NE(text.find(",\"aspect\":\"16:9\"}"), std::string::npos);
  EXPECT_NE(s.log().find("locked 720p60 16:9 carrier"), std::string::npos);
}

TEST(WatchStatus, NonFiniteValuesAreWrittenAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  HdzWatch::Status s;
  s.fe.locked = true;
  s.fe.carrier_hz = nan;
  s.fe.clock_ppm = inf;
  s.fe.evm_db = -inf;
  // Both antennas are NaN, so no finite value is left for the single SNR figure to fall back on.
  s.fe.ant_snr_db[0] = std::numeric_limits<float>::quiet_NaN();
  s.fe.ant_snr_db[1] = std::numeric_limits<float>::quiet_NaN();
  s.ant_snr_db[0] = std::numeric_limits<float>::infinity();
  s.level = nan;
  s.level_a = inf;
  s.load_fe = nan;
  s.load_b = inf;
  s.fps = std::numeric_limits<float>::quiet_NaN();
  const std::string text = json_of(s);
  // None of the member names contains these letters, so a hit can only be a value.
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  EXPECT_NE(text.find("\"decode_load\":0,"), std::string::npos);
  EXPECT_NE(text.find("\"carrier_hz\":0,\"clock_ppm\":0,\"evm_db\":0"), std::string::npos);
  EXPECT_TRUE(valid_json_object(text));
}

// The whole status text stays JSON whatever the air sent: status records
// with every byte value reach "fc" and the mode through a live watch.
TEST(WatchStatus, StatusRecordsFromTheAir) {
  HdzWatch::Settings settings;
  // No bank is ever fed; the status comes from the records the test stores itself.
  HdzWatch watch({}, settings, [](Frame const&) {});
  struct Case {
    uint8_t bytes[12];
    const char* fc;
    const char* mode;
    const char* aspect;  // null: none
  };
  // The four bytes after the first become "fc", less what is unfit for it: 'B', 'T', space and
  // quote give "BT", and backslash, 0x21, 0x7E and 0x7F give "!~". So neither a quote nor a
  // backslash reaches the JSON text.
  const Case cases[] = {
      {{0xAA, 'B', 'T', ' ', '"', 0, 0, 0, 0, 0, 0, 0x55}, "BT", "720p60", "16:9"},
      {{0xAA, '\\', 0x21, 0x7E, 0x7F, 0, 0, 0, 0, 0, 0, 0xAA}, "!~", "720p60", "4:3"},
      {{0x66, 'A', 'B', 'C', 'D', 0, 0, 0, 0, 0, 0, 0x12}, "ABCD", "720p50", nullptr},
  };
  for (auto const& c : cases) {
    {
      std::lock_guard lock(watch.status_mutex);
      // Clears what the case before left in the record.
      watch.osd = {};
      watch.osd.have_status = 1;
      std::memcpy(watch.osd.status, c.bytes, sizeof c.bytes);
      watch.osd.cols = 53;
      watch.osd.rows = 20;
    }
    const HdzWatch::Status s = watch.status();
    EXPECT_EQ(s.fc, c.fc);
    // undecoded takes precedence; without it the name is that of the front end's mode, 720p60 by
    // default as nothing has locked.
    EXPECT_STREQ(s.undecoded ? s.undecoded->name : s.fe.mode->name, c.mode);
    if (c.aspect) {
      ASSERT_NE(s.aspect, nullptr);
      EXPECT_STREQ(s.aspect, c.aspect);
    } else {
      EXPECT_EQ(s.aspect, nullptr);
    }
    const std::string text = json_of(s);
    EXPECT_NE(text.find("\"cols\":53,\"rows\":20"), std::string::npos);
    EXPECT_TRUE(valid_json_object(text)) << text;
  }

  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    {
      std::lock_guard lock(watch.status_mutex);
      // Set in about half the rounds, so random bytes are also present when the record is marked
      // as absent.
      watch.osd.have_status = rng() & 1;
      for (auto& b : watch.osd.status) b = static_cast<uint8_t>(rng());
      watch.osd.packets = rng();
      watch.osd.bad = rng();
      watch.osd.cols = static_cast<int>(rng() % 60);
    }
    const std::string text = json_of(watch.status());
    // Stops at the first bad text and prints it.
    ASSERT_TRUE(valid_json_object(text)) << text;
  }
}

TEST(WatchStatus, LogStaysWithinItsBuffer) {
  HdzWatch::Status s;
  // In fixed notation 1e300 takes 301 digits, so the three levels and the carrier could pass the
  // limit by themselves. The counters add their longest form, 20 digits each.
  s.level = s.level_a = s.level_b = 1e300;
  s.fe.carrier_hz = -1e300;
  s.fe_dropped = s.eq_dropped = s.decode_dropped = s.repins = ~0ull;
  EXPECT_LE(s.log().size(), 511u);
}

}  // namespace
}  // namespace zk
