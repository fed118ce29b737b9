/*
 * Checks the JSON-lines event writer byte by byte, then the helpers built on it: parse-abort and
 * TX-report records, hop timing and the delivery of TX reports to a callback. Nearly every test
 * writes through a fresh in-memory sink and reads the result back either as raw text, where exact
 * bytes matter, or parsed with member order kept, so that field order can be checked too. A record
 * reaches the sink on emit() or, failing that, when its object is destroyed; this is why many
 * tests build the record in an inner block and read the sink only after it. The delivery tests
 * also share the radio's mutex, condition variable and delivery count with the callback, and in
 * one case with a second thread.
 */
#include "driver/events.h"
#include "driver/radio.h"
#include "tests/driver/event_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarnell::Ev;
using testing::ElementsAre;
using testing_driver::keys;
using testing_driver::MemorySink;
using testing_driver::parse;
using u64 = unsigned long long;

// With no fields the closing brace directly follows the name: 16 bytes of JSON plus the newline
// make 17.
TEST(Ev, RecordWithoutFields) {
  MemorySink mem;
  Ev(mem.sink, "rx.ring").emit();
  EXPECT_EQ(mem.text(), "{\"ev\":\"rx.ring\"}\n");
  EXPECT_EQ(mem.text().size(), 17u);
}

// Pins the form of each value type at its limits: the largest unsigned and smallest signed 64-bit
// numbers must keep all their digits. An empty string stays "" while a null pointer becomes null,
// so a reader can tell the two apart. The minimum is written as a subtraction because
// 9223372036854775808 does not fit a long long literal, and the cast on nullptr selects the
// C-string overload.
TEST(Ev, ValueForms) {
  MemorySink mem;
  Ev(mem.sink, "x")
      .f("u", u64{18446744073709551615ull})
      .f("s", -9223372036854775807ll - 1)
      .f("b", true)
      .f("c", false)
      .f("z", "")
      .f("n", static_cast<const char*>(nullptr))
      .hexf("h", 28, 4)
      .emit();
  EXPECT_EQ(mem.text(),
            "{\"ev\":\"x\",\"u\":18446744073709551615,\"s\":-9223372036854775808,\"b\":true,"
            "\"c\":false,\"z\":\"\",\"n\":null,\"h\":\"0x001c\"}\n");
}

// Each text is written twice, once by str() alone and once as a field value, and both must give
// the same escaped bytes. Control characters below 0x20 are escaped, with lowercase hex where JSON
// has no short form, while 0x7f, UTF-8 sequences and the slash pass through unchanged.
TEST(Ev, TextEscaping) {
  struct Row {
    std::string text;
    std::string written;
  };
  // The text holding a NUL is built with an explicit length of 3; from the plain literal it would
  // end after the "a".
  const Row rows[] = {
      {"\"\\\t\x01", "\"\\\"\\\\\\t\\u0001\""},
      {"\x1b", "\"\\u001b\""},
      {"\n\r", "\"\\n\\r\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\x1f\x20", "\"\\u001f \""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"/", "\"/\""},
  };
  for (const auto& row : rows) {
    MemorySink mem;
    Ev ev(mem.sink, "e");
    ev.f("v", u64{1});
    // str() adds neither comma nor key, so the text lands right behind the 1 of the field before
    // it. That line is not valid JSON, which is why only its tail is compared and it is not
    // parsed.
    ev.str(row.text);  // the value half alone, after a field
    ev.emit();
    // The escaped text written through a text field must be the same bytes.
    MemorySink via_field;
    {
      // Texts with a NUL cannot go through the C-string field.
      if (row.text.find('\0') == std::string::npos) Ev(via_field.sink, "e").f("v", row.text.c_str());
    }
    const std::string line = mem.lines().at(0);
    const std::string expected_tail = ",\"v\":1" + row.written + "}";
    ASSERT_GE(line.size(), expected_tail.size());
    EXPECT_EQ(line.substr(line.size() - expected_tail.size()), expected_tail);
    // The same condition as for the write above: for the text with a NUL, via_field holds no line
    // and at(0) would throw.
    if (row.text.find('\0') == std::string::npos) {
      const std::string field_line = via_field.lines().at(0);
      EXPECT_EQ(field_line, "{\"ev\":\"e\",\"v\":" + row.written + "}");
      EXPECT_EQ(parse(field_line)["v"], row.text);
    }
  }
}

