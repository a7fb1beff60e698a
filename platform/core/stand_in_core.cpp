// A stand-in for the core program: writes UTF-8 lines to standard error as its one argument asks.
//
// An argument that starts with "script:" is a list of steps separated by ';':
//   line=TEXT      TEXT and LF             crlf=TEXT     TEXT, CR and LF
//   tail=TEXT      TEXT without LF         empty         an empty line
//   lines=N        "line 1" to "line N"    invalid-utf8  a line that is not valid UTF-8
//   wide=N         a line of N "x"s
//   pid            "pid N"                 sleep=MS      pause
//   exit=N         end with exit code N    forever       run until terminated
//   stream=MS      a numbered line every MS milliseconds, until terminated
//   module         "module PATH": the path of its own image, as the system gives it
//   unending       bytes without a line feed, until terminated or nobody reads them
//   heir=MS        leaves a copy of itself behind that holds its standard error for MS milliseconds
// Any other argument list is echoed: "argc N", then "arg I: VALUE" for each argument after the
// program name, as the Microsoft C runtime splits the command line.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "unique_resource.h"
#include "utf16.h"

namespace {

bool Write(std::string_view bytes) {
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

unsigned long Number(std::string_view text) { return std::strtoul(std::string(text).c_str(), nullptr, 10); }

void RunStep(std::string_view step) {
  auto eq = step.find('=');
  std::string_view verb = step.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view{} : step.substr(eq + 1);

  if (verb == "line") {
    Write(std::string(value) + "\n");
  } else if (verb == "crlf") {
    Write(std::string(value) + "\r\n");
  } else if (verb == "tail") {
    Write(value);
  } else if (verb == "empty") {
    Write("\n");
  } else if (verb == "lines") {
    for (unsigned long i = 1, n = Number(value); i <= n; ++i) Write("line " + std::to_string(i) + "\n");
  } else if (verb == "wide") {
    Write(std::string(Number(value), 'x') + "\n");
  } else if (verb == "invalid-utf8") {
    Write("bad \xff\xfe line\n");
  } else if (verb == "pid") {
    Write("pid " + std::to_string(GetCurrentProcessId()) + "\n");
  } else if (verb == "sleep") {
    Sleep(Number(value));
  } else if (verb == "exit") {
    ExitProcess(Number(value));
  } else if (verb == "forever") {
    Sleep(INFINITE);
  } else if (verb == "stream") {
    for (unsigned long i = 1;; ++i) {
      Write("tick " + std::to_string(i) + "\n");
      Sleep(Number(value));
    }
  } else if (verb == "module") {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    Write("module " + orvalink::WideToUtf8Replacing(path) + "\n");
  } else if (verb == "heir") {
    // As a core that starts a program of its own: the program inherits standard error and
    // outlives the core.
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring command = L"\"" + self + L"\" script:sleep=" + std::wstring(value.begin(), value.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      Write("stand-in core: no heir, error " + std::to_string(GetLastError()) + "\n");
      ExitProcess(2);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  } else if (verb == "unending") {
    const std::string chunk(65536, 'x');
    while (Write(chunk)) {
    }
    ExitProcess(3);
  } else {
    Write("stand-in core: unknown step '" + std::string(step) + "'\n");
    ExitProcess(2);
  }
}

}  // namespace

int wmain() {
  int argc = 0;
  orvalink::UniqueLocal split(CommandLineToArgvW(GetCommandLineW(), &argc));
  auto* argv = static_cast<wchar_t**>(split.get());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(orvalink::WideToUtf8Replacing(argv[i]));

  constexpr std::string_view kScript = "script:";
  if (args.size() == 1 && args[0].starts_with(kScript)) {
    std::string_view script = std::string_view(args[0]).substr(kScript.size());
    while (!script.empty()) {
      auto end = script.find(';');
      RunStep(script.substr(0, end));
      script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    }
    return 0;
  }

  Write("argc " + std::to_string(args.size()) + "\n");
  for (size_t i = 0; i < args.size(); ++i) Write("arg " + std::to_string(i + 1) + ": " + args[i] + "\n");
  return 0;
}
