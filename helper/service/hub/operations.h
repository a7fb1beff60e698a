#pragma once

#include <string>
#include <string_view>

namespace orvalink::hub {

// The four operations behind the control routes. None fails toward its caller: every result,
// good or bad, is the outcome text.
class Operations {
 public:
  virtual ~Operations() = default;

  // The digest a program must have to be started.
  virtual std::string Ping() = 0;
  // Verifies `path`, ends the running core and starts `path` with `arg`. Empty when started;
  // otherwise the refusal message or the start error text.
  virtual std::string Start(std::string_view path, std::string_view arg) = 0;
  // Ends the running core, if any. Always the empty text.
  virtual std::string Stop() = 0;
  // The captured lines, oldest first.
  virtual std::string Logs() = 0;
};

}  // namespace orvalink::hub
