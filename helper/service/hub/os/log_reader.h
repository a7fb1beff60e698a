#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pure/log_store.h"
#include "unique_resource.h"

namespace orvalink::hub {

// Captures kept reading at once. A capture normally ends soon after its core, but anything that
// inherited the core's standard error keeps the pipe open (a program the core left behind; under
// Wine, a console host whose core was ended while it was starting), and a caller that starts the
// core again and again would pile up one blocked thread per start. Past this many, the oldest
// capture ends: its pipe is closed and what it still writes is lost.
constexpr std::size_t kMaxCaptures = 8;

// Starts the thread that reads one core's standard error into `store`, line by line, until end
// of data, a read error, a line that is not UTF-8, a line too long for memory, or until it is the
// oldest of more than kMaxCaptures captures. The thread owns `read_end` and is never joined.
// Returns 0, or the system error code when the thread cannot be created (the pipe is then
// closed).
std::uint32_t StartLogReader(UniqueHandle read_end, std::shared_ptr<LogStore> store);

}  // namespace orvalink::hub
