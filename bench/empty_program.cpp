// The smallest graphical Windows program: the yardstick for a launch under Wine.
#include <windows.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) { return 0; }
