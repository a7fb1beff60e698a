#include "os/heap_trim.h"

#include <windows.h>
#include <malloc.h>

#include <cstdint>

namespace orvalink::hub {

namespace {

// Left alone at each end of a free block: whatever the heap keeps there to find and join it.
constexpr std::uintptr_t kBlockEnds = 64;

}  // namespace

std::size_t GiveBackFreeHeapPages() {
  // A debugger's checking heap verifies the pattern it fills free blocks with, which reset pages
  // may no longer hold.
  if (IsDebuggerPresent()) return 0;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::uintptr_t page = system.dwPageSize;
  // The heaps our blocks come from, both serialized: a heap another module made without a lock
  // cannot be walked safely while its owner uses it.
  HANDLE heaps[] = {GetProcessHeap(), reinterpret_cast<HANDLE>(_get_heap_handle())};
  const std::size_t count = heaps[1] == heaps[0] ? 1 : 2;
  std::size_t given = 0;
  for (std::size_t h = 0; h < count; ++h) {
    if (!HeapLock(heaps[h])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[h], &entry)) {
      if (entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE | PROCESS_HEAP_ENTRY_BUSY)) continue;
      const auto data = reinterpret_cast<std::uintptr_t>(entry.lpData);
      const std::uintptr_t begin = (data + kBlockEnds + page - 1) / page * page;
      const std::uintptr_t end = (data + entry.cbData - kBlockEnds) / page * page;
      // Their contents are of no more use: the system drops them rather than keep or page them.
      if (end > begin && VirtualAlloc(reinterpret_cast<void*>(begin), end - begin, MEM_RESET, PAGE_READWRITE)) {
        given += end - begin;
      }
    }
    HeapUnlock(heaps[h]);
  }
  return given;
}

}  // namespace orvalink::hub
