/*
 * Feeds lists of header fields to a WebOriginGuard, one field at a time and in order, and compares
 * the refusal it ends with to the expected text or to none. One table runs against a guard that
 * knows its port, the other against a default-constructed one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pure/web_origin_guard.h"

namespace orvalink::hub {
namespace {

constexpr std::uint16_t kPort = 47890;
// An empty optional stands for no refusal.
const std::optional<std::string> kPasses;
// The guard's own texts sit in an unnamed namespace in its source, so a change of wording there
// must be repeated here.
const std::optional<std::string> kFromWebPage = "Requests from web pages are refused";
const std::optional<std::string> kForeignHost = "Host names other than 127.0.0.1 and localhost are refused";

using Fields = std::vector<std::pair<std::string, std::string>>;

struct GuardCase {
  Fields fields;  // in the order the head gives them
  std::optional<std::string> refusal;
};

// The guard comes by value and keeps its first refusal, so each case needs a new one. Fields go on
// being fed after a refusal, which lets the cases show that a later one does not replace it.
std::optional<std::string> RefusalOf(WebOriginGuard guard, const Fields& fields) {
  for (const auto& [name, value] : fields) guard.Field(name, value);
  if (auto reason = guard.Refusal()) return std::string(*reason);
  return std::nullopt;
}

std::string Describe(const Fields& fields) {
  std::string text = "[";
  for (const auto& [name, value] : fields) text += " " + name + ": \"" + value + "\"";
  return text + " ]";
}

TEST(WebOriginGuard, PassesTheApplicationAndRefusesWhatABrowserSendsForAPage) {
  const GuardCase cases[] = {
      // What local programs send.
      {{}, kPasses},
      {{{"Host", "127.0.0.1:47890"}}, kPasses},
      {{{"Host", "127.0.0.1"}}, kPasses},
      {{{"host", "localhost"}}, kPasses},
      {{{"HOST", "LocalHost:47890"}}, kPasses},
      {{{":authority", "127.0.0.1:47890"}, {"host", "localhost"}}, kPasses},
      {{{"Content-Type", "application/json"}, {"Originator", "x"}, {"X-Forwarded-Host", "attacker.example"}}, kPasses},
      // Any Origin, whatever its value or letter case.
      {{{"Host", "127.0.0.1:47890"}, {"Origin", "http://127.0.0.1:47890"}}, kFromWebPage},
      {{{"origin", "null"}}, kFromWebPage},
      {{{"ORIGIN", ""}}, kFromWebPage},
      // A host that is not this machine's loopback name, or not this server's port.
      {{{"Host", "attacker.example"}}, kForeignHost},
      {{{"Host", "attacker.example:47890"}}, kForeignHost},
      {{{"Host", "127.0.0.1:1"}}, kForeignHost},
      {{{"Host", "127.0.0.1:047890"}}, kForeignHost},
      {{{"Host", "127.0.0.1:"}}, kForeignHost},
      {{{"Host", "127.0.0.1:47890:47890"}}, kForeignHost},
      {{{"Host", "localhost.:47890"}}, kForeignHost},
      {{{"Host", "127.0.0.1.nip.io"}}, kForeignHost},
      {{{"Host", "127.0.0.2"}}, kForeignHost},
      {{{"Host", "[::1]:47890"}}, kForeignHost},
      {{{"Host", ""}}, kForeignHost},
      {{{":authority", "127.0.0.1:8080"}}, kForeignHost},
      {{{":authority", "127.0.0.1:47890"}, {"host", "attacker.example"}}, kForeignHost},
      {{{"Host", "localhost"}, {"Host", "attacker.example"}}, kForeignHost},
      // The first refusal is the one given.
      {{{"Host", "attacker.example"}, {"Origin", "null"}}, kForeignHost},
      {{{"Origin", "null"}, {"Host", "attacker.example"}}, kFromWebPage},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(RefusalOf(WebOriginGuard(kPort), c.fields), c.refusal) << Describe(c.fields);
  }
}

TEST(WebOriginGuard, AGuardThatKnowsNoPortPassesOnlyTheBareNames) {
  const GuardCase cases[] = {
      {{}, kPasses},
      {{{"Host", "127.0.0.1"}}, kPasses},
      {{{"Host", "localhost"}}, kPasses},
      {{{"Host", "127.0.0.1:0"}}, kForeignHost},
      {{{"Host", "localhost:47890"}}, kForeignHost},
      {{{"Origin", "null"}}, kFromWebPage},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(RefusalOf(WebOriginGuard(), c.fields), c.refusal) << Describe(c.fields);
  }
}

}  // namespace
}  // namespace orvalink::hub
