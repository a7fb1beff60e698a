/*
 * Provides scoped resources and window helpers for the host's tests. Journal and TemporaryFolder
 * each take a path from UniqueTemporaryPath and delete what lies there in their destructors.
 * Journal also publishes its path through a ScopedEnvironment, so a process started while it lives
 * inherits the setting. Its queries read the file afresh at each call, which lets a test poll
 * while another process writes.
 */
#include "host_test_support.h"

#include <fstream>
#include <string_view>

namespace orvalink::host::testing {

namespace {

// The process id separates test programs that run at the same time, the counter the calls within
// one: the second call in process 1234 ends in 1234-2. Nothing is created on disk here.
std::wstring UniqueTemporaryPath(const wchar_t* prefix) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  static int counter = 0;
  return std::wstring(folder) + prefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      // The search also returns the folder itself and its parent; following them would recurse
      // without end or leave the tree.
      if (name == L"." || name == L"..") continue;
      std::wstring full = path + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(full);
      else
        DeleteFileW(full.c_str());
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  // Only an empty folder can be removed, so this comes after the contents are gone and the search
  // handle is closed.
  RemoveDirectoryW(path.c_str());
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
  wchar_t buffer[4096];
  DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  had_previous_ = length > 0 && length < 4096;
  if (had_previous_) previous_.assign(buffer, length);
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
  // Scopes nest: when an inner Journal ends, the variable points at the outer one's file again.
  SetEnvironmentVariableW(name_.c_str(), had_previous_ ? previous_.c_str() : nullptr);
}

// setting_ reads path_, so path_ must stay declared before it in the class.
Journal::Journal() : path_(UniqueTemporaryPath(L"orvalink-journal-")), setting_(L"ORVALINK_STANDIN_JOURNAL", path_) {}

Journal::~Journal() { DeleteFileW(path_.c_str()); }

std::vector<std::string> Journal::Lines() const {
  std::vector<std::string> lines;
  std::ifstream file(path_.c_str());
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Journal::LinesStartingWith(const std::string& prefix) const {
  std::vector<std::string> matching;
  for (const std::string& line : Lines())
    if (std::string_view(line).substr(0, prefix.size()) == prefix) matching.push_back(line);
  return matching;
}

bool Journal::Contains(const std::string& line) const {
  for (const std::string& entry : Lines())
    if (entry == line) return true;
  return false;
}

TemporaryFolder::TemporaryFolder() : path_(UniqueTemporaryPath(L"orvalink-folder-")) {
  CreateDirectoryW(path_.c_str(), nullptr);
}

TemporaryFolder::~TemporaryFolder() { RemoveTree(path_); }

void TemporaryFolder::AddFile(const std::wstring& name) const {
  std::ofstream((path_ + L"\\" + name).c_str()) << "stand-in";
}

void TemporaryFolder::AddFolder(const std::wstring& name) const {
  CreateDirectoryW((path_ + L"\\" + name).c_str(), nullptr);
}

void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Not ours to swallow: put it back for the test to see.
      PostQuitMessage(static_cast<int>(message.wParam));
      // Going on would fetch the quit message again and never end.
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool CoversParentClientArea(HWND child) {
  HWND parent = GetParent(child);
  RECT client{}, placed{};
  if (!parent || !GetClientRect(parent, &client) || !GetWindowRect(child, &placed)) return false;
  // The two points are the rectangle's corners, moved from screen coordinates to the parent's,
  // where client starts at (0, 0).
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&placed), 2);
  return EqualRect(&client, &placed);
}

HWND CreateContentWindow() {
  HWND parking = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  return CreateWindowExW(0, L"STATIC", L"content", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, parking, nullptr, nullptr,
                         nullptr);
}

}  // namespace orvalink::host::testing
