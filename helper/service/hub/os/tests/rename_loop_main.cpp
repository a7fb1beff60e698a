// A local attacker's folder swap, from the Windows side:  rename_loop FOLDER OTHER STOP_FILE
// Again and again, parks FOLDER (a folder on the way to a genuine core) as FOLDER.parked, moves
// OTHER (a folder of the same shape holding another program) into its place, and puts both
// back; until STOP_FILE exists. Every rename is MoveFileW. At the end it prints one line:
//   swaps=N renamed=N sharing_violation=N access_denied=N other_failures=N last_other_error=E
// counting the renames of FOLDER's name (away from it) by outcome. The renames back always
// end up made: the loop retries them, so the folders are where they began when it ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Counts {
  unsigned long swaps = 0, renamed = 0, sharing_violation = 0, access_denied = 0, other_failures = 0;
  DWORD last_other_error = 0;
};

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A rename of the folder that starts go through: the one a start in flight must make fail.
bool MoveAway(const std::wstring& from, const std::wstring& to, Counts& counts) {
  if (MoveFileW(from.c_str(), to.c_str())) {
    ++counts.renamed;
    return true;
  }
  DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION) {
    ++counts.sharing_violation;
  } else if (error == ERROR_ACCESS_DENIED) {
    ++counts.access_denied;
  } else {
    ++counts.other_failures;
    counts.last_other_error = error;
  }
  return false;
}

// A rename that restores the layout; a start may hold it up for a while, never for ever.
void MoveBack(const std::wstring& from, const std::wstring& to) {
  while (!MoveFileW(from.c_str(), to.c_str())) Sleep(1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rename_loop FOLDER OTHER STOP_FILE\n");
    return 2;
  }
  const std::wstring folder = argv[1], other = argv[2], stop_file = argv[3];
  const std::wstring parked = folder + L".parked";
  Counts counts;
  while (!Exists(stop_file)) {
    if (!MoveAway(folder, parked, counts)) continue;
    MoveBack(other, folder);
    // A start may be hashing the other program under the genuine one's name: that fails too.
    while (!MoveAway(folder, other, counts) && !Exists(stop_file)) {
    }
    if (Exists(folder)) MoveBack(folder, other);
    MoveBack(parked, folder);
    ++counts.swaps;
    // The genuine core in place for a moment, so that some starts of it go through the race.
    Sleep(1);
  }
  std::printf("swaps=%lu renamed=%lu sharing_violation=%lu access_denied=%lu other_failures=%lu last_other_error=%lu\n",
              counts.swaps, counts.renamed, counts.sharing_violation, counts.access_denied, counts.other_failures,
              counts.last_other_error);
  return 0;
}
