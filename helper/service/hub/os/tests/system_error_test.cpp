/*
 * Checks the text built for a Windows error code, both where the system has a message for it and
 * where it has none.
 */
#include "os/system_error.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace orvalink::hub {
namespace {

TEST(SystemErrorText, IsTheTrimmedSystemMessageAndTheCode) {
  const std::string text = SystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  // Cuts off the 13 characters of the code, leaving the system's own words to be checked for
  // trailing blanks.
  const std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), ' ');
  EXPECT_EQ(message.find("OS Error"), std::string::npos) << text;

  // A code with no message in the system table.
  EXPECT_EQ(SystemErrorText(0x2000FFFF).find("OS Error 536936447 (FormatMessageW() returned error "), 0u)
      << SystemErrorText(0x2000FFFF);
}

}  // namespace
}  // namespace orvalink::hub
