#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "pure/operations.h"
#include "unique_resource.h"

namespace orvalink::hub {

// SHA-256 of the file at `path` (UTF-8) as 64 lowercase hexadecimal characters, or the empty
// text when the file cannot be opened or read to its end, or is not a regular file on a local
// volume (a pipe, a device, a share or a folder).
std::string DigestOfFile(std::string_view path);

// The size of the local file at `path` (UTF-8) as its folder entry tells it, without opening the
// file; nothing when `path` names no local file, or not one that verification would open.
std::optional<std::uint64_t> SizeOfFile(std::string_view path);

// The verdict on a program file. An accepted file stays open, shared for reading only, and the
// folders on its way stay held (HoldWayTo), for as long as this object lives: start
// the process from this handle (LaunchCore), not from the path, so that the file that was
// hashed is the file that starts.
struct Verification {
  bool accepted = false;
  // Not of the size asked for (VerifyProgram's `only_of_size`), as opened or as read: neither
  // hashed to its end nor refused.
  bool other_size = false;
  std::string refusal;  // the refusal message when not accepted, unless `other_size`
  UniqueHandle file;
  std::vector<UniqueHandle> folders;
};

// Refuses, with an empty computed digest, a `path` that cannot name a local file, a file whose
// way cannot be held, and a start whose caller has gone before the hash was done
// (`still_wanted`, asked before the file is opened, then once per MiB hashed).
// With `only_of_size`, a file of another size, as opened or as its reads run on (a file that grows
// under a held handle, as Linux lets it under Wine), is `other_size` instead.
Verification VerifyProgram(std::string_view path, std::string_view expected_digest,
                           const StillWanted& still_wanted = {},
                           std::optional<std::uint64_t> only_of_size = std::nullopt);

std::string RefusalMessage(std::string_view computed_digest, std::string_view expected_digest);

}  // namespace orvalink::hub
