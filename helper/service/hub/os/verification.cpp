#include "os/verification.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "os/final_path.h"
#include "pure/processor_share.h"
#include "pure/program_path.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

// One read, then one turn at the processors to hash it: a few hundred microseconds.
constexpr DWORD kReadSize = 64 * 1024;
// Asking whether the caller is still there costs a system call: once a mebibyte hashed.
constexpr unsigned kChunksBetweenAsking = 16;
constexpr size_t kDigestSize = 32;

BCRYPT_ALG_HANDLE Sha256Provider() {
  // Opened once for the process: the provider is thread-safe and costly to open.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) handle = nullptr;
    return handle;
  }();
  return provider;
}

class Sha256 {
 public:
  Sha256() {
    if (Sha256Provider()) BCryptCreateHash(Sha256Provider(), &hash_, nullptr, 0, nullptr, 0, 0);
  }
  ~Sha256() {
    if (hash_) BCryptDestroyHash(hash_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return hash_ != nullptr; }
  bool Update(const unsigned char* data, ULONG size) {
    return BCRYPT_SUCCESS(BCryptHashData(hash_, const_cast<PUCHAR>(data), size, 0));
  }
  std::string FinishHex() {
    std::array<unsigned char, kDigestSize> digest{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest.data(), kDigestSize, 0))) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * kDigestSize);
    for (unsigned char byte : digest) {
      hex.push_back(kHex[byte >> 4]);
      hex.push_back(kHex[byte & 0x0F]);
    }
    return hex;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// A regular file on a local volume, or nothing. Pipes, devices and shares are never read: a
// pipe server that never writes would hold the request for ever, and whoever answers on a share
// or a pipe would act with the service's identity.
UniqueHandle OpenForVerification(std::string_view path) {
  // A NUL would cut the wide path short and name another file; a quote or a control character
  // names no file at all.
  if (!CanNameFile(path) || !IsLocalFilePath(path)) return {};
  // Others may read the file while we hold it, but not write, rename or delete it. Whatever
  // answers the open may identify the service's account but never act as it.
  UniqueHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!file || GetFileType(file.get()) != FILE_TYPE_DISK) return {};
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {};
  }
  return file;
}

// Every hash in the process shares these: all processors but one, which stays for the threads
// that serve connections. Never destroyed: a hash may still run while the process exits.
ProcessorShare& HashingShare() {
  static auto* share = new ProcessorShare([] {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return std::max<DWORD>(system.dwNumberOfProcessors, 2) - 1;
  }());
  return *share;
}

// The empty text also when `still_wanted` says no: the caller has gone, and hashing on would
// only spend the machine for nobody. Reads happen outside a turn: a read that never returns
// holds its own thread, never a slot. With `only_of_size`, nothing (std::nullopt) for a file of
// another size as opened, or once more than that has been read from it.
std::optional<std::string> DigestOfOpenFile(HANDLE file, const StillWanted& still_wanted,
                                            std::optional<std::uint64_t> only_of_size = std::nullopt) {
  Sha256 sha;
  if (!sha.ok()) return std::string{};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return std::string{};
  std::uint64_t left = static_cast<std::uint64_t>(size.QuadPart);
  if (only_of_size && left != *only_of_size) return std::nullopt;
  std::uint64_t total = 0;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  for (unsigned chunk = 1;; ++chunk) {
    if (still_wanted && chunk % kChunksBetweenAsking == 0 && !still_wanted()) return std::string{};
    DWORD read = 0;
    if (!ReadFile(file, buffer.get(), kReadSize, &read, nullptr)) return std::string{};
    if (read == 0) break;
    total += read;
    if (only_of_size && total > *only_of_size) return std::nullopt;
    left -= std::min<std::uint64_t>(left, read);
    const auto turn = HashingShare().Take(left);
    if (!sha.Update(buffer.get(), read)) return std::string{};
  }
  return sha.FinishHex();
}

}  // namespace

std::string DigestOfFile(std::string_view path) {
  UniqueHandle file = OpenForVerification(path);
  return file ? *DigestOfOpenFile(file.get(), {}) : std::string{};
}

std::optional<std::uint64_t> SizeOfFile(std::string_view path) {
  if (!CanNameFile(path) || !IsLocalFilePath(path)) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA entry{};
  if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &entry) ||
      (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

std::string RefusalMessage(std::string_view computed_digest, std::string_view expected_digest) {
  std::string message = "The SHA256 hash of the program requesting execution is: ";
  message += computed_digest;
  message += ". The helper program only allows execution of applications with the SHA256 hash: ";
  message += expected_digest;
  message += '.';
  return message;
}

Verification VerifyProgram(std::string_view path, std::string_view expected_digest, const StillWanted& still_wanted,
                           std::optional<std::uint64_t> only_of_size) {
  Verification verdict;
  // A start that waited its turn while its caller went: the file is neither opened nor hashed,
  // or starts queued by callers that have gone would keep the lane hashing for nobody.
  if (still_wanted && !still_wanted()) {
    verdict.refusal = RefusalMessage("", expected_digest);
    return verdict;
  }
  verdict.file = OpenForVerification(path);
  // A file whose way cannot be held is refused unhashed: what would start is not sure to be it.
  if (verdict.file) {
    if (auto way = HoldWayTo(verdict.file.get())) {
      verdict.folders = std::move(*way);
    } else {
      verdict.file.reset();
    }
  }
  // The size that decided where the start is hashed may have been another file's, or the file
  // may grow as it is read: what is hashed here is what was opened, and no more than that size.
  std::optional<std::string> digest =
      verdict.file ? DigestOfOpenFile(verdict.file.get(), still_wanted, only_of_size) : std::string{};
  if (!digest) {
    verdict = Verification{};
    verdict.other_size = true;
    return verdict;
  }
  const std::string& computed = *digest;
  if (!computed.empty() && computed == expected_digest) {
    verdict.accepted = true;
  } else {
    verdict.file.reset();
    verdict.folders.clear();
    verdict.refusal = RefusalMessage(computed, expected_digest);
  }
  return verdict;
}

}  // namespace orvalink::hub
