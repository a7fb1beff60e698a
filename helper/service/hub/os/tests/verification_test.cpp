#include "os/verification.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "os/core_operations.h"
#include "pure/blocking_lane.h"
#include "test_files.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

using fixtures::ScratchFolder;

// The period of 251 does not divide the block sizes used in reading, so a chunk lost, repeated or
// swapped changes the digest. Byte 4096, for example, is 4096 % 251 = 80 and not 0 again.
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
  // With reads of 64 KiB, the empty file ends at the first read, 4096 and 4097 bytes fit in one,
  // and the last size takes 48 full reads and one of 5 bytes.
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

// This file is opened and hashed to the end, so the refusal carries a real digest, unlike the
// refusals for paths that never open.
TEST(Verification, RefusalNamesBothDigestsComputedFirst) {
  ScratchFolder folder;
  std::string path = folder.Write(L"other.exe", "not the core");
  const std::string expected(64, 'a');
  Verification verdict = VerifyProgram(path, expected);
  EXPECT_FALSE(verdict.accepted);
  EXPECT_FALSE(verdict.file) << "a refused file must not stay open";
  EXPECT_EQ(verdict.refusal,
            "The SHA256 hash of the program requesting execution is: " + DigestOfFile(path) +
                ". The helper program only allows execution of applications with the SHA256 hash: " + expected + ".");
}

// Asked only for a file of one size (the genuine core's), a file of another size as opened is
// neither hashed nor refused, whatever size its name had when it was looked at before.
TEST(Verification, OnlyOfASizeAFileOfAnotherIsNeitherHashedNorRefused) {
  ScratchFolder folder;
  const std::string content = "the genuine bytes";
  std::string path = folder.Write(L"core.exe", content);
  const std::string digest = DigestOfFile(path);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> only_of_size;
    std::string expected;  // the digest asked for
    bool accepted, other_size;
  } cases[] = {
      {"of the size asked, genuine", content.size(), digest, true, false},
      {"of the size asked, another digest", content.size(), std::string(64, 'a'), false, false},
      {"larger than asked", content.size() - 1, digest, false, true},
      {"smaller than asked", content.size() + 1, digest, false, true},
      {"no size asked", std::nullopt, digest, true, false},
  };
  for (const Case& c : cases) {
    Verification verdict = VerifyProgram(path, c.expected, {}, c.only_of_size);
    EXPECT_EQ(verdict.accepted, c.accepted) << c.what;
    EXPECT_EQ(verdict.other_size, c.other_size) << c.what;
    if (c.other_size) {
      EXPECT_EQ(verdict.refusal, "") << c.what;
      EXPECT_FALSE(verdict.file) << c.what << ": a file of another size must not stay open";
    }
  }
}

