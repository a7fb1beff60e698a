#include "os/log_reader.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <new>

#include "pure/line_splitter.h"

namespace orvalink::hub {
namespace {

constexpr DWORD kReadSize = 8192;

// How long ending a capture may take before it is left to itself; it takes a moment, unless
// the system does not let its read be cancelled.
constexpr DWORD kRetireWaitMs = 5000;

struct Capture {
  UniqueHandle pipe;
  std::shared_ptr<LogStore> store;
  UniqueHandle thread;
  std::atomic<bool> retired{false};
};

// The captures that are reading, oldest first.
class Captures {
 public:
  // Adds `capture`, and hands back the oldest one if that makes more than kMaxCaptures.
  std::shared_ptr<Capture> Add(std::shared_ptr<Capture> capture) {
    std::lock_guard lock(mutex_);
    running_.push_back(std::move(capture));
    if (running_.size() <= kMaxCaptures) return nullptr;
    std::shared_ptr<Capture> oldest = std::move(running_.front());
    running_.pop_front();
    return oldest;
  }

  void Remove(const Capture* capture) {
    std::lock_guard lock(mutex_);
    running_.remove_if([&](const std::shared_ptr<Capture>& each) { return each.get() == capture; });
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Capture>> running_;
};

Captures& RunningList() {
  static Captures* captures = new Captures;  // reader threads may outlive static destruction
  return *captures;
}

void ReadLines(Capture& capture) {
  LineSplitter lines([&](std::string_view line) { capture.store->Append(line); });
  std::array<char, kReadSize> buffer;
  while (!capture.retired.load()) {
    DWORD read = 0;
    if (!ReadFile(capture.pipe.get(), buffer.data(), kReadSize, &read, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_OPERATION_ABORTED) continue;  // interrupted: try again, unless retired
      if (error == ERROR_BROKEN_PIPE) break;           // every writer has gone: end of data
      return;                                          // any other failure ends the capture quietly
    }
    if (read == 0) break;
    if (!lines.Feed({buffer.data(), read})) return;
  }
  // A retired capture keeps nothing of a line it had begun: that line has no end to wait for.
  if (!capture.retired.load()) lines.Finish();
}

DWORD WINAPI ReaderThread(void* parameter) {
  std::shared_ptr<Capture> capture = std::move(*static_cast<std::shared_ptr<Capture>*>(parameter));
  delete static_cast<std::shared_ptr<Capture>*>(parameter);
  try {
    ReadLines(*capture);
  } catch (const std::bad_alloc&) {
    // A core that writes without ever ending its line outgrows memory: that ends its capture,
    // as a read error does, and not the service.
  }
  RunningList().Remove(capture.get());
  capture->pipe.reset();
  return 0;
}

// Ends `capture`'s thread: the flag stops it between reads, the cancellation ends a read that is
// waiting; it is cancelled again until the thread has gone, in case it was between the two.
void Retire(Capture& capture) {
  capture.retired.store(true);
  for (DWORD waited = 0; waited < kRetireWaitMs; waited += 10) {
    CancelSynchronousIo(capture.thread.get());
    if (WaitForSingleObject(capture.thread.get(), 10) != WAIT_TIMEOUT) return;
  }
}

}  // namespace

std::uint32_t StartLogReader(UniqueHandle read_end, std::shared_ptr<LogStore> store) {
  // One start at a time: the list's order is the order of the starts.
  static std::mutex starting;
  std::lock_guard lock(starting);
  auto capture = std::make_shared<Capture>();
  capture->pipe = std::move(read_end);
  capture->store = std::move(store);
  auto* parameter = new std::shared_ptr<Capture>(capture);
  // Suspended until it is listed, so that it cannot end before it has been.
  capture->thread.reset(CreateThread(nullptr, 0, ReaderThread, parameter, CREATE_SUSPENDED, nullptr));
  if (!capture->thread) {
    DWORD error = GetLastError();
    delete parameter;
    return error;
  }
  std::shared_ptr<Capture> oldest;
  try {
    oldest = RunningList().Add(capture);
  } catch (const std::bad_alloc&) {
    capture->retired.store(true);  // it ends at once, closing the pipe
    ResumeThread(capture->thread.get());
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  ResumeThread(capture->thread.get());
  if (oldest) Retire(*oldest);
  return 0;
}

}  // namespace orvalink::hub
