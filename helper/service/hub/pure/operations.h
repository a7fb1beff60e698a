#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pure/shared_text.h"

namespace orvalink::hub {

// Whether the client of a request still waits for its reply; callable from any thread. Empty
// means always.
using StillWanted = std::function<bool()>;

// The four operations behind the control routes. None fails toward its caller: every result,
// good or bad, is the outcome text.
class Operations {
 public:
  virtual ~Operations() = default;

  // The digest a program must have to be started.
  virtual std::string Ping() = 0;
  // Verifies `path`, ends the running core and starts `path` with `arg`. Empty when started;
  // otherwise the refusal message or the start error text. While the file is hashed,
  // `still_wanted` is asked now and then: once its client has gone, the start ends there and
  // launches nothing. A launch that has begun completes.
  virtual std::string Start(std::string_view path, std::string_view arg, const StillWanted& still_wanted) = 0;
  std::string Start(std::string_view path, std::string_view arg) { return Start(path, arg, StillWanted()); }
  // False when what costs no hashing (the file's size) shows that `path` cannot be the genuine
  // core, so that its start is hashed only for its refusal, on a lane where it holds up no start
  // of the genuine core. True when in doubt: the start's own verification decides.
  virtual bool MayBeGenuine(std::string_view path) {
    static_cast<void>(path);
    return true;
  }
  // Ends the running core, if any. Always the empty text.
  virtual std::string Stop() = 0;
  // The captured lines, oldest first.
  virtual SharedText Logs() = 0;
};

}  // namespace orvalink::hub
