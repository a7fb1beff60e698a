#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pure/slot_turn.h"

namespace orvalink::hub {
namespace {

// Asks and answers spelt one letter each. Asks: s a start, x a stop, g a start whose caller has
// gone. Launches: for each index launched, o it starts, n it proves another file, f it fails.
// Answers: S started, F failed, N not the verified file, G wanted by nobody, X stopped.
struct Case {
  std::string_view what;
  std::string_view asks;
  std::string_view launches;  // by index; '.' for one that must not be launched
  std::string_view calls;     // what the turn did, in order: x the stop, a digit a launch
  std::string_view answers;
};

char Letter(const SlotAnswer& answer) {
  if (std::holds_alternative<CoreStarted>(answer)) return 'S';
  if (auto* failed = std::get_if<CoreStartFailed>(&answer)) return failed->error == "no room" ? 'F' : '?';
  if (std::holds_alternative<CoreNotTheVerifiedFile>(answer)) return 'N';
  if (std::holds_alternative<CoreWantedByNobody>(answer)) return 'G';
  return 'X';
}

TEST(SlotTurn, ATurnLeavesWhatItsAsksOneAfterAnotherWouldAndAnswersEachInItsOwnWords) {
  const Case cases[] = {
      {"one start", "s", "o", "x0", "S"},
      {"one stop", "x", ".", "x", "X"},
      {"queued starts launch the newest, and the others were served and replaced", "sss", "..o", "x2", "SSS"},
      {"a stop after the starts leaves none running", "ssx", "...", "x", "SSX"},
      {"a start after a stop launches", "sxs", "..o", "x2", "SXS"},
      {"stops merge into one", "xxx", "...", "x", "XXX"},
      {"a caller that has gone is not launched for", "ssg", ".o.", "x1", "SSG"},
      {"nobody left: the running core stays", "gg", "..", "", "GG"},
      {"gone, then a stop", "gx", "..", "x", "GX"},
      {"another file: the next newest launches", "sss", ".on", "x21", "SSN"},
      {"other files since the last stop: none runs", "sxss", "..nn", "x32", "SXNN"},
      {"a launch that fails is what the starts it served are told", "sss", "..f", "x2", "FFF"},
      {"a failure after a stop is not the earlier start's", "sxs", "..f", "x2", "SXF"},
      {"another file, then a failure", "ssn", ".fn", "x21", "FFN"},
  };
  for (const Case& c : cases) {
    std::vector<SlotAsk> asks;
    for (char letter : c.asks)
      asks.push_back(letter == 'x' ? SlotAsk::Stop : letter == 'g' ? SlotAsk::Gone : SlotAsk::Start);
    std::string calls;
    const std::vector<SlotAnswer> answers = TakeTurn(
        asks, [&] { calls += 'x'; },
        [&](std::size_t i) -> SlotAnswer {
          calls += static_cast<char>('0' + i);
          switch (c.launches.at(i)) {
            case 'o':
              return CoreStarted{};
            case 'n':
              return CoreNotTheVerifiedFile{};
            case 'f':
              return CoreStartFailed{"no room"};
          }
          ADD_FAILURE() << c.what << ": launched " << i << ", which must not be";
          return CoreStarted{};
        });
    std::string letters;
    for (const SlotAnswer& answer : answers) letters += Letter(answer);
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(letters, c.answers) << c.what;
  }
}

}  // namespace
}  // namespace orvalink::hub
