// Runs the control server as the service does, on a port of the caller's choosing, until its
// standard input ends, and ends the cores it started with it:
//   serve_control PORT [--report-to FILE] [--fail-accept N] [--end-worker N]
// The end-to-end tests drive it from Linux with real HTTP clients. With --report-to, each line
// "report" on standard input makes it append one line to FILE (standard output reaches the
// caller only at the end, through Wine):
//   report peak_working_set=BYTES working_set=BYTES held_bytes=BYTES ping=N start=N stop=N logs=N
//          accept_pauses=N
// with the process's peak and present working set, the bytes its budget holds, how often each operation was called and
// how often the accept loop paused (each pause also writes "accept paused: <why>" on standard error).
// A line "heap" appends a line "heap ..." with what the process's heaps hold, by block size, and
// what its address space commits, by kind: where the working set went. With --fail-accept N, the accept loop meets a
// failure (an exception) at the Nth accepted connection; with --end-worker N, a worker thread ends at the Nth.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "expected_core_digest.h"
#include "os/core_operations.h"
#include "os/process_end.h"
#include "os/system_error.h"
#include "pure/byte_budget.h"
#include "server/control_server.h"
#include "server/runtime.h"

namespace {

// The service's operations, counting their calls.
class CountingOperations final : public orvalink::hub::Operations {
 public:
  explicit CountingOperations(orvalink::hub::Operations& inner) : inner_(inner) {}
  std::string Ping() override { return ++pings, inner_.Ping(); }
  using orvalink::hub::Operations::Start;
  void Start(std::string_view path, std::string_view arg, const orvalink::hub::StillWanted& still_wanted,
             orvalink::hub::Answer answer) override {
    ++starts;
    inner_.Start(path, arg, still_wanted, std::move(answer));
  }
  bool MayBeGenuine(std::string_view path) override { return inner_.MayBeGenuine(path); }
  // Counted as a start only when its file may be the core; one that proves not to be is counted
  // again on the refusal lane.
  void StartIfMayBeGenuine(std::string_view path, std::string_view arg, const orvalink::hub::StillWanted& still_wanted,
                           MaybeAnswer answer) override {
    if (!inner_.MayBeGenuine(path)) return answer(std::nullopt);
    ++starts;
    inner_.StartIfMayBeGenuine(path, arg, still_wanted, std::move(answer));
  }
  using orvalink::hub::Operations::Stop;
  void Stop(orvalink::hub::Answer answer) override {
    ++stops;
    inner_.Stop(std::move(answer));
  }
  orvalink::hub::SharedText Logs() override { return ++logs, inner_.Logs(); }

  std::atomic<unsigned> pings{0}, starts{0}, stops{0}, logs{0};
  std::atomic<unsigned> accept_pauses{0};  // not an operation: how often the accept loop paused

 private:
  orvalink::hub::Operations& inner_;
};

void WriteReport(const CountingOperations& operations, const std::string& file) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  if (std::FILE* out = std::fopen(file.c_str(), "ab")) {
    std::fprintf(out,
                 "report peak_working_set=%llu working_set=%llu held_bytes=%llu ping=%u start=%u stop=%u logs=%u "
                 "accept_pauses=%u\n",
                 static_cast<unsigned long long>(counters.PeakWorkingSetSize),
                 static_cast<unsigned long long>(counters.WorkingSetSize),
                 static_cast<unsigned long long>(orvalink::hub::HeldBytes().held()), operations.pings.load(),
                 operations.starts.load(), operations.stops.load(), operations.logs.load(),
                 operations.accept_pauses.load());
    std::fclose(out);
  }
}

