#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text of the StartParams reader's failures: each message the client may see, and how a
// found value, a string and a position are written in them. The reader decides which failure
// it is and where; this file only says it.
namespace orvalink::hub::start_params_messages {

// ---- Syntax ----

inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

// ---- The record ----

// What was expected, for InvalidType.
inline constexpr std::string_view kExpectingRecord = "struct StartParams";
inline constexpr std::string_view kExpectingString = "a string";

// "invalid type: FOUND, expected EXPECTED"; FOUND is one of the names below.
std::string InvalidType(std::string_view found, std::string_view expected);
// "invalid length N, expected struct StartParams with 2 elements": the array form ended after
// `elements` strings.
std::string InvalidLength(int elements);
// "missing field `NAME`" and "duplicate field `NAME`".
std::string MissingField(std::string_view name);
std::string DuplicateField(std::string_view name);

// ---- Found values, as InvalidType names them ----

inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundTrue = "boolean `true`";
inline constexpr std::string_view kFoundFalse = "boolean `false`";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
// "string "TEXT"": between double quotes, with quotes, backslashes and control characters
// escaped ("\0", "\t", "\r", "\n", else "\u{hex}", C1 controls included).
std::string FoundString(std::string_view text);
// "integer `TEXT`": the number as it was written.
std::string FoundInteger(std::string_view text);
// "floating point `DIGITS`": the shortest digits that read back as `value`, in plain decimal
// notation without an exponent ("1.5", "100", "0.0000001", "-0").
std::string FoundFloat(double value);

// ---- Where ----

// " at line L column C" for byte index `at` of `body`: L is one more than the line feeds before
// it, C the number of bytes between the last of them (or the start) and it. Every message ends
// with this.
std::string Position(std::string_view body, std::size_t at);

}  // namespace orvalink::hub::start_params_messages
