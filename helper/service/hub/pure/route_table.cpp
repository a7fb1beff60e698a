#include "pure/route_table.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "pure/media_type.h"
#include "pure/on_lane.h"
#include "pure/request_target.h"

namespace orvalink::hub {
namespace {

Reply TextReply(SharedText body) { return Reply{200, std::string(kPlainText), std::move(body)}; }

unsigned StatusOf(RouteErrorKind kind) {
  switch (kind) {
    case RouteErrorKind::NoRoute:
      return 404;
    case RouteErrorKind::WrongMethod:
      return 405;
    case RouteErrorKind::WrongContentType:
      return 415;
    case RouteErrorKind::BodyTooLarge:
      return 413;
    case RouteErrorKind::BodyUnreadable:
    case RouteErrorKind::BodyNotStartParams:
      return 400;
  }
  return 500;
}

RouteErrorKind RouteErrorKindOf(DecodeFailureKind kind) {
  switch (kind) {
    case DecodeFailureKind::WrongContentType:
      return RouteErrorKind::WrongContentType;
    case DecodeFailureKind::BodyUnreadable:
      return RouteErrorKind::BodyUnreadable;
    case DecodeFailureKind::BodyTooLarge:
      return RouteErrorKind::BodyTooLarge;
    case DecodeFailureKind::BodyNotStartParams:
      break;
  }
  return RouteErrorKind::BodyNotStartParams;
}

// How far routing has matched the path. Each route gets its own copy, so a declining route
// leaves the position where it was for the next one.
struct PathCursor {
  std::string_view path;
  std::size_t position;

  explicit PathCursor(std::string_view request_path)
      : path(request_path), position(request_path.starts_with('/') ? 1 : 0) {}

  // Takes `segment` when it is the whole current segment, byte for byte, and the "/" after it.
  bool Take(std::string_view segment) {
    std::string_view rest = path.substr(position);
    std::string_view current = rest.substr(0, rest.find('/'));
    if (current != segment) return false;
    position += segment.size();
    if (position < path.size() && path[position] == '/') ++position;
    return true;
  }
};

using RouteOutcome = std::variant<Reply, RouteError>;

struct Route {
  std::string_view method;
  std::string_view segment;
  // Called once method and segment matched: the reply, or why the route still declines.
  boost::asio::awaitable<RouteOutcome> (*answer)(const Request&, RequestBody&, Operations&, Lanes&);
  bool waits;  // it waits for the core slot (WaitsForTheCore)
};

boost::asio::awaitable<RouteOutcome> AnswerPing(const Request&, RequestBody&, Operations& operations, Lanes&) {
  co_return TextReply(operations.Ping());
}

boost::asio::awaitable<RouteOutcome> AnswerStart(const Request& request, RequestBody& body, Operations& operations,
                                                 Lanes& lanes) {
  std::optional<std::string_view> content_type;
  if (request.content_type) content_type = *request.content_type;
  StartDecoding decoded =
      co_await DecodeStartRequest<boost::asio::awaitable>(content_type, [&body] { return body.ReadAll(); });
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
    co_return RouteError{RouteErrorKindOf(failure->kind), std::move(failure->detail)};
  }
  const StartParams& params = std::get<StartParams>(decoded);
  auto start = [&](auto answer) { operations.Start(params.path, params.arg, request.still_wanted, std::move(answer)); };
  std::optional<std::string> outcome =
      co_await OnLane<std::optional<std::string>>(lanes.starts, request.callers.start, [&](auto answer) {
        operations.StartIfMayBeGenuine(params.path, params.arg, request.still_wanted, std::move(answer));
      });
  if (!outcome) outcome = co_await OnLane<std::string>(lanes.refusals, request.callers.refusal, start);
  co_return TextReply(std::move(*outcome));
}

boost::asio::awaitable<RouteOutcome> AnswerStop(const Request&, RequestBody&, Operations& operations, Lanes&) {
  co_return TextReply(co_await Answered<std::string>([&](auto answer) { operations.Stop(std::move(answer)); }));
}

boost::asio::awaitable<RouteOutcome> AnswerLogs(const Request&, RequestBody&, Operations& operations, Lanes&) {
  Reply reply = TextReply(operations.Logs());
  reply.content_type = "text/plain";  // replaces the charset form: exactly one content type
  co_return reply;
}

constexpr Route kRoutes[] = {
    {"GET", "ping", AnswerPing, false},
    {"POST", "start", AnswerStart, true},
    {"POST", "stop", AnswerStop, true},
    {"GET", "logs", AnswerLogs, false},
};

}  // namespace

RouteError CombineRouteErrors(RouteError collected, RouteError declined) {
  if (declined.kind == RouteErrorKind::NoRoute) return collected;
  if (collected.kind == RouteErrorKind::NoRoute) return declined;
  auto rank = [](RouteErrorKind kind) { return kind == RouteErrorKind::WrongMethod ? 0u : StatusOf(kind); };
  return rank(declined.kind) >= rank(collected.kind) ? declined : collected;
}

Reply ReplyFor(const RouteError& error) {
  unsigned status = StatusOf(error.kind);
  switch (error.kind) {
    case RouteErrorKind::NoRoute:
      return Reply{status, std::nullopt, {}};
    case RouteErrorKind::WrongMethod:
      return Reply{status, std::string(kPlainText), "HTTP method not allowed"};
    case RouteErrorKind::WrongContentType:
      return Reply{status, std::string(kPlainText), "The request's content-type is not supported"};
    case RouteErrorKind::BodyUnreadable:
      return Reply{status, std::string(kPlainText), "Request body read error: " + error.detail};
    case RouteErrorKind::BodyTooLarge:
      return Reply{status, std::string(kPlainText),
                   "Request body too large: a start request's body may hold at most " +
                       std::to_string(kMaxRequestBody) + " bytes"};
    case RouteErrorKind::BodyNotStartParams:
      return Reply{status, std::string(kPlainText), "Request body deserialize error: " + error.detail};
  }
  return Reply{status, std::nullopt, {}};
}

boost::asio::awaitable<Reply> RouteRequest(const Request& request, RequestBody& body, Operations& operations,
                                           Lanes& lanes) {
  // What a web page could have sent reaches no route, whatever it asks for.
  if (auto reason = request.web_origin.Refusal()) {
    co_return Reply{403, std::string(kPlainText), std::string(*reason)};
  }
  const PathCursor start_of_path(SplitRequestTarget(request.target).path);
  RouteError collected;  // NoRoute
  for (const Route& route : kRoutes) {
    RouteError declined;
    PathCursor cursor = start_of_path;
    if (request.method != route.method) {
      declined = {RouteErrorKind::WrongMethod, {}};
    } else if (!cursor.Take(route.segment)) {
      declined = {RouteErrorKind::NoRoute, {}};
    } else {
      RouteOutcome outcome = co_await route.answer(request, body, operations, lanes);
      if (auto* reply = std::get_if<Reply>(&outcome)) co_return std::move(*reply);
      declined = std::get<RouteError>(std::move(outcome));
    }
    collected = CombineRouteErrors(std::move(collected), std::move(declined));
  }
  co_return ReplyFor(collected);
}

bool WaitsForTheCore(const Request& request) {
  if (request.web_origin.Refusal()) return false;
  const PathCursor start_of_path(SplitRequestTarget(request.target).path);
  for (const Route& route : kRoutes) {
    PathCursor cursor = start_of_path;
    if (request.method == route.method && cursor.Take(route.segment)) return route.waits;
  }
  return false;
}

}  // namespace orvalink::hub
