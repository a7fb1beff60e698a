#include "os/paged_memory.h"

#include <windows.h>

#include <new>

namespace orvalink::hub {

PagedMemory& PagedMemory::Process() {
  static PagedMemory memory;
  return memory;
}

void* PagedMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes < kLeastPaged) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  // On the allocation granularity (64 KiB), so aligned for anything a block asks.
  void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void PagedMemory::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
  if (bytes < kLeastPaged) return std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace orvalink::hub
