/*
 * Turns placeholder options and values into padded text, and writes finished log lines. The
 * header's templates call parse_spec for each placeholder they fill, then pass the Spec to
 * write_padded, directly for text or through write_integer, which makes the digits first. The
 * formatting helpers append to the caller's string and share no state.
 */
#include "driver/logger.h"

#include <algorithm>
#include <charconv>

namespace format_detail {

Spec parse_spec(std::string_view content) {
  Spec spec;
  const size_t colon = content.find(':');
  if (colon == std::string_view::npos) return spec;
  std::string_view opts = content.substr(colon + 1);
  size_t i = 0;
  if (i < opts.size() && opts[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  if (i < opts.size() && opts[i] == '0') {
    spec.zero_fill = true;
    ++i;
  }
  while (i < opts.size() && opts[i] >= '0' && opts[i] <= '9') {
    // Clamped at every digit, so the product stays far inside int: 70000 goes 7, 70, 700, 7000,
    // 65535.
    spec.width = std::min(kMaxWidth, spec.width * 10 + (opts[i] - '0'));
    ++i;
  }
  if (i < opts.size() && (opts[i] == 'x' || opts[i] == 'X')) spec.hex = opts[i];
  // Whatever follows is ignored up to the closing brace.
  return spec;
}

void write_padded(std::string& out, const Spec& spec, std::string_view prefix,
                  std::string_view text) {
  const size_t used = prefix.size() + text.size();
  // Compared before subtracting, because the unsigned difference would wrap when the text is
  // already wider.
  const size_t pad = static_cast<size_t>(spec.width) > used ? spec.width - used : 0;
  if (spec.zero_fill) {
    // With "#06x" and 0x1f, prefix and digits use 4, so two zeros go between them: 0x001f.
    out.append(prefix);
    out.append(pad, '0');
  } else {
    out.append(pad, ' ');
    out.append(prefix);
  }
  out.append(text);
}

void write_integer(std::string& out, const Spec& spec, uint64_t bits, int type_bits,
                   bool is_signed) {
  // The longest result is 20 characters, a 64-bit decimal including any minus sign.
  char digits[24];
  char* end;
  if (spec.hex) {
    // Two's complement of the type: keep only the type's bits.
    const uint64_t mask = type_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << type_bits) - 1;
    end = std::to_chars(digits, digits + sizeof digits, bits & mask, 16).ptr;
    if (spec.hex == 'X') std::transform(digits, end, digits, [](char c) {
        return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c;
      });
  } else if (is_signed) {
    end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(bits)).ptr;
  } else {
    end = std::to_chars(digits, digits + sizeof digits, bits).ptr;
  }
  std::string_view prefix;
  if (spec.hex && spec.alternate) prefix = spec.hex == 'X' ? "0X" : "0x";
  write_padded(out, spec, prefix, std::string_view(digits, static_cast<size_t>(end - digits)));
}

}  // namespace format_detail

void Logger::emit(char letter, const std::string& message) {
  if (!log) return;
  std::string line;
  // 14 is the fixed part: 10 for the opening, the letter, 2 for the bracket and space, the
  // newline.
  line.reserve(message.size() + 14);
  line.append("quarnell [");
  line.push_back(letter);
  line.append("] ");
  line.append(message);
  line.push_back('\n');
  // Write errors are ignored: logging never fails its caller.
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
}
