#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvalink::hub {

// One end of an IPv4 TCP connection, in host byte order.
struct TcpEnd {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// A row of the system's table of IPv4 TCP connections: one per socket, so a loopback connection
// has two, one for each end.
struct TcpRow {
  TcpEnd local;
  TcpEnd remote;
  std::uint32_t owner = 0;  // the id of the process that holds the socket; 0 when not named

  friend bool operator==(const TcpRow&, const TcpRow&) = default;
};

// The rows with an end on `port` of the system's connections, or of its listening sockets (whose
// remote end is 0.0.0.0:0); nothing when the system cannot say.
enum class TcpTable { Connections, Listeners };
std::optional<std::vector<TcpRow>> ReadTcpRows(TcpTable table, std::uint16_t port);

// True when `listeners` name this process (`own_process`) as the owner of the listening socket
// at `listening`: whether the system names owners at all (Wine names every owner 0).
bool NamesOwnerOf(std::span<const TcpRow> listeners, TcpEnd listening, std::uint32_t own_process);

// What `rows` say of the process at the other end of our connection from `own` to `peer`.
struct PeerProcess {
  enum class Kind {
    Named,     // `process` holds the peer's end
    NotNamed,  // the table names owners wrongly or not at all: our own end is not ours in it
    Unknown,   // the connection is not (or no longer) in the table
  };
  Kind kind = Kind::Unknown;
  std::uint32_t process = 0;

  friend bool operator==(const PeerProcess&, const PeerProcess&) = default;
};
// An owner is believed only where the table names this process (`own_process`) as the owner of
// our own end: Wine keeps the rows but names every owner 0.
PeerProcess PeerProcessIn(std::span<const TcpRow> rows, TcpEnd own, TcpEnd peer, std::uint32_t own_process);

}  // namespace orvalink::hub
