/*
 * Checks cs16 recordings: raw sample files for path A and optionally path B, described by a JSON
 * side file. Cs16Writer or the SCENE_TO_CS16 program makes a recording, and Cs16Reader or a replay
 * scene brings it back to be compared with a live render of the same scene. Other tests feed the
 * reader damaged or uneven files and make the writer and the program fail, expecting an error that
 * names the culprit. Each test works in its own folder from fresh_dir.
 */
#include "air_testing.h"
#include "sim/air/cs16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sim {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete for whoever opens it next.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Removes what an earlier run left, since some tests check that a file does not exist. Names must
// differ between tests, or one would wipe the other's folder.
std::string fresh_dir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/cs16_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The fixed seed lets two separate renders of the noise be compared sample for sample.
constexpr const char* kScene = R"({"seed": 4, "noise_db": -50, "paths": {"b_lead": 3},
  "emitters": [{"type": "cw", "mhz": 5801, "level_db": -30},
               {"type": "noise_band", "mhz": 5790, "width_mhz": 5, "level_db": -35}]})";

TEST(Recording, SceneToCs16WritesTheTripleOfTheLiveRender) {
  const std::string dir = fresh_dir("program");
  write_file(dir + "/scene.json", kScene);
  fs::create_directories(dir + "/d");
  // The side file's numbers follow from these arguments: 5800 MHz less the 5795 MHz centre is a
  // shift of 5 MHz, and 0.05 s at 40 MS/s is 2,000,000 samples. At two 16-bit values a sample,
  // that makes 8,000,000 bytes per path.
  const std::string command = std::string(SCENE_TO_CS16) + " " + dir + "/scene.json --centre 5795000000" +
                              " --freq 5800000000 --rate-shift 1 --gain 15 --seconds 0.05 --out " + dir + "/d/one";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Compared as text, so member order, number format and the final newline count too. path_b is
  // the bare file name, without the folder given to --out.
  EXPECT_EQ(read_file(dir + "/d/one.json"),
            R"({"format":"cs16","sample_rate":40000000,"centre_hz":5795000000,"shift_hz":5000000,)"
            R"("samples":2000000,"source":"synthetic air","gain_db":15,"path_b":"one_b.cs16"})"
            "\n");
  EXPECT_EQ(fs::file_size(dir + "/d/one.cs16"), 8'000'000u);
  EXPECT_EQ(fs::file_size(dir + "/d/one_b.cs16"), 8'000'000u);

  // The live render at the gain the adapter takes for 15 dB (16 steps of 0.95).
  Air live(Scene::parse(nlohmann::json::parse(kScene)));
  // The live air is tuned to --centre, not --freq; the 5 MHz between them is only noted in the
  // side file.
  live.begin_run(5795e6, 1);
  live.set_gain_db(15.2);
  Cs16Reader reader(dir + "/d/one.json");
  ASSERT_EQ(reader.samples(), 2'000'000u);
  ASSERT_TRUE(reader.has_b());
  const std::string raw_a = read_file(dir + "/d/one.cs16");
  std::vector<int16_t> a(2 * kBankSamples), b(2 * kBankSamples), ra(2 * kBankSamples), rb(2 * kBankSamples);
  for (int bank = 0; bank < 5; ++bank) {
    live.render_counts(a.data(), b.data());
    ASSERT_EQ(reader.read(ra.data(), rb.data(), kBankSamples), size_t(kBankSamples));
    ASSERT_EQ(ra, a) << bank;
    ASSERT_EQ(rb, b) << bank;
    for (int k = 0; k < 2 * kBankSamples; ++k) {
      int16_t v;
      std::memcpy(&v, raw_a.data() + 2 * (size_t(bank) * 2 * kBankSamples + size_t(k)), 2);
      ASSERT_EQ(v, a[k] * 16);
    }
  }
}

