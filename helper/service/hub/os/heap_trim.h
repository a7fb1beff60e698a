#pragma once

#include <cstddef>

namespace orvalink::hub {

// Gives the system back the pages that lie wholly inside the free blocks of the process's heap and
// the C runtime's, keeping them committed for the heap to hand out again: how many bytes. Wine's
// heap keeps what is freed, and a few live blocks among the free ones keep it from shrinking, so
// the working set that a flood of connections took stayed taken once it had gone, and added to
// what the next load took outside the heap (the log's large entries). Each heap is locked while it
// is walked; the blocks' own headers and free-list links, at their ends, stay as they are.
std::size_t GiveBackFreeHeapPages();

}  // namespace orvalink::hub
