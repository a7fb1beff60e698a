#pragma once

#include <string>

namespace orvalink::hub {

// `logs` of entries made of lines `first` to `last` of a numbered sequence.
inline std::string NumberedLogs(const std::string& prefix, int first, int last) {
  std::string logs;
  for (int i = first; i <= last; ++i) {
    if (i > first) logs += '\n';
    logs += prefix;
    logs += std::to_string(i);
    logs += '\n';
  }
  return logs;
}

}  // namespace orvalink::hub
