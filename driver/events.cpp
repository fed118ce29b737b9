#include "driver/events.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

namespace quarnell {

namespace {

// Bytes that a text becomes inside its quotes.
size_t escaped_length(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\' || b == '\t' || b == '\n' || b == '\r') {
      n += 2;
    } else if (b < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

}  // namespace

Ev::Scratch& Ev::tls_scratch() {
  static thread_local Scratch scratch;
  return scratch;
}

Ev::Ev(EventSink& sink, const char* name) : sink_(sink), data_(inline_) {
  if (!sink_.enabled) {
    done_ = true;
    return;
  }
  if (!name) name = "";
  const size_t len = std::strlen(name);
  // An event name too long for the cap leaves nothing sensible to write.
  if (!ensure(len + 8, 32)) {
    done_ = true;
    return;
  }
  put("{\"ev\":\"", 7);
  put(name, len);
  put("\"", 1);
}

Ev::~Ev() {
  try {
    emit();
  } catch (const std::bad_alloc&) {
    // The closing could not grow the buffer: the record is lost, not the
    // process.
  }
  release_scratch();
}

bool Ev::ensure(size_t count, size_t reserve) {
  if (length_ + count + reserve > kCap) {
    truncated_ = true;
    return false;
  }
  if (length_ + count <= capacity_) return true;
  const size_t want = std::min(kCap, std::max(2 * capacity_, length_ + count));
  if (data_ == inline_) {
    Scratch& scratch = tls_scratch();
    if (!scratch.in_use) {
      if (scratch.bytes.size() < want) scratch.bytes.resize(want);
      scratch.in_use = true;
      borrowed_ = &scratch;
      std::memcpy(scratch.bytes.data(), inline_, length_);
      data_ = scratch.bytes.data();
      capacity_ = scratch.bytes.size();
    } else {
      // An outer record on this thread holds the scratch.
      own_.resize(want);
      std::memcpy(own_.data(), inline_, length_);
      data_ = own_.data();
      capacity_ = want;
    }
  } else if (borrowed_) {
    if (borrowed_->bytes.size() < want) borrowed_->bytes.resize(want);
    data_ = borrowed_->bytes.data();
    capacity_ = borrowed_->bytes.size();
  } else {
    own_.resize(want);
    data_ = own_.data();
    capacity_ = want;
  }
  return true;
}

void Ev::put(const char* bytes, size_t count) {
  std::memcpy(data_ + length_, bytes, count);
  length_ += count;
}

void Ev::put_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* out = data_ + length_;
  *out++ = '"';
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': *out++ = '\\'; *out++ = '"'; break;
      case '\\': *out++ = '\\'; *out++ = '\\'; break;
      case '\t': *out++ = '\\'; *out++ = 't'; break;
      case '\n': *out++ = '\\'; *out++ = 'n'; break;
      case '\r': *out++ = '\\'; *out++ = 'r'; break;
      default:
        if (b < 0x20) {
          *out++ = '\\';
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = kHex[b >> 4];
          *out++ = kHex[b & 15];
        } else {
          *out++ = c;
        }
    }
  }
  *out++ = '"';
  length_ = static_cast<size_t>(out - data_);
}

// Makes room for a whole field, the comma, quoted name and colon plus a
// value of value_len bytes, and writes the name part.  Checking name and
// value together keeps a record near the cap valid JSON: a name is never
// left without its value.
bool Ev::open_field(const char* name, size_t value_len) {
  const size_t name_len = std::strlen(name);
  if (!ensure(name_len + 4 + value_len, 32)) return false;
  put(",\"", 2);
  put(name, name_len);
  put("\":", 2);
  return true;
}

Ev& Ev::plain_field(const char* name, const char* value, size_t value_len) {
  if (done_) return *this;
  if (open_field(name, value_len)) put(value, value_len);
  return *this;
}

Ev& Ev::f(const char* name, unsigned long long value) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return plain_field(name, buf, static_cast<size_t>(end - buf));
}

Ev& Ev::f(const char* name, long long value) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return plain_field(name, buf, static_cast<size_t>(end - buf));
}

Ev& Ev::f(const char* name, bool value) {
  return value ? plain_field(name, "true", 4) : plain_field(name, "false", 5);
}

Ev& Ev::f(const char* name, const char* text) {
  if (done_) return *this;
  if (!text) return plain_field(name, "null", 4);
  const std::string_view view(text);
  // The exact escaped size, not the worst case, so that a record of up to
  // the inline size never leaves the record object.
  if (open_field(name, escaped_length(view) + 2)) {
    put_escaped(view);
  } else if (open_field(name, 4)) {
    put("null", 4);
  }
  return *this;
}

