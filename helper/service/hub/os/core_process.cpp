#include "os/core_process.h"

#include <windows.h>

#include <vector>

#include "os/final_path.h"
#include "os/system_error.h"
#include "pure/core_command_line.h"
#include "pure/program_path.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

// The longest command line CreateProcessW takes, in UTF-16 units with its terminator.
constexpr std::size_t kMaxCommandLine = 32767;

// The helper's own standard handle as an inheritable copy; none when the helper has none, as a
// service does not.
UniqueHandle InheritableStdHandle(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

// Limits inheritance to the listed handles, whatever else the helper holds.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
    }
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

LaunchResult Failure(std::string text) { return LaunchFailure{std::move(text)}; }

// True when the image of the (suspended) `process` is the `verified` file, found in the folder
// that was verified. The final path can go stale when a folder on it is renamed, so the image
// itself is looked up again; and its folder too, since the core loads its DLLs from the folder
// its path names: a hard link to the genuine file, in a folder swapped in where the verified one
// was (a rename that Wine lets past held folders), is the same file in another folder.
bool ImageIs(HANDLE process, const Verification& verified) {
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return false;
  image.resize(size);
  const auto open = [](const std::wstring& path, DWORD flags) {
    return UniqueHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  };
  UniqueHandle opened = open(image, 0);
  if (!opened || !SameFile(opened.get(), verified.file.get())) return false;
  // A file at a volume's root holds no folder: the root cannot be renamed.
  if (verified.folders.empty()) return true;
  const std::size_t folder_end = image.find_last_of(L'\\');
  if (folder_end == std::wstring::npos) return false;
  UniqueHandle folder = open(image.substr(0, folder_end), FILE_FLAG_BACKUP_SEMANTICS);
  return folder && SameFile(folder.get(), verified.folders.back().get());
}

// A child that ends while its loader is still mapping it leaves no process behind and is
// reported as ERROR_INTERNAL_ERROR (Wine's loader does so now and then when its address range
// is taken); nothing of the core ran, so it is tried again a few times. Every other error is
// the file's or the system's answer and stands.
bool CreateSuspended(const std::wstring& application, std::wstring& command_line, STARTUPINFOEXW& startup,
                     PROCESS_INFORMATION& info) {
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    if (CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                       &startup.StartupInfo, &info)) {
      return true;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || tried == kTries) return false;
  }
}

}  // namespace

LaunchResult LaunchCore(const Verification& verified, std::string_view path, std::string_view arg) {
  const HANDLE program = verified.file.get();
  if (arg.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return Failure("nul byte found in provided data");
  }
  // The very file that was hashed, not whatever `path` names by now.
  // Every link on the way resolved: a link retargeted after this cannot send CreateProcessW
  // elsewhere.
  std::wstring application = FinalPathOf(program);
  if (application.empty()) return Failure(SystemErrorText(GetLastError()));
  application = PlainFormOf(application);
  std::wstring command_line = Utf8ToWide(CoreCommandLine(path, arg));
  // Windows refuses a longer one with this error; some systems would cut it short instead.
  if (command_line.size() + 1 > kMaxCommandLine) return Failure(SystemErrorText(ERROR_FILENAME_EXCED_RANGE));

  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return Failure(SystemErrorText(GetLastError()));
  UniqueHandle stderr_read(read_end), stderr_write(write_end);
  if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return Failure(SystemErrorText(GetLastError()));
  }
  UniqueHandle std_in = InheritableStdHandle(STD_INPUT_HANDLE);
  UniqueHandle std_out = InheritableStdHandle(STD_OUTPUT_HANDLE);

  std::vector<HANDLE> inherited{write_end};
  if (std_in) inherited.push_back(std_in.get());
  if (std_out) inherited.push_back(std_out.get());
  InheritList inherit_list(std::move(inherited));
  if (inherit_list.error()) return Failure(SystemErrorText(inherit_list.error()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_in.get();
  startup.StartupInfo.hStdOutput = std_out.get();
  startup.StartupInfo.hStdError = write_end;
  startup.lpAttributeList = inherit_list.get();

  // Suspended, so that nothing of it runs before its image has been checked.
  PROCESS_INFORMATION info{};
  if (!CreateSuspended(application, command_line, startup, info)) return Failure(SystemErrorText(GetLastError()));
  LaunchedCore core{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), std::move(stderr_read)};
  if (!ImageIs(core.process.get(), verified)) {
    TerminateCore(core.process.get());
    return LaunchFailure{{}, true};
  }
  if (ResumeThread(core.thread.get()) == static_cast<DWORD>(-1)) {
    DWORD error = GetLastError();
    TerminateCore(core.process.get());
    return Failure(SystemErrorText(error));
  }
  // Our copies of what the core got go now (by scope), so the pipe ends when the core does.
  return core;
}

void TerminateCore(HANDLE process) {
  TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
  // Read, as the stop step always has, and dropped: nobody is told how a core ended.
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
}

}  // namespace orvalink::hub
