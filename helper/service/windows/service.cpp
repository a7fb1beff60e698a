#include "service.h"

#include <optional>
#include <string>
#include <vector>

#include "expected_core_digest.h"
#include "os/core_operations.h"
#include "os/process_end.h"
#include "os/system_error.h"
#include "server/control_server.h"
#include "server/runtime.h"
#include "utf16.h"

namespace orvalink::service {
namespace {

// The one status the service ever reports.
constexpr SERVICE_STATUS kRunning{
    .dwServiceType = SERVICE_WIN32_OWN_PROCESS,
    .dwCurrentState = SERVICE_RUNNING,
    .dwControlsAccepted = SERVICE_ACCEPT_STOP,
    .dwWin32ExitCode = 0,
    .dwServiceSpecificExitCode = 0,
    .dwCheckPoint = 0,
    .dwWaitHint = 0,
};

hub::Operations& ProcessOperations() {
  // Never destroyed: connection tasks and reader threads may use it until the process ends.
  static auto* operations = new hub::CoreOperations(std::string(ExpectedCoreDigest()));
  return *operations;
}

void RunServiceTask(hub::Runtime& runtime) {
  SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
  if (!status) return;
  SERVICE_STATUS running = kRunning;
  if (!SetServiceStatus(status, &running)) return;
  hub::ControlListener listener = hub::OpenControlListener(runtime.accept_context());
  if (listener.error != 0) {
    hub::WriteErrorLine(hub::ListenerErrorText(hub::kControlPort, listener.error));
    hub::EndProcessNow(1);
  }
  const hub::ServingEnded ended = hub::ServeControl(runtime, std::move(listener.acceptor), ProcessOperations());
  // A service that cannot serve ends, so that the Service Control Manager's recovery restarts it.
  hub::WriteErrorLine("control server: " + ended.reason);
  hub::EndProcessNow(1);
}

}  // namespace

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  // Start parameters are converted to text and not used: the service takes no configuration at
  // run time, so whatever the Service Control Manager passes has no effect.
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(WideToUtf8(argv[i]).value_or(""));

  std::optional<hub::Runtime> runtime;
  try {
    runtime.emplace(hub::LogicalProcessorCount());
  } catch (...) {
    return;  // no runtime, no service: nothing to report
  }
  RunServiceTask(*runtime);
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // At once, whatever other threads are doing: no lock, no wait, no report.
      hub::EndProcessNow(0);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace orvalink::service
