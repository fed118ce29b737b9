// The raw-sample recorder: files, side file, limits and failures.

#include "receiver/recording.h"

#include "sim/air/air.h"
#include "sim/air/cs16.h"
#include "sim/air/scene.h"
#include "tests/receiver/conditioning_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zk::Recording;
using zk::test::cf;
using zk::test::LogLines;
using zk::test::ScratchFolderTest;
using Lines = std::vector<std::string>;

std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RecordingTest : public ScratchFolderTest {
 protected:

  // A bank of n samples whose values say where they came from.
  static std::vector<cf> bank_of(size_t n, float path) {
    std::vector<cf> x(n);
    for (size_t k = 0; k < n; ++k) x[k] = cf(float(k % 2000) - 1000, path);
    return x;
  }

  // Hands n-sample banks in until the recorder no longer wants them.
  static int feed(Recording& rec, Recording::Stream const& s, size_t n, int most) {
    const auto a = bank_of(n, 1);
    const auto b = bank_of(n, -1);
    int banks = 0;
    while (banks < most && rec.wanted()) {
      // Path B is passed as a function, so the recorder can leave it uncalled when it has no use
      // for B.
      rec.bank(s, a, [&] { return Recording::Samples(b); });
      ++banks;
    }
    return banks;
  }

};

// Rate, centre, shift and gain, in that order. The tests below that change the stream vary one of
// them at a time.
const Recording::Stream kStream{40e6, 5795e6, 5e6, 15};

TEST_F(RecordingTest, NoRequestWorthTheNameOpensAFile) {
  // NaN compares false with everything, so a plain test for zero or less would let it through.
  for (double seconds : {0.0, -1.0, std::nan(""), -0.0}) {
    Recording rec;
    rec.request(seconds, "rec/one");
    EXPECT_FALSE(rec.wanted());
    const auto a = bank_of(100, 1);
    rec.bank(kStream, a, [&] { return Recording::Samples(a); });
    EXPECT_FALSE(rec.wanted());
    EXPECT_TRUE(fs::is_empty("rec")) << seconds;
  }
}

TEST_F(RecordingTest, StopsExactlyAtTheRequestedLengthMidBank) {
  // 0.0005 s at 40 MS/s: 20,000 samples, two whole banks and part of a third.
  Recording rec;
  rec.request(0.0005, "rec/one");
  EXPECT_TRUE(rec.wanted());
  // The first two banks give 16,384 samples and the third supplies the remaining 3,616. The
  // recorder stops wanting banks within that third one.
  EXPECT_EQ(feed(rec, kStream, 8192, 10), 3);
  EXPECT_EQ(fs::file_size("rec/one.cs16"), 20000u * 4);
  EXPECT_EQ(fs::file_size("rec/one_b.cs16"), 20000u * 4);
  EXPECT_TRUE(fs::exists("rec/one.json"));
}

TEST_F(RecordingTest, ExampleLinesAndSideFile) {
  LogLines log;
  Recording rec;
  rec.request(0.001, "rec/one");
  feed(rec, kStream, 8192, 10);
  // The length is printed with one decimal, so a millisecond shows as 0.0 s.
  EXPECT_EQ(log.at(zk::kInfo), (Lines{"record: 0.0 s at 40 MS/s -> rec/one.cs16",
                                      "record: done, 40000 samples -> rec/one.cs16"}));
  EXPECT_EQ(slurp("rec/one.json"),
            "{\"format\":\"cs16\",\"sample_rate\":40000000,\"centre_hz\":5795000000,"
            "\"shift_hz\":5000000,\"samples\":40000,\"source\":\"Mellicor watch\","
            "\"gain_db\":15,\"path_b\":\"one_b.cs16\"}\n");
}

