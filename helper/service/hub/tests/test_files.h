#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orvalink::hub::fixtures {

// The folder that holds the running test program, and so every built program.
std::wstring ProgramFolder();
// The stand-in core beside the tests, as a UTF-8 path.
std::string StandInCorePath();

std::string ToUtf8(std::wstring_view wide);

// A fresh folder under the temporary folder, removed with its files at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Writes `bytes` to `name` inside the folder and returns its UTF-8 path.
  std::string Write(std::wstring_view name, std::string_view bytes) const;
  std::wstring path() const { return path_; }

 private:
  std::wstring path_;
};

// Polls `read` until it returns `expected` or `timeout` passes; returns the last value read.
std::string WaitFor(const std::function<std::string()>& read, const std::string& expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace orvalink::hub::fixtures
