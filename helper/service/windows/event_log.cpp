#include "event_log.h"

#include <string>
#include <vector>

#include "service.h"
#include "utf16.h"

namespace orvalink::service {

bool RepeatLimiter::Allow(DWORD event_id, Clock::time_point now) {
  auto [last, first] = last_.try_emplace(event_id, now);
  if (first) return true;
  if (now - last->second < interval_) return false;
  last->second = now;
  return true;
}

EventLog& EventLog::Service() {
  static EventLog* log = new EventLog();  // never destroyed: any thread may report until the end
  return *log;
}

EventLog::EventLog() : source_(RegisterEventSourceW(nullptr, kServiceName)) {}

void EventLog::Report(DWORD event_id, std::initializer_list<std::string_view> strings) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (!limiter_.Allow(event_id, RepeatLimiter::Clock::now())) return;
    }
    if (!source_) return;
    std::vector<std::wstring> wide;
    for (std::string_view text : strings) wide.push_back(Utf8ToWide(text));
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& text : wide) pointers.push_back(text.c_str());
    // The top two bits of an id are its severity: informational, warning or error.
    const WORD type = (event_id >> 30) == 3   ? EVENTLOG_ERROR_TYPE
                      : (event_id >> 30) == 2 ? EVENTLOG_WARNING_TYPE
                                              : EVENTLOG_INFORMATION_TYPE;
    ReportEventW(source_, type, 0, event_id, nullptr, static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
  } catch (...) {
    // Out of memory: the event is lost, the service goes on.
  }
}

}  // namespace orvalink::service
