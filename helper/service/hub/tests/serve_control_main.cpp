// Runs the control server as the service does, on a port of the caller's choosing, until its
// standard input ends:  serve_control PORT
// The end-to-end tests drive it from Linux with real HTTP clients.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "control_server.h"
#include "core_operations.h"
#include "expected_core_digest.h"
#include "runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve_control PORT\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));

  // The test harness ends us by closing our standard input.
  std::thread([] {
    char byte;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read > 0) {
    }
    TerminateProcess(GetCurrentProcess(), 0);
  }).detach();

  // Lives as long as the process: connection tasks may still hold it.
  auto* operations = new orvalink::hub::CoreOperations{std::string(orvalink::ExpectedCoreDigest())};
  orvalink::hub::Runtime runtime(orvalink::hub::LogicalProcessorCount());
  orvalink::hub::RunControlServer(runtime.accept_context(), runtime.workers(), *operations, port);
  return 3;  // the accept loop ended: an accepted socket had no local address
}