TEST(Recording, ReplayGivesTheLiveBanks) {
  const std::string dir = fresh_dir("replay");
  const Scene scene = Scene::parse(nlohmann::json::parse(kScene));
  {
    // The block closes the writer and its files before the replay opens them.
    Air air(scene);
    air.begin_run(5800e6, 1);
    air.set_gain_db(10);
    Cs16Writer writer(dir + "/rec", {40e6, 5800e6, 0, 10});
    std::vector<int16_t> a(2 * kBankSamples), b(2 * kBankSamples);
    for (int k = 0; k < 4; ++k) {
      air.render_counts(a.data(), b.data());
      writer.write(a.data(), b.data(), kBankSamples);
    }
    writer.finish();
  }
  // The recording is named relative to the scene file, so the replay scene is loaded from its path
  // instead of being parsed from text.
  write_file(dir + "/replay.json", R"({"replay": "rec.json"})");
  Air replay(Scene::load(dir + "/replay.json"));
  Air live(scene);
  // No gain is set on the replay: the recorded counts already carry the 10 dB, while the live air
  // needs it set again.
  replay.begin_run(5800e6, 1);
  live.begin_run(5800e6, 1);
  live.set_gain_db(10);
  std::vector<uint8_t> x(kBankBytes), y(kBankBytes);
  for (int k = 0; k < 4; ++k) {
    replay.render_bank(x.data());
    live.render_bank(y.data());
    for (int w = 0; w < kBankSamples; ++w) {
      uint64_t p, q;
      std::memcpy(&p, x.data() + 8 * w, 8);
      std::memcpy(&q, y.data() + 8 * w, 8);
      // The mask keeps the low 48 bits of each 64-bit word, so a difference in the upper 16 does
      // not fail the test.
      ASSERT_EQ(p & 0xFFFFFFFFFFFFull, q & 0xFFFFFFFFFFFFull) << k << " " << w;
    }
  }
  // Past the end of the recording the air is silent.
  replay.render_bank(x.data());
  for (int w = 0; w < kBankSamples; ++w) {
    uint64_t p;
    std::memcpy(&p, x.data() + 8 * w, 8);
    ASSERT_EQ(p & 0xFFFFFFFFFFFFull, 0u);
  }
}

TEST(Recording, ValuesAreCountsTimesSixteenAndBack) {
  struct Case {
    int16_t value;
    int16_t count;
  };
  // The recorder's values, and other writers' values rounded halves away from zero.
  const Case cases[] = {{16, 1},   {-16, -1},      {8, 1},         {-8, -1},      {7, 0},      {-7, 0},
                        {24, 2},   {-24, -2},      {32752, 2047},  {32767, 2047}, {-32768, -2048},
                        {0, 0},    {-32760, -2048}};
  // For example 24 / 16 = 1.5 gives 2 and -24 gives -2. 32767 / 16 is just under 2048 and would
  // round up to it, so it is held at 2047, the largest count.
  for (const Case& c : cases) EXPECT_EQ(Cs16Reader::count_of(c.value), c.count) << c.value;
}

// extra_members goes in just before the closing brace and must therefore start with its own comma.
// samples is a double so that a claim as absurd as 1e30 can be written.
std::string side(const std::string& extra_members, double samples = 10) {
  std::ostringstream s;
  s << R"({"format":"cs16","sample_rate":40000000,"centre_hz":5800000000,"shift_hz":0,"samples":)" << samples
    << R"(,"source":"Mellicor watch","gain_db":15)" << extra_members << "}\n";
  return s.str();
}

