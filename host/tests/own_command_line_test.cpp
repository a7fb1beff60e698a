/*
 * Checks how the host splits its own command line into UTF-8 arguments and how it forwards a link
 * from there to another window. Each case routes the host's GetCommandLineW import to a fake that
 * returns the case's text, then calls the function under test. The forwarding cases aim at a real
 * window in this process, whose procedure copies every WM_COPYDATA into a shared list. That list
 * is emptied before each call and read straight after it.
 */
#include "own_command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "import_patch.h"
#include "single_instance.h"

namespace orvalink::host {
namespace {

using testing::ImportPatch;

// The command line the host reads while a case runs.
const wchar_t* command_line_text = L"";
// The real function returns a non-const pointer, hence the cast. The texts are string literals, so
// whoever reads them must not write to them.
LPWSTR WINAPI FakeGetCommandLineW() { return const_cast<LPWSTR>(command_line_text); }

// Puts one text in place as the host's command line. Only the pointer is kept, in a variable
// shared by all objects of this type, so the text must outlive its use and a later object replaces
// an earlier one's text.
class CommandLine {
 public:
  explicit CommandLine(const wchar_t* text)
      : patch_("kernel32.dll", "GetCommandLineW", reinterpret_cast<const void*>(&FakeGetCommandLineW)) {
    command_line_text = text;
  }
  bool applied() const { return patch_.applied(); }

 private:
  ImportPatch patch_;
};

// A lone surrogate has no UTF-8 form, so its argument comes back empty but keeps its place: "one
// \xD800x three" gives "one", "", "three", and the later positions do not shift.
TEST(CommandLineArgumentsTest, ArgumentsAfterTheProgramPathInOrderWithUnconvertibleOnesEmptyInPlace) {
  struct Case {
    const char* name;
    const wchar_t* command_line;
    std::vector<std::string> expected;
  } cases[] = {
      {"no arguments", L"\"C:\\Orvalink\\Orvalink.exe\"", {}},
      {"word, quoted text with a space, empty quoted", L"Orvalink.exe a \"b c\" \"\"", {"a", "b c", ""}},
      {"unpaired surrogate in the middle", L"Orvalink.exe one \xD800x three", {"one", "", "three"}},
      {"non-ASCII link", L"Orvalink.exe orvalink://caf\u00e9", {"orvalink://caf\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    CommandLine command_line(c.command_line);
    ASSERT_TRUE(command_line.applied());
    EXPECT_EQ(CommandLineArguments(), c.expected) << c.name;
  }
}

// What a window received as link messages.
struct Received {
  WPARAM wparam;
  ULONG_PTR data_kind;
  DWORD size;
  std::string bytes;
};
std::vector<Received> received;

LRESULT CALLBACK ReceiverProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // The data belongs to the sender and is valid only while the message is handled, so it is
    // copied here. Taking the length from cbData keeps a terminating zero in the copy, where the
    // tests can see it.
    received.push_back(
        {wparam, data->dwData, data->cbData, std::string(static_cast<const char*>(data->lpData), data->cbData)});
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The result of the registration is not checked here: without the class, CreateWindowExW returns
// null, which the test asserts on.
HWND CreateReceiver() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ReceiverProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"OrvalinkLinkReceiver";
  RegisterClassW(&window_class);
  return CreateWindowExW(0, L"OrvalinkLinkReceiver", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// A lone argument is not sent even when it is a link, and ":/" or "//" do not count as the
// separator "://". Unlike CommandLineArguments, which empties an argument with a lone surrogate,
// forwarding keeps it and puts U+FFFD, the bytes EF BF BD, in the surrogate's place.
TEST(ForwardLinkArgumentTest, SendsOnlyTheFirstArgumentHoldingTheSchemeSeparatorOfSeveral) {
  struct Case {
    const char* name;
    const wchar_t* command_line;
    std::optional<std::string> link;  // the bytes before the terminating zero
  } cases[] = {
      {"no argument", L"Orvalink.exe", std::nullopt},
      {"one argument, even a link", L"Orvalink.exe orvalink://open", std::nullopt},
      {"first of two links", L"Orvalink.exe --flag orvalink://open?id=1 https://second", "orvalink://open?id=1"},
      {"exactly three characters", L"Orvalink.exe ab :// orvalink://later", "://"},
      {"separator anywhere in the argument", L"Orvalink.exe x see:https://y", "see:https://y"},
      {"none qualifying", L"Orvalink.exe one two :/ //", std::nullopt},
      {"non-ASCII link", L"Orvalink.exe x orvalink://caf\u00e9", "orvalink://caf\xC3\xA9"},
      {"unpaired surrogate becomes the replacement character", L"Orvalink.exe x orvalink://\xD800z",
       "orvalink://\xEF\xBF\xBDz"},
  };
  HWND receiver = CreateReceiver();
  ASSERT_NE(receiver, nullptr);
  for (const Case& c : cases) {
    CommandLine command_line(c.command_line);
    ASSERT_TRUE(command_line.applied());
    received.clear();
    ForwardLinkArgument(receiver);
    if (!c.link) {
      EXPECT_TRUE(received.empty()) << c.name << ": a link message was sent";
      continue;
    }
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(received.size(), 1u) << c.name << ": expected exactly one link message";
    const Received& message = received[0];
    EXPECT_EQ(message.wparam, reinterpret_cast<WPARAM>(receiver)) << c.name << ": wParam is not the receiver";
    EXPECT_EQ(message.data_kind, 1026u) << c.name;
    // The terminating zero is counted too: "://" travels as 4 bytes.
    EXPECT_EQ(message.size, c.link->size() + 1) << c.name << ": cbData is not the link's byte count plus one";
    EXPECT_EQ(message.bytes, *c.link + '\0') << c.name;
  }
  DestroyWindow(receiver);
}

}  // namespace
}  // namespace orvalink::host