// A width outside 0 to 16 is clamped: -5 acts as 0 and gives 0x1c, 40 acts as 16 and pads 1c with
// fourteen zeros. A value wider than the width keeps all its digits, so 0xABC at width 2 is still
// 0xabc, and zero at width 0 still shows one digit.
TEST(Ev, HexWidthIsAMinimumWithinZeroToSixteen) {
  struct Row {
    unsigned long long value;
    int width;
    const char* want;
  };
  const Row rows[] = {
      {0xABC, 2, "0xabc"},
      {28, 4, "0x001c"},
      {0, 0, "0x0"},
      {0xffffffffffffffffull, 16, "0xffffffffffffffff"},
      {28, -5, "0x1c"},
      {28, 40, "0x000000000000001c"},
  };
  for (const auto& row : rows) {
    MemorySink mem;
    // There is no emit() here: the temporary writes its record when it is destroyed at the end of
    // this statement.
    Ev(mem.sink, "h").hexf("v", row.value, row.width);
    EXPECT_EQ(parse(mem.lines().at(0))["v"], row.want) << row.value << " width " << row.width;
  }
}

// The destructor writes a record that was not emitted, but must not repeat one that was. A second
// emit() and a field added afterwards leave no trace.
TEST(Ev, WrittenExactlyOnce) {
  MemorySink mem;
  {
    Ev ev(mem.sink, "a");
    ev.f("k", u64{1});
  }  // destroyed without emit()
  {
    Ev ev(mem.sink, "b");
    ev.emit();
    ev.emit();
    ev.f("late", u64{2});
  }
  EXPECT_EQ(mem.text(), "{\"ev\":\"a\",\"k\":1}\n{\"ev\":\"b\"}\n");
}

TEST(Ev, DisabledSinkWritesNothing) {
  MemorySink mem;
  mem.sink.enabled = false;
  Ev(mem.sink, "x").f("a", u64{1}).f("t", "t").hexf("h", 1, 2).emit();
  EXPECT_EQ(mem.text(), "");
}

TEST(Ev, BufferedSinkLeavesFlushingToTheStream) {
  char buf[256] = {};
  FILE* file = fmemopen(buf, sizeof buf, "w");
  ASSERT_NE(file, nullptr);
  // setvbuf must come before any other operation on the stream. Each record here is 11 bytes, far
  // below the 128 byte buffer, so the stream does not flush by itself and buf shows only what the
  // sink flushed.
  setvbuf(file, nullptr, _IOFBF, 128);
  quarnell::EventSink sink{file, 1, true};
  Ev(sink, "q").emit();
  EXPECT_STREQ(buf, "");
  // With buffering off, the next record flushes the stream, which also carries out the earlier
  // record still waiting in it, in order.
  sink.buffered = 0;
  Ev(sink, "r").emit();
  EXPECT_STREQ(buf, "{\"ev\":\"q\"}\n{\"ev\":\"r\"}\n");
  std::fclose(file);
}

