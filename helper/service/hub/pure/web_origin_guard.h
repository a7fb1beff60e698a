#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pure/media_type.h"

namespace orvalink::hub {

// Keeps web pages away from the control routes. The helper serves local programs; a page in the
// user's browser could reach 127.0.0.1 too, but a browser names the page's origin in "Origin",
// and a page whose own host name was rebound to 127.0.0.1 names that host in "Host". So a request
// is refused before routing when it carries any Origin header, or when a Host (on HTTP/2 also
// ":authority") names anything but 127.0.0.1 or localhost, in any letter case, with or without
// the server's own port. A request without Host passes. The application sends Host
// 127.0.0.1:47890 and no Origin.
//
// Fed one header field at a time while a request head is parsed; it keeps the first refusal.
class WebOriginGuard {
 public:
  explicit WebOriginGuard(std::uint16_t own_port) : own_port_(own_port) {}

  // Looks at one header field; `name` in any letter case.
  void Field(std::string_view name, std::string_view value);

  // The reason for a refusal, or nothing when the request may be routed.
  std::optional<std::string_view> Refusal() const { return refusal_; }

 private:
  bool IsOwnAuthority(std::string_view authority) const;

  std::uint16_t own_port_;
  std::optional<std::string_view> refusal_;
};

// The reply to a refused request: 403 with a short plain-text reason (kPlainText).
inline constexpr unsigned kRefusedStatus = 403;

}  // namespace orvalink::hub
