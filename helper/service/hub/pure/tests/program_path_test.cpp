#include "pure/program_path.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalink::hub {
namespace {

TEST(ProgramPath, OnlyLocalFormsAreOpened) {
  struct Case {
    const char* path;
    bool local;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Orvalink\\core.exe", true},
      {"c:/core.exe", true},
      {"C:core.exe", true},
      {"core.exe", true},
      {"..\\core.exe", true},
      {"\\core.exe", true},
      {"/core.exe", true},
      {"\\\\?\\C:\\core.exe", true},
      {"", true},
      {"\\\\server\\share\\core.exe", false},
      {"//server/share/core.exe", false},
      {"/\\server\\share", false},
      {"\\\\?\\UNC\\server\\share\\core.exe", false},
      {"\\\\.\\C:\\core.exe", false},
      {"\\\\.\\pipe\\x", false},
      {"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\x", false},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\core.exe", false},
      {"\\\\?\\C:", false},
      {"\\??\\C:\\core.exe", false},
      {"/?"
       "?/C:/core.exe",
       false},  // split: "??/" would be a trigraph
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalFilePath(c.path), c.local) << c.path;
}

TEST(ProgramPath, LongPrefixGoesWhereThePlainFormNamesTheSameFile) {
  struct Case {
    const wchar_t* final_path;
    const wchar_t* plain;
  };
  const std::wstring long_name = L"\\\\?\\C:\\" + std::wstring(300, L'a') + L"\\core.exe";
  const Case cases[] = {
      {L"\\\\?\\C:\\Program Files\\Orvalink\\core.exe", L"C:\\Program Files\\Orvalink\\core.exe"},
      {L"\\\\?\\Z:\\tmp\\core.exe", L"Z:\\tmp\\core.exe"},
      {long_name.c_str(), long_name.c_str()},
      {L"\\\\?\\C:\\trailing dot.\\core.exe", L"\\\\?\\C:\\trailing dot.\\core.exe"},
      {L"\\\\?\\C:\\trailing space \\core.exe", L"\\\\?\\C:\\trailing space \\core.exe"},
      {L"\\\\?\\C:\\dir\\nul.exe", L"\\\\?\\C:\\dir\\nul.exe"},
      {L"\\\\?\\C:\\COM1\\core.exe", L"\\\\?\\C:\\COM1\\core.exe"},
      {L"\\\\?\\UNC\\server\\share\\core.exe", L"\\\\?\\UNC\\server\\share\\core.exe"},
      {L"C:\\already plain.exe", L"C:\\already plain.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainFormOf(c.final_path), c.plain) << c.final_path;
}

}  // namespace
}  // namespace orvalink::hub