TEST(Recording, BadSideFilesAreRefused) {
  const std::string dir = fresh_dir("bad_side");
  // 40 bytes are 10 samples, which is what side() claims by default, so a refusal below comes from
  // the side file's text and not from the sample files.
  write_file(dir + "/r.cs16", std::string(40, '\0'));
  write_file(dir + "/r_b.cs16", std::string(40, '\0'));
  // Each side file is paired with a word the error must contain. The path_b cases show that only a
  // plain file name is taken: separators of either kind, dot names, an empty string and a number
  // are refused by naming the member, and an absent file by naming the file.
  const std::pair<std::string, const char*> cases[] = {
      {"{\"format\":", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"format":"cs16"})", "lacks"},
      {R"({"format":"cs8","sample_rate":1,"centre_hz":0,"shift_hz":0,"samples":1,"source":"","gain_db":0})",
       "format"},
      {R"({"format":"cs16","sample_rate":0,"centre_hz":0,"shift_hz":0,"samples":1,"source":"","gain_db":0})",
       "sample_rate"},
      {R"({"format":"cs16","sample_rate":1,"centre_hz":0,"shift_hz":0,"samples":-1,"source":"","gain_db":0})",
       "samples"},
      {R"({"format":"cs16","sample_rate":"fast","centre_hz":0,"shift_hz":0,"samples":1,"source":"","gain_db":0})",
       "sample_rate"},
      {side(R"(,"path_b":"../r_b.cs16")"), "path_b"},
      {side(R"(,"path_b":"sub/r_b.cs16")"), "path_b"},
      {side(R"(,"path_b":"sub\\r_b.cs16")"), "path_b"},
      {side(R"(,"path_b":".")"), "path_b"},
      {side(R"(,"path_b":"..")"), "path_b"},
      {side(R"(,"path_b":"")"), "path_b"},
      {side(R"(,"path_b":5)"), "path_b"},
      {side(R"(,"path_b":"missing_b.cs16")"), "missing_b.cs16"},
  };
  for (const auto& [text, named] : cases) {
    write_file(dir + "/r.json", text);
    try {
      Cs16Reader reader(dir + "/r.json");
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << text << " gave: " << e.what();
    }
  }
  EXPECT_THROW(Cs16Reader(dir + "/r.cs16"), std::runtime_error);       // not a side file's name
  EXPECT_THROW(Cs16Reader(dir + "/none.json"), std::runtime_error);
}

TEST(Recording, ShortAndUnevenFilesGiveTheWholeSamplesInBoth) {
  const std::string dir = fresh_dir("uneven");
  struct Case {
    const char* what;
    size_t a_bytes, b_bytes;
    double claim;
    uint64_t samples;
  };
  // The length is the smallest of the claim and the whole 4-byte samples in each file. 403 bytes
  // hold 100 samples with 3 bytes left over, and 242 bytes of B hold 60, which then limits A as
  // well.
  const Case cases[] = {
      {"as claimed", 400, 400, 100, 100},
      {"claim below the files", 400, 400, 60, 60},
      {"part sample at the end", 403, 400, 1e30, 100},
      {"B shorter", 400, 242, 100, 60},
      {"a huge claim allocates nothing", 40, 40, 1e30, 10},
      {"a real-number claim", 400, 400, 50.0, 50},
  };
  for (const Case& c : cases) {
    std::string a(c.a_bytes, '\0'), b(c.b_bytes, '\0');
    for (size_t k = 0; k < a.size(); ++k) a[k] = char(k * 16);
    write_file(dir + "/r.cs16", a);
    write_file(dir + "/r_b.cs16", b);
    write_file(dir + "/r.json", side(R"(,"path_b":"r_b.cs16")", c.claim));
    Cs16Reader reader(dir + "/r.json");
    EXPECT_EQ(reader.samples(), c.samples) << c.what;
    // Room for 200 samples exceeds what the cases hold, so the first read is cut short by the
    // recording and the second finds it at its end.
    std::vector<int16_t> out_a(2 * 200, 7), out_b(2 * 200, 7);
    EXPECT_EQ(reader.read(out_a.data(), out_b.data(), 200), c.samples) << c.what;
    EXPECT_EQ(reader.read(out_a.data(), out_b.data(), 200), 0u) << c.what;
  }
}

