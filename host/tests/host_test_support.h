#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace orvalink::host::testing {

// Sets an environment variable for the scope's lifetime (the stand-ins read their test settings there).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring name_;
  std::wstring previous_;
  bool had_previous_;
};

// A fresh stand-in journal in a file of its own, for the scope's lifetime.
class Journal {
 public:
  Journal();
  ~Journal();
  std::vector<std::string> Lines() const;
  // The lines that start with prefix, in order.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
  bool Contains(const std::string& line) const;

 private:
  std::wstring path_;
  ScopedEnvironment setting_;
};

// A new empty folder under the temporary folder, removed with its files at the end of the scope.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  const std::wstring& path() const { return path_; }
  void AddFile(const std::wstring& name) const;
  void AddFolder(const std::wstring& name) const;

 private:
  std::wstring path_;
};

// Handles every message already in this thread's queue.
void PumpMessages();

// True when the window's rectangle in its parent's client area equals that client area.
bool CoversParentClientArea(HWND child);

// A child window of a hidden parent of its own, to serve as content.
HWND CreateContentWindow();

}  // namespace orvalink::host::testing
