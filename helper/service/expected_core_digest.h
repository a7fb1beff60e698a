#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalink {

// The SHA-256 digest, fixed when the helper is built, that a program file must have to be
// started: 64 lowercase hexadecimal characters.
std::string_view ExpectedCoreDigest();

// The size in bytes of the file of that digest, when the build knew it.
std::optional<std::uint64_t> ExpectedCoreSize();

}  // namespace orvalink
