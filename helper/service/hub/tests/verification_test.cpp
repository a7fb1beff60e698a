#include "verification.h"

#include <gtest/gtest.h>

#include "core_operations.h"
#include "test_files.h"

namespace orvalink::hub {
namespace {

using fixtures::ScratchFolder;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(Verification, DigestIsTheStandardSha256WhateverTheChunking) {
  struct Case {
    size_t size;
    const char* sha256;
  };
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {4096, "d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca"},
      {4097, "a16560d668b843fb3be99ace41dbd18471f342bd3255a1d21204b35e43f74436"},
      {3 * 1024 * 1024 + 5, "b01669d77761c4dfdfc8fb927821087bcf5c9ef1f917c4f1f8504e529f19edab"},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    std::string path = folder.Write(L"data-" + std::to_wstring(c.size) + L".bin", Pattern(c.size));
    EXPECT_EQ(DigestOfFile(path), c.sha256) << c.size << " bytes";
    EXPECT_TRUE(VerifyProgram(path, c.sha256).accepted) << c.size << " bytes";
  }
}

TEST(Verification, RefusalNamesBothDigestsComputedFirst) {
  ScratchFolder folder;
  std::string path = folder.Write(L"other.exe", "not the core");
  const std::string expected(64, 'a');
  Verification verdict = VerifyProgram(path, expected);
  EXPECT_FALSE(verdict.accepted);
  EXPECT_FALSE(verdict.file) << "a refused file must not stay open";
  EXPECT_EQ(verdict.refusal, "The SHA256 hash of the program requesting execution is: " + DigestOfFile(path) +
                                 ". The helper program only allows execution of applications with the SHA256 hash: " +
                                 expected + ".");
}

TEST(Verification, UnreadablePathsGiveTheRefusalWithAnEmptyDigest) {
  ScratchFolder folder;
  std::string existing = folder.Write(L"core.exe", "bytes");
  const std::string expected = DigestOfFile(existing);
  const std::string unreadable[] = {
      fixtures::ToUtf8(folder.path()) + "\\missing.exe",
      fixtures::ToUtf8(folder.path()),  // a directory
      "",
      existing + std::string("\0.txt", 5),  // would name `existing` if the NUL cut it short
      "bad|name?.exe",
  };
  for (const std::string& path : unreadable) {
    EXPECT_EQ(DigestOfFile(path), "") << path;
    Verification verdict = VerifyProgram(path, expected);
    EXPECT_FALSE(verdict.accepted) << path;
    EXPECT_EQ(verdict.refusal, RefusalMessage("", expected)) << path;
  }
}

TEST(Verification, UpperCaseExpectedDigestNeverMatches) {
  ScratchFolder folder;
  std::string path = folder.Write(L"core.exe", "bytes");
  std::string upper = DigestOfFile(path);
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(VerifyProgram(path, upper).accepted);
}

TEST(Verification, AcceptedFileCannotBeChangedUntilReleased) {
  ScratchFolder folder;
  std::string path = folder.Write(L"core.exe", "the verified bytes");
  std::wstring wide = folder.path() + L"\\core.exe";
  {
    Verification verdict = VerifyProgram(path, DigestOfFile(path));
    ASSERT_TRUE(verdict.accepted);
    HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "the verified file could be opened for writing";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(wide.c_str())) << "the verified file could be deleted";
    EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".moved").c_str())) << "the verified file could be renamed";
    // Readers are welcome.
    HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "the file stayed locked after the verdict was dropped";
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(Verification, ProgramVerifiesWhileACoreRunsFromTheSameFile) {
  const std::string core = fixtures::StandInCorePath();
  const std::string digest = DigestOfFile(core);
  ASSERT_EQ(digest.size(), 64u);
  CoreOperations operations(digest);
  ASSERT_EQ(operations.Start(core, "script:forever"), "");
  EXPECT_EQ(DigestOfFile(core), digest);
  EXPECT_TRUE(VerifyProgram(core, digest).accepted);
  operations.Stop();
}

}  // namespace
}  // namespace orvalink::hub
