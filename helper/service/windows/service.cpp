#include "service.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "expected_core_digest.h"
#include "helper_messages.h"
#include "os/core_operations.h"
#include "os/process_end.h"
#include "os/system_error.h"
#include "server/control_server.h"
#include "server/runtime.h"
#include "utf16.h"

namespace orvalink::service {
namespace {

// Service-specific exit codes, reported with ERROR_SERVICE_SPECIFIC_ERROR where Windows gives no
// error of its own.
constexpr DWORD kServiceCannotGoOn = 1;  // the runtime could not be made, or the server ended

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// The service tells the Service Control Manager the truth: RUNNING only once it listens, STOPPED
// when it stops, with the error when it failed, so that Windows' recovery acts on failures only.
void ReportStatus(DWORD state, DWORD win32_exit_code = NO_ERROR, DWORD service_exit_code = 0) noexcept {
  const SERVICE_STATUS_HANDLE handle = status_handle.load();
  if (!handle) return;
  SERVICE_STATUS status{
      .dwServiceType = SERVICE_WIN32_OWN_PROCESS,
      .dwCurrentState = state,
      .dwControlsAccepted = state == SERVICE_RUNNING ? static_cast<DWORD>(SERVICE_ACCEPT_STOP) : 0,
      .dwWin32ExitCode = win32_exit_code,
      .dwServiceSpecificExitCode = service_exit_code,
      .dwCheckPoint = 0,
      .dwWaitHint = 0,
  };
  SetServiceStatus(handle, &status);
}

// What the service does with a failure that ends it (a broken invariant, a lost worker): the
// Event Log hears why, the Service Control Manager hears STOPPED with an error.
void StopForFailure(std::string_view what) noexcept {
  EventLog::Service().Report(kEventServiceFailed, {what});
  ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kServiceCannotGoOn);
}

hub::Operations& ProcessOperations(hub::Runtime& runtime) {
  // Never destroyed: connection tasks and reader threads may use it until the process ends.
  static auto* operations =
      new hub::CoreOperations(runtime.lanes().core_slot, std::string(ExpectedCoreDigest()), ExpectedCoreSize());
  return *operations;
}

void RunServiceTask(hub::Runtime& runtime) {
  hub::ControlListener listener = hub::OpenControlListener(runtime.accept_context());
  if (listener.error != 0) {
    EventLog::Service().Report(
        kEventListenerFailed,
        {std::to_string(hub::kControlPort), hub::SystemErrorText(static_cast<std::uint32_t>(listener.error))});
    ReportStatus(SERVICE_STOPPED, static_cast<DWORD>(listener.error));
    hub::EndProcessNow(1);
  }
  ReportStatus(SERVICE_RUNNING);
  EventLog::Service().Report(kEventServiceStarted, {ORVALINK_VERSION, std::to_string(hub::kControlPort)});
  hub::ServerHooks hooks;
  hooks.accept_paused = [](const std::string& why) { EventLog::Service().Report(kEventAcceptPaused, {why}); };
  const hub::ServingEnded ended =
      hub::ServeControl(runtime, std::move(listener.acceptor), ProcessOperations(runtime), hooks);
  hub::EndProcessForFailure("the control server ended: " + ended.reason);
}

}  // namespace

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  // Start parameters are converted to text and not used: the service takes no configuration at
  // run time, so whatever the Service Control Manager passes has no effect.
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(WideToUtf8(argv[i]).value_or(""));

  status_handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
  if (!status_handle.load()) return;
  hub::SetFailureHandler(StopForFailure);
  std::optional<hub::Runtime> runtime;
  try {
    runtime.emplace(hub::LogicalProcessorCount());
  } catch (...) {
    hub::EndProcessForFailure("its worker threads could not be made");
  }
  RunServiceTask(*runtime);
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // At once, whatever other threads are doing: no lock, no wait. STOPPED with no error
      // first, or Windows would count the stop as a crash and restart the service.
      ReportStatus(SERVICE_STOPPED);
      hub::EndProcessNow(0);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace orvalink::service
