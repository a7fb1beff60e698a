#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace orvalink::hub {

// The body of a `start` request: the program to verify and launch, and its one argument.
// Both are UTF-8 after JSON unescaping; `arg` may be empty.
struct StartParams {
  std::string path;
  std::string arg;

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// The JSON reader: `body` as a StartParams document (object or two-element array form), or the
// reader's message, which always ends with " at line L column C".
std::variant<StartParams, std::string> ParseStartParams(std::string_view body);

}  // namespace orvalink::hub
