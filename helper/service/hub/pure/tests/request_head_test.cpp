/*
 * Feeds header fields into a RequestHead and checks what routing later reads from it: method,
 * target, content type, expectations, the web-origin guard's verdict and the size limits. Fields
 * go in either through Field, without a charge, or through Take, which charges a HeldCharge for
 * what it keeps and can refuse. SplitRequestTarget, which separates path and authority, and
 * ShapeReply, which turns a Reply into the head and body to send, are tested with tables of their
 * own.
 */
#include "pure/request_head.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pure/request_body.h"
#include "pure/request_target.h"

namespace orvalink::hub {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The local authorities in the tables carry this port. The foreign host names carry it too, so it
// is the name that gets those refused, not the port.
constexpr std::uint16_t kOwnPort = 47890;

// A head as HTTP/2 hands it over: pseudo-fields first, all lower-case; HTTP/1 names keep the
// client's letter case.
RequestHead Read(const Fields& fields) {
  RequestHead head(kOwnPort);
  // Fields go in one by one in the order listed, which matters for repeated names: the first
  // content type stays.
  for (const auto& [name, value] : fields) head.Field(name, value);
  return head;
}

TEST(RequestHead, TakesWhatRoutingNeedsFromEitherProtocolsFields) {
  struct Case {
    const char* what;
    Fields fields;
    std::string method, target;
    // Empty when the client sent no content type, which is kept apart from an empty value.
    std::optional<std::string> content_type;
    bool expects_continue, is_head, refused_by_guard;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"the application's start",
       {{":method", "POST"}, {":path", "/start"}, {":authority", "127.0.0.1:47890"}, {"content-type", json}},
       "POST",
       "/start",
       json,
       false,
       false,
       false},
      {"the first content type wins",
       {{":method", "POST"}, {":path", "/start"}, {"content-type", json}, {"content-type", "text/plain"}},
       "POST",
       "/start",
       json,
       false,
       false,
       false},
      {"HTTP/1 letter case", {{"Content-Type", json}, {"EXPECT", "100-Continue"}}, "", "", json, true, false, false},
      {"another expectation", {{"expect", "something-else"}}, "", "", std::nullopt, false, false, false},
      {"HEAD", {{":method", "HEAD"}, {":path", "/logs"}}, "HEAD", "/logs", std::nullopt, false, true, false},
      {"a method's letter case counts", {{":method", "head"}}, "head", "", std::nullopt, false, false, false},
      {"a web page's origin",
       {{":method", "GET"}, {":path", "/ping"}, {"origin", "https://example.com"}},
       "GET",
       "/ping",
       std::nullopt,
       false,
       false,
       true},
      {"a rebound host name",
       {{":method", "GET"}, {":path", "/ping"}, {":authority", "attacker.example:47890"}},
       "GET",
       "/ping",
       std::nullopt,
       false,
       false,
       true},
      // The authority of an absolute-form target stands in for Host.
      {"an absolute form naming this server",
       {{":method", "GET"}, {":path", "http://127.0.0.1:47890/ping"}, {"Host", "127.0.0.1:47890"}},
       "GET",
       "http://127.0.0.1:47890/ping",
       std::nullopt,
       false,
       false,
       false},
      {"an absolute form naming another host",
       {{":method", "GET"}, {":path", "http://evil.example:47890/ping"}, {"Host", "127.0.0.1:47890"}},
       "GET",
       "http://evil.example:47890/ping",
       std::nullopt,
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    RequestHead head = Read(c.fields);
    EXPECT_EQ(head.request().method, c.method) << c.what;
    EXPECT_EQ(head.request().target, c.target) << c.what;
    EXPECT_EQ(head.request().content_type, c.content_type) << c.what;
    // The expectation's value is matched without regard to letter case, so "100-Continue" counts,
    // while any other expectation leaves the flag false.
    EXPECT_EQ(head.expects_continue(), c.expects_continue) << c.what;
    EXPECT_EQ(head.is_head(), c.is_head) << c.what;
    // The guard's answer is an optional that holds a value only on refusal. A head with neither
    // origin nor host, such as the HEAD case, is let through.
    EXPECT_EQ(head.request().web_origin.Refusal().has_value(), c.refused_by_guard) << c.what;
    EXPECT_FALSE(head.target_too_long()) << c.what;
  }
}

TEST(RequestHead, ChargesOnlyWhatItKeepsOfTheFieldsItTakes) {
  const std::string filler(4000, 'x');
  struct Case {
    const char* what;
    Fields fields;
    // Counts the bytes of kept values, without the field names: "POST", "/start" and
    // "application/json" make 4 + 6 + 16 = 26.
    std::size_t held;
  };
  // In the last case the 5-byte target replaces one of 4000 bytes, yet the charge stays at 4000: a
  // shorter value neither adds to it nor gives any back.
  const Case cases[] = {
      {"the application's start",
       {{":method", "POST"}, {":path", "/start"}, {"content-type", "application/json"}},
       4 + 6 + 16},
      {"fields that routing does not keep", {{"x-filler", filler}, {"user-agent", filler}, {"host", "127.0.0.1"}}, 0},
      // What an HPACK block of one indexed entry, repeated, decodes to.
      {"one big field a thousand times", Fields(1000, {"x-filler", filler}), 0},
      {"only the first content type", {{"content-type", "a/b"}, {"content-type", filler}}, 3},
      {"a target replaced", {{":path", filler}, {":path", "/ping"}}, 4000},
  };
  for (const Case& c : cases) {
    ByteBudget budget(1 << 20);
    BudgetAccount account(budget);
    HeldCharge held(&account);
    RequestHead head(kOwnPort);
    // Take returns true for fields it ignores as well; false is kept for a budget that refuses.
    for (const auto& [name, value] : c.fields) ASSERT_TRUE(head.Take(name, value, held)) << c.what;
    EXPECT_EQ(held.bytes(), c.held) << c.what;
    EXPECT_EQ(account.held(), c.held) << c.what;
  }
}

TEST(RequestHead, TakesNothingWhenTheBudgetRefusesTheField) {
  ByteBudget budget(kBudgetGranule);  // the budget charges whole granules
  BudgetAccount account(budget);
  HeldCharge held(&account);
  RequestHead head(kOwnPort);
  ASSERT_TRUE(head.Take(":path", "/start", held));
  // The 6 bytes of "/start" already occupy the only granule. A further granule's worth of bytes
  // would need a second one, so the field is refused, the content type stays unset and the charge
  // stays at 6.
  EXPECT_FALSE(head.Take("content-type", std::string(kBudgetGranule, 'a'), held));
  EXPECT_EQ(head.request().content_type, std::nullopt);
  EXPECT_EQ(held.bytes(), 6u);
  EXPECT_EQ(budget.held(), kBudgetGranule);
}

TEST(SplitRequestTarget, ReadsThePathAndTheAuthorityOfAnAbsoluteForm) {
  struct Case {
    std::string_view target, path;
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"/ping", "/ping", std::nullopt},
      {"/ping?x=http://evil.example/", "/ping", std::nullopt},
      {"http://127.0.0.1:47890/ping", "/ping", "127.0.0.1:47890"},
      {"http://evil.example/ping?q#f", "/ping", "evil.example"},
      {"http://evil.example", "/", "evil.example"},
      {"http://evil.example?/ping", "/", "evil.example"},
      {"HTTP://user@evil.example/logs", "/logs", "user@evil.example"},
      {"*", "*", std::nullopt},
      {"ping/http://x/", "ping/http://x/", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const RequestTarget split = SplitRequestTarget(c.target);
    EXPECT_EQ(split.path, c.path) << c.target;
    EXPECT_EQ(split.authority, c.authority) << c.target;
  }
}

TEST(RequestHead, TargetsAndBodiesPastTheLimitsAreToldApart) {
  // The limit is inclusive: a target of exactly kMaxRequestTarget bytes is kept, and one more byte
  // sets the flag and leaves the target empty.
  const std::string longest(kMaxRequestTarget, 'a');
  EXPECT_FALSE(Read({{":path", longest}}).target_too_long());
  RequestHead too_long = Read({{":path", longest + "a"}});
  EXPECT_TRUE(too_long.target_too_long());
  EXPECT_EQ(too_long.request().target, "") << "a target too long is not kept";

  const std::string limit = std::to_string(kMaxRequestBody), over = std::to_string(kMaxRequestBody + 1);
  EXPECT_FALSE(Read({}).BodyTooLargeToRead()) << "no length announced";
  EXPECT_FALSE(Read({{"content-length", limit}}).BodyTooLargeToRead());
  EXPECT_TRUE(Read({{"content-length", over}}).BodyTooLargeToRead());
  // The largest 64-bit unsigned value, 2^64 - 1, must count as too large and not wrap round to
  // something small. The name's capitals must not hide the field either.
  EXPECT_TRUE(Read({{"Content-Length", "18446744073709551615"}}).BodyTooLargeToRead());
  // The argument is the number of bytes already held, which is tested against the limit even when
  // no length was announced.
  EXPECT_FALSE(Read({}).BodyTooLargeToRead(kMaxRequestBody)) << "held bytes up to the limit";
  EXPECT_TRUE(Read({}).BodyTooLargeToRead(kMaxRequestBody + 1)) << "more held than announced";
}

TEST(ShapeReply, DateAndLengthForEveryReplyAndNoBodyForHead) {
  using namespace std::chrono;
  // A fixed moment passed in as an argument makes the expected date text constant; sys_days counts
  // in UTC, which the reply's date calls GMT.
  const system_clock::time_point when = sys_days{year{2026} / 12 / 15} + hours{18} + minutes{23} + seconds{44};
  struct Case {
    const char* what;
    Reply reply;
    bool head_request;
    std::string length, body;
  };
  // For HEAD the length is still that of the body a GET would get, here "3", though the body is
  // empty. A reply without a body announces "0" rather than leaving the length out.
  const Case cases[] = {
      {"a text reply", Reply{200, "text/plain; charset=utf-8", "abc"}, false, "3", "abc"},
      {"HEAD keeps the length, not the body", Reply{200, "text/plain", "abc"}, true, "3", ""},
      {"no body", Reply{404, std::nullopt, ""}, false, "0", ""},
  };
  for (const Case& c : cases) {
    const ReplyHead shaped = ShapeReply(c.reply, c.head_request, when);
    EXPECT_EQ(shaped.status, c.reply.status) << c.what;
    EXPECT_EQ(shaped.content_type, c.reply.content_type) << c.what;
    EXPECT_EQ(shaped.date, "Tue, 15 Dec 2026 18:23:44 GMT") << c.what;
    EXPECT_EQ(shaped.content_length, c.length) << c.what;
    EXPECT_EQ(shaped.body, c.body) << c.what;
  }
}

}  // namespace
}  // namespace orvalink::hub
