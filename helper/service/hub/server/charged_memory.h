#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "pure/byte_budget.h"

namespace orvalink::hub {

// Memory charged to a connection's account as it is allocated. The charge is never refused: the
// allocation happens inside Beast's operations, where what is thrown escapes the connection's
// task and ends its worker thread. A read buffer grows only with a head (up to kMaxRequestHead),
// and the marks bound the total: its holder waits, then is shed. It keeps the account alive, so
// that what it allocated can be given back whenever it goes.
template <class T>
struct ChargedAllocator {
  using value_type = T;
  std::shared_ptr<BudgetAccount> account;

  explicit ChargedAllocator(std::shared_ptr<BudgetAccount> charged_to) noexcept : account(std::move(charged_to)) {}
  template <class U>
  ChargedAllocator(const ChargedAllocator<U>& other) noexcept : account(other.account) {}

  T* allocate(std::size_t count) {
    T* allocated = std::allocator<T>().allocate(count);
    account->ForceCharge(count * sizeof(T));
    return allocated;
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    std::allocator<T>().deallocate(pointer, count);
    account->Release(count * sizeof(T));
  }
  template <class U>
  bool operator==(const ChargedAllocator<U>& other) const noexcept {
    return account == other.account;
  }
};

// What a connection reads into, charged to its account.
using ReadBuffer = boost::beast::basic_flat_buffer<ChargedAllocator<char>>;
// Bytes a connection keeps to send, charged to its account.
using ChargedText = std::basic_string<char, std::char_traits<char>, ChargedAllocator<char>>;

// nghttp2's memory (its frames, buffers and header tables), charged to `account` before it is
// held: an allocation that the budget refuses fails as nghttp2 expects of memory that has run
// out. `account` must outlive the session.
nghttp2_mem ChargedMemory(BudgetAccount& account);

}  // namespace orvalink::hub
