#include "own_command_line.h"

#include <shellapi.h>

#include <cwchar>

namespace orvalink::host {

SplitCommandLine::SplitCommandLine() : arguments_(CommandLineToArgvW(GetCommandLineW(), &count_)) {
  if (!arguments_) count_ = 0;
}

std::string WideToUtf8(const wchar_t* text) {
  if (!text) return {};
  int size_with_terminator = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  int target_length = size_with_terminator - 1;
  if (target_length <= 0) return {};
  std::string result(static_cast<std::size_t>(target_length), '\0');
  int converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(std::wcslen(text)),
                                      result.data(), target_length, nullptr, nullptr);
  if (converted == 0) return {};
  return result;
}

std::vector<std::string> CommandLineArguments() {
  SplitCommandLine command_line;
  std::vector<std::string> arguments;
  for (int index = 1; index < command_line.count(); ++index)
    arguments.push_back(WideToUtf8(command_line.arguments()[index]));
  return arguments;
}

}  // namespace orvalink::host
