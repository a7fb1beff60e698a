/*
 * Holds a module handle and gives the reference back with FreeLibrary on destruction; with copying
 * deleted and no move, it is released just once.
 */
#pragma once

#include <windows.h>

#include <utility>

namespace orvalink::host {

// Sole owner of one loaded library reference.
class UniqueModule {
 public:
  // Takes over the caller's reference. Null, as from a failed load, is accepted and frees nothing.
  explicit UniqueModule(HMODULE module) : module_(module) {}
  UniqueModule(const UniqueModule&) = delete;
  UniqueModule& operator=(const UniqueModule&) = delete;
  ~UniqueModule() {
    if (module_) FreeLibrary(std::exchange(module_, nullptr));
  }

  HMODULE get() const { return module_; }
  explicit operator bool() const { return module_ != nullptr; }

 private:
  HMODULE module_;
};

}  // namespace orvalink::host
