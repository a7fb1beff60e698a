/*
 * Runs IsJsonContentType over a table of header values to pin that the type matches without regard
 * to case and that bad parameter syntax rejects the whole value.
 */
#include "pure/media_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvalink::hub {
namespace {

TEST(JsonContentType, AcceptsOnlyApplicationJsonWithWellFormedParameters) {
  struct Case {
    // A missing header and an empty one differ: nullopt counts as JSON, an empty string is
    // refused.
    std::optional<std::string_view> content_type;
    bool json;
  };
  // Empty parameters and blanks around a semicolon pass, but a parameter that is there needs a
  // name, an equals sign and a value. A semicolon or escaped quote inside a quoted value does not
  // end it. The NUL case gives its length, 17, because the view would otherwise stop after the 16
  // characters before the NUL.
  const Case cases[] = {
      {std::nullopt, true},  // no header: the body is JSON
      {"application/json", true},
      {"APPLICATION/JSON; CHARSET=UTF-8", true},
      {"Application/Json;charset=utf-8", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; charset=\"a \\\" b;c\"", true},
      {"application/json;a=1;b=2", true},
      {"application/json ; a=1", true},
      {"application/json;", true},
      {"application/json\t;\tx=y", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"application/x-www-form-urlencoded", false},
      {"*/*", false},
      {"application/*", false},
      {"application/", false},
      {"application", false},
      {"/json", false},
      {"", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=utf 8", false},
      {"application/json; charset=utf-8 x", false},
      {"application/json;;", true},
      {"application/json,text/plain", false},
      {"application /json", false},
      {"application/json\r\n", false},
      {std::string_view("application/json\0", 17), false},
      {"application/json; charset=\xC3\xA9", false},
      {"application/json\x7F", false},
  };
  for (const Case& c : cases) {
    std::string what = "no header";
    if (c.content_type) what.assign(c.content_type->begin(), c.content_type->end());
    EXPECT_EQ(IsJsonContentType(c.content_type), c.json) << "content type: " << what;
  }
}

}  // namespace
}  // namespace orvalink::hub
