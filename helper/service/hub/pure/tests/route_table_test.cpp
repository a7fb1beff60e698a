#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pure/route_table.h"

namespace orvalink::hub {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in Reply's namespace;
// inside the unnamed one below it would not be found.
void PrintTo(const Reply& reply, std::ostream* out) {
  *out << reply.status << " [" << reply.content_type.value_or("no content type") << "] \"" << reply.body << "\"";
}

namespace {

// The parentheses matter: braces would make a string of two characters instead of 64 times "d".
const std::string kDigest(64, 'd');
const std::string kText = "text/plain; charset=utf-8";

// Operations that record their calls and answer with fixed outcomes.
class RecordingOperations : public Operations {
 public:
  std::string Ping() override { return Record("ping"), kDigest; }
  using Operations::Start;
  void Start(std::string_view path, std::string_view arg, const StillWanted&, Answer answer) override {
    Record("start(" + std::string(path) + ", " + std::string(arg) + ")");
    answer(start_outcome);
  }
  using Operations::Stop;
  void Stop(Answer answer) override {
    Record("stop");
    answer("");
  }
  SharedText Logs() override { return Record("logs"), logs; }

  // Becomes the body of the reply to a start, so a test sets it before it routes.
  std::string start_outcome;
  std::string logs;
  std::vector<std::string> calls;

 private:
  void Record(std::string call) { calls.push_back(std::move(call)); }
};

// A body that counts how often it is read and, like a socket, completes the read later.
class CountingBody : public RequestBody {
 public:
  // The result is fixed in advance and can be a failure, which then comes out of ReadAll like any
  // other result.
  explicit CountingBody(BodyRead result) : result_(std::move(result)) {}

  boost::asio::awaitable<BodyRead> ReadAll() override {
    ++reads;
    // Posting to the coroutine's own executor suspends it once, so the route has to resume
    // properly after a read that did not finish at once.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return result_;
  }

  int reads = 0;

