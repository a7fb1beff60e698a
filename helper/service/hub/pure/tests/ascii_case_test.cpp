#include "pure/ascii_case.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvalink::hub {
namespace {

TEST(EqualsIgnoringAsciiCase, FoldsOnlyAsciiLettersOnBothSides) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"localhost", "localhost", true},
      {"LocalHost", "lOCALhOST", true},
      {"application/jsOn", "application/json", true},  // only the last byte differs, in case
      {"100-Continue", "100-continue", true},
      {"host", "hosts", false},
      {"hosts", "host", false},
      {"host", "post", false},
      {"@", "`", false},  // 0x40 and 0x60: 32 apart, but not letters
      {"[", "{", false},
      {"\xC0", "\xE0", false},  // bytes above ASCII compare as they are
      {"\xC0", "\xC0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << "'" << c.a << "' and '" << c.b << "'";
  }
}

}  // namespace
}  // namespace orvalink::hub
