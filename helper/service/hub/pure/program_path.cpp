#include "pure/program_path.h"

#include <algorithm>
#include <array>
#include <cwctype>

namespace orvalink::hub {
namespace {

template <typename Char>
bool IsSeparator(Char c) {
  return c == '\\' || c == '/';
}

template <typename Char>
bool IsDriveLetter(Char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "X:\" at the start of `text`.
template <typename Char>
bool StartsWithDriveRoot(std::basic_string_view<Char> text) {
  return text.size() >= 3 && IsDriveLetter(text[0]) && text[1] == ':' && text[2] == '\\';
}

// The plain form of a path is the old one, MAX_PATH characters with its terminator.
constexpr std::size_t kMaxPlainPath = 259;

// Names that the plain form maps to devices, with or without an extension.
bool IsReservedDeviceName(std::wstring_view component) {
  std::wstring base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), [](wchar_t c) { return std::towupper(c); });
  static constexpr std::array<std::wstring_view, 6> kNames = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::find(kNames.begin(), kNames.end(), base) != kNames.end()) return true;
  // COM1..COM9 and LPT1..LPT9, and the superscript digits that Windows also accepts.
  if (base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT"))) {
    wchar_t digit = base[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

}  // namespace

bool CanNameFile(std::string_view path) {
  return std::none_of(path.begin(), path.end(),
                      [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20; });
}

bool IsLocalFilePath(std::string_view path) {
  // `\??\` goes to the object manager unchanged.
  if (path.size() >= 4 && IsSeparator(path[0]) && path[1] == '?' && path[2] == '?' && IsSeparator(path[3])) {
    return false;
  }
  if (path.size() < 2 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return true;
  // Two separators: a share or a device, unless it is the long form of a drive path.
  constexpr std::string_view kLongPrefix = "\\\\?\\";
  return path.starts_with(kLongPrefix) && StartsWithDriveRoot(path.substr(kLongPrefix.size()));
}

std::wstring PlainFormOf(std::wstring_view final_path) {
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  if (!final_path.starts_with(kLongPrefix)) return std::wstring(final_path);
  std::wstring_view plain = final_path.substr(kLongPrefix.size());
  if (!StartsWithDriveRoot(plain) || plain.size() > kMaxPlainPath) return std::wstring(final_path);
  std::wstring_view rest = plain.substr(3);
  while (!rest.empty()) {
    std::size_t end = rest.find(L'\\');
    std::wstring_view component = rest.substr(0, end);
    if (component.empty() || component.back() == L'.' || component.back() == L' ' ||
        component.find(L'/') != std::wstring_view::npos || IsReservedDeviceName(component)) {
      return std::wstring(final_path);
    }
    rest = end == std::wstring_view::npos ? std::wstring_view{} : rest.substr(end + 1);
  }
  return std::wstring(plain);
}

}  // namespace orvalink::hub
