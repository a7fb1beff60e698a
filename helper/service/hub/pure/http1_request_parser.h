#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pure/byte_budget.h"
#include "pure/request_body.h"
#include "pure/request_head.h"

namespace orvalink::hub {

// Limits of an HTTP/1 request head.
inline constexpr std::size_t kInitialReadBuffer = 8192;
inline constexpr std::size_t kMaxRequestHead = 417792;
inline constexpr std::size_t kMaxHeaderFields = 100;

// Why a request head was refused, and so which automatic reply it gets.
// `too_much_held`: the budget of held bytes has no room for what the request brings (503 for a
// head; a body read fails with it).
enum class HeadError { bad_request = 1, uri_too_long, header_fields_too_large, too_much_held };
const boost::system::error_category& HeadErrorCategory();
boost::system::error_code make_error_code(HeadError error);

// The status of the automatic reply for a head that failed to parse with `error`.
unsigned AutomaticReplyStatus(const boost::system::error_code& error);

// Parses one HTTP/1 request with the limits above and the Host rule (one Host field in an HTTP/1.1
// request, at most one in an HTTP/1.0 one, or 400), keeping its version and what its RequestHead
// reads for routing (and a target up to kMaxRequestTarget). The body is discarded as it is parsed
// (counted, never stored) unless a route asks to keep it: only `start` reads a body, and a kept
// body longer than kMaxRequestBody fails with http::error::body_limit. What it keeps of the head
// and the body is charged to `account`, if any, for as long as the parser lives.
class Http1RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit Http1RequestParser(std::uint16_t own_port, BudgetAccount* account = nullptr);

  RequestHead& head() { return head_; }
  int version() const { return version_; }
  // An HTTP/1.0 client cannot take an interim reply: its "Expect: 100-continue" is ignored.
  bool expects_continue() const { return version_ == 11 && head_.expects_continue(); }

  // From now on the body's bytes are kept for take_body(), up to kMaxRequestBody; before, they
  // were discarded.
  void keep_body() { keeping_body_ = true; }
  std::string take_body() { return std::move(body_); }
  // How many body bytes were discarded.
  std::uint64_t discarded() const { return discarded_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return TakeBodyBytes(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return TakeBodyBytes(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t TakeBodyBytes(string_view bytes, error_code& ec);

  RequestHead head_;
  HeldCharge held_;  // the head's target and fields, and the kept body
  int version_ = 11;
  std::size_t fields_ = 0;
  std::size_t hosts_ = 0;        // Host fields in the head
  bool transfer_coded_ = false;  // the head has a Transfer-Encoding field
  bool keeping_body_ = false;
  std::string body_;
  std::uint64_t discarded_ = 0;
};

}  // namespace orvalink::hub

template <>
struct boost::system::is_error_code_enum<orvalink::hub::HeadError> : std::true_type {};
