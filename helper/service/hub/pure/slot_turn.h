#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvalink::hub {

// What became of a start at the core slot: the core started; it could not be started (the start
// error text, which also went into the log); or the process proved to be another file, or from
// another folder, than the one verified, which is a refusal, logged nowhere.
struct CoreStarted {};
struct CoreStartFailed {
  std::string error;
  friend bool operator==(const CoreStartFailed&, const CoreStartFailed&) = default;
};
struct CoreNotTheVerifiedFile {};
// Its caller had gone by the time its turn came: nothing was stopped or started for it.
struct CoreWantedByNobody {};
// What a stop was told: the core that ran has ended.
struct CoreStopped {};
using SlotAnswer = std::variant<CoreStarted, CoreStartFailed, CoreNotTheVerifiedFile, CoreWantedByNobody, CoreStopped>;

inline bool operator==(CoreStarted, CoreStarted) { return true; }
inline bool operator==(CoreNotTheVerifiedFile, CoreNotTheVerifiedFile) { return true; }
inline bool operator==(CoreWantedByNobody, CoreWantedByNobody) { return true; }
inline bool operator==(CoreStopped, CoreStopped) { return true; }

// An ask that waited for a turn at the core slot: a stop, a start whose caller is still there, or
// one whose caller has gone.
enum class SlotAsk { Stop, Start, Gone };

// What one turn at the slot does for every ask that waited for it (oldest first): what doing them
// one after another would leave, in one stop and at most one launch. Each ask that counts ends
// the core before it, so the running core is stopped once (`stop`), unless no ask counts; then the
// newest start after the last stop is launched (`launch(i)`, its index), and when that proves to
// be another file than the one verified, the next newest, until one is not.
//
// Each ask is answered in its own words. A stop: stopped. A caller that has gone: nothing was done
// for it. A start that was launched: what its launch did. Every other start: what the launch that
// served it did: started when the turn ended with a stop or a launch that started (its request
// was served, and then replaced by a newer one, as that one would have done a moment later), or
// the same start error when that launch failed.
std::vector<SlotAnswer> TakeTurn(std::span<const SlotAsk> asks, const std::function<void()>& stop,
                                 const std::function<SlotAnswer(std::size_t)>& launch);

}  // namespace orvalink::hub