// Fields are added whole or not at all near the cap, whatever the phase at
// which the cap is met; every line stays valid JSON within the cap.
TEST(Ev, CapKeepsEveryRecordValid) {
  // The names are built once, outside the loop over the paddings. All 8000 fields together come to
  // about 133,000 bytes, well past the cap.
  std::vector<std::string> names;
  for (int i = 0; i < 8000; ++i) names.push_back("field" + std::to_string(i));
  // A field with a four-digit number, such as ,"field1234":1234, takes 17 bytes, so 40 successive
  // pad lengths meet the cap at every possible offset within a field.
  for (int pad = 0; pad < 40; ++pad) {
    MemorySink mem;
    {
      Ev ev(mem.sink, "cap");
      const std::string padding(static_cast<size_t>(pad), 'p');
      ev.f("pad", padding.c_str());
      for (long long i = 0; i < 8000; ++i) ev.f(names[static_cast<size_t>(i)].c_str(), i);
    }
    const auto lines = mem.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The cap includes the newline, which lines() has removed, hence the + 1. The lower bound on
    // the next line shows that the record was filled almost to the cap and not cut off early.
    EXPECT_LE(line.size() + 1, Ev::kCap) << "pad " << pad;
    EXPECT_GT(line.size() + 1, Ev::kCap - 64) << "pad " << pad;
    EXPECT_TRUE(line.ends_with(",\"truncated\":true}")) << line.substr(line.size() - 40);
    nlohmann::json record;
    ASSERT_NO_THROW(record = nlohmann::json::parse(line)) << "pad " << pad;
    EXPECT_EQ(record["pad"].get<std::string>().size(), static_cast<size_t>(pad));
  }
}

// A text that does not fit keeps its key and gets null instead of a shortened value. The record
// stays open for later fields that still fit, and "truncated" comes last to tell the reader that
// something was lost.
TEST(Ev, TextTooLongForTheRoomLeftIsNull) {
  MemorySink mem;
  const std::string big(40000, 'a');
  const std::string quotes(4000, '"');  // 8,002 bytes once escaped
  {
    Ev ev(mem.sink, "t");
    ev.f("first", big.c_str());
    ev.f("second", big.c_str());  // no room: null
    ev.f("third", quotes.c_str());
    ev.f("small", u64{7});  // later, smaller fields still fit
  }
  const std::string line = mem.lines().at(0);
  EXPECT_LE(line.size() + 1, Ev::kCap);
  const auto record = parse(line);
  EXPECT_THAT(keys(record), ElementsAre("ev", "first", "second", "third", "small", "truncated"));
  EXPECT_EQ(record["first"], big);
  EXPECT_TRUE(record["second"].is_null());
  EXPECT_EQ(record["third"], quotes);
  EXPECT_EQ(record["small"], 7);
  EXPECT_EQ(record["truncated"], true);
}

TEST(Ev, TextLargerThanTheCapIsNull) {
  MemorySink mem;
  const std::string huge(70000, 'z');
  Ev(mem.sink, "t").f("v", huge.c_str()).emit();
  EXPECT_EQ(mem.text(), "{\"ev\":\"t\",\"v\":null,\"truncated\":true}\n");
}