TEST_F(RecordingTest, SixteenBitConversion) {
  struct Case {
    float count;
    int16_t value;
  };
  // Counts are whole numbers within -2048..2047; anything else is pinned.
  const Case cases[] = {{2047, 32752}, {-2048, -32768}, {-1, -16},         {0, 0},
                        {5, 80},       {-5, -80},       {2.7f, 32},        {-2.7f, -32},
                        {3000, 32752}, {-5000, -32768}, {NAN, -32768},     {1024, 16384},
                        {-1024, -16384}};
  constexpr size_t n = std::size(cases);
  // Every case at every position, so the bulk and the tail of the
  // conversion both see each.
  for (size_t shift = 0; shift < n; ++shift) {
    // 13 values fill seven complex samples. The last imaginary part stays 0 and is not checked.
    std::vector<cf> in((n + 1) / 2);
    for (size_t i = 0; i < n; ++i) {
      const float v = cases[(i + shift) % n].count;
      if (i % 2 == 0) in[i / 2].real(v); else in[i / 2].imag(v);
    }
    std::vector<uint8_t> out(4 * in.size());
    Recording::to_cs16(in, out.data());
    for (size_t i = 0; i < n; ++i) {
      // The bytes are put together low byte first by hand, so the check holds the file's byte
      // order whatever the machine's own is.
      const auto got = int16_t(uint16_t(out[2 * i] | (out[2 * i + 1] << 8)));
      EXPECT_EQ(got, cases[(i + shift) % n].value) << cases[(i + shift) % n].count;
    }
  }
}

TEST_F(RecordingTest, ShortPathBIsPaddedToKeepTheSampleTimes) {
  Recording rec;
  rec.request(0.0001, "rec/one");  // 4,000 samples
  const auto a = bank_of(8192, 1);
  const auto b = bank_of(3000, -1);
  rec.bank(kStream, a, [&] { return Recording::Samples(b); });
  const std::string bytes = slurp("rec/one_b.cs16");
  ASSERT_EQ(bytes.size(), 4000u * 4);
  // B ran out after 3,000 of the 4,000 samples. Without the zeros the next bank's B would be
  // written too early against A.
  EXPECT_EQ(bytes.substr(3000 * 4), std::string(1000 * 4, '\0'));
  EXPECT_NE(bytes.substr(0, 3000 * 4), std::string(3000 * 4, '\0'));
}

TEST_F(RecordingTest, WithoutAFileForBTheSideFileNamesNone) {
  // A directory of the same name makes opening B's file fail while A's still works.
  fs::create_directory("rec/one_b.cs16");  // cannot be opened as a file
  Recording rec;
  rec.request(0.0001, "rec/one");
  const auto a = bank_of(8192, 1);
  int asked = 0;
  rec.bank(kStream, a, [&] {
    ++asked;
    return Recording::Samples(a);
  });
  // With no file to write to, path B is not even fetched, which spares the caller the unpacking.
  EXPECT_EQ(asked, 0);
  const auto side = nlohmann::json::parse(slurp("rec/one.json"));
  EXPECT_FALSE(side.contains("path_b"));
  // Path A's recording still runs to its full length.
  EXPECT_EQ(side["samples"], 4000);
}

TEST_F(RecordingTest, ClosingMidwayLeavesNoSideFile) {
  Recording rec;
  rec.request(1, "rec/one");
  feed(rec, kStream, 8192, 2);
  rec.close();
  EXPECT_FALSE(rec.wanted());
  EXPECT_TRUE(fs::exists("rec/one.cs16"));
  EXPECT_EQ(fs::file_size("rec/one_b.cs16"), 2u * 8192 * 4);
  // The side file is written when a recording finishes, so its absence tells a cut-off recording
  // from a complete one.
  EXPECT_FALSE(fs::exists("rec/one.json"));
}

TEST_F(RecordingTest, MissingFolderStartsNothing) {
  LogLines log;
  Recording rec;
  rec.request(1, "nowhere/one");
  // Files are opened when the first bank arrives, not at the request, so a bank is needed to bring
  // out the error. The request is then dropped, not tried again with the next bank.
  feed(rec, kStream, 8192, 1);
  EXPECT_FALSE(rec.wanted());
  EXPECT_EQ(log.at(zk::kError), Lines{"record: cannot open nowhere/one.cs16"});
}

