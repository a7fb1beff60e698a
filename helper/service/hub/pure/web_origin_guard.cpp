#include "pure/web_origin_guard.h"

#include <string>

#include "pure/ascii_case.h"

namespace orvalink::hub {
namespace {

constexpr std::string_view kFromWebPage = "Requests from web pages are refused";
constexpr std::string_view kForeignHost = "Host names other than 127.0.0.1 and localhost are refused";

}  // namespace

void WebOriginGuard::Field(std::string_view name, std::string_view value) {
  if (refusal_) return;
  if (EqualsIgnoringAsciiCase(name, "origin")) {
    refusal_ = kFromWebPage;
  } else if ((EqualsIgnoringAsciiCase(name, "host") || name == ":authority") && !IsOwnAuthority(value)) {
    refusal_ = kForeignHost;
  }
}

void WebOriginGuard::TargetAuthority(std::string_view authority) {
  if (!refusal_ && !IsOwnAuthority(authority)) refusal_ = kForeignHost;
}

// "127.0.0.1" or "localhost" (any case), alone or followed by ":" and this server's port in
// decimal, exactly. Anything else, an empty value or an IPv6 literal included, is foreign.
bool WebOriginGuard::IsOwnAuthority(std::string_view authority) const {
  std::string_view host = authority;
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    if (own_port_ == 0 || authority.substr(colon + 1) != std::to_string(own_port_)) return false;
    host = authority.substr(0, colon);
  }
  return host == "127.0.0.1" || EqualsIgnoringAsciiCase(host, "localhost");
}

}  // namespace orvalink::hub
