#pragma once

#include <optional>
#include <string_view>

namespace orvalink::hub {

// What the helper reads of a request target: its path without the query, and, for the absolute
// form, its authority, which stands in for Host ("http://host:port/ping" gives "/ping" and
// "host:port"). An origin form's path is as it is; anything else is a path up to its query.
struct RequestTarget {
  std::string_view path;
  std::optional<std::string_view> authority;
};

RequestTarget SplitRequestTarget(std::string_view target);

}  // namespace orvalink::hub
