/*
 * Gives the tests real folders and files to work on, on the Windows side and, under Wine, on the
 * Unix side, and a polling wait for results that come late. Folder names join the process id and a
 * counter, so that test programs running at once do not share one. The Unix side is reached by
 * running programs through /bin/sh, and DosPathOf turns Unix paths into ones that the Windows
 * calls accept.
 */
#include "test_files.h"

#include <thread>
#include <vector>

#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::hub::fixtures {

// The returned length leaves out the closing NUL, so the resize drops the unused tail before the
// last separator is sought. The result has no trailing backslash.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::string StandInCorePath() {
  // Copied once for the test program, removed when it ends (unless a core still runs from it).
  static const ScratchFolder folder;
  static const std::string path =
      folder.Copy(L"stand_in_core.exe", WideToUtf8Replacing(ProgramFolder() + L"\\stand_in_core.exe"));
  return path;
}

ScratchFolder::ScratchFolder() {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  static int counter = 0;
  // GetTempPathW ends its answer with a backslash, so none is added here.
  path_ = std::wstring(temp) + L"orvalink-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(++counter);
  CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") DeleteFileW((path_ + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    // The search keeps the folder itself open, so it is closed before the folder is removed.
    // RemoveDirectoryW also needs the folder empty, hence the files first.
    FindClose(search);
  }
  RemoveDirectoryW(path_.c_str());
}

std::string ScratchFolder::Write(std::wstring_view name, std::string_view bytes) const {
  std::wstring file = path_ + L"\\" + std::wstring(name);
  const UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return WideToUtf8Replacing(file);
}

std::string ScratchFolder::Copy(std::wstring_view name, const std::string& from) const {
  std::wstring file = path_ + L"\\" + std::wstring(name);
  CopyFileW(Utf8ToWide(from).c_str(), file.c_str(), FALSE);
  return WideToUtf8Replacing(file);
}

namespace {

// Wine's own conversion from a Unix path to a Windows one; absent on Windows.
using DosFileName = wchar_t*(__cdecl*)(const char*);
DosFileName WineDosFileName() {
  return reinterpret_cast<DosFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
}

// Call it only where UnixProgramsRun() holds, as the function pointer is null elsewhere. The text
// comes from the process heap and is copied before it is freed.
std::wstring DosPathOf(const std::string& unix_path) {
  wchar_t* converted = WineDosFileName()(unix_path.c_str());
  if (!converted) return {};
  std::wstring path = converted;
  HeapFree(GetProcessHeap(), 0, converted);
  return path;
}

}  // namespace

bool UnixProgramsRun() { return WineDosFileName() != nullptr; }

void RunUnix(const std::vector<std::string>& argv) {
  // Wine does not report when a Unix program ends, so the program leaves a mark when it has.
  static int counter = 0;
  const std::string mark =
      "/tmp/orvalink-ran-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  std::string script;
  for (const std::string& arg : argv) script += "'" + arg + "' ";
  // The `;` makes the mark even when the program fails, so a failure does not cost the full wait.
  // A mkdir gives `'/bin/mkdir' '-p' '/tmp/...' ; : > /tmp/orvalink-ran-PID-N`.
  script += "; : > " + mark;
  // Arguments must be ASCII and hold no quotes, since each byte is widened as it stands and
  // nothing is escaped.
  std::wstring command_line = L"/bin/sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(DosPathOf("/bin/sh").c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return;
  }
  // Wine does not report the end of a Unix program: its mark is awaited instead.
  const UniqueHandle process(info.hProcess), thread(info.hThread);
  const std::wstring mark_path = DosPathOf(mark);
  // At most 1500 waits of 10 ms, so a mark that never appears ends the wait after about 15
  // seconds.
  for (int i = 0; i < 1500 && GetFileAttributesW(mark_path.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  DeleteFileW(mark_path.c_str());
}

UnixFolder::UnixFolder() {
  static int counter = 0;
  unix_path_ = "/tmp/orvalink-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  RunUnix({"/bin/mkdir", "-p", unix_path_});
  path_ = DosPathOf(unix_path_);
}

UnixFolder::~UnixFolder() { RunUnix({"/bin/rm", "-rf", unix_path_}); }

std::string WaitFor(const std::function<std::string()>& read, const std::string& expected,
                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string value = read();
  while (value != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = read();
  }
  return value;
}

}  // namespace orvalink::hub::fixtures
