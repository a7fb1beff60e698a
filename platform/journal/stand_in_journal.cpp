#include "stand_in_journal.h"

#include <windows.h>

#include <cstdio>

#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::stand_in {

std::string Setting(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD length = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  // When the buffer is too small the call returns the size it needs, so a value over 1023
  // characters counts as unset.
  if (length == 0 || length >= std::size(buffer)) return {};
  return WideToUtf8Replacing(std::wstring_view(buffer, length));
}

void Journal(std::string_view line) {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"ORVALINK_STANDIN_JOURNAL", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  // Append access alone makes each write land at the file's current end, whoever wrote last.
  UniqueHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string PointerText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

}  // namespace orvalink::stand_in
