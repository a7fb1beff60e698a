#include "pure/http1_request_parser.h"

#include <boost/beast/http/error.hpp>


namespace orvalink::hub {
namespace {

namespace http = boost::beast::http;

class HeadErrorCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http1 request head"; }
  std::string message(int value) const override {
    switch (static_cast<HeadError>(value)) {
      case HeadError::bad_request:
        return "malformed request head or unsupported protocol version";
      case HeadError::uri_too_long:
        return "request target too long";
      case HeadError::header_fields_too_large:
        return "too many header fields";
      case HeadError::too_much_held:
        return "the helper holds as much as it may for its callers; try again later";
    }
    return "unknown";
  }
};

}  // namespace

const boost::system::error_category& HeadErrorCategory() {
  // Error categories compare by address, so every HeadError code must refer to this one instance.
  static const HeadErrorCategoryImpl category;
  return category;
}

boost::system::error_code make_error_code(HeadError error) { return {static_cast<int>(error), HeadErrorCategory()}; }

unsigned AutomaticReplyStatus(const boost::system::error_code& error) {
  if (error == HeadError::uri_too_long) return 414;
  if (error == HeadError::too_much_held) return 503;
  // Beast's own size errors get the same status as this parser's field count.
  if (error == HeadError::header_fields_too_large || error == http::error::header_limit ||
      error == http::error::buffer_overflow) {
    return 431;
  }
  return 400;
}

Http1RequestParser::Http1RequestParser(std::uint16_t own_port, BudgetAccount* account)
    : head_(own_port), held_(account) {
  header_limit(kMaxRequestHead);
  body_limit(boost::none);  // discarded bodies cost nothing; kept ones are bounded below
}

void Http1RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                         error_code& ec) {
  // Charged before the head reads the target, so a refused request adds nothing to it.
  if (!held_.Grow(method.size() + target.size())) {
    ec = HeadError::too_much_held;
    return;
  }
  head_.Target({target.data(), target.size()});
  if (head_.target_too_long()) {
    ec = HeadError::uri_too_long;
    return;
  }
  // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1. An overlong target
  // has already returned by now and gets 414 whatever its version.
  if (version != 10 && version != 11) {
    ec = HeadError::bad_request;
    return;
  }
  head_.Method({method.data(), method.size()});
  version_ = version;
}

void Http1RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                       error_code& ec) {
  if (++fields_ > kMaxHeaderFields) {
    ec = HeadError::header_fields_too_large;
    return;
  }
  if (name == http::field::transfer_encoding && !is_header_done()) transfer_coded_ = true;
  if (name == http::field::host && !is_header_done()) ++hosts_;
  if (!head_.Take({name_string.data(), name_string.size()}, {value.data(), value.size()}, held_)) {
    ec = HeadError::too_much_held;
  }
}

// A request whose transfer codings do not end in chunked has no length the parser can trust: what
// follows it cannot be told from its body, so it is refused, and its connection closes.
void Http1RequestParser::on_header_impl(error_code& ec) {
  if (transfer_coded_ && !chunked()) ec = HeadError::bad_request;
  // Which host a request means must be one thing: HTTP/1.1 names exactly one, HTTP/1.0 at most
  // one.
  if (hosts_ > 1 || (version_ == 11 && hosts_ == 0)) ec = HeadError::bad_request;
}

std::size_t Http1RequestParser::TakeBodyBytes(string_view bytes, error_code& ec) {
  if (keeping_body_) {
    // Compares with the room left rather than adding the sizes. `body_` never grows past the
    // limit, so the subtraction cannot wrap.
    if (bytes.size() > kMaxRequestBody - body_.size()) {
      // Swapping with an empty string frees the buffer at once, where clear() would keep its
      // capacity.
      std::string().swap(body_);
      ec = http::error::body_limit;
      return 0;
    }
    if (!AppendCharged(body_, {bytes.data(), bytes.size()}, held_, kMaxRequestBody)) {
      ec = HeadError::too_much_held;
      return 0;
    }
  } else {
    discarded_ += bytes.size();
  }
  // Tells Beast that the whole run was consumed, kept or not.
  return bytes.size();
}

}  // namespace orvalink::hub
