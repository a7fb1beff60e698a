/*
 * Finds which process holds the other end of a local TCP connection, using the system's own table.
 * ReadTcpRows takes a snapshot in host byte order, and the other two functions only search rows
 * they are given, without asking the system again.
 */
#include "os/peer_process.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>

namespace orvalink::hub {
namespace {

TcpEnd EndOf(DWORD address, DWORD port) {
  // Both in network byte order; the port in the low 16 bits.
  return {ntohl(address), ntohs(static_cast<u_short>(port))};
}

}  // namespace

std::optional<std::vector<TcpRow>> ReadTcpRows(TcpTable which, std::uint16_t port) {
  const TCP_TABLE_CLASS kind =
      which == TcpTable::Connections ? TCP_TABLE_OWNER_PID_CONNECTIONS : TCP_TABLE_OWNER_PID_LISTENER;
  std::vector<unsigned char> table;
  DWORD size = 0;
  // The table may grow between asking its size and reading it: a few tries, each with room to spare.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The first pass has size 0 and passes null, just to learn the size. If 8000 bytes are needed,
    // the next pass offers 8000 + 1000 + 4096 = 13096.
    table.resize(size);
    const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET, kind, 0);
    if (result == NO_ERROR) {
      const auto* read = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      std::vector<TcpRow> rows;
      for (DWORD i = 0; i < read->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = read->table[i];
        TcpRow kept{EndOf(row.dwLocalAddr, row.dwLocalPort), EndOf(row.dwRemoteAddr, row.dwRemotePort),
                    row.dwOwningPid};
        // Matching either end keeps both rows of a loopback connection, which PeerProcessIn needs.
        if (kept.local.port == port || kept.remote.port == port) rows.push_back(kept);
      }
      return rows;
    }
    if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    size += size / 8 + 4096;
  }
  return std::nullopt;
}

bool NamesOwnerOf(std::span<const TcpRow> listeners, TcpEnd listening, std::uint32_t own_process) {
  // False as well when the listening socket has no row at all.
  return std::ranges::any_of(listeners,
                             [&](const TcpRow& row) { return row.local == listening && row.owner == own_process; });
}

PeerProcess PeerProcessIn(std::span<const TcpRow> rows, TcpEnd own, TcpEnd peer, std::uint32_t own_process) {
  auto row_of = [&rows](TcpEnd local, TcpEnd remote) {
    return std::ranges::find_if(rows, [&](const TcpRow& row) { return row.local == local && row.remote == remote; });
  };
  // The same connection seen from each side: with own at port 5000 and peer at 6000, ours is the
  // row 5000 to 6000 and theirs 6000 to 5000. Both must exist before either owner is read.
  const auto ours = row_of(own, peer);
  const auto theirs = row_of(peer, own);
  if (ours == rows.end() || theirs == rows.end()) return {PeerProcess::Kind::Unknown, 0};
  if (ours->owner != own_process) return {PeerProcess::Kind::NotNamed, 0};
  return {PeerProcess::Kind::Named, theirs->owner};
}

}  // namespace orvalink::hub
