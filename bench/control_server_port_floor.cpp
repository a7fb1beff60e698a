// The platform's floor for many connections: a bare Winsock server on a completion port, one
// worker thread per processor, that answers every HTTP/1.1 request head with the same 64-byte
// reply as GET /ping. Blocking accept on the main thread; overlapped WSARecv and WSASend on the
// workers. No parser, no runtime: what the control server's throughput at 64 connections is
// measured against, under the same Wine.   control_server_port_floor PORT
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unique_resource.h"

namespace {

const std::string kReply =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n\r\n" + std::string(64, 'f');

// One connection: its socket, the one overlapped operation it has in flight, and what it owes.
struct Connection {
  enum class Doing { Receiving, Sending };
  OVERLAPPED overlapped{};
  orvalink::UniqueSocket socket;
  Doing doing = Doing::Receiving;
  char buffer[8192];
  std::string pending;  // received bytes not yet ending a head
  std::string out;      // replies being sent
};

bool Receive(Connection& c) {
  c.doing = Connection::Doing::Receiving;
  c.overlapped = {};
  WSABUF buffer{sizeof c.buffer, c.buffer};
  DWORD flags = 0;
  return WSARecv(c.socket.get(), &buffer, 1, nullptr, &flags, &c.overlapped, nullptr) == 0 ||
         WSAGetLastError() == WSA_IO_PENDING;
}

bool Send(Connection& c) {
  c.doing = Connection::Doing::Sending;
  c.overlapped = {};
  WSABUF buffer{static_cast<ULONG>(c.out.size()), c.out.data()};
  return WSASend(c.socket.get(), &buffer, 1, nullptr, 0, &c.overlapped, nullptr) == 0 ||
         WSAGetLastError() == WSA_IO_PENDING;
}

// Takes one completion at a time; a connection is touched only by the thread that took its
// completion, since it has one operation in flight at most.
void Work(HANDLE port) {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
    if (!overlapped) continue;
    auto* c = reinterpret_cast<Connection*>(overlapped);
    bool alive = ok && bytes > 0;
    if (alive && c->doing == Connection::Doing::Receiving) {
      c->pending.append(c->buffer, bytes);
      for (std::size_t end; (end = c->pending.find("\r\n\r\n")) != std::string::npos;) {
        c->pending.erase(0, end + 4);
        c->out += kReply;
      }
      alive = c->out.empty() ? Receive(*c) : Send(*c);
    } else if (alive) {
      c->out.erase(0, bytes);
      alive = c->out.empty() ? Receive(*c) : Send(*c);
    }
    if (!alive) delete c;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: control_server_port_floor PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  orvalink::UniqueSocket listener(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 128) != 0) {
    std::fprintf(stderr, "cannot listen: %d\n", WSAGetLastError());
    return 1;
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const unsigned workers = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
  const orvalink::UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, workers));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(Work, port.get());
  for (;;) {
    auto c = std::make_unique<Connection>();
    c->socket.reset(accept(listener.get(), nullptr, nullptr));
    if (!c->socket) continue;
    BOOL on = TRUE;
    setsockopt(c->socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (!CreateIoCompletionPort(reinterpret_cast<HANDLE>(c->socket.get()), port.get(), 0, 0)) continue;
    if (Receive(*c)) c.release();  // the workers own it from now on
  }
}
