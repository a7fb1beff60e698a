#pragma once

// The command line that this program was started with, split into its arguments.

#include <windows.h>

#include <string>
#include <vector>

#include "unique_resource.h"

namespace orvalink::host {

// The process's command line split into arguments, program path first; owns the split array.
class SplitCommandLine {
 public:
  SplitCommandLine();
  explicit operator bool() const { return static_cast<bool>(arguments_); }
  int count() const { return count_; }
  const wchar_t* const* arguments() const { return static_cast<const wchar_t* const*>(arguments_.get()); }

 private:
  int count_ = 0;
  UniqueLocal arguments_;
};

// The arguments after the program path, in UTF-8 and in order; one that cannot be converted stays
// in its place as an empty string. Empty when the command line cannot be split.
std::vector<std::string> CommandLineArguments();

}  // namespace orvalink::host
