/*
 * Checks how the process at the other end of a TCP connection is found in the system's table of
 * connections and owners. Two tests give PeerProcessIn and NamesOwnerOf rows made by hand; the
 * last connects to itself over loopback and passes them what ReadTcpRows returns. The owner of the
 * peer's end is believed only if the same table names us as the owner of ours. winsock2.h comes
 * before windows.h, which could otherwise bring in the older winsock.h and clash with it.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "os/peer_process.h"
#include "unique_resource.h"

namespace orvalink::hub {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr TcpEnd kOwn{kLoopback, 47890}, kPeer{kLoopback, 50000};
constexpr std::uint32_t kUs = 100, kThem = 200;

TEST(PeerProcess, BelievesTheTableOnlyWhereItNamesUsAsTheOwnerOfOurEnd) {
  // A connection within one machine has two rows, one seen from each end. The peer's process is
  // the owner in the row whose local end is the peer's.
  const TcpRow ours{kOwn, kPeer, kUs}, theirs{kPeer, kOwn, kThem};
  const TcpRow other_connection{{kLoopback, 50001}, kOwn, 300};
  struct Case {
    std::string_view what;
    std::vector<TcpRow> rows;
    PeerProcess answer;
  } cases[] = {
      {"both ends named", {other_connection, ours, theirs}, {PeerProcess::Kind::Named, kThem}},
      {"a caller of our own process", {ours, {kPeer, kOwn, kUs}}, {PeerProcess::Kind::Named, kUs}},
      {"owners not named (Wine)", {{kOwn, kPeer, 0}, {kPeer, kOwn, 0}}, {PeerProcess::Kind::NotNamed, 0}},
      {"our end named as another's", {{kOwn, kPeer, kThem}, theirs}, {PeerProcess::Kind::NotNamed, 0}},
      {"the connection has gone", {other_connection}, {PeerProcess::Kind::Unknown, 0}},
      {"only our end is left", {ours}, {PeerProcess::Kind::Unknown, 0}},
      {"ends the other way round are another connection",
       {{kPeer, kOwn, kUs}, {kOwn, kPeer, kThem}},
       {PeerProcess::Kind::NotNamed, 0}},
  };
  // Both rows must be there, or the answer is Unknown. The reverse row's owner, 200, counts only
  // where the row from kOwn to kPeer carries our own pid, 100; otherwise the answer is NotNamed
  // with process 0.
  for (const Case& one : cases) EXPECT_EQ(PeerProcessIn(one.rows, kOwn, kPeer, kUs), one.answer) << one.what;
}

TEST(PeerProcess, TheSystemNamesOwnersWhenItNamesUsAsTheOwnerOfOurListener) {
  // A listener has no remote end, so its row has zeros there.
  const TcpEnd any{0, 0};
  struct Case {
    std::string_view what;
    std::vector<TcpRow> listeners;
    bool names;
  } cases[] = {
      {"ours, named", {{{kLoopback, 8080}, any, kThem}, {kOwn, any, kUs}}, true},
      {"owners not named (Wine)", {{kOwn, any, 0}}, false},
      {"named as another's", {{kOwn, any, kThem}}, false},
      {"another port's only", {{{kLoopback, 8080}, any, kUs}}, false},
      {"no listeners", {}, false},
  };
  // The address, the port and the owner must all match: our own listener on port 8080 says nothing
  // about the one on 47890.
  for (const Case& one : cases) EXPECT_EQ(NamesOwnerOf(one.listeners, kOwn, kUs), one.names) << one.what;
}

struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};

TcpEnd LocalEnd(SOCKET socket) {
  sockaddr_in address{};
  int size = sizeof address;
  EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // getsockname answers in network byte order; TcpEnd holds host order, like kLoopback.
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// The tables as this system keeps them, for a connection this test makes to itself: the
// listener's row and both of the connection's are found, in the byte order the lookup compares.
TEST(PeerProcess, FindsBothEndsOfALiveConnectionInTheSystemsTable) {
  // Declared before the sockets so that it is destroyed after them, once they are closed.
  Winsock winsock;
  UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  // The port is still zero, so the system picks a free one, which LocalEnd then reads back.
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  const TcpEnd listening = LocalEnd(listener.get());
  UniqueSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  address.sin_port = htons(listening.port);
  // The listener's backlog completes the connection before accept is called, so one thread can
  // play both sides.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  UniqueSocket accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  const TcpEnd own = LocalEnd(accepted.get()), peer = LocalEnd(client.get());

  const auto listeners = ReadTcpRows(TcpTable::Listeners, listening.port);
  ASSERT_TRUE(listeners) << "the listeners could not be read";
  // The accepted socket has the same local port but is a connection, so it must not appear among
  // the listeners.
  ASSERT_EQ(listeners->size(), 1u) << "not just the listener";
  EXPECT_EQ(listeners->front().local, listening);
  const auto rows = ReadTcpRows(TcpTable::Connections, listening.port);
  ASSERT_TRUE(rows) << "the table could not be read";
  for (const TcpRow& row : *rows) {
    // The client's row has the listening port as its remote one, so a filter on the local port
    // alone would lose the peer.
    EXPECT_TRUE(row.local.port == listening.port || row.remote.port == listening.port) << "a row of another port";
  }
  const PeerProcess found = PeerProcessIn(*rows, own, peer, GetCurrentProcessId());
  ASSERT_NE(found.kind, PeerProcess::Kind::Unknown) << "the connection's rows were not found";
  // Windows names every owner: this process. Wine names none.
  EXPECT_EQ(found.kind == PeerProcess::Kind::Named, NamesOwnerOf(*listeners, listening, GetCurrentProcessId()));
  if (found.kind == PeerProcess::Kind::Named) {
    // Both ends were opened here, so the peer is this process too.
    EXPECT_EQ(found.process, GetCurrentProcessId());
  }
}

}  // namespace
}  // namespace orvalink::hub
