#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pure/byte_budget.h"

namespace orvalink::hub {

// A reply's text (an index among ChooseToShed's `shared`), and how many of its parts the reply's
// client has taken or is taking: a reader that reads on has done with the entries of its log
// snapshot that it has reached.
struct Sending {
  Sending(std::size_t shared_text, std::size_t parts_taken = 0) : text(shared_text), taken(parts_taken) {}
  std::size_t text;
  std::size_t taken;
};

// A connection as shedding sees it.
struct Holder {
  std::size_t holds = 0;       // what ending it gives back to the budget by itself
  bool answered = false;       // a request of it has been answered
  std::uint64_t admitted = 0;  // its place in the order of admission: a later connection has a higher one
  bool shed = false;           // shed before and not gone yet: what it still holds is to come back
  // The shared texts that its replies send, once for each reply: a log snapshot that many readers
  // share goes back to the budget only when the last of its owners lets it go.
  std::vector<Sending> sends;
};

// A text that replies share, and how many own it in all: its readers' replies, the texts it is a
// part of, and anyone else (the log keeps its entries for snapshots to come).
struct SharedHolding {
  std::size_t bytes = 0;  // what it holds of its own
  std::size_t owners = 0;
  // The shared texts it is joined from (a log snapshot's entries): each goes back only when
  // every text that holds it has gone, and nobody else holds it.
  std::vector<std::size_t> parts;
};

// The budget's state when shedding is asked for.
struct BudgetState {
  std::size_t held = 0;      // charged now
  std::size_t tight = 0;     // the mark that shedding brings the budget back to
  std::size_t overfull = 0;  // the mark past which it sheds
};

// Holders whose holdings lie within one of these classes count as equals: up to kSmallHolding
// (a fresh request, a session's tables), then each further kSmallHolding. Coarser classes (powers
// of two) let a holder of half as much go first among its equals, and a flood of them cost more
// working set before the budget came back.
std::size_t HoldingClass(std::size_t holds);

// Which of `holders` to shed (their indices): none while the budget is not past its overfull mark;
// else the first in this order that, counting only what their ending gives back, with what those
// shed before still hold, bring it back to its tight mark. What a shed holder has given back
// already (a shed HTTP/2 session's memory goes at once, though a start of it still waits on its
// lane) is not counted again.
//   The order: the greatest holding class first, whatever they route and whether or not a request
//   of theirs is in flight; among equals, those never answered first, the oldest of them first
//   (an idle hoard before a fresh connection that asks now); then the answered, the newest of
//   them first. So a connection like the application's (one small request at a time, answered,
//   kept open) goes only after every connection that holds more than it, has never been
//   answered, or came after it. Not the longest quiet: callers each answered a moment after the
//   application would push it out, however often it asks, and one that asks seldom would go
//   first.
//   What a holder holds: its own bytes, and its part of each shared text that shedding its owners
//   gives back and that its client has yet to take (a text that n owners hold weighs 1/n of it on
//   each, and a text that a reply sends passes on its part of what it is joined from, but of the
//   parts its client has taken or is taking, nothing). A text that someone else owns too weighs nothing, since
//   shedding its readers would not give it back: a log snapshot's entries weigh on its readers
//   only once they have made way in the log, and on a reader that takes them faster than the
//   log lets them go, not at all. A holder that weighs nothing is never shed. What shedding
//   gives back is counted whole: the parts a reader has taken too.
std::vector<std::size_t> ChooseToShed(std::span<const Holder> holders, std::span<const SharedHolding> shared,
                                      const BudgetState& budget);

}  // namespace orvalink::hub
