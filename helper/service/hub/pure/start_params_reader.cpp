#include "pure/start_params_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "pure/start_params_messages.h"
#include "pure/utf8.h"

// A JSON reader made for StartParams alone. It reads the body once, from the front, and stops
// at the first failure with the message the client sees. Positions follow one rule: a syntax
// error counts the offending byte (PeekFailure, or Failure after the byte was taken); a
// record-level error (missing, duplicate, wrong type or length) stands after the last byte
// consumed (Failure). No recursion: the record has one level and skipped values are walked
// with a stack of their own, so any depth is fine. A value the record reads is evaluated; an
// unknown member's value is only skipped. One function serves both, told apart by a null output,
// and each place where the two must read differently says why. What the messages say is
// written in start_params_messages; here is only which one, and where.

namespace orvalink::hub {
namespace {

namespace message = start_params_messages;

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The three literals, after their first byte, and how a type error names them.
struct Literal {
  char lead;
  std::string_view rest;
  std::string_view found;
};
constexpr Literal kLiterals[] = {
    {'n', "ull", message::kFoundNull},
    {'t', "rue", message::kFoundTrue},
    {'f', "alse", message::kFoundFalse},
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

// For a number text (grammar checked) with a non-zero digit: the power of ten just above its
// magnitude, n with 10^(n-1) <= |value| < 10^n. Its exponent counts at most 10^9, far beyond a
// double's range, so that no number of exponent digits can overflow the sum.
std::int64_t DecimalOrder(std::string_view text) {
  if (text.front() == '-') text.remove_prefix(1);
  const std::size_t exponent_at = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, exponent_at);
  const auto point = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  const auto first = static_cast<std::int64_t>(mantissa.find_first_of("123456789"));
  std::int64_t order = first < point ? point - first : point - first + 1;
  if (exponent_at < text.size()) {
    std::string_view digits = text.substr(exponent_at + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    std::int64_t exponent = 0;
    for (char c : digits) {
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    order += negative ? -exponent : exponent;
  }
  return order;
}

// The value of a JSON number text (grammar already checked), rounded to the nearest double;
// below the smallest double it is zero (with the number's sign). Nothing when its magnitude is
// too large for a double.
std::optional<double> NumberValue(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && !std::isinf(value)) return value;
  // Out of range, too large or too small: told apart by the number's order of magnitude.
  if (DecimalOrder(text) > 0) return std::nullopt;
  return text.front() == '-' ? -0.0 : 0.0;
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
      switch (ElementOrEnd(']', found == 0)) {
        case Step::kFailed:
          return false;
        case Step::kEnd:
          return Failure(message::InvalidLength(found));
        case Step::kElement:
          if (!StringValue(*fields[found])) return false;
      }
    }
    // Then only the bracket: anything else is "trailing characters", after a comma too, except
    // the bracket itself ("trailing comma").
    switch (ElementOrEnd(']', false, message::kTrailingCharacters)) {
      case Step::kFailed:
        return false;
      case Step::kEnd:
        return true;
      case Step::kElement:
        return PeekFailure(message::kTrailingCharacters);
    }
    return false;
  }

