#pragma once

#include <string>
#include <string_view>

namespace orvalink::stand_in {

// Appends one line to the journal file named by ORVALINK_STANDIN_JOURNAL; nothing when unset.
// Each line is one append, so several processes may share the file.
void Journal(std::string_view line);

// The text of an environment setting meant for the stand-ins; empty when unset.
std::string Setting(const wchar_t* name);

std::string PointerText(const void* pointer);
std::string Utf8(std::wstring_view text);

}  // namespace orvalink::stand_in
