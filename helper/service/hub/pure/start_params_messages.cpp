/*
 * Puts a reader failure into words. The Found functions turn a value into a phrase, InvalidType
 * joins that phrase to what was expected, and the caller appends Position last. No state is kept
 * between calls, so the functions can be called in any order.
 */
#include "pure/start_params_messages.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace orvalink::hub::start_params_messages {
namespace {

// Lower case, without leading zeros. Eight digits hold any 32-bit value, so `ec` needs no check.
void AppendHex(std::string& out, std::uint32_t value) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// `text` quoted as FoundString describes.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code_point = byte;
    std::size_t length = 1;
    if (byte == 0xC2 && i + 1 < text.size()) {  // U+0080 to U+00BF: the C1 controls live here
      code_point = static_cast<unsigned char>(text[i + 1]);
      length = 2;
    } else if (byte >= 0x80) {  // any other part of a multi-byte character
      out += text[i++];
      continue;
    }
    switch (code_point) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
          out += "\\u{";
          AppendHex(out, code_point);
          out += '}';
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
}

// `value` as FoundFloat describes.
std::string PlainDecimal(double value) {
  // `value` must be finite, since the code below relies on an 'e' in the text. The shortest
  // scientific form of a double takes at most 24 characters, so the buffer is large enough.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // value = 0.d1 d2 ... dn * 10^(exponent + 1)
  int point = exponent + 1;
  // 1e-07 has digits "1" and point -6: six zeros after "0." give "0.0000001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    // 1e+02 has digits "1" and point 3, so two zeros are added: "100". Zero has point 1 and stays
    // "0".
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string InvalidType(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string InvalidLength(int elements) {
  return "invalid length " + std::to_string(elements) + ", expected struct StartParams with 2 elements";
}

std::string MissingField(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string DuplicateField(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string FoundString(std::string_view text) {
  std::string out = "string ";
  AppendQuoted(out, text);
  return out;
}

std::string FoundInteger(std::string_view text) { return "integer `" + std::string(text) + "`"; }

std::string FoundFloat(double value) { return "floating point `" + PlainDecimal(value) + "`"; }

// `at` must not exceed the body's size: substr would clamp it, but the column would still count
// it.
std::string Position(std::string_view body, std::size_t at) {
  std::string_view before = body.substr(0, at);
  std::size_t last_lf = before.rfind('\n');
  std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

}  // namespace orvalink::hub::start_params_messages