 private:
  BodyRead result_;
};

Reply Route(const Request& request, RequestBody& body, Operations& operations) {
  boost::asio::io_context io;
  Lanes lanes;  // goes first, with the tasks that post to `io`
  std::future<Reply> reply =
      boost::asio::co_spawn(io, RouteRequest(request, body, operations, lanes), boost::asio::use_future);
  io.run();
  return reply.get();
}

struct RouteCase {
  Request request;
  // Given to every request, even where the route must leave it unread; body_reads then tells
  // whether it did.
  BodyRead body;
  Reply expected;
  std::vector<std::string> calls;
  int body_reads;
};

void ExpectRoutes(const std::vector<RouteCase>& cases, RecordingOperations& operations) {
  for (const RouteCase& c : cases) {
    // One operations object serves the whole table, so its record is emptied before each row; the
    // body is made anew, so its count starts at 0.
    operations.calls.clear();
    CountingBody body(c.body);
    const std::string what = c.request.method + " " + c.request.target + " [" +
                             c.request.content_type.value_or("no content type") + "] \"" + c.body.bytes + "\" " +
                             std::string(c.request.web_origin.Refusal().value_or("from a local program"));
    EXPECT_EQ(Route(c.request, body, operations), c.expected) << what;
    EXPECT_EQ(operations.calls, c.calls) << what;
    EXPECT_EQ(body.reads, c.body_reads) << what << ": times the body was read";
  }
}

const BodyRead kNoBody = BodyRead::Bytes("");
// In the raw string the two backslashes stay as they are, and JSON reads them as one, so
// kStartCall below has a single backslash in its path.
const BodyRead kStartBody = BodyRead::Bytes(R"({"path":"C:\\core.exe","arg":"--x"})");
const std::vector<std::string> kStartCall = {R"(start(C:\core.exe, --x))"};

TEST(RouteTable, AnswersEachRouteWithItsOperationsOutcome) {
  RecordingOperations operations;
  operations.start_outcome = "";
  operations.logs = "line 1\n\nline 2\n";
  const Reply ping{200, kText, kDigest};
  const Reply started{200, kText, ""};
  // A route takes its own path and whatever follows a "/" or "?", so "/ping/extra" is still ping.
  // Only start reads its body, once: the failed body given to stop does no harm because it is
  // never read. Start accepts a missing content type, and its parameters may also come as an
  // array: ["a",""] is recorded as "start(a, )".
  ExpectRoutes(
      {
          {{"GET", "/ping", {}}, kNoBody, ping, {"ping"}, 0},
          {{"GET", "/ping/", {}}, kNoBody, ping, {"ping"}, 0},
          {{"GET", "/ping/extra", {}}, kNoBody, ping, {"ping"}, 0},
          {{"GET", "/ping?x=1", {}}, kNoBody, ping, {"ping"}, 0},
          {{"GET", "http://127.0.0.1:47890/ping", {}}, kNoBody, ping, {"ping"}, 0},
          {{"GET", "ping", {}}, kNoBody, ping, {"ping"}, 0},  // no leading "/": matched from its start
          {{"GET", "/ping", "text/plain"}, BodyRead::Bytes("ignored"), ping, {"ping"}, 0},
          {{"POST", "/start", {}}, kStartBody, started, kStartCall, 1},
          {{"POST", "/start/anything", {}}, kStartBody, started, kStartCall, 1},
          {{"POST", "/start?x=1", {}}, kStartBody, started, kStartCall, 1},
          {{"POST", "/start", "APPLICATION/JSON; charset=utf-8"}, kStartBody, started, kStartCall, 1},
          {{"POST", "/start", {}}, BodyRead::Bytes(R"(["a",""])"), started, {"start(a, )"}, 1},
          {{"POST", "/stop", {}}, kNoBody, {200, kText, ""}, {"stop"}, 0},
          {{"POST", "/stop/now", "text/plain"}, BodyRead::Bytes("{not json"), {200, kText, ""}, {"stop"}, 0},
          {{"POST", "/stop", {}}, BodyRead::Failed("connection reset"), {200, kText, ""}, {"stop"}, 0},
          {{"GET", "/logs", {}}, kNoBody, {200, "text/plain", "line 1\n\nline 2\n"}, {"logs"}, 0},
      },
      operations);
}

// `request` as the HTTP layer hands it over when its head also carried `name: value`.
Request WithField(Request request, std::string_view name, std::string_view value) {
  // A new guard replaces the one the request came with, so it has seen this one field and no
  // other. The request is a copy, and the caller's stays as it was.
  request.web_origin = WebOriginGuard(47890);
  request.web_origin.Field(name, value);
  return request;
}

TEST(RouteTable, WhatAWebPageCouldSendReachesNoRoute) {
  RecordingOperations operations;
  const Reply from_page{403, kText, "Requests from web pages are refused"};
  const Reply foreign_host{403, kText, "Host names other than 127.0.0.1 and localhost are refused"};
  // Unknown paths and wrong methods are in the list too: the guard's 403 has to come before the
  // 405 they would otherwise get.
  const Request requests[] = {
      {"GET", "/ping", {}},    {"POST", "/start", "application/json"},
      {"POST", "/stop", {}},   {"GET", "/logs", {}},
      {"GET", "/unknown", {}}, {"PUT", "/ping", {}},
  };
  std::vector<RouteCase> cases;
  for (const Request& request : requests) {
    // Any origin marks a web page, even one that names this server's own address and port.
    cases.push_back({WithField(request, "Origin", "http://127.0.0.1:47890"), kStartBody, from_page, {}, 0});
    cases.push_back({WithField(request, "Host", "attacker.example"), kStartBody, foreign_host, {}, 0});
  }
  // The application's own Host is routed as if there were none.
  cases.push_back(
      {WithField({"GET", "/ping", {}}, "Host", "127.0.0.1:47890"), kNoBody, {200, kText, kDigest}, {"ping"}, 0});
  // A host name without a port is accepted as well. The body is empty because start_outcome was
  // never set.
  cases.push_back(
      {WithField({"POST", "/start", {}}, "Host", "localhost"), kStartBody, {200, kText, ""}, kStartCall, 1});
  ExpectRoutes(cases, operations);
}

TEST(RouteTable, OnlyStartAndStopWaitForTheCore) {
  struct Case {
    Request request;
    bool waits;
  };
  const Case cases[] = {
      {{"POST", "/start", "application/json"}, true},
      {{"POST", "/stop", {}}, true},
      {{"POST", "/stop/extra?x=1", {}}, true},
      {{"POST", "/ping", {}}, false},  // 405 at once
      {{"POST", "/logs", {}}, false},
      {{"POST", "/unknown", {}}, false},
      {{"GET", "/start", {}}, false},
      {{"GET", "/ping", {}}, false},
      {{"GET", "/logs", {}}, false},
      {WithField({"POST", "/start", "application/json"}, "Origin", "http://127.0.0.1:47890"), false},  // 403
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitsForTheCore(c.request), c.waits) << c.request.method << " " << c.request.target;
  }
}

TEST(RouteTable, StartsOutcomeIsA200EvenWhenItIsARefusal) {
  RecordingOperations operations;
  // The status says only that start was carried out; the client learns of a refusal from the text
  // in the body.
  operations.start_outcome = "the file's digest is not the expected one";
  ExpectRoutes({{{"POST", "/start", {}}, kStartBody, {200, kText, operations.start_outcome}, kStartCall, 1}},
               operations);
}

TEST(RouteTable, EmptyLogsAreAnEmptyPlainTextReply) {
  RecordingOperations operations;
  ExpectRoutes({{{"GET", "/logs", {}}, kNoBody, {200, "text/plain", ""}, {"logs"}, 0}}, operations);
}

TEST(RouteTable, ARequestNoRouteTakesIsAlways405) {
  RecordingOperations operations;
  const Reply not_allowed{405, kText, "HTTP method not allowed"};
  std::vector<RouteCase> cases;
  // Paths are compared byte by byte and by whole segments: "/pin" and "/pingx" are not ping,
  // "/Ping" differs in letter case, "/%70ing" is not decoded, and "//ping" begins with an empty
  // segment. Methods are case-sensitive too.
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/unknown"}, {"POST", "/unknown"}, {"PUT", "/ping"}, {"HEAD", "/ping"},  {"GET", "/Ping"},
      {"GET", "/"},        {"GET", "/start"},    {"GET", "/stop"}, {"POST", "/ping"},  {"POST", "/logs"},
      {"GET", "//ping"},   {"GET", "/pingx"},    {"GET", "/pin"},  {"get", "/ping"},   {"POST", "/Start"},
      {"DELETE", "/stop"}, {"OPTIONS", "*"},     {"GET", ""},      {"GET", "/%70ing"},
  };
  for (auto [method, target] : requests) {
    // A usable start body goes along with each request, so the 0 shows that it was left unread.
    cases.push_back({{method, target, {}}, kStartBody, not_allowed, {}, 0});
  }
  ExpectRoutes(cases, operations);
}

