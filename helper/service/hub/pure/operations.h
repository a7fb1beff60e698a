#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <string>
#include <string_view>

#include "pure/shared_text.h"

namespace orvalink::hub {

// Whether the client of a request still waits for its reply; callable from any thread. Empty
// means always.
using StillWanted = std::function<bool()>;

// Where an operation that completes later sends its outcome text: called once, from any thread,
// maybe before the operation returns.
using Answer = std::function<void(std::string)>;

// The four operations behind the control routes. None fails toward its caller: every result,
// good or bad, is the outcome text.
class Operations {
 public:
  virtual ~Operations() = default;

  // The digest a program must have to be started.
  virtual std::string Ping() = 0;
  // Verifies `path` on the calling thread and, when it is the genuine core, ends the running core
  // and starts `path` with `arg` in a turn at the core slot, which may come later, on another
  // thread. `answer` gets the empty text when it started; otherwise the refusal message or the
  // start error text. While the file is hashed, and when its turn comes, `still_wanted` is asked:
  // once its client has gone, the start ends there and launches nothing. A launch that has begun
  // completes.
  virtual void Start(std::string_view path, std::string_view arg, const StillWanted& still_wanted, Answer answer) = 0;
  // The same, waiting for the answer: never on the thread that takes the core slot's turns.
  std::string Start(std::string_view path, std::string_view arg, const StillWanted& still_wanted = {}) {
    return Wait([&](Answer answer) { Start(path, arg, still_wanted, std::move(answer)); });
  }
  // False when what costs no hashing (the file's size) shows that `path` cannot be the genuine
  // core, so that its start is hashed only for its refusal, on a lane where it holds up no start
  // of the genuine core. True when in doubt: the start's own verification decides.
  virtual bool MayBeGenuine(std::string_view path) {
    static_cast<void>(path);
    return true;
  }
  // Start, for a file that may be the genuine core: when it proves not to be (MayBeGenuine, or
  // the size of the file as opened and read), `answer` gets nothing and nothing more is hashed,
  // so that the start goes where such files are hashed for their refusal.
  using MaybeAnswer = std::function<void(std::optional<std::string>)>;
  virtual void StartIfMayBeGenuine(std::string_view path, std::string_view arg, const StillWanted& still_wanted,
                                   MaybeAnswer answer) {
    if (!MayBeGenuine(path)) return answer(std::nullopt);
    Start(path, arg, still_wanted, [answer = std::move(answer)](std::string text) { answer(std::move(text)); });
  }
  // Ends the running core, if any, in a turn at the core slot: `answer` gets the empty text then.
  // Never blocks the calling thread.
  virtual void Stop(Answer answer) = 0;
  // The same, waiting for the answer.
  std::string Stop() {
    return Wait([&](Answer answer) { Stop(std::move(answer)); });
  }
  // The captured lines, oldest first.
  virtual SharedText Logs() = 0;

 private:
  template <typename Ask>
  static std::string Wait(Ask ask) {
    auto answered = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = answered->get_future();
    ask([answered](std::string text) { answered->set_value(std::move(text)); });
    return outcome.get();
  }
};

}  // namespace orvalink::hub
