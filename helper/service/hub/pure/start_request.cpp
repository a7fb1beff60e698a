/*
 * Turns a finished body read into start parameters or a single failure; the bytes are parsed only
 * when the read reported no problem.
 */
#include "pure/start_request.h"

#include <utility>

namespace orvalink::hub {

StartDecoding DecodeStartBody(const BodyRead& body) {
  // Tested first, so it wins when `failure` is set too.
  if (body.too_large) return DecodeFailure{DecodeFailureKind::BodyTooLarge, {}};
  if (body.failure) return DecodeFailure{DecodeFailureKind::BodyUnreadable, *body.failure};
  auto parsed = ParseStartParams(body.bytes);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    return DecodeFailure{DecodeFailureKind::BodyNotStartParams, std::move(*message)};
  }
  return std::get<StartParams>(std::move(parsed));
}

}  // namespace orvalink::hub
