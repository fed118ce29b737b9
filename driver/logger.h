#pragma once
// The driver's log lines and its brace-style message formatter.
//
// One Logger is shared (std::shared_ptr) by every driver object of an opened
// adapter.  It is a plain record: its creator fills the fields and nothing
// changes them afterwards, which is why it needs no lock.
//
// format("reg {:#06x} = {:08x} ({})", a, b, c): each brace pair takes the next
// argument.  After a colon the options "#" (alternate form, "0x"/"0X" before
// hex digits, counted in the width, zero fill after the prefix), "0" (zero
// fill), a decimal width and "x"/"X" may follow in that order; the first other
// character ends them and the rest of the placeholder is ignored.  Extra
// arguments are dropped; placeholders without an argument stay in the text.

#include "driver/events.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace format_detail {

struct Spec {
  bool alternate = false;
  bool zero_fill = false;
  int width = 0;
  char hex = 0;  // 0, 'x' or 'X'
};

// A huge width would only exhaust memory, and a long digit run must not
// overflow the accumulator: the width saturates here.
inline constexpr int kMaxWidth = 65535;

// Reads the options of one placeholder's content (the text between the
// braces, without them).
Spec parse_spec(std::string_view content);

// Writes text padded on the left to the width of the spec.  prefix ("0x")
// goes before the fill when zero-filling, before the text otherwise.
void write_padded(std::string& out, const Spec& spec, std::string_view prefix,
                  std::string_view text);

// Integers reach the writer as their 64-bit two's-complement bits plus the
// number of bits of the type they are written as.
void write_integer(std::string& out, const Spec& spec, uint64_t bits, int type_bits,
                   bool is_signed);

template <typename T>
void write_value(std::string& out, const Spec& spec, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    write_padded(out, spec, {}, value ? "1" : "0");
  } else if constexpr (std::is_enum_v<T>) {
    const auto as_int = static_cast<int32_t>(value);
    write_integer(out, spec, static_cast<uint64_t>(static_cast<int64_t>(as_int)), 32, true);
  } else if constexpr (std::is_integral_v<T>) {
    // Character-sized integers are numbers here, never characters; a signed
    // one counts as a 32-bit int, so -1 in hex is ffffffff.
    constexpr int bits = sizeof(T) == 1 ? 32 : int(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      write_integer(out, spec, static_cast<uint64_t>(static_cast<int64_t>(value)), bits, true);
    } else {
      write_integer(out, spec, static_cast<uint64_t>(value), bits, false);
    }
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    // A stray null (say, a name a lookup table does not know) must not take
    // the driver down with it.
    write_padded(out, spec, {}, value ? std::string_view(value) : std::string_view("(null)"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_padded(out, spec, {}, value);
  } else {
    static_assert(sizeof(T) == 0,
                  "format: integers, bool, enumerations, C strings and std::string only");
  }
}

}  // namespace format_detail

// One placeholder step: fills the first complete "{...}" of rest with value
// and advances rest past it.  Without a complete placeholder the argument is
// dropped and rest stays as it is.  The output is a plain string rather than
// a string stream: every option is applied here, and a stream's construction
// alone would cost more than the rest of a typical line.
template <typename T>
void format_helper(std::string& out, std::string_view& rest, const T& value) {
  const size_t open = rest.find('{');
  if (open == std::string_view::npos) return;
  const size_t close = rest.find('}', open + 1);
  if (close == std::string_view::npos) return;
  out.append(rest.data(), open);
  const auto spec = format_detail::parse_spec(rest.substr(open + 1, close - open - 1));
  format_detail::write_value(out, spec, value);
  rest.remove_prefix(close + 1);
}

template <typename... Args>
std::string format(std::string_view pattern, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(pattern);
  } else {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    std::string_view rest = pattern;
    (format_helper(out, rest, args), ...);
    out.append(rest);
    return out;
  }
}

struct Logger {
  // An information line is written when level <= 2, a warning when <= 3, an
  // error when <= 4; 5 and above silence the driver.
  int level = 1;
  FILE* log = stderr;  // not owned
  quarnell::EventSink sink{stdout, 0, true};

  template <typename... Args>
  void info(std::string_view pattern, Args&&... args) {
    if (level > 2) return;
    emit('I', format(pattern, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warn(std::string_view pattern, Args&&... args) {
    if (level > 3) return;
    emit('W', format(pattern, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(std::string_view pattern, Args&&... args) {
    if (level > 4) return;
    emit('E', format(pattern, std::forward<Args>(args)...));
  }

  // Writes "quarnell [<letter>] <message>\n" in one write and flushes, so
  // that lines of different threads never mix and nothing is lost when the
  // process ends abruptly.  No level test: callers that come here directly
  // have made it.
  void emit(char letter, const std::string& message);
};