// All threads share one sink, and each writes its own letter at its own length: thread 0 sends 100
// times "a", thread 7 sends 380 times "h". Bytes mixed between two records would break the JSON,
// the line count of 1600 or the match between thread number and text. The order of the lines is
// left open.
TEST(Ev, RecordsOfManyThreadsStayWhole) {
  MemorySink mem;
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text(static_cast<size_t>(100 + 40 * t), char('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        Ev(mem.sink, "mt").f("thread", static_cast<long long>(t)).f("text", text.c_str()).emit();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = mem.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    const auto record = parse(line);
    const int t = record["thread"];
    EXPECT_EQ(record["text"], std::string(static_cast<size_t>(100 + 40 * t), char('a' + t)));
  }
}

TEST(RxParseAbort, WritesOnlyForRealAborts) {
  const uint8_t zeros[16] = {};
  const uint8_t data[4] = {0, 0, 7, 0};
  struct Row {
    const char* what;
    bool enabled;
    const uint8_t* bytes;
    size_t remaining;
  };
  // In the last row data holds a non-zero byte, but with a remaining length of 0 it must not
  // count.
  const Row silent[] = {
      {"sink disabled", false, data, sizeof data},
      {"only zero fill left", true, zeros, sizeof zeros},
      {"nothing left", true, data, 0},
  };
  for (const auto& row : silent) {
    MemorySink mem;
    mem.sink.enabled = row.enabled;
    // The count starts at 5, not 0, so that a wrong reset would show as well as a wrong increment.
    int64_t total = 5;
    EXPECT_FALSE(quarnell::emit_rx_parse_abort(mem.sink, row.bytes, row.remaining, 1, 2, 3, 4, 5,
                                               total))
        << row.what;
    EXPECT_EQ(total, 5) << row.what;
    EXPECT_EQ(mem.text(), "") << row.what;
  }
}

// A null pointer with 512 bytes remaining cannot be checked for zero fill, so it counts as a real
// abort and raises the total.
TEST(RxParseAbort, ATransferWithoutItsBytesIsReportedWithoutReadingThem) {
  MemorySink mem;
  int64_t total = 0;
  EXPECT_TRUE(quarnell::emit_rx_parse_abort(mem.sink, nullptr, 512, 0, 512, 0, 0, 0, total));
  EXPECT_EQ(total, 1);
  const auto record = parse(mem.lines().at(0));
  EXPECT_EQ(record["remaining"], 512);
}

// The numeric arguments all differ, so two swapped ones would show. The record does not follow the
// argument order: remaining is passed before off and buf_len but written after them. The total is
// raised before it is written, so 41 going in gives 42 in the record as well as in the variable.
TEST(RxParseAbort, RecordFieldsInOrder) {
  MemorySink mem;
  const uint8_t data[4] = {0, 0, 7, 0};
  int64_t total = 41;
  EXPECT_TRUE(quarnell::emit_rx_parse_abort(mem.sink, data, sizeof data, 120, 16384, -9, 32, 3,
                                            total));
  EXPECT_EQ(total, 42);
  const auto record = parse(mem.lines().at(0));
  EXPECT_THAT(keys(record), ElementsAre("ev", "t", "off", "buf_len", "remaining", "frame_len",
                                        "drvinfo", "shift", "total"));
  EXPECT_EQ(record["ev"], "rx.parse_abort");
  EXPECT_GE(record["t"].get<int64_t>(), 0);
  EXPECT_EQ(record["off"], 120);
  EXPECT_EQ(record["buf_len"], 16384);
  EXPECT_EQ(record["remaining"], 4);
  EXPECT_EQ(record["frame_len"], -9);
  EXPECT_EQ(record["drvinfo"], 32);
  EXPECT_EQ(record["shift"], 3);
  EXPECT_EQ(record["total"], 42);
}

// State 2 makes this a failed report, so "ok" must be false. The present and queue members are set
// too but appear in none of the records.
quarnell::TxReport sample_report() {
  quarnell::TxReport r;
  r.present = 1;
  r.state = 2;
  r.bmc = true;
  r.macid = 0x7f;
  r.queue = 0x1f;
  r.retries = 63;
  r.rts_retries = 15;
  r.queue_time_raw = 65535;
  r.final_rate = 0x7f;
  r.tag = 200;
  r.missed = 7;
  return r;
}

// The formats "halmac" and "h" add tag, rts_retries and missed behind the ten base fields; "raw",
// an empty format and a null one give the base fields alone.
TEST(TxReport, FieldsByFormat) {
  struct Row {
    const char* fmt;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> base = {"ev", "t", "state", "ok", "retries", "final_rate",
                                         "queue_time_raw", "bmc", "macid", "fmt"};
  std::vector<std::string> full = base;
  full.insert(full.end(), {"tag", "rts_retries", "missed"});
  const Row rows[] = {{"halmac", full}, {"h", full}, {"raw", base}, {"", base}, {nullptr, base}};
  for (const auto& row : rows) {
    MemorySink mem;
    quarnell::emit_tx_report(mem.sink, sample_report(), row.fmt);
    const auto record = parse(mem.lines().at(0));
    EXPECT_EQ(keys(record), row.keys) << (row.fmt ? row.fmt : "null");
    EXPECT_EQ(record["ev"], "tx.report");
    EXPECT_EQ(record["state"], 2);
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["retries"], 63);
    EXPECT_EQ(record["final_rate"], 127);
    EXPECT_EQ(record["queue_time_raw"], 65535);
    EXPECT_EQ(record["bmc"], true);
    EXPECT_EQ(record["macid"], 127);
    if (row.fmt) {
      EXPECT_EQ(record["fmt"], row.fmt);
    } else {
      EXPECT_TRUE(record["fmt"].is_null());
    }
    // Thirteen keys mean the full form, ten base fields plus three. The guard is needed because
    // operator[] on a const JSON object requires the key to exist.
    if (row.keys.size() == 13) {
      EXPECT_EQ(record["tag"], 200);
      EXPECT_EQ(record["rts_retries"], 15);
      EXPECT_EQ(record["missed"], 7);
    }
  }
}

TEST(TxReport, StateZeroIsOk) {
  MemorySink mem;
  quarnell::TxReport report;
  quarnell::emit_tx_report(mem.sink, report, "halmac");
  EXPECT_EQ(parse(mem.lines().at(0))["ok"], true);
}

TEST(HopProf, DisabledWritesNothing) {
  MemorySink mem;
  {
    quarnell::HopProf prof(mem.sink, false, "j2", 149);
    prof.mark("confirm");
    prof.mark("fw");
  }
  EXPECT_EQ(mem.text(), "");
}

// The record is written when prof is destroyed, so it is read only after the block.
TEST(HopProf, StagesInOrderThenTotal) {
  MemorySink mem;
  {
    quarnell::HopProf prof(mem.sink, true, "j2fw", 149);
    prof.mark("confirm");
    prof.mark("fw");
  }
  const auto record = parse(mem.lines().at(0));
  EXPECT_THAT(keys(record), ElementsAre("ev", "gen", "ch", "confirm_us", "fw_us", "total_us"));
  EXPECT_EQ(record["ev"], "hop.prof");
  EXPECT_EQ(record["gen"], "j2fw");
  EXPECT_EQ(record["ch"], 149);
  const int64_t confirm = record["confirm_us"], fw = record["fw_us"], total = record["total_us"];
  EXPECT_GE(confirm, 0);
  EXPECT_GE(fw, 0);
  // With marks at 10 and 25 microseconds the stages are 10 and 15, which stay within the total;
  // counted from the start they would sum to 35 and could exceed it.
  EXPECT_GE(total, confirm + fw);  // each stage counts from the mark before it
}

// The limit covers the name together with its "_us" suffix: 44 + 3 is exactly 47 and fits, 45 + 3
// loses the final "s", and 60 characters leave no room for the suffix at all.
TEST(HopProf, StageNameCutTo47Characters) {
  MemorySink mem;
  const std::string s44(44, 'a'), s45(45, 'b'), s60(60, 'c');
  {
    quarnell::HopProf prof(mem.sink, true, "j3", 36);
    prof.mark(s44.c_str());
    prof.mark(s45.c_str());
    prof.mark(s60.c_str());
  }
  const auto record = parse(mem.lines().at(0));
  EXPECT_THAT(keys(record), ElementsAre("ev", "gen", "ch", s44 + "_us", s45 + "_u",
                                        std::string(47, 'c'), "total_us"));
}

// Exposes the TX-report state of the radio base.
struct TestRadio : IRadio {
  // The overrides are empty stubs, since the tests only use DeliverTxReport, which comes from the
  // base. The using declarations below make the inherited members public here.
  void Init(RxCallback, SelectedChannel) override {}
  void InitWrite(SelectedChannel) override {}
  void StartRxLoop(RxCallback) override {}
  void SetMonitorChannel(SelectedChannel) override {}
  bool send_packet(const uint8_t*, size_t) override { return false; }
  SelectedChannel GetSelectedChannel() override { return {}; }
  void SetCcaMode(bool) override {}
  using IRadio::tx_report_callback;
  using IRadio::tx_report_cond;
  using IRadio::tx_report_deliveries;
  using IRadio::tx_report_mutex;
};

TEST(DeliverTxReport, WithoutCallbackOnlyEmits) {
  MemorySink mem;
  TestRadio radio;
  radio.DeliverTxReport(mem.sink, sample_report(), "halmac");
  const auto lines = mem.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse(lines[0])["ev"], "tx.report");
  EXPECT_EQ(radio.tx_report_deliveries, 0);
}

