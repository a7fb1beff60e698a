// The platform's floor for one request: a bare Winsock server on one thread, with blocking
// accept, recv and send, that answers every HTTP/1.1 request head with the same 64-byte reply
// as GET /ping. No parser, no runtime: what the control server's one-caller latency is measured
// against, under the same Wine.   control_server_floor PORT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unique_resource.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: control_server_floor PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
    std::fprintf(stderr, "cannot listen: %d\n", WSAGetLastError());
    return 1;
  }
  const std::string body(64, 'f');
  const std::string reply =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n\r\n" + body;
  char buffer[8192];
  for (;;) {
    const orvalink::UniqueSocket owned_client(accept(listener, nullptr, nullptr));
    if (!owned_client) continue;
    const SOCKET client = owned_client.get();
    BOOL on = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::string pending;
    for (;;) {
      int received = recv(client, buffer, sizeof buffer, 0);
      if (received <= 0) break;
      pending.append(buffer, received);
      std::size_t end;
      bool failed = false;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        if (send(client, reply.data(), static_cast<int>(reply.size()), 0) != static_cast<int>(reply.size())) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
  }
}
