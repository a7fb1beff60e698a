#include "server/charged_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvalink::hub {
namespace {

// Each block carries its size, for the release.
struct ChargedBlock {
  alignas(std::max_align_t) size_t size;
};

void* ChargedMalloc(size_t size, void* account) {
  if (!static_cast<BudgetAccount*>(account)->TryCharge(size)) return nullptr;
  auto* block = static_cast<ChargedBlock*>(std::malloc(sizeof(ChargedBlock) + size));
  if (!block) {
    static_cast<BudgetAccount*>(account)->Release(size);
    return nullptr;
  }
  block->size = size;
  return block + 1;
}

void ChargedFree(void* pointer, void* account) {
  if (!pointer) return;
  auto* block = static_cast<ChargedBlock*>(pointer) - 1;
  static_cast<BudgetAccount*>(account)->Release(block->size);
  std::free(block);
}

void* ChargedCalloc(size_t count, size_t size, void* account) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* pointer = ChargedMalloc(count * size, account);
  if (pointer) std::memset(pointer, 0, count * size);
  return pointer;
}

void* ChargedRealloc(void* pointer, size_t size, void* account) {
  if (!pointer) return ChargedMalloc(size, account);
  if (size == 0) {
    ChargedFree(pointer, account);
    return nullptr;
  }
  void* moved = ChargedMalloc(size, account);
  if (!moved) return nullptr;
  std::memcpy(moved, pointer, std::min(size, (static_cast<ChargedBlock*>(pointer) - 1)->size));
  ChargedFree(pointer, account);
  return moved;
}

}  // namespace

nghttp2_mem ChargedMemory(BudgetAccount& account) {
  return {&account, ChargedMalloc, ChargedFree, ChargedCalloc, ChargedRealloc};
}

}  // namespace orvalink::hub