TEST(DeliverTxReport, CallbackRunsOutsideTheMutexAndWakesWaiters) {
  MemorySink mem;
  TestRadio radio;
  int delivered = 0;
  int deliveries_seen = -1;
  uint8_t tag_seen = 0;
  radio.tx_report_callback = [&](const quarnell::TxReport& report) {
    // Taking the mutex here would deadlock if the delivery held it.
    std::lock_guard lock(radio.tx_report_mutex);
    // The count is raised before the callback runs, so it reads 1 from inside.
    deliveries_seen = radio.tx_report_deliveries;
    tag_seen = report.tag;
    ++delivered;
  };

  bool waiting = false;
  bool woken = false;
  std::thread waiter([&] {
    std::unique_lock lock(radio.tx_report_mutex);
    waiting = true;
    // The count is 0 before the delivery as well as after it, so the predicate also asks for
    // delivered == 1; otherwise it would hold at once. If that state is not reached within 30
    // seconds, woken is false and the test fails instead of hanging.
    woken = radio.tx_report_cond.wait_for(lock, std::chrono::seconds(30), [&] {
      return delivered == 1 && radio.tx_report_deliveries == 0;
    });
  });
  // The waiter holds the mutex from setting the flag until it waits.
  for (;;) {
    // Each round drops the mutex again so that the waiter can get in. Once waiting is seen as true
    // under the lock, the waiter has released the mutex inside wait_for, so the delivery below
    // starts only after that.
    std::lock_guard lock(radio.tx_report_mutex);
    if (waiting) break;
  }
  radio.DeliverTxReport(mem.sink, sample_report(), "halmac");
  // After the join no other thread touches the shared variables, so the checks below read them
  // without the mutex.
  waiter.join();

  EXPECT_TRUE(woken);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(deliveries_seen, 1);
  EXPECT_EQ(tag_seen, 200);
  EXPECT_EQ(radio.tx_report_deliveries, 0);
  EXPECT_EQ(mem.lines().size(), 1u);
}

