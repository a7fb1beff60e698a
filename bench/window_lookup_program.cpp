// A graphical Windows program that only looks for a window by class, the first thing a host
// launch does: under Wine this loads the window system, which an empty program never does.
#include <windows.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  return FindWindowW(L"ORVALINK_BENCH_NO_SUCH_CLASS", nullptr) ? 1 : 0;
}
