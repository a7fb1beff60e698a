#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pure/byte_budget.h"
#include "pure/route_table.h"

namespace orvalink::hub {

// The longest request target taken: what an HTTP/1 request line may hold within kMaxRequestHead,
// and the same for HTTP/2's ":path". Longer ones are answered 414.
inline constexpr std::size_t kMaxRequestTarget = 65534;

// What both protocols read alike from a request's head, fed as it arrives: the method and
// target, the first Content-Type, an "Expect: 100-continue", the announced body length, and
// every field for the web-origin guard.
class RequestHead {
 public:
  explicit RequestHead(std::uint16_t own_port) { request_.web_origin = WebOriginGuard(own_port); }

  // HTTP/1's request line.
  void Method(std::string_view method);
  void Target(std::string_view target);
  // A header field, `name` in any letter case; HTTP/2's ":method" and ":path" too.
  void Field(std::string_view name, std::string_view value);
  // Field, charging `held` only for what the head keeps of it: the field is charged before it is
  // taken, since taking it may keep it all, and what is not kept goes back at once. A header
  // block may decode to far more than it took on the wire (HPACK's indexed fields), and only a
  // few of its fields stay. False, taking nothing, when the budget refuses the charge.
  bool Take(std::string_view name, std::string_view value, HeldCharge& held);

  Request& request() { return request_; }
  // The target was longer than kMaxRequestTarget, and is not kept.
  bool target_too_long() const { return target_too_long_; }
  bool expects_continue() const { return expects_continue_; }
  // A reply to HEAD announces its body's length but carries no body.
  bool is_head() const { return request_.method == "HEAD"; }
  // True when the body is longer than a route reads, as announced or as `held` bytes of it
  // show: it is refused (413) before any more of it is read.
  bool BodyTooLargeToRead(std::size_t held = 0) const;

 private:
  // What the head keeps of the fields it took.
  std::size_t kept() const;

  Request request_;
  bool target_too_long_ = false;
  bool expects_continue_ = false;
  std::optional<std::uint64_t> content_length_;
};

// A route's reply as both protocols send it: they add only their own framing (HTTP/1's status
// line and connection fields, HTTP/2's ":status" and frames).
struct ReplyHead {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::string date;            // IMF-fixdate, as of the reply
  std::string content_length;  // of the route's body, for HEAD too
  SharedText body;             // empty for HEAD
};

ReplyHead ShapeReply(Reply reply, bool head_request, std::chrono::system_clock::time_point now);

}  // namespace orvalink::hub
