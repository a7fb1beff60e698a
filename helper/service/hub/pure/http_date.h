#pragma once

#include <chrono>
#include <string>

namespace orvalink::hub {

// The IMF-fixdate form of the "date" header, e.g. "Tue, 15 Dec 2026 18:23:44 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace orvalink::hub
