#pragma once

// Sole ownership of one OS resource, released once by the function that belongs to its kind.
// One template, one alias per kind of handle: use the alias, never a release call by hand.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace orvalink {

// Owns a T released by `Close`. Every value in `None` (as an integer) means "nothing owned":
// some APIs fail with null, others with -1 (INVALID_HANDLE_VALUE, INVALID_SOCKET).
template <typename T, auto Close, std::intptr_t... None>
class UniqueResource {
  static_assert(sizeof...(None) > 0, "name at least one value that means nothing is owned");

 public:
  UniqueResource() = default;
  explicit UniqueResource(T value) : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  T get() const { return value_; }
  explicit operator bool() const { return ((AsInteger(value_) != None) && ...); }

  // Releases what is owned, then owns `value`.
  void reset(T value = Empty()) {
    T old = std::exchange(value_, value);
    if (((AsInteger(old) != None) && ...)) Close(old);
  }
  // Gives up ownership without releasing.
  T release() { return std::exchange(value_, Empty()); }
  // For an API that returns the resource through a pointer: releases what is owned first.
  T* put() {
    reset();
    return &value_;
  }

 private:
  static constexpr std::intptr_t kNone[] = {None...};

  static std::intptr_t AsInteger(T value) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<std::intptr_t>(value);
    } else {
      return static_cast<std::intptr_t>(value);
    }
  }
  static T Empty() {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<T>(kNone[0]);
    } else {
      return static_cast<T>(kNone[0]);
    }
  }

  T value_ = Empty();
};

// Kernel objects: processes, threads, files, events, mutexes.
using UniqueHandle = UniqueResource<HANDLE, &CloseHandle, 0, -1>;
using UniqueSocket = UniqueResource<SOCKET, &closesocket, -1>;
using UniqueModule = UniqueResource<HMODULE, &FreeLibrary, 0>;
// Memory the system allocated for the caller, such as CommandLineToArgvW's array.
using UniqueLocal = UniqueResource<HLOCAL, &LocalFree, 0>;
using UniqueServiceHandle = UniqueResource<SC_HANDLE, &CloseServiceHandle, 0>;
using UniqueKey = UniqueResource<HKEY, &RegCloseKey, 0>;

}  // namespace orvalink
