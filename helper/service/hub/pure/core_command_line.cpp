/*
 * Quotes one argument and sets it after the quoted program path, holding back each run of
 * backslashes until what follows decides how many to write.
 */
#include "pure/core_command_line.h"

namespace orvalink::hub {

std::string QuoteArgument(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (enclose) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a double quote.
    if (c == '"') {
      // One backslash before a quote becomes three: two read back as one, the third escapes the
      // quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (enclose) {
    out.append(2 * backslashes, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string CoreCommandLine(std::string_view path, std::string_view arg) {
  std::string line = "\"";
  line += path;
  line += "\" ";
  line += QuoteArgument(arg);
  return line;
}

}  // namespace orvalink::hub
