/*
 * Checks that DecodeStartBody turns a JSON array of two strings into StartParams, and that a
 * failure keeps its kind and its exact text, whether the stream or the parser gave it.
 */
#include "pure/start_request.h"

#include <gtest/gtest.h>

#include <ostream>

#include "pure/request_body.h"

namespace orvalink::hub {

// googletest finds this by argument-dependent lookup, so it stays outside the unnamed namespace.
void PrintTo(const StartParams& params, std::ostream* out) {
  *out << "StartParams{path=\"" << params.path << "\", arg=\"" << params.arg << "\"}";
}

namespace {

TEST(DecodeStartBody, CarriesTheReadFailureOrTheReadersMessage) {
  EXPECT_EQ(DecodeStartBody(BodyRead::Bytes(R"(["a","b"])")), (StartDecoding{StartParams{"a", "b"}}));
  EXPECT_EQ(DecodeStartBody(BodyRead::Failed("connection reset")),
            (StartDecoding{DecodeFailure{DecodeFailureKind::BodyUnreadable, "connection reset"}}));
  EXPECT_EQ(DecodeStartBody(BodyRead::Bytes("")),
            (StartDecoding{
                DecodeFailure{DecodeFailureKind::BodyNotStartParams, "EOF while parsing a value at line 1 column 0"}}));
}

}  // namespace
}  // namespace orvalink::hub
