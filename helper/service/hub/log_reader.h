#pragma once

#include <cstdint>
#include <memory>

#include "log_store.h"
#include "unique_resource.h"

namespace orvalink::hub {

// Starts the thread that reads one core's standard error into `store`, line by line, until end
// of data, a read error, a line that is not UTF-8 or a line too long for memory. The thread owns `read_end` and is never
// joined. Returns 0, or the system error code when the thread cannot be created (the pipe is
// then closed).
std::uint32_t StartLogReader(UniqueHandle read_end, std::shared_ptr<LogStore> store);

}  // namespace orvalink::hub
