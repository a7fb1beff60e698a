#include "server/lane_callers.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "os/peer_process.h"
#include "pure/on_lane.h"

namespace orvalink::hub {
namespace {

// Above every process id, which Windows keeps within 32 bits.
constexpr LaneCaller kFirstConnectionCaller = LaneCaller{1} << 32;

// What the lookups have learnt of the system's table. Never destroyed: a lookup may still run
// while the process ends.
struct TableCopy {
  std::mutex mutex;
  enum class Owners { Unknown, Named, NotNamed };
  std::atomic<Owners> owners{Owners::Unknown};  // whether the system names them, once learnt
  std::optional<std::vector<TcpRow>> rows;      // the last read; nothing when it failed
  std::uint64_t covers = 0;                     // it holds every connection admitted up to this serial
};

TableCopy& Copy() {
  static auto* copy = new TableCopy;
  return *copy;
}

// One thread: lookups of many connections wait for one read, not for one read each.
BlockingLane& LookupLane() {
  static auto* lane = new BlockingLane(1);
  return *lane;
}

LaneCaller Lookup(std::uint64_t serial, TcpEnd own, TcpEnd peer, LaneCaller connection) {
  TableCopy& copy = Copy();
  std::lock_guard lock(copy.mutex);
  if (copy.owners == TableCopy::Owners::Unknown) {
    // Learnt from the listening sockets, which are few however many connections there are.
    const auto listeners = ReadTcpRows(TcpTable::Listeners, own.port);
    const bool named = listeners && NamesOwnerOf(*listeners, own, GetCurrentProcessId());
    copy.owners = named ? TableCopy::Owners::Named : TableCopy::Owners::NotNamed;
  }
  if (copy.owners == TableCopy::Owners::NotNamed) return connection;
  if (copy.covers < serial) {
    copy.covers = ConnectionTicket::LastSerial();
    copy.rows.reset();  // the old copy goes before the new one comes
    copy.rows = ReadTcpRows(TcpTable::Connections, own.port);
  }
  if (!copy.rows) return connection;
  const PeerProcess found = PeerProcessIn(*copy.rows, own, peer, GetCurrentProcessId());
  return found.kind == PeerProcess::Kind::Named ? found.process : connection;
}

boost::asio::awaitable<LaneCaller> ProcessOf(std::shared_ptr<ConnectionTicket> ticket, LaneCaller connection) {
  if (LaneCaller known = ticket->caller.load()) co_return known;
  LaneCaller caller = connection;
  if (Copy().owners != TableCopy::Owners::NotNamed) {
    caller = co_await OnLane(LookupLane(), connection,
                             [serial = ticket->serial(), own = ticket->own_end, peer = ticket->peer_end, connection] {
                               return Lookup(serial, own, peer, connection);
                             });
  }
  ticket->caller = caller;
  co_return caller;
}

}  // namespace

LaneCallerOf LaneCallerOfConnection(std::shared_ptr<ConnectionTicket> ticket) {
  const LaneCaller connection = kFirstConnectionCaller + ticket->serial();
  return {connection, [ticket = std::move(ticket), connection] { return ProcessOf(ticket, connection); }};
}

}  // namespace orvalink::hub
