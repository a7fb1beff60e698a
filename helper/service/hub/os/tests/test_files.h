#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalink::hub::fixtures {

// The folder that holds the running test program, and so every built program.
std::wstring ProgramFolder();
// A copy of the stand-in core built beside the tests, where the helper trusts the way to it
// (under Wine, on the prefix's own drive) wherever the build tree lies, as a UTF-8 path.
std::string StandInCorePath();

// A fresh folder under the temporary folder, removed with its files at the end. Under Wine the
// temporary folder is on the prefix's own drive, whose way the helper trusts wherever the
// checkout lies: a genuine core copied here starts.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Writes `bytes` to `name` inside the folder and returns its UTF-8 path.
  std::string Write(std::wstring_view name, std::string_view bytes) const;
  // Copies the file at `from` (UTF-8) to `name` inside the folder and returns its UTF-8 path.
  std::string Copy(std::wstring_view name, const std::string& from) const;
  std::wstring path() const { return path_; }

 private:
  std::wstring path_;
};

// Wine runs Unix programs as well: the tests that swap a link the way a local attacker would use
// that, on a folder of the Unix side. False on Windows itself.
bool UnixProgramsRun();

// Runs the Unix program `argv[0]` (an absolute Unix path) with its arguments and waits for it.
void RunUnix(const std::vector<std::string>& argv);

// A fresh folder under the Unix /tmp, seen through Wine's drive for the Unix root; removed with
// everything in it, links included, at the end. Only where UnixProgramsRun().
class UnixFolder {
 public:
  UnixFolder();
  ~UnixFolder();
  UnixFolder(const UnixFolder&) = delete;
  UnixFolder& operator=(const UnixFolder&) = delete;

  std::string unix_path(std::string_view name) const { return unix_path_ + "/" + std::string(name); }
  std::wstring path(std::wstring_view name) const { return path_ + L"\\" + std::wstring(name); }

 private:
  std::string unix_path_;
  std::wstring path_;
};

// Polls `read` until it returns `expected` or `timeout` passes; returns the last value read.
std::string WaitFor(const std::function<std::string()>& read, const std::string& expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace orvalink::hub::fixtures
