#include "os/final_path.h"

#include <windows.h>

namespace orvalink::hub {

std::wstring FinalPathOf(HANDLE file) {
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  // One call for the usual length; a longer path says how much room it needs.
  std::wstring path(MAX_PATH + 8, L'\0');
  DWORD written = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), kFlags);
  if (written >= path.size()) {
    path.resize(written);
    written = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), kFlags);
    if (written >= path.size()) return {};
  }
  if (written == 0) return {};
  path.resize(written);
  return path;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

std::optional<std::vector<UniqueHandle>> HoldWayTo(HANDLE file) {
  std::vector<UniqueHandle> held;
  const std::wstring path = FinalPathOf(file);
  // Folders start after the volume's root.
  if (path.size() <= kVolumeRootLength) return std::nullopt;
  for (std::size_t end = path.find(L'\\', kVolumeRootLength); end != std::wstring::npos;
       end = path.find(L'\\', end + 1)) {
    const std::wstring folder = path.substr(0, end);
    // Listing access, not only attributes: Windows checks sharing only for opens that ask for
    // data access, and a rename must then fail on this handle's missing FILE_SHARE_DELETE. Each
    // folder is also read for its security (way_trust.h).
    UniqueHandle handle(CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!handle) return std::nullopt;
    held.push_back(std::move(handle));
  }
  // Folders swapped between the open and the hold would send the path elsewhere: the held way
  // must lead to the very file that is open.
  UniqueHandle again(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!again || !SameFile(again.get(), file)) return std::nullopt;
  return held;
}

}  // namespace orvalink::hub
