// Times verification and the start of a core against the platform's bare equivalents:
//   verification_bench FILE CORE DEEP_CORE
// FILE: a large file to hash; CORE: the stand-in core; DEEP_CORE: a copy of it ten folders deep.
// Prints one figure per line.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/core_operations.h"
#include "os/way_trust.h"
#include "os/verification.h"
#include "pure/blocking_lane.h"
#include "unique_resource.h"
#include "utf16.h"

namespace {

using namespace orvalink::hub;
using orvalink::UniqueHandle;
using orvalink::WideToUtf8;
using Clock = std::chrono::steady_clock;

// Median of `runs` timings of `work`, in seconds.
double Median(int runs, const std::function<void()>& work) {
  // The middle element after sorting: 5 runs give index 2, the third smallest. An even count would
  // give the upper of the two middle times, and `runs` must be at least 1.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The platform's own speed: CNG over the file read in 1 MiB blocks, nothing else.
std::string BareCngDigest(const std::wstring& path) {
  const UniqueHandle owned_file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  const HANDLE file = owned_file.get();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  // With no hash object buffer passed in, CNG allocates the memory itself, and BCryptDestroyHash
  // frees it.
  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  std::vector<unsigned char> buffer(1 << 20);
  DWORD read = 0;
  // At the end of the file ReadFile succeeds with 0 bytes read, which is what ends the loop. The
  // last block is usually shorter than the buffer, so only `read` bytes are hashed.
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read > 0) {
    BCryptHashData(hash, buffer.data(), read, 0);
  }
  unsigned char digest[32];
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  // The hash has to go before the provider it was created from is closed.
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  // Room for 64 digits and the terminator. Each snprintf writes two digits and a zero that the
  // next one overwrites; the last starts at index 62 and leaves its zero at 64. The padding in
  // %02x keeps byte 0x0a as "0a".
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Times CreateProcessW alone, in seconds. The clock stops before the wait, which is there so that
// the child has exited before the caller goes on to its next round.
double BareProcessCreation(const std::wstring& core) {
  std::wstring command_line = L"\"" + core + L"\" script:exit=0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  auto start = Clock::now();
  CreateProcessW(core.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                 nullptr, &startup, &info);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const UniqueHandle process(info.hProcess), thread(info.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  return seconds;
}

// What the way check costs on the core at `path` (UTF-8): the whole way's security read (the
// rule), beside its own folder's alone (the rule that held before), in alternating rounds so that
// both see the same machine; the medians in seconds, or nothing when the way is not trusted.
struct WayCheckCost {
  double own_folder;
  double way;
};
std::optional<WayCheckCost> MeasureWayCheck(const std::string& path, const std::string& digest, int runs) {
  std::vector<double> folder_only, way;
  for (int i = 0; i < runs; ++i) {
    // Verified afresh in each round but outside both timings. The result holds the open file and
    // folder handles that both checks read from, so it has to outlive them.
    Verification verified = VerifyProgram(path, digest);
    if (!verified.accepted || verified.folders.empty()) return std::nullopt;
    auto start = Clock::now();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Reads owner and access list through the handle of the last folder in the list. The system
    // allocates the descriptor, so it is freed with LocalFree, and that cost is part of the
    // timing.
    GetSecurityInfo(verified.folders.back().get(), SE_FILE_OBJECT,
                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                    &descriptor);
    // WayDistrust and RefusalForWayTo report a reason against trust, so an empty result means
    // trusted, hence the negations.
    const bool folder_trusted = !WayDistrust(descriptor, WayPlace::kFolder, TrustedAccounts());
    LocalFree(descriptor);
    folder_only.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    const bool way_trusted = !RefusalForWayTo(verified.file.get(), verified.folders);
    way.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // One refusal in any round drops the whole measurement, so the medians come only from checks
    // that passed.
    if (!folder_trusted || !way_trusted) return std::nullopt;
  }
  std::sort(folder_only.begin(), folder_only.end());
  std::sort(way.begin(), way.end());
  return WayCheckCost{folder_only[folder_only.size() / 2], way[way.size() / 2]};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: verification_bench FILE CORE DEEP_CORE\n");
    return 2;
  }
  const std::wstring file = argv[1], core = argv[2];
  const std::string file_utf8 = *WideToUtf8(file), core_utf8 = *WideToUtf8(core), deep_utf8 = *WideToUtf8(argv[3]);
  const int runs = 5;

  std::string digest = BareCngDigest(file);
  if (DigestOfFile(file_utf8) != digest) {
    std::fprintf(stderr, "verification and the bare CNG loop disagree on the digest\n");
    return 1;
  }
  double verify = Median(runs, [&] { VerifyProgram(file_utf8, digest); });
  double bare = Median(runs, [&] { BareCngDigest(file); });
  std::printf("verification_seconds %.4f\n", verify);
  std::printf("bare_cng_seconds %.4f\n", bare);

  const std::string core_digest = DigestOfFile(core_utf8);
  BlockingLane slot_turns(1);
  CoreOperations operations(slot_turns, core_digest);
  std::vector<double> starts, creations;
  for (int i = 0; i < 2 * runs + 1; ++i) {
    operations.Stop();
    auto start = Clock::now();
    operations.Start(core_utf8, "script:exit=0");
    starts.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    creations.push_back(BareProcessCreation(core));
  }
  operations.Stop();
  std::sort(starts.begin(), starts.end());
  std::sort(creations.begin(), creations.end());
  double verify_core = Median(2 * runs + 1, [&] { VerifyProgram(core_utf8, core_digest); });
  const auto shallow = MeasureWayCheck(core_utf8, core_digest, 4 * runs + 1);
  const auto deep = MeasureWayCheck(deep_utf8, core_digest, 4 * runs + 1);
  if (!shallow || !deep) {
    std::fprintf(stderr, "the way to a core is not trusted: the start figures mean nothing\n");
    return 1;
  }
  std::printf("start_seconds %.4f\n", starts[starts.size() / 2]);
  std::printf("folder_check_seconds %.6f\n", shallow->own_folder);
  std::printf("way_check_seconds %.6f\n", shallow->way);
  std::printf("deep_folder_check_seconds %.6f\n", deep->own_folder);
  std::printf("deep_way_check_seconds %.6f\n", deep->way);
  std::printf("core_verification_seconds %.4f\n", verify_core);
  std::printf("bare_create_process_seconds %.4f\n", creations[creations.size() / 2]);
  return 0;
}
