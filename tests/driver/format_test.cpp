/*
 * Checks the text that format() returns and the lines that Logger writes from the same kind of
 * patterns. The formatter tests compare returned strings directly: a table covers placeholders,
 * options and argument types, and two more tests take oversized widths and a whole line. The
 * Logger tests go through a real FILE: Captured gives a logger a temporary file and reads it back,
 * while the thread test sends lines through a pipe that another thread drains. There the writers
 * must finish and the stream must close before the received text is examined.
 */
#include "driver/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// The negative enumerator forces a signed underlying type, so kStatusNeg in hex comes out as
// 32-bit two's complement: -2 gives fffffffe.
enum Status { kStatusOk = 0, kStatusStall = 4, kStatusNeg = -2 };

// got is filled while the table is built, so every format call has run before the first
// comparison.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

TEST(Format, PatternsArgumentsAndTexts) {
  char writable[] = "rw";
  const char* null_text = nullptr;
  // Width counts the whole output, prefix and sign included. 4660 is 0x1234, so {:#07x} spends two
  // characters on 0x, one on a fill zero and four on digits: 0x01234. Zeros go after a 0x prefix
  // but before a minus sign, hence 00-42 for -42 in {:05}.
  const Case cases[] = {
      // placeholders and arguments that do not pair up
      {"second placeholder stays", format("{} {}", 7), "7 {}"},
      {"extra argument dropped", format("{}", 1, 2), "1"},
      {"no braces", format("abc", 1), "abc"},
      {"unclosed brace drops everything", format("a{b", 1, 2), "a{b"},
      {"no escape for braces", format("{{}}", 7), "7}"},
      {"no arguments: braces kept", format("x {} {:02x}"), "x {} {:02x}"},
      {"closing brace before opening", format("} {}", 3), "} 3"},
      {"index or name ignored", format("{0} {x}", 1, 2), "1 2"},
      // options
      {"02x on uint8", format("{:02x}", uint8_t{10}), "0a"},
      {"08X", format("{:08X}", 255), "000000FF"},
      {"x", format("{:x}", 255), "ff"},
      {"width pads with spaces", format("{:5}", 42), "   42"},
      {"colon alone", format("{:}", 5), "5"},
      {"zero flag without width", format("{:0}", 5), "5"},
      {"#x of 0", format("{:#x}", 0), "0x0"},
      {"#X", format("{:#X}", 255), "0XFF"},
      {"#04x: prefix counts in the width", format("{:#04x}", 10), "0x0a"},
      {"#07x", format("{:#07x}", 4660), "0x01234"},
      {"#x wider than the width", format("{:#01x}", 255), "0xff"},
      {"# with spaces goes before the prefix", format("{:#6x}", 10), "   0xa"},
      {"# without x changes nothing", format("{:#5}", 42), "   42"},
      {"options do not leak", format("{:04x} {}", 10, 10), "000a 10"},
      {"alignment char ends options", format("{:<5}", 42), "42"},
      {"stray letter after x ignored", format("{:08xq}", 10), "0000000a"},
      {"longer text never cut", format("{:2}", 123456), "123456"},
      // types
      {"uint8 is a number", format("{}", uint8_t{65}), "65"},
      {"int8 is a number", format("{}", int8_t{-65}), "-65"},
      {"plain char is a number", format("{}", 'A'), "65"},
      {"bool", format("{} {}", true, false), "1 0"},
      {"int8 -1 hex as 32 bits", format("{:x}", int8_t{-1}), "ffffffff"},
      {"int16 -1 hex", format("{:x}", int16_t{-1}), "ffff"},
      {"int32 -1 hex", format("{:X}", int32_t{-1}), "FFFFFFFF"},
      {"int64 -1 hex", format("{:x}", int64_t{-1}), "ffffffffffffffff"},
      {"uint64 max", format("{}", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"int64 min", format("{}", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"negative zero-filled", format("{:05}", -42), "00-42"},
      {"enumeration", format("{} {:x}", kStatusStall, kStatusNeg), "4 fffffffe"},
      {"text takes zero fill, not hex", format("{:05x}", "ab"), "000ab"},
      {"bool takes width", format("{:3}", true), "  1"},
      {"std::string", format("[{:>4}] [{:4}]", std::string("s"), std::string("t")), "[s] [   t]"},
      {"char*", format("{}", writable), "rw"},
      {"null text", format("{}", null_text), "(null)"},
      {"null text with width", format("{:8}", null_text), "  (null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Format, HugeWidthSaturates) {
  EXPECT_EQ(format("{:70000}", 1).size(), 65535u);
  // The width has more digits than a 64-bit integer can hold, so it must stop at the limit while
  // being parsed instead of wrapping to some smaller number.
  EXPECT_EQ(format("{:0999999999999999999999999}", 1).size(), 65535u);
  const std::string at_limit = format("{:065535x}", 0xab);
  // Must be an ASSERT: substr below throws when the text is shorter than its start position.
  ASSERT_EQ(at_limit.size(), 65535u);
  EXPECT_EQ(at_limit.substr(65530), "000ab");
}

TEST(Format, OneArgumentPerPlaceholderAcrossAWholeLine) {
  EXPECT_EQ(format("reg {:#06x} = {:08x} ({})", 0x1c, 0xdeadbeefu, -3),
            "reg 0x001c = deadbeef (-3)");
}

// A Logger writing into a temporary file, read back whole.
struct Captured {
  // Declared before logger because members are initialised in declaration order and logger takes
  // this pointer.
  FILE* file = std::tmpfile();
  Logger logger{1, file, {}};
  ~Captured() { std::fclose(file); }
  std::string text() {
    // The stream has just been written, and C requires a flush or a reposition before the same
    // stream may be read.
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
};

TEST(Logger, LevelThresholds) {
  struct Row {
    int level;
    const char* want;
  };
  // A message passes when its own rank is at least the level: info ranks 2, warn 3 and error 4, so
  // level 5 silences all three.
  const Row rows[] = {
      {0, "quarnell [I] i 1\nquarnell [W] w 2\nquarnell [E] e 3\n"},
      {2, "quarnell [I] i 1\nquarnell [W] w 2\nquarnell [E] e 3\n"},
      {3, "quarnell [W] w 2\nquarnell [E] e 3\n"},
      {4, "quarnell [E] e 3\n"},
      {5, ""},
  };
  for (const auto& row : rows) {
    Captured cap;
    cap.logger.level = row.level;
    cap.logger.info("i {}", 1);
    cap.logger.warn("w {}", 2);
    cap.logger.error("e {}", 3);
    EXPECT_EQ(cap.text(), row.want) << "level " << row.level;
  }
}

TEST(Logger, MessageWrittenUnchangedOnOneLine) {
  Captured cap;
  // The embedded newline gets no second prefix, so one call can span two lines of output. The next
  // call shows that braces inside an argument are not expanded again.
  cap.logger.error("a\nb");
  cap.logger.info("reg {:04x} {}", 10, "x{}");
  EXPECT_EQ(cap.text(), "quarnell [E] a\nb\nquarnell [I] reg 000a x{}\n");
}

TEST(Logger, EmitMakesNoLevelTest) {
  Captured cap;
  cap.logger.level = 5;
  // The threshold belongs to info, warn and error; a direct call to emit writes even at level 5.
  cap.logger.emit('W', "direct");
  EXPECT_EQ(cap.text(), "quarnell [W] direct\n");
}

TEST(Logger, LinesOfManyThreadsNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* writer = fdopen(fds[1], "w");
  ASSERT_NE(writer, nullptr);
  Logger logger{1, writer, {}};

  std::string received;
  // Must run while the writers do: the 2400 lines come to over 700 KB, far more than a pipe
  // normally holds, and the writers would block for good without a reader.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string body(300, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.warn("{} {} {} end", t, i, body);
    });
  }
  // The order matters. Once the writers are joined, fclose flushes the stream and closes the write
  // end, which makes read return 0 and lets the reader finish. Joining the reader before looking
  // at received is what makes a lock unnecessary.
  for (auto& th : threads) th.join();
  std::fclose(writer);
  reader.join();
  close(fds[0]);

  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < received.size()) {
    const size_t eol = received.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = received.substr(pos, eol - pos);
    pos = eol + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "quarnell [W] %d %d", &t, &i), 2) << line;
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Rebuilding the whole line from its two numbers exposes any foreign text inside it, not just
    // a damaged start.
    EXPECT_EQ(line, format("quarnell [W] {} {} {} end", t, i, body));
    EXPECT_EQ(i, next[t]++);  // each thread's own lines keep their order
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
