#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "pure/blocking_lane.h"
#include "pure/operations.h"
#include "pure/request_body.h"
#include "pure/shared_text.h"
#include "pure/start_request.h"
#include "pure/web_origin_guard.h"

namespace orvalink::hub {

// Whom the lanes count a request for: its connection, which keeps a standing at each lane for as
// long as it lives (see BlockingLane).
struct LaneCallers {
  LaneCaller start, refusal;
};

// A request as the HTTP layer hands it over, without its body.
struct Request {
  std::string method;                       // exactly as received: methods are case-sensitive
  std::string target;                       // the request target: path and query as received
  std::optional<std::string> content_type;  // the first "Content-Type" value, if any
  StillWanted still_wanted = {};            // whether its client still waits for the reply
  WebOriginGuard web_origin = {};           // what the head's Origin, Host and ":authority" say
  LaneCallers callers = {};                 // set for the requests that go on a lane
};

// A reply of the route table. The HTTP layer adds only what HTTP itself needs (date, length).
struct Reply {
  unsigned status = 200;
  std::optional<std::string> content_type;  // none: no Content-Type header
  SharedText body;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Why a route declined a request.
enum class RouteErrorKind {
  NoRoute,             // not this route's path segment
  WrongMethod,         // not this route's method
  WrongContentType,    // `start`: the content type is not JSON
  BodyUnreadable,      // `start`: the body stream failed
  BodyTooLarge,        // `start`: the body is longer than kMaxRequestBody
  BodyNotStartParams,  // `start`: the body is not a StartParams document
};

struct RouteError {
  RouteErrorKind kind = RouteErrorKind::NoRoute;
  std::string detail;  // the two body kinds: what went wrong

  friend bool operator==(const RouteError&, const RouteError&) = default;
};

// The route error that survives when `declined` comes after `collected`: NoRoute never wins,
// WrongMethod loses to every other kind, otherwise the higher status wins and on equal status
// the later one.
RouteError CombineRouteErrors(RouteError collected, RouteError declined);

// The reply to a request that every route declined with `error`.
Reply ReplyFor(const RouteError& error);

// True when `request` reaches a route that waits for the core slot: `start`, which reads a body and
// hashes a file first, and `stop`. That waiting holds no routing thread; the caller counts such a
// request as in flight, and goes on with the requests behind it meanwhile. Everything else (other
// routes, a wrong method, an unknown path, a refused web page) is answered in microseconds.
bool WaitsForTheCore(const Request& request);

// The threads on which blocking work runs, each lane shared between callers (see BlockingLane),
// so that routing threads never block. A start is verified on the start lane, and a start of a
// file that cannot be the genuine core (Operations::MayBeGenuine) leaves it at once and is hashed,
// for its refusal, on the refusal lane, whose threads run at a low priority: however many huge
// files callers name, a start of the genuine core waits only for starts of files of its own size,
// and its hash and launch get the processors first. Each lane serves first the caller it served
// least recently (Request::callers), so that however many starts other callers queue, and however
// often they come back, a caller new to the lane waits for one thread to come free. A verified
// start, and a stop, then wait for a turn at the core slot holding no thread: the slot's turns run
// on a lane of their own (`core_slot`, handed to the operations), and a turn serves every start and
// stop that waited for it.
inline constexpr std::size_t kMaxStartsInFlight = 4;
inline constexpr std::size_t kMaxRefusalsInFlight = 2;
struct Lanes {
  BlockingLane starts{kMaxStartsInFlight};
  BlockingLane refusals{kMaxRefusalsInFlight, LanePriority::Low};
  BlockingLane core_slot{1};
};

// What routing needs beside the request: the operations, and the lanes that they run on, owned by
// whoever runs the server; both outlive every request routed.
struct Routing {
  Operations* operations;
  Lanes* lanes;
};

// Routes one request: refuses it (403) when its web-origin guard does, otherwise tries GET ping,
// POST start, POST stop and GET logs in this order and calls the operation of the first route
// that takes it; never fails. Suspends only while `start` reads the body and while `start` or
// `stop` runs on its lane: any other request completes at once, so its caller may answer it in
// place. `request`, `body`, `operations` and `lanes` must outlive the returned awaitable.
boost::asio::awaitable<Reply> RouteRequest(const Request& request, RequestBody& body, Operations& operations,
                                           Lanes& lanes);

}  // namespace orvalink::hub
