#include "web_origin_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvalink::hub {
namespace {

constexpr std::string_view kFromWebPage = "Requests from web pages are refused";
constexpr std::string_view kForeignHost = "Host names other than 127.0.0.1 and localhost are refused";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void WebOriginGuard::Field(std::string_view name, std::string_view value) {
  if (refusal_) return;
  if (EqualsIgnoringCase(name, "origin")) {
    refusal_ = kFromWebPage;
  } else if ((EqualsIgnoringCase(name, "host") || name == ":authority") && !IsOwnAuthority(value)) {
    refusal_ = kForeignHost;
  }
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
  return host == "127.0.0.1" || EqualsIgnoringCase(host, "localhost");
}

}  // namespace orvalink::hub
