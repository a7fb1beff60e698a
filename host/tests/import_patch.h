#pragma once

#include <windows.h>

#include <vector>

namespace orvalink::host::testing {

// Points this program's imports of one function at a replacement for the scope's lifetime, so
// that a test sees the calls the host makes into Windows. original() still reaches Windows.
class ImportPatch {
 public:
  ImportPatch(const char* library, const char* function, const void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  bool applied() const { return !slots_.empty(); }
  template <class Function>
  Function original() const {
    return reinterpret_cast<Function>(original_);
  }

 private:
  std::vector<void**> slots_;
  void* original_ = nullptr;
};

}  // namespace orvalink::host::testing