TEST(Verification, UnreadablePathsGiveTheRefusalWithAnEmptyDigest) {
  ScratchFolder folder;
  std::string existing = folder.Write(L"core.exe", "bytes");
  const std::string expected = DigestOfFile(existing);
  // The explicit length of 5 keeps the NUL in the fourth path; taken as a plain C string, the
  // literal would end before its first character.
  const std::string unreadable[] = {
      WideToUtf8Replacing(folder.path()) + "\\missing.exe",
      WideToUtf8Replacing(folder.path()),  // a directory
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

// A named pipe server that never writes. It notices any client that connects.
class SilentPipe {
 public:
  // path() reads name_, so name_ must stay declared before pipe_. The overlapped connect returns
  // at once and sets the event when a client comes. A client that connects before ConnectNamedPipe
  // is called gives ERROR_PIPE_CONNECTED and no signal, so the event is then set by hand.
  SilentPipe()
      : name_(L"orvalink-silent-" + std::to_wstring(GetCurrentProcessId())),
        pipe_(CreateNamedPipeW(path().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096, 4096,
                               0, nullptr)),
        connected_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    overlapped_.hEvent = connected_.get();
    if (!ConnectNamedPipe(pipe_.get(), &overlapped_) && GetLastError() == ERROR_PIPE_CONNECTED) {
      SetEvent(connected_.get());
    }
  }
  // A connect still pending refers to overlapped_ and its event, so the cancel is issued while
  // both members still exist.
  ~SilentPipe() { CancelIoEx(pipe_.get(), &overlapped_); }

  bool listening() const { return static_cast<bool>(pipe_); }
  // The event is a manual-reset one: asking does not clear it, and a connection once made stays on
  // record.
  bool client_connected() const { return WaitForSingleObject(connected_.get(), 0) == WAIT_OBJECT_0; }
  std::string name() const { return WideToUtf8Replacing(name_); }
  std::wstring path() const { return L"\\\\.\\pipe\\" + name_; }

 private:
  std::wstring name_;
  UniqueHandle pipe_;
  UniqueHandle connected_;
  OVERLAPPED overlapped_{};
};

// The verdict on `path`, or nothing when verification is still busy after a long while: a
// verification that waits on a silent peer would hold its request, and its thread, for ever.
std::optional<Verification> VerifyOrHang(const std::string& path, const std::string& expected) {
  // The detached thread shares the promise and holds copies of both texts, so it can still finish
  // after this function has given up and returned. A future from std::async would not do, as its
  // destructor waits for the task.
  auto verdict = std::make_shared<std::promise<Verification>>();
  std::future<Verification> done = verdict->get_future();
  std::thread([verdict, path, expected] { verdict->set_value(VerifyProgram(path, expected)); }).detach();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

TEST(Verification, AStartWhoseCallerHasGoneIsNotHashed) {
  ScratchFolder folder;
  // Smaller than the stretch between two askings: only the asking before the hash can stop it.
  std::string path = folder.Write(L"core.exe", Pattern(100000));
  const std::string expected = DigestOfFile(path);
  int asked = 0;
  // The callback counts the asking and answers no. The 100000 bytes take two reads with data and
  // one that finds the end, well short of the sixteenth chunk, where the hashing loop first asks.
  Verification verdict = VerifyProgram(path, expected, [&] { return ++asked, false; });
  EXPECT_FALSE(verdict.accepted) << "the genuine file was accepted for a caller that had gone";
  EXPECT_FALSE(verdict.file);
  EXPECT_EQ(verdict.refusal, RefusalMessage("", expected));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(VerifyProgram(path, expected, [] { return true; }).accepted) << "a caller still there";
}

TEST(Verification, SharesAndDevicesAreRefusedWithoutBeingOpened) {
  SilentPipe pipe;
  ASSERT_TRUE(pipe.listening());
  const std::string core = fixtures::StandInCorePath();
  // The expected digest is the genuine core's, so the device paths that lead to that very file
  // would be accepted if they were opened and hashed.
  const std::string digest = DigestOfFile(core);
  const std::string refused[] = {
      "\\\\.\\pipe\\" + pipe.name(),
      "//./pipe/" + pipe.name(),
      "\\\\?\\pipe\\" + pipe.name(),
      "\\??\\pipe\\" + pipe.name(),
      "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + pipe.name(),
      "\\\\127.0.0.1\\pipe\\" + pipe.name(),
      "\\\\server\\share\\core.exe",
      "//server/share/core.exe",
      "\\/server/share/core.exe",
      "\\\\?\\UNC\\server\\share\\core.exe",
      // The genuine core itself, named through the device namespace: refused by its form.
      "\\\\.\\" + core,
      "\\\\?\\GLOBALROOT\\??\\" + core,
      "\\??\\" + core,
      "\\\\.\\NUL",
  };
  for (const std::string& path : refused) {
    std::optional<Verification> verdict = VerifyOrHang(path, digest);
    ASSERT_TRUE(verdict) << path << ": verification never ended";
    EXPECT_FALSE(verdict->accepted) << path;
    EXPECT_EQ(verdict->refusal, RefusalMessage("", digest)) << path;
    EXPECT_EQ(DigestOfFile(path), "") << path;
  }
  // Asked once after the loop, which is enough because a connection made by any of the paths would
  // still show.
  EXPECT_FALSE(pipe.client_connected()) << "the service's account reached the pipe server";
  // The fixture does see a client that opens it.
  UniqueHandle client(CreateFileW(pipe.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(pipe.client_connected());
}

TEST(Verification, WhatIsNotARegularFileIsRefusedOnceOpen) {
  ScratchFolder folder;
  std::vector<std::string> refused = {"NUL", "nul.exe", WideToUtf8Replacing(folder.path())};
  // Made only under Wine, since the folder's constructor needs Wine's path conversion. It is
  // declared out here so that the FIFO lasts through the loop below.
  std::optional<fixtures::UnixFolder> unix_side;
  if (fixtures::UnixProgramsRun()) {
    // A FIFO that nobody writes: reading it would wait for ever.
    unix_side.emplace();
    fixtures::RunUnix({"/usr/bin/mkfifo", unix_side->unix_path("silent")});
    refused.push_back(WideToUtf8Replacing(unix_side->path(L"silent")));
  }
  const std::string expected(64, 'e');
  for (const std::string& path : refused) {
    std::optional<Verification> verdict = VerifyOrHang(path, expected);
    ASSERT_TRUE(verdict) << path << ": verification never ended";
    EXPECT_FALSE(verdict->accepted) << path;
    EXPECT_EQ(verdict->refusal, RefusalMessage("", expected)) << path;
  }
}

TEST(Verification, LongFormOfADrivePathIsAccepted) {
  const std::string core = fixtures::StandInCorePath();
  // The long form is made by putting the prefix before a drive path, as in \\?\C:\..., so the
  // core's path must begin with a drive letter and a colon.
  ASSERT_EQ(core.substr(1, 2), ":\\");
  EXPECT_TRUE(VerifyProgram("\\\\?\\" + core, DigestOfFile(core)).accepted);
}

// The computed digest is written with lower-case a to f and compared as plain text, so an expected
// digest has to be given in lower case.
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
    // The writer offers every kind of sharing, so what stands in its way is the share mode of the
    // handle that the verdict holds, which lets others only read.
    const UniqueHandle writer(CreateFileW(wide.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer) << "the verified file could be opened for writing";
    EXPECT_FALSE(DeleteFileW(wide.c_str())) << "the verified file could be deleted";
    EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".moved").c_str())) << "the verified file could be renamed";
    // Readers are welcome.
    const UniqueHandle reader(
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(reader);
  }
  // Sharing nothing, this open fails while any other handle still reads the file, so it also shows
  // that the verdict's own handle was closed at the end of the block.
  const UniqueHandle writer(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(writer) << "the file stayed locked after the verdict was dropped";
}

TEST(Verification, ProgramVerifiesWhileACoreRunsFromTheSameFile) {
  const std::string core = fixtures::StandInCorePath();
  const std::string digest = DigestOfFile(core);
  ASSERT_EQ(digest.size(), 64u);
  BlockingLane turns(1);  // the core slot's
  CoreOperations operations(turns, digest);
  ASSERT_EQ(operations.Start(core, "script:forever"), "");
  EXPECT_EQ(DigestOfFile(core), digest);
  EXPECT_TRUE(VerifyProgram(core, digest).accepted);
  operations.Stop();
}

}  // namespace
}  // namespace orvalink::hub
