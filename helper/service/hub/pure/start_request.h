#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pure/media_type.h"
#include "pure/request_body.h"
#include "pure/start_params_reader.h"

namespace orvalink::hub {

enum class DecodeFailureKind {
  WrongContentType,    // the request names a content type that is not JSON
  BodyUnreadable,      // the body stream failed while it was being read
  BodyTooLarge,        // the body is longer than kMaxRequestBody
  BodyNotStartParams,  // the body is not a valid StartParams document
};

struct DecodeFailure {
  DecodeFailureKind kind;
  // BodyUnreadable: the HTTP layer's description; BodyNotStartParams: the JSON reader's message.
  std::string detail;

  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

using StartDecoding = std::variant<StartParams, DecodeFailure>;

// The body half of the decoding: a body past the size limit is BodyTooLarge, a failed read is
// BodyUnreadable, a document that is not StartParams is BodyNotStartParams.
StartDecoding DecodeStartBody(const BodyRead& body);

// Decodes a `start` request: the content type first (a wrong one leaves the body unread), then
// the whole body, read through `read_body` (a callable that returns a Task<BodyRead>; the call
// suspends only there). Task is the caller's coroutine type, so this stays free of any runtime.
template <template <class...> class Task, class ReadBody>
Task<StartDecoding> DecodeStartRequest(std::optional<std::string_view> content_type, ReadBody read_body) {
  if (!IsJsonContentType(content_type)) {
    co_return DecodeFailure{DecodeFailureKind::WrongContentType, {}};
  }
  BodyRead body = co_await read_body();
  co_return DecodeStartBody(body);
}

}  // namespace orvalink::hub