TEST(RouteTable, StartsContentTypeAndBodyFailuresOutrank405) {
  RecordingOperations operations;
  // The content type is checked before the body is read, hence 0 reads for 415 and 1 for 400.
  // Columns count the bytes consumed: {"path":"a"} has 12, and the missing member is noticed after
  // its closing brace, so column 12.
  ExpectRoutes(
      {
          {{"POST", "/start", "text/plain"},
           kStartBody,
           {415, kText, "The request's content-type is not supported"},
           {},
           0},
          {{"POST", "/start", "*/*"}, kStartBody, {415, kText, "The request's content-type is not supported"}, {}, 0},
          {{"POST", "/start", {}},
           kNoBody,
           {400, kText, "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
           {},
           1},
          {{"POST", "/start", "application/json"},
           BodyRead::Bytes(R"({"path":"a"})"),
           {400, kText, "Request body deserialize error: missing field `arg` at line 1 column 12"},
           {},
           1},
          {{"POST", "/start", {}},
           BodyRead::Failed("connection reset by peer"),
           {400, kText, "Request body read error: connection reset by peer"},
           {},
           1},
      },
      operations);
}

// Operations whose start holds its thread until released, as a start that hashes a large file
// does, and whose stop is answered only then, as one that waits for its turn at the core slot.
class BlockingOperations : public Operations {
 public:
  std::string Ping() override { return kDigest; }
  using Operations::Start;
  void Start(std::string_view, std::string_view, const StillWanted&, Answer answer) override { answer(Hold()); }
  using Operations::Stop;
  void Stop(Answer answer) override {
    std::lock_guard lock(mutex_);
    if (released_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return answer("");
    stops_.push_back(std::move(answer));
  }
  SharedText Logs() override { return "logs"; }
  void Release() {
    std::vector<Answer> stops;
    {
      std::lock_guard lock(mutex_);
      release_.set_value();
      stops.swap(stops_);
    }
    for (Answer& stop : stops) stop("");
  }

 private:
  std::string Hold() {
    // Bounded, so that a fault shows as a failed expectation rather than a hung test. Many
    // threads wait at once here, and a wait may end early: each waits until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (released_.wait_until(deadline) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    }
    return "";
  }
  std::mutex mutex_;
  std::vector<Answer> stops_;  // answered when released
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(RouteTable, StartAndStopNeverHoldTheThreadThatRoutes) {
  using namespace std::chrono_literals;
  BlockingOperations operations;
  boost::asio::io_context io(1);  // the one routing thread is this one
  Lanes lanes;
  const Request start{"POST", "/start", "application/json"}, stop{"POST", "/stop", {}}, ping{"GET", "/ping", {}};
  CountingBody start_body(kStartBody), stop_body(kNoBody), ping_body(kNoBody);
  auto started = boost::asio::co_spawn(io, RouteRequest(start, start_body, operations, lanes), boost::asio::use_future);
  auto stopped = boost::asio::co_spawn(io, RouteRequest(stop, stop_body, operations, lanes), boost::asio::use_future);
  auto pinged = boost::asio::co_spawn(io, RouteRequest(ping, ping_body, operations, lanes), boost::asio::use_future);
  while (pinged.wait_for(0s) != std::future_status::ready && io.run_one_for(30s) > 0) {
  }
  ASSERT_EQ(pinged.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pinged.get(), (Reply{200, kText, kDigest}));
  EXPECT_NE(started.wait_for(0s), std::future_status::ready) << "ping was answered only after start";
  EXPECT_NE(stopped.wait_for(0s), std::future_status::ready) << "ping was answered only after stop";

  operations.Release();
  io.run();
  EXPECT_EQ(started.get(), (Reply{200, kText, ""}));
  EXPECT_EQ(stopped.get(), (Reply{200, kText, ""}));
}

// Only "genuine" may be the core by its size (MayBeGenuine); starts of `held` hold their thread
// until released, as hashing a huge file does.
class SizedOperations : public BlockingOperations {
 public:
  explicit SizedOperations(std::string held) : held_(std::move(held)) {}
  bool MayBeGenuine(std::string_view path) override { return path == "genuine"; }
  using Operations::Start;
  void Start(std::string_view path, std::string_view arg, const StillWanted& wanted, Answer answer) override {
    if (path == held_) return BlockingOperations::Start(path, arg, wanted, std::move(answer));
    answer(std::string(path));
  }

 private:
  std::string held_;
};

TEST(RouteTable, StartsOfFilesThatCannotBeTheCoreNeverHoldUpOneThatMayBe) {
  using namespace std::chrono_literals;
  SizedOperations operations("other");
  boost::asio::io_context io(1);
  Lanes lanes;
  // The lanes' answers come from their threads: the routing thread waits for them.
  auto routing = boost::asio::make_work_guard(io);
  std::vector<std::pair<std::string, Reply>> answered;  // touched on the routing thread only
  auto start = [&](const std::string& path) {
    auto routed = [](std::string path, Operations& operations, Lanes& lanes,
                     auto& answered) -> boost::asio::awaitable<void> {
      CountingBody body(BodyRead::Bytes(R"({"path":")" + path + R"(","arg":""})"));
      // Named, not a temporary of the co_await's expression: GCC 12 mishandles such a temporary,
      // whose destruction then frees memory never allocated (clang's build of the test is clean).
      const Request request{"POST", "/start", "application/json"};
      Reply reply = co_await RouteRequest(request, body, operations, lanes);
      answered.emplace_back(path, std::move(reply));
    };
    boost::asio::co_spawn(io, routed(path, operations, lanes, answered), boost::asio::detached);
  };
  auto run_until = [&](std::size_t count) {
    while (answered.size() < count && io.run_one_for(30s) > 0) {
    }
  };
  // More than both lanes have threads: had they stayed on the start lane, it would be full.
  const std::size_t held = kMaxStartsInFlight + kMaxRefusalsInFlight + 1;
  for (std::size_t i = 0; i < held; ++i) start("other");
  start("genuine");
  run_until(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], (std::pair<std::string, Reply>{"genuine", Reply{200, kText, "genuine"}}))
      << "the start of the core's size waited";
  EXPECT_EQ(lanes.refusals.running(), kMaxRefusalsInFlight);
  operations.Release();
  run_until(1 + held);
  ASSERT_EQ(answered.size(), 1 + held);
  for (std::size_t i = 1; i < answered.size(); ++i) EXPECT_EQ(answered[i].second, (Reply{200, kText, ""}));
  // The context outlives every lane task that holds it.
  routing.reset();
  io.run();
}

TEST(RouteErrors, CombineByRankAndLaterWinsOnEqualStatus) {
  using K = RouteErrorKind;
  struct Case {
    RouteError collected, declined, survivor;
  };
  const RouteError none{K::NoRoute, ""}, method{K::WrongMethod, ""}, type{K::WrongContentType, ""},
      unreadable{K::BodyUnreadable, "reset"}, not_params{K::BodyNotStartParams, "missing"};
  // As the rows show, no route ranks lowest, then a wrong method, then the two body errors, and a
  // wrong content type highest. The body errors share a status, so the later one survives:
  // unreadable then not_params gives not_params, and the reverse gives unreadable.
  const Case cases[] = {
      {none, none, none},
      {none, method, method},
      {method, none, method},
      {method, not_params, not_params},
      {not_params, method, not_params},
      {type, none, type},
      {not_params, type, type},
      {type, unreadable, type},
      {unreadable, not_params, not_params},
      {not_params, unreadable, unreadable},
      {method, method, method},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombineRouteErrors(c.collected, c.declined), c.survivor)
        << static_cast<int>(c.collected.kind) << " then " << static_cast<int>(c.declined.kind);
  }
}

TEST(RouteErrors, NoRouteRepliesAnEmpty404WithoutContentType) {
  // Asked of ReplyFor directly, because unknown paths that go through RouteRequest come back as
  // 405.
  EXPECT_EQ(ReplyFor(RouteError{}), (Reply{404, std::nullopt, ""}));
}

}  // namespace
}  // namespace orvalink::hub
