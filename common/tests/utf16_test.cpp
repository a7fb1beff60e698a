/*
 * Checks the conversions between UTF-16 and UTF-8 against tables of literal inputs and expected
 * outputs, then against one long text in both directions. For ill-formed UTF-16 the strict
 * conversion must give nothing, while the replacing one puts U+FFFD in its place. The surrogate
 * escapes in the wide literals rely on a 16-bit wchar_t, as on Windows.
 */
#include "utf16.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvalink {
namespace {

// U+FFFD in UTF-8, what the replacing conversions put in place of ill-formed input.
const std::string kReplacement = "\xEF\xBF\xBD";

// The pair D83D DE00 stands for 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four bytes in UTF-8. A
// low surrogate before a high one forms no pair, so it yields two replacements. The embedded-zero
// row passes its length, since a plain literal would stop at the zero.
TEST(Utf16Test, WideToUtf8RefusesUnpairedSurrogatesAndWideToUtf8ReplacingReplacesThem) {
  struct Case {
    const char* name;
    std::wstring wide;
    std::optional<std::string> strict;  // WideToUtf8
    std::string replacing;              // WideToUtf8Replacing
  } cases[] = {
      {"empty", L"", "", ""},
      {"ASCII", L"orvalink", "orvalink", "orvalink"},
      {"two-byte and three-byte forms", L"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"last code point", L"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"embedded zero", std::wstring(L"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"high surrogate at the end", L"ab\xD800", std::nullopt, "ab" + kReplacement},
      {"high surrogate before a letter", L"\xD800x", std::nullopt, kReplacement + "x"},
      {"low surrogate alone", L"x\xDC00", std::nullopt, "x" + kReplacement},
      {"low surrogate before high", L"\xDC00\xD800", std::nullopt, kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8(c.wide), c.strict) << c.name;
    EXPECT_EQ(WideToUtf8Replacing(c.wide), c.replacing) << c.name;
  }
}

// The literals are split after \xFF and \x80 because a following b would be read as one more hex
// digit. The cut-off sequence E2 82 becomes a single U+FFFD, not one per byte.
TEST(Utf16Test, Utf8ToWideReplacesEachIllFormedSequence) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"empty", "", L""},
      {"ASCII", "orvalink", L"orvalink"},
      {"two-byte and three-byte forms", "caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00e9 \u20ac"},
      {"four-byte form", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      {"embedded zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"byte that never starts a sequence",
       "a\xFF"
       "b",
       L"a\xFFFD"
       L"b"},
      {"continuation byte alone",
       "a\x80"
       "b",
       L"a\xFFFD"
       L"b"},
      {"sequence cut short at the end", "a\xE2\x82", L"a\xFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.name;
}

TEST(Utf16Test, LongTextRoundTrips) {
  std::wstring wide;
  std::string utf8;
  // Each round adds one character of every UTF-8 length, 5 UTF-16 units against 10 bytes, so the
  // texts end at 500,000 units and 1,000,000 bytes.
  for (int i = 0; i < 100000; ++i) {
    wide += L"a\u00e9\u20ac\xD83D\xDE00";
    utf8 += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  }
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(WideToUtf8Replacing(wide), utf8);
  EXPECT_EQ(Utf8ToWide(utf8), wide);

  wide += L'\xD800';  // one unpaired surrogate at the very end refuses the whole text
  EXPECT_EQ(WideToUtf8(wide), std::nullopt);
  EXPECT_EQ(WideToUtf8Replacing(wide), utf8 + kReplacement);
}

}  // namespace
}  // namespace orvalink
