#pragma once

#include <string>
#include <string_view>

namespace orvalink::stand_in {

// Test settings, read only by the stand-ins, from the environment:
//   ORVALINK_STANDIN_JOURNAL=<file>            every stand-in appends what it was asked to do
//   ORVALINK_STANDIN_DPI=<dpi>                 the engine reports this DPI for every monitor
//   ORVALINK_STANDIN_HOOK_HANDLES=<msg>=<res>  the engine's top-level hook handles message <msg>,
//                                              answering <res> (both decimal)

// Appends one line to the journal file named by ORVALINK_STANDIN_JOURNAL; nothing when unset.
// Each line is one append, so several processes may share the file.
void Journal(std::string_view line);

// The text of an environment setting meant for the stand-ins; empty when unset.
std::string Setting(const wchar_t* name);

std::string PointerText(const void* pointer);

}  // namespace orvalink::stand_in
