/*
 * Reads the process's command line from Windows as UTF-16 and converts each argument to UTF-8,
 * bypassing the argv that main receives in the ANSI code page.
 */
#include "command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

namespace qv::win32 {

namespace {

struct LocalFreeDeleter {
  void operator()(LPWSTR* p) const { ::LocalFree(p); }
};

}  // namespace

std::string utf8FromUtf16(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') {
    return {};
  }
  // The first call only measures. Passing -1 as the length counts the terminating NUL, so "abc"
  // gives 4 and is cut back to 3 at the end.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                                           nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string utf8(static_cast<size_t>(length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8.data(), length, nullptr,
                            nullptr) <= 0) {
    return {};
  }
  utf8.resize(static_cast<size_t>(length) - 1);  // the terminating NUL
  return utf8;
}

std::vector<std::string> commandLineArgumentsUtf8() {
  int count = 0;
  // The array and its strings are one allocation, so a single LocalFree releases both.
  std::unique_ptr<LPWSTR, LocalFreeDeleter> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  if (!argv) {
    return arguments;
  }
  for (int i = 1; i < count; ++i) {
    arguments.push_back(utf8FromUtf16(argv.get()[i]));
  }
  return arguments;
}

}  // namespace qv::win32
