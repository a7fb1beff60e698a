#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalink::hub {

// Keeps web pages away from the control routes. The helper serves local programs; a page in the
// user's browser could reach 127.0.0.1 too, but a browser names the page's origin in "Origin",
// and a page whose own host name was rebound to 127.0.0.1 names that host in "Host". So the route
// table refuses a request before any route when it carries any Origin header, or when a Host (on
// HTTP/2 also ":authority", on HTTP/1 also the authority of an absolute-form target, which
// stands in for Host) names anything but 127.0.0.1 or localhost, in any letter case, with or
// without the server's own port. A request without Host passes. The application sends Host
// 127.0.0.1:47890 and no Origin.
//
// The HTTP layer feeds it one header field at a time while a request head is parsed, and hands it
// over with the request; it keeps the first refusal, and never a header value.
class WebOriginGuard {
 public:
  // A guard that knows no port of its own: the two host names pass only without one.
  WebOriginGuard() = default;
  explicit WebOriginGuard(std::uint16_t own_port) : own_port_(own_port) {}

  // Looks at one header field; `name` in any letter case.
  void Field(std::string_view name, std::string_view value);
  // Looks at the authority of an absolute-form request target.
  void TargetAuthority(std::string_view authority);

  // The reason for a refusal, or nothing when the request may be routed.
  std::optional<std::string_view> Refusal() const { return refusal_; }

 private:
  bool IsOwnAuthority(std::string_view authority) const;

  std::uint16_t own_port_ = 0;
  std::optional<std::string_view> refusal_;
};

}  // namespace orvalink::hub
