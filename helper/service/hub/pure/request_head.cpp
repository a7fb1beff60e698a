#include "pure/request_head.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "pure/ascii_case.h"
#include "pure/http_date.h"
#include "pure/request_body.h"
#include "pure/request_target.h"

namespace orvalink::hub {

void RequestHead::Method(std::string_view method) { request_.method = method; }

void RequestHead::Target(std::string_view target) {
  target_too_long_ = target.size() > kMaxRequestTarget;
  if (target_too_long_) {
    request_.target.clear();
  } else {
    request_.target = target;
    if (auto authority = SplitRequestTarget(target).authority) request_.web_origin.TargetAuthority(*authority);
  }
}

void RequestHead::Field(std::string_view name, std::string_view value) {
  if (name == ":method") {
    Method(value);
  } else if (name == ":path") {
    Target(value);
  } else if (EqualsIgnoringAsciiCase(name, "content-type")) {
    if (!request_.content_type) request_.content_type.emplace(value);
  } else if (EqualsIgnoringAsciiCase(name, "expect")) {
    if (EqualsIgnoringAsciiCase(value, "100-continue")) expects_continue_ = true;
  } else if (EqualsIgnoringAsciiCase(name, "content-length")) {
    // Both protocols' parsers have checked that it is a number.
    std::uint64_t length = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc()) content_length_ = length;
  }
  request_.web_origin.Field(name, value);
}

bool RequestHead::Take(std::string_view name, std::string_view value, HeldCharge& held) {
  // Most fields leave nothing behind: they pass without a charge.
  const bool may_keep =
      name == ":method" || name == ":path" || (!request_.content_type && EqualsIgnoringAsciiCase(name, "content-type"));
  if (!may_keep) {
    Field(name, value);
    return true;
  }
  const std::size_t charged = name.size() + value.size();
  if (!held.Grow(charged)) return false;
  const std::size_t before = kept();
  Field(name, value);
  const std::size_t after = kept();
  held.Shrink(charged - (after > before ? std::min(charged, after - before) : 0));
  return true;
}

std::size_t RequestHead::kept() const {
  return request_.method.size() + request_.target.size() + (request_.content_type ? request_.content_type->size() : 0);
}

bool RequestHead::BodyTooLargeToRead(std::size_t held) const {
  return content_length_.value_or(0) > kMaxRequestBody || held > kMaxRequestBody;
}

ReplyHead ShapeReply(Reply reply, bool head_request, std::chrono::system_clock::time_point now) {
  ReplyHead head{reply.status, std::move(reply.content_type), HttpDate(now), std::to_string(reply.body.size()), {}};
  if (!head_request) head.body = std::move(reply.body);
  return head;
}

}  // namespace orvalink::hub
