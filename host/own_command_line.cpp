/*
 * Splits the process's command line by the Windows rules and converts the arguments after the
 * program path to UTF-8.
 */
#include "own_command_line.h"

#include <shellapi.h>

#include "utf16.h"

namespace orvalink::host {

// count_ must stay declared before arguments_: its initial 0 is then set first and the call
// overwrites it, whereas the reverse order would reset the count after the split.
SplitCommandLine::SplitCommandLine() : arguments_(CommandLineToArgvW(GetCommandLineW(), &count_)) {
  // With a count of zero, a loop over the arguments never indexes the null array.
  if (!arguments_) count_ = 0;
}

std::vector<std::string> CommandLineArguments() {
  SplitCommandLine command_line;
  std::vector<std::string> arguments;
  for (int index = 1; index < command_line.count(); ++index)
    arguments.push_back(WideToUtf8(command_line.arguments()[index]).value_or(""));
  return arguments;
}

}  // namespace orvalink::host
