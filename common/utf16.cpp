/*
 * Converts between UTF-16 and UTF-8 with the system's own functions, calling each twice: once for
 * the size, once to fill a string of that size. Lengths are passed explicitly, so embedded zeros
 * survive and no terminator is counted.
 */
#include "utf16.h"

#include <windows.h>

namespace orvalink {
namespace {

// The system's conversion with `flags`; nothing when it fails.
std::optional<std::string> ConvertToUtf8(std::wstring_view text, DWORD flags) {
  // The system call rejects a length of 0, so without this line empty text would look like a
  // failed conversion.
  if (text.empty()) return std::string{};
  const int length = static_cast<int>(text.size());
  int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, text.data(), length, utf8.data(), size, nullptr, nullptr) != size) {
    return std::nullopt;
  }
  return utf8;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

// The flag makes the system fail on an unpaired surrogate; with 0 it substitutes U+FFFD.
std::optional<std::string> WideToUtf8(std::wstring_view text) { return ConvertToUtf8(text, WC_ERR_INVALID_CHARS); }

std::string WideToUtf8Replacing(std::wstring_view text) { return ConvertToUtf8(text, 0).value_or(std::string{}); }

}  // namespace orvalink
