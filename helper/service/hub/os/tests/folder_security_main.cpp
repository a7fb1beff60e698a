// Prints a folder's owner and access list as SDDL, as Windows programs see them, for the
// control_server_wire suite:  folder_security get FOLDER
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

#include "unique_resource.h"

int wmain(int argc, wchar_t** argv) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (argc == 3 && std::wcscmp(argv[1], L"get") == 0) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error =
        GetNamedSecurityInfoW(argv[2], SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
      std::printf("error %lu\n", error);
      return 1;
    }
    orvalink::UniqueLocal owned(descriptor);
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, kWhat, &text, nullptr)) {
      std::printf("error %lu\n", GetLastError());
      return 1;
    }
    orvalink::UniqueLocal owned_text(text);
    std::printf("%ls\n", text);
    return 0;
  }
  std::fprintf(stderr, "usage: folder_security get FOLDER\n");
  return 2;
}
