/*
 * Runs IsValidUtf8 over a table of byte strings that sit on both sides of the encoding's limits,
 * such as F4 8F BF BF against F4 90 80 80.
 */
#include "pure/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalink::hub {
namespace {

TEST(Utf8, AcceptsExactlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The NUL case gives its length, 3 + 1 + 2 = 6, because a string built from the bare literal
  // would end at the NUL.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\xFF", false},
      {std::string("nul\0ok", 6), true},
  };
  // PrintToString escapes the bytes, so a failure on malformed input stays readable.
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace orvalink::hub