TEST(Recording, WithoutPathBTheReaderGivesZeros) {
  const std::string dir = fresh_dir("a_only");
  {
    // The false turns path B off, which is why write may be given a null pointer for it.
    Cs16Writer writer(dir + "/r", {40e6, 5800e6, 0, 0}, false);
    std::vector<int16_t> a(2 * kBankSamples, -3);
    writer.write(a.data(), nullptr, kBankSamples);
    writer.finish();
  }
  EXPECT_EQ(read_file(dir + "/r.json").find("path_b"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/r_b.cs16"));
  Cs16Reader reader(dir + "/r.json");
  EXPECT_FALSE(reader.has_b());
  std::vector<uint8_t> bank(kBankBytes);
  // Exactly one bank was written, so this read succeeds and the one at the end of the test must
  // not.
  ASSERT_TRUE(reader.read_bank(bank.data()));
  std::vector<std::complex<float>> a(kBankSamples), b(kBankSamples);
  zk::bank_word::unpack(bank.data(), kBankSamples, zk::bank_word::Path::A, a.data());
  zk::bank_word::unpack(bank.data(), kBankSamples, zk::bank_word::Path::B, b.data());
  // Unpacking gives plain counts, unscaled: the -3 written comes back as -3.
  EXPECT_EQ(a[100], std::complex<float>(-3, -3));
  EXPECT_EQ(b[100], std::complex<float>(0, 0));
  EXPECT_FALSE(reader.read_bank(bank.data()));  // no whole bank left
}

TEST(Recording, FailedWritesNameTheFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string dir = fresh_dir("full");
  // /dev/full can be opened but refuses the data written to it. Only path A points there, so the
  // error has to name that file and not r_b.cs16.
  fs::create_symlink("/dev/full", dir + "/r.cs16");
  std::vector<int16_t> a(2 * kBankSamples, 1);
  try {
    Cs16Writer writer(dir + "/r", {40e6, 5800e6, 0, 0});
    // Buffering can delay the error, so plenty is written, and either write or finish may be the
    // call that throws.
    for (int k = 0; k < 100; ++k) writer.write(a.data(), a.data(), kBankSamples);
    writer.finish();
    FAIL() << "a full device took the samples";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir + "/r.cs16"), std::string::npos) << e.what();
  }
  // A failed recording leaves no side file, so it cannot be opened as if it were complete.
  EXPECT_FALSE(fs::exists(dir + "/r.json"));
  EXPECT_THROW(Cs16Writer(dir + "/no/such/folder/r", {40e6, 5800e6, 0, 0}), std::runtime_error);
}

TEST(Recording, SceneToCs16FailsNamingTheFile) {
  const std::string dir = fresh_dir("program_fails");
  write_file(dir + "/scene.json", kScene);
  struct Case {
    std::string args;
    std::string named;
  };
  // In order: an output folder that does not exist, a scene file that does not exist, a rate shift
  // the program refuses, and a missing option. The first error names the sample file, with .cs16
  // added to the --out value.
  const Case cases[] = {
      {dir + "/scene.json --centre 5.8e9 --freq 5.8e9 --rate-shift 1 --gain 0 --seconds 0.01 --out " + dir +
           "/missing/one",
       dir + "/missing/one.cs16"},
      {dir + "/none.json --centre 5.8e9 --freq 5.8e9 --rate-shift 1 --gain 0 --seconds 0.01 --out " + dir + "/x",
       dir + "/none.json"},
      {dir + "/scene.json --centre 5.8e9 --freq 5.8e9 --rate-shift 6 --gain 0 --seconds 0.01 --out " + dir + "/x",
       "--rate-shift"},
      {dir + "/scene.json --centre 5.8e9 --rate-shift 1 --gain 0 --seconds 0.01 --out " + dir + "/x", "--freq"},
  };
  for (const Case& c : cases) {
    const std::string err = dir + "/stderr.txt";
    // The program's error output goes to a file, overwritten for each case, so that its text can
    // be searched as well as its exit status checked.
    const int status = std::system((std::string(SCENE_TO_CS16) + " " + c.args + " 2> " + err).c_str());
    EXPECT_NE(status, 0) << c.args;
    EXPECT_NE(read_file(err).find(c.named), std::string::npos) << read_file(err);
  }
}

}  // namespace
}  // namespace sim
