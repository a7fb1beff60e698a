#pragma once

#include <cstddef>
#include <string_view>

namespace orvalink::hub {

// Whether `a` and `b` are equal when the ASCII letters in both are compared without regard to
// case; every other byte compares as it is. The contract of Beast's iequals, whose Boost 1.81
// version reads a byte past both ends when the last bytes differ only in case ("application/jsOn"
// against "application/json"): this one reads only the bytes in its arguments.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace orvalink::hub
