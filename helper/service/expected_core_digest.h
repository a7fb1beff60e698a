#pragma once

#include <string_view>

namespace orvalink {

// The SHA-256 digest, fixed when the helper is built, that a program file must have to be
// started: 64 lowercase hexadecimal characters.
std::string_view ExpectedCoreDigest();

}  // namespace orvalink