TEST_F(RecordingTest, StreamChangeEndsTheRecordingWithWhatItHas) {
  struct Case {
    char const* name;
    Recording::Stream next;
    bool ends;
  };
  const Case cases[] = {
      {"rate", {20e6, 5795e6, 5e6, 15}, true},
      {"centre", {40e6, 5805e6, 5e6, 15}, true},
      {"shift", {40e6, 5795e6, 0, 15}, true},
      {"gain only", {40e6, 5795e6, 5e6, 30}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Recording rec;
    rec.request(1, "rec/one");
    feed(rec, kStream, 8192, 2);
    // The first bank of the new stream ends the recording and is not written itself, because one
    // side file can describe just one rate, centre and shift.
    feed(rec, c.next, 8192, 1);
    EXPECT_EQ(rec.wanted(), !c.ends);
    if (c.ends) {
      const auto side = nlohmann::json::parse(slurp("rec/one.json"));
      // The side file tells the two banks before the change, with the old stream's rate and
      // centre.
      EXPECT_EQ(side["samples"], 2 * 8192);
      EXPECT_EQ(side["sample_rate"], 40000000);
      EXPECT_EQ(side["centre_hz"], 5795000000);
      EXPECT_EQ(fs::file_size("rec/one.cs16"), 2u * 8192 * 4);
      EXPECT_EQ(log.at(zk::kInfo).back(), "record: done, 16384 samples -> rec/one.cs16");
    } else {
      rec.close();
      // A change of gain alone does not end it: the third bank is in the file as well.
      EXPECT_EQ(fs::file_size("rec/one.cs16"), 3u * 8192 * 4);
    }
    fs::remove_all("rec");
    fs::create_directory("rec");
  }
}

TEST_F(RecordingTest, GainOfTheLastBankIsTold) {
  Recording rec;
  rec.request(0.0003, "rec/one");  // 12,000 samples
  feed(rec, kStream, 8192, 1);
  feed(rec, {40e6, 5795e6, 5e6, 33}, 8192, 1);
  // The recording ends within the second bank, so the side file takes that bank's gain of 33 over
  // the 15 it started with.
  EXPECT_EQ(nlohmann::json::parse(slurp("rec/one.json"))["gain_db"], 33);
}

TEST_F(RecordingTest, WriteFailuresEndWithoutASideFile) {
  struct Case {
    char const* name;
    double seconds;  // at 40 MS/s
    rlim_t limit;    // bytes per file
  };
  // Long: the writes themselves fail; short: only the final flush does.
  const Case cases[] = {{"during the writes", 0.1, 100000}, {"at the close", 0.00005, 4000}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit holds for a whole process, and lowering the hard limit cannot in general be
    // undone, so it is set in a child that ends with the case.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Beyond the limit a write fails with EFBIG instead of the signal.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{c.limit, c.limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      LogLines log;
      Recording rec;
      rec.request(c.seconds, "rec/one");
      feed(rec, kStream, 8192, 1000);
      // The child cannot report through the test framework, so each failed check sets its own bit
      // in the exit code. A code of 5, for example, means a wrong error log and a side file left
      // behind.
      int code = 0;
      if (log.at(zk::kError) != Lines{"record: cannot write rec/one.cs16"}) code |= 1;
      for (auto const& line : log.texts()) {
        if (line.rfind("record: done", 0) == 0) code |= 2;
      }
      if (fs::exists("rec/one.json")) code |= 4;
      if (rec.wanted()) code |= 8;
      // Leaves at once, without destructors or the test framework's own ending, which belong to
      // the parent along with the scratch folder.
      std::_Exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all("rec");
    fs::create_directory("rec");
  }
}

TEST_F(RecordingTest, SideFileNamesAnyFileExactly) {
  // A quote and a tab, control characters that JSON must escape, and multi-byte UTF-8 that has to
  // come through unchanged.
  const std::string names[] = {"a\"b\tc", "ctl\x01\x1f", "utf8-\xc3\xa9t\xc3\xa9"};
  for (auto const& name : names) {
    SCOPED_TRACE(name);
    Recording rec;
    rec.request(0.0001, "rec/" + name);
    feed(rec, kStream, 8192, 1);
    const auto side = nlohmann::json::parse(slurp("rec/" + name + ".json"));
    const std::string path_b = side["path_b"];
    EXPECT_EQ(path_b, name + "_b.cs16");
    // Opening the file by the name read back shows that the name leads to the real file, not just
    // that the text matches.
    EXPECT_EQ(fs::file_size(fs::path("rec") / path_b), 4000u * 4);
  }
}

TEST(RecordingSideFile, NameIsCutAfterTheLastSlashOrBackslash) {
  struct Case {
    std::string base, path_b;
  };
  // Whichever separator comes last decides, also when both kinds occur in one path.
  const Case cases[] = {{"one", "one_b.cs16"}, {"a/b/one", "one_b.cs16"},
                        {"c:\\x\\one", "one_b.cs16"}, {"a\\b/one", "one_b.cs16"},
                        {"a/b\\one", "one_b.cs16"}};
  for (auto const& c : cases) {
    const auto side = nlohmann::json::parse(Recording::side_file(kStream, 1, 15, c.base, true));
    EXPECT_EQ(side["path_b"], c.path_b) << c.base;
  }
}

TEST_F(RecordingTest, RequestDuringARecordingWaitsForItsEnd) {
  Recording rec;
  rec.request(0.0003, "rec/one");  // 12,000 samples: two banks
  const auto a = bank_of(8192, 1);
  auto b_source = [&] { return Recording::Samples(a); };
  rec.bank(kStream, a, b_source);
  // The request comes from another thread, as the recorder allows. Joining at once fixes the
  // order, so the outcome does not depend on timing.
  std::thread other([&] { rec.request(0.0001, "rec/two"); });
  other.join();
  rec.bank(kStream, a, b_source);
  EXPECT_TRUE(fs::exists("rec/one.json"));
  // The second bank finishes the first recording, and its surplus samples are not passed on to the
  // waiting one.
  EXPECT_FALSE(fs::exists("rec/two.cs16"));
  EXPECT_TRUE(rec.wanted());
  // 4,000 samples fit into one bank, so this call both opens and finishes the second recording.
  rec.bank(kStream, a, b_source);
  EXPECT_TRUE(fs::exists("rec/two.json"));
  // trunc(40e6 x 0.0003) in double is 11,999.
  EXPECT_EQ(fs::file_size("rec/one.cs16"), 11999u * 4);
}

TEST_F(RecordingTest, RoundTripThroughTheAirReplay) {
  sim::Air air(sim::Scene::parse({
      {"seed", 3},
      {"noise_db", -30},
      {"paths", {{"b_lead", 2}, {"b_phase_deg", 40}}},
      {"emitters",
       {{{"type", "fm_video"},
         {"mhz", 5802},
         {"standard", "NTSC"},
         {"content", "ramp"},
         {"level_db", -8}}}},
  }));
  air.begin_run(5800e6, 1);
  air.set_gain_db(15);
  Recording rec;
  // The length is given as three banks' worth of time, 24,576 samples, so the recording should end
  // with the third bank and cover all that was rendered.
  rec.request(3 * 8192 / 40e6, "rec/one");
  std::vector<int16_t> want_a, want_b;
  std::vector<int16_t> ai(2 * sim::kBankSamples), bi(2 * sim::kBankSamples);
  std::vector<cf> a(sim::kBankSamples), b(sim::kBankSamples);
  for (int bank = 0; bank < 3; ++bank) {
    air.render_counts(ai.data(), bi.data());
    for (int k = 0; k < sim::kBankSamples; ++k) {
      a[k] = cf(ai[2 * k], ai[2 * k + 1]);
      b[k] = cf(bi[2 * k], bi[2 * k + 1]);
    }
    want_a.insert(want_a.end(), ai.begin(), ai.end());
    want_b.insert(want_b.end(), bi.begin(), bi.end());
    rec.bank({40e6, 5800e6, 0, 15}, a, [&] { return Recording::Samples(b); });
  }
  ASSERT_FALSE(rec.wanted());

  sim::Cs16Reader replay("rec/one.json");
  ASSERT_EQ(replay.samples(), 3u * 8192);
  ASSERT_TRUE(replay.has_b());
  std::vector<int16_t> got_a(want_a.size()), got_b(want_b.size());
  ASSERT_EQ(replay.read(got_a.data(), got_b.data(), 3 * 8192), 3u * 8192);
  // Multiplying by 16 on writing and undoing it on reading loses nothing, so the counts must match
  // exactly.
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
  bool rails = false;
  // The check is of use only if the scene reaches both or either end of the range, where a wrong
  // scale or an overflow would show first.
  for (auto v : want_a) rails = rails || v == 2047 || v == -2048;
  EXPECT_TRUE(rails);  // the extremes came through too
}

}  // namespace
