/*
 * Pins how a program path and one argument are quoted so that backslashes and quotes survive
 * Windows command-line parsing.
 */
#include "pure/core_command_line.h"

#include <gtest/gtest.h>

namespace orvalink::hub {
namespace {

TEST(CoreCommandLine, QuotesThePathAndWritesOneArgument) {
  EXPECT_EQ(CoreCommandLine("C:\\core.exe", ""), "\"C:\\core.exe\" \"\"");
  EXPECT_EQ(CoreCommandLine("core.exe", "a b"), "\"core.exe\" \"a b\"");
  EXPECT_EQ(CoreCommandLine("core.exe", "x\\\"y"), "\"core.exe\" x\\\\\\\"y");
  EXPECT_EQ(CoreCommandLine("core.exe", "dir\\"), "\"core.exe\" dir\\");
  // The trailing backslash is doubled because a closing quote follows it.
  EXPECT_EQ(CoreCommandLine("core.exe", "my dir\\"), "\"core.exe\" \"my dir\\\\\"");
}

}  // namespace
}  // namespace orvalink::hub
