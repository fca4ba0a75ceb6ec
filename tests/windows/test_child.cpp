// A child program for the process tests: shows what it received from its parent.
//   test_child argv <args...>  one line per argument, as hex of its UTF-8 bytes; exit code = count
//   test_child cwd             the working directory
//   test_child stdin           how many bytes standard input held until its end
//   test_child window          whether the parent asked to hide the main window
//   test_child sleep           sleeps a minute
//   test_child ownpath         its own program path as the app finds it
//   test_child say <out> <err> <code>  writes out to standard output and err to standard error
//                              as given, exits with code
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/program_path.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Line feeds as written, so the parent compares bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"argv") {
    for (int i = 2; i < argc; ++i) {
      for (unsigned char c : utf8(argv[i])) std::printf("%02x", c);
      std::printf("\n");
    }
    return argc - 2;
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    std::printf("%s\n", utf8(dir).c_str());
    return 0;
  }
  if (mode == L"stdin") {
    std::size_t total = 0;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      total += n;
    }
    std::printf("%zu\n", total);
    return 0;
  }
  if (mode == L"window") {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    const bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
    std::printf("%s\n", hidden ? "hidden" : "default");
    return 0;
  }
  if (mode == L"ownpath") {
    const auto path = tessaril::app::platform::ownProgramPath();
    std::printf("%s\n", path ? path->c_str() : path.error().message().c_str());
    return path ? 0 : 1;
  }
  if (mode == L"say" && argc == 5) {
    _setmode(_fileno(stderr), _O_BINARY);
    std::fputs(utf8(argv[2]).c_str(), stdout);
    std::fputs(utf8(argv[3]).c_str(), stderr);
    return _wtoi(argv[4]);
  }
  if (mode == L"sleep") {
    Sleep(60000);
    return 0;
  }
  return 100;
}
