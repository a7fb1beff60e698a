// The helper runs only as the Windows service OrvalinkHelperService.
#include <windows.h>

#include "os/system_error.h"
#include "service.h"

int wmain() {
  SERVICE_TABLE_ENTRYW dispatch_table[] = {
      {const_cast<wchar_t*>(orvalink::service::kServiceName), orvalink::service::ServiceMain},
      {nullptr, nullptr},
  };
  if (!StartServiceCtrlDispatcherW(dispatch_table)) {
    orvalink::hub::WriteErrorLine("Error: " + orvalink::hub::SystemErrorText(GetLastError()));
    return 1;
  }
  return 0;
}
