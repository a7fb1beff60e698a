// Test-only. The JSON reader for StartParams as it was before its simplification (its failure
// text moved to start_params_messages, one step between a container's elements, numbers
// evaluated by std::from_chars on their own text), copied from start_params_reader.cpp at
// commit afccac9. It is kept, frozen, so that start_params_reader_diff_test can show the
// current reader giving the same result on every input it tries; nothing else may call it.
// Only the namespace differs from the original (and the header it declares itself in).

#include "start_params_reader_before.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "pure/utf8.h"

// A JSON reader made for StartParams alone. It reads the body once, from the front, and stops
// at the first failure with the message the client sees. Positions follow one rule: a syntax
// error counts the offending byte (PeekFailure, or Failure after the byte was taken); a
// record-level error (missing, duplicate, wrong type or length) stands after the last byte
// consumed (Failure). No recursion: the record has one level and skipped values are walked
// with a stack of their own, so any depth is fine. A value the record reads is evaluated; an
// unknown member's value is only skipped. One function serves both, told apart by a null output,
// and each place where the two must read differently says why.

namespace orvalink::hub::reader_before_simplification {
namespace {

namespace message {
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

constexpr std::string_view kExpectingRecord = "struct StartParams";
constexpr std::string_view kExpectingString = "a string";
constexpr std::string_view kExpectingTwoElements = "struct StartParams with 2 elements";
}  // namespace message

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The three literals, after their first byte, and how a type error names them.
struct Literal {
  char lead;
  std::string_view rest;
  std::string_view found;
};
constexpr Literal kLiterals[] = {
    {'n', "ull", "null"},
    {'t', "rue", "boolean `true`"},
    {'f', "alse", "boolean `false`"},
};

const Literal* LiteralStartingWith(char c) {
  for (const Literal& literal : kLiterals) {
    if (literal.lead == c) return &literal;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

void AppendHex(std::string& out, std::uint32_t value) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, end);
}

// A found string as the messages show it: between double quotes, with quotes, backslashes and
// control characters escaped ("\0", "\t", "\r", "\n", else "\u{hex}").
std::string QuotedForMessage(std::string_view text) {
  std::string out = "\"";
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
  return out;
}

// A double written as its shortest round-trip digits in plain decimal notation, without an
// exponent ("1.5", "100", "0.0000001", "-0").
std::string PlainDecimal(double value) {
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
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // value = 0.d1 d2 ... dn * 10^(exponent + 1)
  int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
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

// The value of a JSON number text (grammar already checked), rounded to the nearest double.
// Nothing when its magnitude is too large for a double.
std::optional<double> NumberValue(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t exponent_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent_at);
  std::int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    bool exponent_negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      exponent_negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Significant digits, and where the decimal point stands among them.
  std::string significant;
  std::int64_t point = 0;  // value = 0.significant * 10^point
  bool after_point = false;
  bool sticky = false;  // a non-zero digit was dropped beyond the kept ones
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (significant.empty() && c == '0') {
      if (after_point) --point;
      continue;
    }
    if (!after_point) ++point;
    if (significant.size() < 800) {
      significant += c;
    } else if (c != '0') {
      sticky = true;
    }
  }
  double magnitude = 0;
  if (!significant.empty()) {
    std::int64_t scale = point + exponent;
    if (scale > 400) return std::nullopt;
    if (scale >= -400) {
      if (sticky) significant += '1';
      // value = d1 d2 ... dn * 10^(scale - n)
      std::int64_t exponent_of_digits = scale - static_cast<std::int64_t>(significant.size());
      significant += 'e';
      significant += std::to_string(exponent_of_digits);
      auto [end, ec] = std::from_chars(significant.data(), significant.data() + significant.size(), magnitude,
                                       std::chars_format::scientific);
      if (ec == std::errc::result_out_of_range) {
        if (scale > 0) return std::nullopt;
        magnitude = 0;
      }
      if (std::isinf(magnitude)) return std::nullopt;
    }
  }
  return negative ? -magnitude : magnitude;
}

// Position of byte index `at` in the body, as "at line L column C".
std::string PositionText(std::string_view body, std::size_t at) {
  std::string_view before = body.substr(0, at);
  std::size_t last_lf = before.rfind('\n');
  std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

class StartParamsReader {
 public:
  explicit StartParamsReader(std::string_view body) : body_(body) {}

  std::variant<StartParams, std::string> Read() {
    StartParams params;
    if (Document(params)) return params;
    return std::move(failure_);
  }

 private:
  // ---- The record ----

  bool Document(StartParams& params) {
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(message::kEofValue);
    if (*next == '[') {
      ++index_;
      if (!ArrayForm(params)) return false;
    } else if (*next == '{') {
      ++index_;
      if (!ObjectForm(params)) return false;
    } else {
      return InvalidType(message::kExpectingRecord);
    }
    if (SkipWhitespace()) return PeekFailure(message::kTrailingCharacters);
    return true;
  }

  // `[` taken: exactly two strings, path then arg.
  bool ArrayForm(StartParams& params) {
    std::string* fields[] = {&params.path, &params.arg};
    for (int found = 0; found < 2; ++found) {
      std::optional<char> next = SkipWhitespace();
      if (!next) return PeekFailure(message::kEofList);
      if (*next == ']') {
        ++index_;
        return Failure("invalid length " + std::to_string(found) + ", expected " +
                       std::string(message::kExpectingTwoElements));
      }
      if (found > 0) {
        if (*next != ',') return PeekFailure(message::kExpectedListCommaOrEnd);
        ++index_;
        next = SkipWhitespace();
        if (!next) return PeekFailure(message::kEofValue);
        if (*next == ']') return PeekFailure(message::kTrailingComma);
      }
      if (!StringValue(*fields[found])) return false;
    }
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(message::kEofList);
    if (*next == ']') {
      ++index_;
      return true;
    }
    if (*next == ',') {
      ++index_;
      if (SkipWhitespace() == ']') return PeekFailure(message::kTrailingComma);
    }
    return PeekFailure(message::kTrailingCharacters);
  }

  // `{` taken: members in any order, unknown ones skipped.
  bool ObjectForm(StartParams& params) {
    bool has_path = false, has_arg = false;
    for (bool first = true;; first = false) {
      std::optional<char> next = SkipWhitespace();
      if (!next) return PeekFailure(message::kEofObject);
      if (*next == '}') break;
      if (!first) {
        if (*next != ',') return PeekFailure(message::kExpectedObjectCommaOrEnd);
        ++index_;
        next = SkipWhitespace();
        if (!next) return PeekFailure(message::kEofValue);
        if (*next == '}') return PeekFailure(message::kTrailingComma);
      }
      if (*next != '"') return PeekFailure(message::kKeyMustBeString);
      ++index_;
      std::string name;
      if (!String(&name)) return false;

      std::string* field = nullptr;
      if (name == "path") {
        if (has_path) return Duplicate("path");
        has_path = true;
        field = &params.path;
      } else if (name == "arg") {
        if (has_arg) return Duplicate("arg");
        has_arg = true;
        field = &params.arg;
      }
      if (!Colon()) return false;
      if (field ? !StringValue(*field) : !SkipValue()) return false;
    }
    ++index_;  // `}`
    if (!has_path) return Failure("missing field `path`");
    if (!has_arg) return Failure("missing field `arg`");
    return true;
  }

  // A repeated member, raised when its name has been read. Whitespace after the name and a `}`
  // right after it count as consumed, as when the object's end is looked for.
  bool Duplicate(std::string_view name) {
    if (SkipWhitespace() == '}') ++index_;
    return Failure("duplicate field `" + std::string(name) + "`");
  }

  bool Colon() {
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(message::kEofObject);
    if (*next != ':') return PeekFailure(message::kExpectedColon);
    ++index_;
    return true;
  }

  // A value that must be a string.
  bool StringValue(std::string& out) {
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(message::kEofValue);
    if (*next != '"') return InvalidType(message::kExpectingString);
    ++index_;
    return String(&out);
  }

  // The value at the current byte is not what was `expected`: reads it far enough to say what
  // it is ("invalid type: ..."), or fails on its syntax.
  bool InvalidType(std::string_view expected) {
    std::string found;
    char next = PeekOrNul();
    if (const Literal* literal = LiteralStartingWith(next)) {
      ++index_;
      if (!Ident(literal->rest)) return false;
      found = literal->found;
    } else {
      switch (next) {
        case '"': {
          ++index_;
          std::string text;
          if (!String(&text)) return false;
          found = "string " + QuotedForMessage(text);
          break;
        }
        // Unlike a skipped value, a container is named at its bracket and not read: the type
        // error stands there, whatever follows.
        case '[':
          found = "sequence";
          break;
        case '{':
          found = "map";
          break;
        default:
          if (next == '-' || IsDigit(next)) {
            if (!Number(&found)) return false;
            break;
          }
          return PeekFailure(message::kExpectedValue);
      }
    }
    return Failure("invalid type: " + found + ", expected " + std::string(expected));
  }

  bool Ident(std::string_view rest) {
    for (char expected : rest) {
      if (index_ == body_.size()) return Failure(message::kEofValue);
      if (body_[index_++] != expected) return Failure(message::kExpectedIdent);
    }
    return true;
  }

  // A number, checked against the grammar. With `found`, it stands where a string or the record
  // is expected and is described as "integer `N`" or "floating point `F`"; without, it is
  // skipped and never evaluated.
  bool Number(std::string* found) {
    const bool evaluated = found != nullptr;
    // The body ending inside a number reads differently in the two: an evaluated number ends
    // with "EOF while parsing a value", a skipped one with "invalid number". Both are right.
    const std::string_view cut_short = evaluated ? message::kEofValue : message::kInvalidNumber;
    std::size_t start = index_;
    bool negative = body_[index_] == '-';
    if (negative) ++index_;
    if (index_ == body_.size()) return Failure(cut_short);
    char lead = body_[index_++];
    if (!IsDigit(lead)) return Failure(message::kInvalidNumber);
    if (lead == '0' && IsDigit(PeekOrNul())) return PeekFailure(message::kInvalidNumber);
    while (IsDigit(PeekOrNul())) ++index_;
    bool is_integer = true;
    if (PeekOrNul() == '.') {
      is_integer = false;
      ++index_;
      if (!IsDigit(PeekOrNul())) {
        return PeekFailure(index_ == body_.size() ? cut_short : message::kInvalidNumber);
      }
      while (IsDigit(PeekOrNul())) ++index_;
    }
    if (PeekOrNul() == 'e' || PeekOrNul() == 'E') {
      is_integer = false;
      const bool nonzero_mantissa =
          body_.substr(start, index_ - start).find_first_of("123456789") != std::string_view::npos;
      ++index_;
      const bool negative_exponent = PeekOrNul() == '-';
      if (PeekOrNul() == '+' || PeekOrNul() == '-') ++index_;
      if (index_ == body_.size()) return Failure(cut_short);
      char digit = body_[index_++];
      if (!IsDigit(digit)) return Failure(message::kInvalidNumber);
      // An exponent past 32 bits makes a non-zero number overflow right at that digit; a
      // negative one only makes it zero. A skipped number's exponent may have any size.
      std::int64_t exponent = digit - '0';
      while (IsDigit(PeekOrNul())) {
        exponent = exponent * 10 + (body_[index_++] - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          if (evaluated && nonzero_mantissa && !negative_exponent) {
            return Failure(message::kNumberOutOfRange);
          }
          while (IsDigit(PeekOrNul())) ++index_;
        }
      }
    }
    if (!evaluated) return true;
    std::string_view text = body_.substr(start, index_ - start);

    if (is_integer) {
      // Integers of 64 bits: unsigned when positive, signed when negative; "-0" and anything
      // larger count as floating point.
      std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && !negative) {
        *found = "integer `" + std::string(text) + "`";
        return true;
      }
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (ec == std::errc() && negative && magnitude != 0 && magnitude <= kMostNegative) {
        *found = "integer `" + std::string(text) + "`";
        return true;
      }
    }
    std::optional<double> value = NumberValue(text);
    if (!value) return Failure(message::kNumberOutOfRange);
    *found = "floating point `" + PlainDecimal(*value) + "`";
    return true;
  }

  // ---- Strings ----

  // The opening quote taken: the text up to the closing quote, unescaped into `out`, where it
  // must be UTF-8. Without `out` the string is skipped.
  bool String(std::string* out) {
    if (out) out->clear();
    for (;;) {
      std::size_t start = index_;
      while (index_ < body_.size() && !IsStringSpecial(body_[index_])) ++index_;
      if (out) out->append(body_.substr(start, index_ - start));
      if (index_ == body_.size()) return Failure(message::kEofString);
      char c = body_[index_++];
      if (c == '"') break;
      if (c != '\\') return Failure(message::kControlCharacter);
      if (!Escape(out)) return false;
    }
    // A skipped string is never decoded: its escapes must be well formed, its bytes and
    // surrogates are not checked.
    if (out && !IsValidUtf8(*out)) return Failure(message::kInvalidCodePoint);
    return true;
  }

  static bool IsStringSpecial(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

  // The backslash taken: one escape, appended to `out` unless the string is being skipped
  // (then "\u" needs only four hexadecimal digits).
  bool Escape(std::string* out) {
    if (index_ == body_.size()) return Failure(message::kEofString);
    char c = body_[index_++];
    char simple = '\0';
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Failure(message::kInvalidEscape);
    }
    if (c != 'u') {
      if (out) *out += simple;
      return true;
    }
    std::uint32_t unit = 0;
    if (!HexEscape(unit)) return false;
    if (!out) return true;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Failure(message::kLoneLeadingSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      AppendUtf8(*out, unit);
      return true;
    }
    // A high surrogate: a second "\u" escape with a low surrogate must follow.
    for (char expected : {'\\', 'u'}) {
      if (index_ == body_.size()) return Failure(message::kEofString);
      if (body_[index_++] != expected) return Failure(message::kUnexpectedEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!HexEscape(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return Failure(message::kLoneLeadingSurrogate);
    AppendUtf8(*out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // The four hexadecimal digits after "\u".
  bool HexEscape(std::uint32_t& unit) {
    if (body_.size() - index_ < 4) {
      index_ = body_.size();
      return Failure(message::kEofString);
    }
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = HexValue(body_[index_++]);
      if (digit < 0) return Failure(message::kInvalidEscape);
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // ---- Skipped values ----

  // Any JSON value, of any depth, checked for well-formedness and dropped. Containers are
  // walked with an explicit stack of their opening brackets.
  bool SkipValue() {
    std::vector<char> open;
    for (;;) {
      // A value starts here.
      std::optional<char> next = SkipWhitespace();
      if (!next) return PeekFailure(message::kEofValue);
      bool opened = false;  // a container was opened and its first value comes next
      if (const Literal* literal = LiteralStartingWith(*next)) {
        ++index_;
        if (!Ident(literal->rest)) return false;
      } else if (*next == '"') {
        ++index_;
        if (!String(nullptr)) return false;
      } else if (*next == '[' || *next == '{') {
        ++index_;
        open.push_back(*next);
        next = SkipWhitespace();
        if (!next) return PeekFailure(open.back() == '[' ? message::kEofList : message::kEofObject);
        if (*next == (open.back() == '[' ? ']' : '}')) {
          ++index_;
          open.pop_back();
        } else {
          if (open.back() == '{' && !SkipMemberName()) return false;
          opened = true;
        }
      } else if (*next == '-' || IsDigit(*next)) {
        if (!Number(nullptr)) return false;
      } else {
        return PeekFailure(message::kExpectedValue);
      }
      if (open.empty()) return true;
      if (opened) continue;

      // After a value inside containers: a comma and the next value, or the containers' ends.
      for (;;) {
        bool in_array = open.back() == '[';
        next = SkipWhitespace();
        if (!next) return PeekFailure(in_array ? message::kEofList : message::kEofObject);
        if (*next == ',') {
          ++index_;
          next = SkipWhitespace();
          if (next == (in_array ? ']' : '}')) return PeekFailure(message::kTrailingComma);
          if (!in_array && !SkipMemberName()) return false;
          break;
        }
        if (*next != (in_array ? ']' : '}')) {
          return PeekFailure(in_array ? message::kExpectedListCommaOrEnd : message::kExpectedObjectCommaOrEnd);
        }
        ++index_;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
  }

  // Inside a skipped object, where a member starts: its name and colon.
  bool SkipMemberName() {
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(message::kEofObject);
    if (*next != '"') return PeekFailure(message::kKeyMustBeString);
    ++index_;
    return String(nullptr) && Colon();
  }

  // ---- Bytes and failures ----

  // The next byte that is not whitespace, not taken; nothing at the end of the body.
  std::optional<char> SkipWhitespace() {
    while (index_ < body_.size() && IsWhitespace(body_[index_])) ++index_;
    if (index_ == body_.size()) return std::nullopt;
    return body_[index_];
  }

  char PeekOrNul() const { return index_ < body_.size() ? body_[index_] : '\0'; }

  // Fails with the position after the last byte consumed.
  bool Failure(std::string_view text) {
    failure_ = std::string(text) + PositionText(body_, index_);
    return false;
  }
  // Fails on the byte about to be read: it counts in the position.
  bool PeekFailure(std::string_view text) {
    failure_ = std::string(text) + PositionText(body_, std::min(body_.size(), index_ + 1));
    return false;
  }

  std::string_view body_;
  std::size_t index_ = 0;
  std::string failure_;
};

}  // namespace

std::variant<StartParams, std::string> ParseStartParams(std::string_view body) {
  return StartParamsReader(body).Read();
}

}  // namespace orvalink::hub::reader_before_simplification
