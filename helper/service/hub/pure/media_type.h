#pragma once

#include <optional>
#include <string_view>

namespace orvalink::hub {

// Whether the "Content-Type" of a `start` request lets its body be read as JSON:
// - no header: JSON;
// - otherwise only visible ASCII (0x20 to 0x7E) and tab may appear, and the value must parse as
//   a media type whose type and subtype are "application/json", compared without regard to case.
//   Well-formed parameters (token "=" token or quoted string) are allowed and ignored.
// "*/*", a value without a subtype and any value that does not parse are not JSON.
bool IsJsonContentType(std::optional<std::string_view> content_type);

// The content type of the helper's plain-text replies; only the logs go out as bare "text/plain".
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace orvalink::hub