  // `{` taken: members in any order, unknown ones skipped.
  bool ObjectForm(StartParams& params) {
    bool has_path = false, has_arg = false;
    for (bool first = true;; first = false) {
      Step step = ElementOrEnd('}', first);
      if (step == Step::kFailed) return false;
      if (step == Step::kEnd) break;
      std::string name;
      if (!MemberName(&name)) return false;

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
    if (!has_path) return Failure(message::MissingField("path"));
    if (!has_arg) return Failure(message::MissingField("arg"));
    return true;
  }

  // A repeated member, raised when its name has been read. Whitespace after the name and a `}`
  // right after it count as consumed, as when the object's end is looked for.
  bool Duplicate(std::string_view name) {
    if (SkipWhitespace() == '}') ++index_;
    return Failure(message::DuplicateField(name));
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
          found = message::FoundString(text);
          break;
        }
        // Unlike a skipped value, a container is named at its bracket and not read: the type
        // error stands there, whatever follows.
        case '[':
          found = message::kFoundSequence;
          break;
        case '{':
          found = message::kFoundMap;
          break;
        default:
          if (next == '-' || IsDigit(next)) {
            if (!Number(&found)) return false;
            break;
          }
          return PeekFailure(message::kExpectedValue);
      }
    }
    return Failure(message::InvalidType(found, expected));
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
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (ec == std::errc() && (!negative || (magnitude != 0 && magnitude <= kMostNegative))) {
        *found = message::FoundInteger(text);
        return true;
      }
    }
    std::optional<double> value = NumberValue(text);
    if (!value) return Failure(message::kNumberOutOfRange);
    *found = message::FoundFloat(*value);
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
  // walked with an explicit stack of their closing brackets.
  bool SkipValue() {
    std::vector<char> closing;
    for (;;) {
      // A value starts here.
      std::optional<char> next = SkipWhitespace();
      if (!next) return PeekFailure(message::kEofValue);
      bool opened = false;  // a container was opened: its first element, or its end, is next
      if (const Literal* literal = LiteralStartingWith(*next)) {
        ++index_;
        if (!Ident(literal->rest)) return false;
      } else if (*next == '"') {
        ++index_;
        if (!String(nullptr)) return false;
      } else if (*next == '[' || *next == '{') {
        ++index_;
        closing.push_back(*next == '[' ? ']' : '}');
        opened = true;
      } else if (*next == '-' || IsDigit(*next)) {
        if (!Number(nullptr)) return false;
      } else {
        return PeekFailure(message::kExpectedValue);
      }

      // The next element of the innermost open container, or the ends of containers.
      for (bool first = opened; !closing.empty(); first = false) {
        Step step = ElementOrEnd(closing.back(), first);
        if (step == Step::kFailed) return false;
        if (step == Step::kElement) break;
        closing.pop_back();
      }
      if (closing.empty()) return true;
      if (closing.back() == '}' && !(MemberName(nullptr) && Colon())) return false;
    }
  }

  // ---- Between the parts of containers ----

  enum class Step {
    kFailed,
    kElement,  // an element follows (nothing of it taken)
    kEnd,      // the closing bracket was taken
  };

  // The one step between the parts of a container closed by `close`. Before its first element:
  // that element or the closing bracket; after an element: a comma and the next element, or the
  // closing bracket. The bracket is taken, and so is a comma with the whitespace after it; the
  // element is not. Fails, on the byte where it stands, with
  // - "EOF while parsing a list" (or "an object") when the body ends before a comma or bracket
  //   (when it ends after a comma, the element reading on says so);
  // - "trailing comma" for the closing bracket right after a comma;
  // - `unexpected` for any other byte where a comma belongs, by default "expected `,` or `]`"
  //   (or `}`).
  Step ElementOrEnd(char close, bool first, std::string_view unexpected = {}) {
    const bool list = close == ']';
    std::optional<char> next = SkipWhitespace();
    if (!next) {
      PeekFailure(list ? message::kEofList : message::kEofObject);
      return Step::kFailed;
    }
    if (*next == close) {
      ++index_;
      return Step::kEnd;
    }
    if (first) return Step::kElement;
    if (*next != ',') {
      if (unexpected.empty()) {
        unexpected = list ? message::kExpectedListCommaOrEnd : message::kExpectedObjectCommaOrEnd;
      }
      PeekFailure(unexpected);
      return Step::kFailed;
    }
    ++index_;
    if (SkipWhitespace() == close) {
      PeekFailure(message::kTrailingComma);
      return Step::kFailed;
    }
    return Step::kElement;
  }

  // Where a member starts: its name, unescaped into `out`, or skipped without. The body ending
  // here (only possible after a comma) reads differently in the two: the record's object says
  // "EOF while parsing a value", a skipped one "EOF while parsing an object". Both are right.
  bool MemberName(std::string* out) {
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(out ? message::kEofValue : message::kEofObject);
    if (*next != '"') return PeekFailure(message::kKeyMustBeString);
    ++index_;
    return String(out);
  }

  bool Colon() {
    std::optional<char> next = SkipWhitespace();
    if (!next) return PeekFailure(message::kEofObject);
    if (*next != ':') return PeekFailure(message::kExpectedColon);
    ++index_;
    return true;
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
    failure_ = std::string(text) + message::Position(body_, index_);
    return false;
  }
  // Fails on the byte about to be read: it counts in the position.
  bool PeekFailure(std::string_view text) {
    failure_ = std::string(text) + message::Position(body_, std::min(body_.size(), index_ + 1));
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

}  // namespace orvalink::hub
