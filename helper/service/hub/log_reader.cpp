#include "log_reader.h"

#include <windows.h>

#include <array>
#include <new>

#include "line_splitter.h"

namespace orvalink::hub {
namespace {

constexpr DWORD kReadSize = 8192;

struct Reader {
  UniqueHandle pipe;
  std::shared_ptr<LogStore> store;
};

void ReadLines(Reader& reader) {
  LineSplitter lines([&](std::string_view line) { reader.store->Append(line); });
  std::array<char, kReadSize> buffer;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(reader.pipe.get(), buffer.data(), kReadSize, &read, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_OPERATION_ABORTED) continue;  // interrupted: try again
      if (error == ERROR_BROKEN_PIPE) break;           // every writer has gone: end of data
      return;                                          // any other failure ends the capture quietly
    }
    if (read == 0) break;
    if (!lines.Feed({buffer.data(), read})) return;
  }
  lines.Finish();
}

DWORD WINAPI ReaderThread(void* parameter) {
  std::unique_ptr<Reader> reader(static_cast<Reader*>(parameter));
  try {
    ReadLines(*reader);
  } catch (const std::bad_alloc&) {
    // A core that writes without ever ending its line outgrows memory: that ends its capture,
    // as a read error does, and not the service.
  }
  return 0;  // `reader` closes the pipe
}

}  // namespace

std::uint32_t StartLogReader(UniqueHandle read_end, std::shared_ptr<LogStore> store) {
  auto reader = std::make_unique<Reader>(Reader{std::move(read_end), std::move(store)});
  // Not joined: the thread ends with its core's output.
  UniqueHandle thread(CreateThread(nullptr, 0, ReaderThread, reader.get(), 0, nullptr));
  if (!thread) return GetLastError();
  reader.release();  // the thread owns it now
  return 0;
}

}  // namespace orvalink::hub
