// libFuzzer target for what a client controls in a `start` request: the body the JSON reader
// sees and the content type the media-type check sees. Beyond "no crash, no hang", every
// rejection must name a known fault and a position that lies within the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "pure/ascii_case.h"
#include "pure/media_type.h"
#include "pure/start_params_reader.h"
#include "pure/utf8.h"

namespace {

using orvalink::hub::EqualsIgnoringAsciiCase;
using orvalink::hub::IsJsonContentType;
using orvalink::hub::IsValidUtf8;
using orvalink::hub::ParseStartParams;
using orvalink::hub::StartParams;

// Aborting makes libFuzzer record the input as a crash. The precision bounds the print because a
// view need not end in a null byte.
[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "start_request_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Matched as prefixes of the message. All but the last end in "at ", so the position follows
// directly; after "invalid type: " the wording may vary.
constexpr std::string_view kFaults[] = {
    "EOF while parsing a list at ",
    "EOF while parsing an object at ",
    "EOF while parsing a string at ",
    "EOF while parsing a value at ",
    "expected `:` at ",
    "expected `,` or `]` at ",
    "expected `,` or `}` at ",
    "expected ident at ",
    "expected value at ",
    "invalid escape at ",
    "invalid number at ",
    "number out of range at ",
    "invalid unicode code point at ",
    "control character (\\u0000-\\u001F) found while parsing a string at ",
    "key must be a string at ",
    "lone leading surrogate in hex escape at ",
    "trailing comma at ",
    "trailing characters at ",
    "unexpected end of hex escape at ",
    "missing field `path` at ",
    "missing field `arg` at ",
    "duplicate field `path` at ",
    "duplicate field `arg` at ",
    "invalid length 0, expected struct StartParams with 2 elements at ",
    "invalid length 1, expected struct StartParams with 2 elements at ",
    "invalid type: ",
};

// Reads the decimal number that ends `text`, removing it; false when there is none.
bool TakeTrailingNumber(std::string_view& text, std::size_t& number) {
  std::size_t digits = 0;
  // Nineteen digits always fit in 64 bits, so std::stoull cannot throw for range. Digits of a
  // longer run stay in `text`, where the caller's next suffix check fails on them.
  while (digits < text.size() && digits < 19 && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  number = std::stoull(std::string(text.substr(text.size() - digits)));
  text.remove_suffix(digits);
  return true;
}

bool RemoveSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

void CheckRejection(std::string_view body, std::string_view message) {
  bool known = false;
  for (std::string_view fault : kFaults) known = known || message.starts_with(fault);
  if (!known) Fail("unknown fault", message);

  std::string_view rest = message;
  std::size_t line = 0, column = 0;
  if (!TakeTrailingNumber(rest, column) || !RemoveSuffix(rest, " column ") || !TakeTrailingNumber(rest, line) ||
      !RemoveSuffix(rest, " at line ") || line == 0) {
    Fail("no position at the end", message);
  }
  // Where line `line` starts, then `column` bytes into it without crossing a line feed.
  std::size_t start = 0;
  for (std::size_t seen = 1; seen < line; ++seen) {
    std::size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos) Fail("line beyond the body", message);
    start = lf + 1;
  }
  // `start` is at most the body's size, even when a line feed ends the body, so the subtraction
  // cannot wrap.
  if (column > body.size() - start) Fail("column beyond the body", message);
  if (body.substr(start, column).find('\n') != std::string_view::npos) {
    Fail("column beyond its line", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = ParseStartParams(input);
  // The result holds a string when the body was rejected and the parameters when it was accepted;
  // each outcome has its own check.
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    CheckRejection(input, *message);
  } else {
    const StartParams& params = std::get<StartParams>(parsed);
    if (!IsValidUtf8(params.path) || !IsValidUtf8(params.arg)) Fail("decoded text is not UTF-8", input);
  }

  // The same bytes are tried again as a content type, whether or not they parsed as a body.
  if (IsJsonContentType(input)) {
    std::string_view value = input;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Only the first 16 bytes, the length of "application/json", are compared, since parameters
    // may follow. A shorter value gives a shorter view and fails the comparison.
    if (!EqualsIgnoringAsciiCase(value.substr(0, 16), "application/json")) {
      Fail("accepted a content type that is not JSON", input);
    }
  }
  return 0;
}
