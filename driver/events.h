#pragma once
// Machine-readable event records of the driver: one JSON object per line,
// first member "ev", no spaces anywhere.
//
// Records are built on whatever thread has something to report, often a
// receive or transmit path, so a record lives in a buffer inside the record
// object, moves to a reusable per-thread buffer when it outgrows it, and is
// capped at 65,536 bytes.  A record is written exactly once: by emit(), or by
// its destructor when the builder returned early.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace quarnell {

struct EventSink {
  FILE* file = nullptr;  // not owned
  int32_t buffered = 0;  // 0: flush after every record
  bool enabled = false;  // false: records build and write nothing
};

class Ev {
 public:
  static constexpr size_t kInline = 768;
  static constexpr size_t kCap = 65536;

  // The thread's reusable buffer for records that outgrow kInline.  It never
  // shrinks and is freed when the thread ends.
  struct Scratch {
    std::vector<char> bytes;
    bool in_use = false;
  };
  static Scratch& tls_scratch();

  Ev(EventSink& sink, const char* name);
  ~Ev();
  Ev(const Ev&) = delete;
  Ev& operator=(const Ev&) = delete;

  // Field names are written unescaped: callers pass fixed identifiers.  Near
  // the cap a field goes in whole or not at all, and a refused field marks
  // the record truncated.
  Ev& f(const char* name, unsigned long long value);
  Ev& f(const char* name, long long value);
  Ev& f(const char* name, bool value);
  Ev& f(const char* name, const char* text);  // null: the JSON value null
  // "0x" and lower-case hex digits, zero-padded to at least width digits
  // (width is clamped to 0..16).
  Ev& hexf(const char* name, unsigned long long value, int width);

  // Appends text as a quoted, escaped JSON string, or null when it does not
  // fit.  This is the value half of a text field.
  Ev& str(std::string_view text);

  void emit();

 private:
  bool ensure(size_t count, size_t reserve);
  void put(const char* bytes, size_t count);
  void put_escaped(std::string_view text);
  bool open_field(const char* name, size_t value_len);
  Ev& plain_field(const char* name, const char* value, size_t value_len);
  void release_scratch();

  EventSink& sink_;
  char* data_;
  size_t capacity_ = kInline;
  size_t length_ = 0;
  bool done_ = false;
  bool truncated_ = false;
  Scratch* borrowed_ = nullptr;
  std::vector<char> own_;
  char inline_[kInline];
};

// Whole milliseconds on the monotonic clock since this function's first
// call in the process; records with a field "t" take it from here.
int64_t event_uptime_ms();

// Reports a frame of a received aggregate that could not be parsed; data
// points at the unparsed rest, remaining bytes long.  The zero fill at the
// end of a transfer is not an abort.  Answers whether a record was written.
bool emit_rx_parse_abort(EventSink& sink, const uint8_t* data, size_t remaining, int64_t off,
                         int64_t buf_len, int64_t frame_len, int64_t drvinfo, int64_t shift,
                         int64_t& total);

// One transmit status report as the chip families read it from the chip.
struct TxReport {
  uint8_t present = 0;
  uint8_t state = 0;  // 0: success
  bool bmc = false;
  uint8_t macid = 0;
  uint8_t queue = 0;
  uint8_t retries = 0;
  uint8_t rts_retries = 0;
  uint16_t queue_time_raw = 0;
  uint8_t final_rate = 0;
  uint8_t tag = 0;
  uint8_t missed = 0;
};

// "tx.report"; fmt names the report format, and only formats beginning with
// 'h' ("halmac") carry the tag, RTS retries and missed count.
void emit_tx_report(EventSink& sink, const TxReport& report, const char* fmt);

// Stage timer of one retune: a "hop.prof" record with a "<stage>_us" field
// per mark and "total_us" at the end.  Disabled, it does nothing at all.
class HopProf {
 public:
  HopProf(EventSink& sink, bool enabled, const char* gen, unsigned ch);
  ~HopProf();
  HopProf(const HopProf&) = delete;
  HopProf& operator=(const HopProf&) = delete;

  void mark(const char* stage);

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  std::optional<Ev> ev_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace quarnell