// The exception reaches the caller, yet the count must be back at 0; left at 1, it would keep
// anyone waiting for deliveries to finish, as the waiter in the test above does.
TEST(DeliverTxReport, CountComesBackWhenTheCallbackThrows) {
  MemorySink mem;
  TestRadio radio;
  radio.tx_report_callback = [](const quarnell::TxReport&) { throw std::runtime_error("cb"); };
  EXPECT_THROW(radio.DeliverTxReport(mem.sink, sample_report(), "halmac"), std::runtime_error);
  EXPECT_EQ(radio.tx_report_deliveries, 0);
}

// Assigning to the callback destroys the closure stored in it, so a delivery that ran the member
// itself would lose its closure in mid-call. The replacement takes effect from the next delivery:
// the first call raises only first, the second only second.
TEST(DeliverTxReport, CallbackMayReplaceItself) {
  MemorySink mem;
  TestRadio radio;
  int first = 0, second = 0;
  radio.tx_report_callback = [&](const quarnell::TxReport&) {
    ++first;
    std::lock_guard lock(radio.tx_report_mutex);
    radio.tx_report_callback = [&](const quarnell::TxReport&) { ++second; };
  };
  radio.DeliverTxReport(mem.sink, sample_report(), "halmac");
  radio.DeliverTxReport(mem.sink, sample_report(), "halmac");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

}  // namespace
