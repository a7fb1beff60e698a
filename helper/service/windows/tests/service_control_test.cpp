/*
 * Calls the service's control handler directly, without a Service Control Manager, and checks the
 * code it returns for controls other than stop.
 */
#include <gtest/gtest.h>

#include "service.h"

namespace orvalink::service {
namespace {

TEST(ServiceControlHandler, InterrogateIsAnsweredAndChangesNothing) {
  EXPECT_EQ(ServiceControlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
}

// Stop has no test here because the handler ends the process on it, which would take the test
// program down as well.
TEST(ServiceControlHandler, EveryOtherControlButStopIsNotImplemented) {
  // 128 and 255 are the two ends of the range that Windows leaves to user-defined controls, and
  // 200 lies inside it.
  const DWORD codes[] = {
      SERVICE_CONTROL_PAUSE,
      SERVICE_CONTROL_CONTINUE,
      SERVICE_CONTROL_SHUTDOWN,
      SERVICE_CONTROL_PARAMCHANGE,
      SERVICE_CONTROL_NETBINDADD,
      SERVICE_CONTROL_NETBINDREMOVE,
      SERVICE_CONTROL_NETBINDENABLE,
      SERVICE_CONTROL_NETBINDDISABLE,
      SERVICE_CONTROL_DEVICEEVENT,
      SERVICE_CONTROL_HARDWAREPROFILECHANGE,
      SERVICE_CONTROL_POWEREVENT,
      SERVICE_CONTROL_SESSIONCHANGE,
      SERVICE_CONTROL_PRESHUTDOWN,
      0x00000010 /* time change */,
      0x00000020 /* trigger event */,
      128,
      200,
      255,
      0x00000040,
      0x12345678,
  };
  for (DWORD code : codes) {
    EXPECT_EQ(ServiceControlHandler(code, 0, nullptr, nullptr), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED))
        << "control " << code;
  }
}

}  // namespace
}  // namespace orvalink::service
