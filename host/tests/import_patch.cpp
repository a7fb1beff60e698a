/*
 * Redirects calls by rewriting the running executable's import address table. The constructor
 * walks the import descriptors, collects the matching slots and only then stores the replacement
 * in them; the destructor stores original_ back. Calls from other loaded DLLs go through their own
 * tables and are not affected. Without a match slots_ stays empty and applied() is false.
 */
#include "import_patch.h"

#include <cstring>

namespace orvalink::host::testing {

namespace {

// The page may be read-only, so it is made writable for the store and then given back its former
// protection.
void Store(void** slot, void* value) {
  DWORD protection = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
  *slot = value;
  VirtualProtect(slot, sizeof *slot, protection, &protection);
}

}  // namespace

ImportPatch::ImportPatch(const char* library, const char* function, const void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       imports.VirtualAddress && descriptor->Name; ++descriptor) {
    if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), library) != 0) continue;
    DWORD lookup = descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk : descriptor->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + lookup);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    // Both tables advance together, because entry i of names describes the function whose address
    // is in slot i. Imports by ordinal have no name to compare.
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      auto** slot = reinterpret_cast<void**>(&slots->u1.Function);
      original_ = *slot;
      slots_.push_back(slot);
    }
  }
  for (void** slot : slots_) Store(slot, const_cast<void*>(replacement));
}

ImportPatch::~ImportPatch() {
  for (void** slot : slots_) Store(slot, original_);
}

}  // namespace orvalink::host::testing