// Walks every heap of the process (each locked while it is walked): its busy blocks by size, its
// free blocks, and what its regions commit; then what the address space commits, by kind.
void WriteHeapReport(const std::string& file) {
  constexpr int kClasses = 9;  // blocks up to 64 B, 256 B, 1 KiB, ... 1 MiB, and larger
  unsigned long long count[kClasses]{}, bytes[kClasses]{};
  unsigned long long free_bytes = 0, free_blocks = 0, largest_free = 0, committed = 0, overhead = 0;
  HANDLE heaps[64];
  const DWORD heap_count = std::min<DWORD>(GetProcessHeaps(64, heaps), 64);
  for (DWORD h = 0; h < heap_count; ++h) {
    if (!HeapLock(heaps[h])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[h], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_REGION) {
        committed += entry.Region.dwCommittedSize;
      } else if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        int size_class = 0;
        for (unsigned long long top = 64; size_class + 1 < kClasses && entry.cbData > top; top *= 4) ++size_class;
        ++count[size_class];
        bytes[size_class] += entry.cbData;
        overhead += entry.cbOverhead;
      } else if (!(entry.wFlags & PROCESS_HEAP_UNCOMMITTED_RANGE)) {
        ++free_blocks;
        free_bytes += entry.cbData;
        largest_free = std::max<unsigned long long>(largest_free, entry.cbData);
      }
    }
    HeapUnlock(heaps[h]);
  }
  unsigned long long private_bytes = 0, mapped_bytes = 0, image_bytes = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (auto* at = static_cast<char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT) continue;
    (region.Type == MEM_PRIVATE  ? private_bytes
     : region.Type == MEM_MAPPED ? mapped_bytes
                                 : image_bytes) += region.RegionSize;
  }
  if (std::FILE* out = std::fopen(file.c_str(), "ab")) {
    std::fprintf(out, "heap heaps=%lu committed=%llu free=%llu free_blocks=%llu largest_free=%llu overhead=%llu",
                 heap_count, committed, free_bytes, free_blocks, largest_free, overhead);
    for (int c = 0; c < kClasses; ++c) std::fprintf(out, " busy%d=%llu/%llu", c, count[c], bytes[c]);
    std::fprintf(out, " private=%llu mapped=%llu image=%llu\n", private_bytes, mapped_bytes, image_bytes);
    std::fclose(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string report_file;
  unsigned failing_accept = 0;
  unsigned ending_worker = 0;
  bool usage = argc < 2 || argc % 2 != 0;
  for (int i = 2; !usage && i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--report-to") == 0) {
      report_file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--fail-accept") == 0) {
      failing_accept = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--end-worker") == 0) {
      ending_worker = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: serve_control PORT [--report-to FILE] [--fail-accept N] [--end-worker N]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));

  // The cores this test server starts end with it, so that no test run leaves them behind. Only
  // here: the service keeps its core running when it stops. The job's one handle closes when
  // the process ends, whichever way it ends.
  if (HANDLE job = CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
      orvalink::hub::WriteErrorLine("the cores could not be tied to this server: " +
                                    orvalink::hub::SystemErrorText(GetLastError()));
    }
  }

  // Lives as long as the process: connection tasks and the operations may still use it.
  auto* runtime = new orvalink::hub::Runtime(orvalink::hub::LogicalProcessorCount());
  // Lives as long as the process: connection tasks may still hold it.
  auto* core = new orvalink::hub::CoreOperations{
      runtime->lanes().core_slot, std::string(orvalink::ExpectedCoreDigest()), orvalink::ExpectedCoreSize()};
  auto* operations = new CountingOperations(*core);

  // The test harness asks for reports and ends us by closing our standard input.
  std::thread([operations, report_file] {
    std::string line;
    char byte;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read > 0) {
      if (byte != '\n') {
        line += byte;
        continue;
      }
      if (line == "report" && !report_file.empty()) WriteReport(*operations, report_file);
      if (line == "heap" && !report_file.empty()) WriteHeapReport(report_file);
      line.clear();
    }
    orvalink::hub::EndProcessNow(0);
  }).detach();

  orvalink::hub::ServerHooks hooks;
  hooks.accept_paused = [operations](const std::string& why) {
    ++operations->accept_pauses;
    orvalink::hub::WriteErrorLine("accept paused: " + why);
  };
  if (failing_accept > 0) {
    hooks.probe = [failing_accept, accepted = 0u]() mutable {
      if (++accepted == failing_accept) throw std::bad_alloc();
    };
  } else if (ending_worker > 0) {
    // Ends a worker as Wine ends one whose stack overflows: at once, with nothing unwound.
    hooks.probe = [ending_worker, workers = runtime->workers(), accepted = 0u]() mutable {
      if (++accepted == ending_worker) boost::asio::post(workers, [] { ExitThread(1); });
    };
  }
  orvalink::hub::ControlListener listener = orvalink::hub::OpenControlListener(runtime->accept_context(), port);
  if (listener.error != 0) {
    orvalink::hub::WriteErrorLine(orvalink::hub::ListenerErrorText(port, listener.error));
    orvalink::hub::EndProcessNow(1);
  }
  const orvalink::hub::ServingEnded ended =
      orvalink::hub::ServeControl(*runtime, std::move(listener.acceptor), *operations, std::move(hooks));
  orvalink::hub::EndProcessForFailure("control server: " + ended.reason);
}
