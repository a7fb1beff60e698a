#pragma once

// The command line that the hub builds to start the core with.

#include <string>
#include <string_view>

namespace orvalink::hub {

// Writes `arg` so that the Microsoft C runtime and CommandLineToArgvW split it back into exactly
// one argument equal to `arg`.
std::string QuoteArgument(std::string_view arg);

// The core's command line: the quoted program path, one space, the one quoted argument.
std::string CoreCommandLine(std::string_view path, std::string_view arg);

}  // namespace orvalink::hub
