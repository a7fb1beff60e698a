// Stands where the genuine core should be in the adversarial soak, in place of the "other" file
// an attacker swaps in. It must never run under the helper; when it does, it leaves a trace:
//   marker_program RECORD_FILE
// appends "ran pid=P image=PATH" to RECORD_FILE (a line per run, created if missing) and says
// the same on standard error, which the helper keeps in its logs.
#include <windows.h>

#include <string>

#include "unique_resource.h"
#include "utf16.h"

int wmain(int argc, wchar_t** argv) {
  std::wstring image(32768, L'\0');
  image.resize(GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size())));
  const std::string line =
      "ran pid=" + std::to_string(GetCurrentProcessId()) + " image=" + orvalink::WideToUtf8Replacing(image) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (argc < 2) return 2;
  // FILE_APPEND_DATA alone: every run's line lands whole at the end, whoever else appends.
  orvalink::UniqueHandle record(CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!record) return 3;
  return WriteFile(record.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ? 0 : 4;
}
