/*
 * Turns Windows error codes into readable text and writes single lines to standard error.
 */
#include "os/system_error.h"

#include <windows.h>

#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

// The characters of Unicode's White_Space property.
bool IsUnicodeWhiteSpace(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Gives a substitute text containing the code when the system has no message or the message is not
// valid UTF-16, so callers need no failure path.
std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // Inserts are ignored because no arguments are passed to fill placeholders such as %1.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const UniqueLocal owned(buffer);
  if (length == 0) {
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(GetLastError()) +
           ")";
  }
  // System messages usually end in a line break, which would split the text from the suffix
  // SystemErrorText adds.
  std::wstring_view message(buffer, length);
  while (!message.empty() && IsUnicodeWhiteSpace(message.back())) message.remove_suffix(1);
  std::optional<std::string> utf8 = WideToUtf8(message);
  if (!utf8) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  return *utf8;
}

}  // namespace

void WriteErrorLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  DWORD written = 0;
  // Text and newline go out in one call; a failed write is ignored.
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string SystemErrorText(std::uint32_t code) {
  return SystemMessage(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace orvalink::hub