Ev& Ev::hexf(const char* name, unsigned long long value, int width) {
  width = std::clamp(width, 0, 16);
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  const int n = static_cast<int>(end - digits);
  char buf[24];
  size_t len = 0;
  buf[len++] = '"';
  buf[len++] = '0';
  buf[len++] = 'x';
  for (int i = n; i < width; ++i) buf[len++] = '0';
  std::memcpy(buf + len, digits, static_cast<size_t>(n));
  len += static_cast<size_t>(n);
  buf[len++] = '"';
  return plain_field(name, buf, len);
}

Ev& Ev::str(std::string_view text) {
  if (done_) return *this;
  if (ensure(escaped_length(text) + 2, 32)) {
    put_escaped(text);
  } else if (ensure(4, 32)) {
    put("null", 4);
  }
  return *this;
}

void Ev::emit() {
  if (done_) return;
  // Every append while building kept 32 bytes below the cap, so the closing
  // always fits.
  if (truncated_ && ensure(17, 0)) put(",\"truncated\":true", 17);
  if (ensure(2, 0)) put("}\n", 2);
  done_ = true;
  if (sink_.enabled && sink_.file) {
    std::fwrite(data_, 1, length_, sink_.file);
    if (sink_.buffered == 0) std::fflush(sink_.file);
  }
  release_scratch();
}

void Ev::release_scratch() {
  if (!borrowed_) return;
  borrowed_->in_use = false;
  borrowed_ = nullptr;
  data_ = inline_;
  capacity_ = kInline;
  length_ = 0;
}

int64_t event_uptime_ms() {
  using namespace std::chrono;
  static const steady_clock::time_point start = steady_clock::now();
  return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

bool emit_rx_parse_abort(EventSink& sink, const uint8_t* data, size_t remaining, int64_t off,
                         int64_t buf_len, int64_t frame_len, int64_t drvinfo, int64_t shift,
                         int64_t& total) {
  if (remaining == 0) return false;
  // A transfer that came without its bytes is an abort of its own, and
  // there is nothing to look at for zero fill.
  if (data && std::all_of(data, data + remaining, [](uint8_t b) { return b == 0; })) return false;
  if (!sink.enabled) return false;
  ++total;
  Ev ev(sink, "rx.parse_abort");
  ev.f("t", static_cast<long long>(event_uptime_ms()))
      .f("off", static_cast<long long>(off))
      .f("buf_len", static_cast<long long>(buf_len))
      .f("remaining", static_cast<long long>(remaining))
      .f("frame_len", static_cast<long long>(frame_len))
      .f("drvinfo", static_cast<long long>(drvinfo))
      .f("shift", static_cast<long long>(shift))
      .f("total", static_cast<long long>(total));
  ev.emit();
  return true;
}

void emit_tx_report(EventSink& sink, const TxReport& report, const char* fmt) {
  // Not even the clock is read for a disabled sink: the first record that
  // is written must be the one with "t" 0.
  if (!sink.enabled) return;
  using u64 = unsigned long long;
  Ev ev(sink, "tx.report");
  ev.f("t", static_cast<long long>(event_uptime_ms()))
      .f("state", static_cast<u64>(report.state))
      .f("ok", report.state == 0)
      .f("retries", static_cast<u64>(report.retries))
      .f("final_rate", static_cast<u64>(report.final_rate))
      .f("queue_time_raw", static_cast<u64>(report.queue_time_raw))
      .f("bmc", report.bmc)
      .f("macid", static_cast<u64>(report.macid))
      .f("fmt", fmt);
  if (fmt && fmt[0] == 'h') {
    ev.f("tag", static_cast<u64>(report.tag))
        .f("rts_retries", static_cast<u64>(report.rts_retries))
        .f("missed", static_cast<u64>(report.missed));
  }
  ev.emit();
}

HopProf::HopProf(EventSink& sink, bool enabled, const char* gen, unsigned ch)
    : enabled_(enabled) {
  if (!enabled_) return;
  start_ = last_ = Clock::now();
  ev_.emplace(sink, "hop.prof");
  ev_->f("gen", gen).f("ch", static_cast<unsigned long long>(ch));
}

void HopProf::mark(const char* stage) {
  if (!enabled_) return;
  const auto now = Clock::now();
  // The name, stage and "_us" together, is cut to 47 characters.
  if (!stage) stage = "";
  char name[48];
  const size_t stage_len = std::min(std::strlen(stage), sizeof name - 1);
  std::memcpy(name, stage, stage_len);
  const size_t tail = std::min<size_t>(3, sizeof name - 1 - stage_len);
  std::memcpy(name + stage_len, "_us", tail);
  name[stage_len + tail] = '\0';
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
  ev_->f(name, static_cast<long long>(us));
  last_ = now;
}

HopProf::~HopProf() {
  if (!enabled_) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
  try {
    ev_->f("total_us", static_cast<long long>(us.count()));
    ev_->emit();
  } catch (const std::bad_alloc&) {
    // ev_'s own destructor writes what it holds.
  }
}

}  // namespace quarnell
