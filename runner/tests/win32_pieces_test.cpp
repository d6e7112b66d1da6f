// Checks of the Windows-only runner pieces, cross-compiled with mingw-w64 and run under Wine:
// arguments as UTF-8 (invalid UTF-16 becomes the empty text), the program name left out, COM
// apartment and title-bar theme calls that do not fail on a window-less process.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "com_apartment.h"
#include "command_line.h"
#include "title_bar_theme.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) {
    ++failures;
  }
}

}  // namespace

int main() {
  using qv::win32::utf8FromUtf16;
  check(utf8FromUtf16(L"abc") == "abc", "ASCII stays as it is");
  check(utf8FromUtf16(L"\u0633\u0644\u0627\u0645") == "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85",
        "Persian letters become their UTF-8 bytes");
  check(utf8FromUtf16(L"\U0001F600") == "\xf0\x9f\x98\x80", "a surrogate pair becomes one character");
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  check(utf8FromUtf16(lone).empty(), "a lone surrogate makes the whole argument empty");
  check(utf8FromUtf16(L"").empty() && utf8FromUtf16(nullptr).empty(), "empty and null give empty");

  // The smoke script starts this program with: "first arg" سلام last
  const std::vector<std::string> args = qv::win32::commandLineArgumentsUtf8();
  check(args.size() == 3, "three arguments after the program name");
  if (args.size() == 3) {
    check(args[0] == "first arg", "quoted argument kept whole");
    check(args[1] == "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "non-ASCII argument as UTF-8");
    check(args[2] == "last", "order kept");
  }

  {
    const qv::win32::ComApartment com;
    check(com.initialized(), "COM initialised as a single-threaded apartment");
  }
  qv::win32::applyTitleBarTheme(nullptr);  // no window: DWM refuses, nothing else happens
  check(qv::win32::isColorSchemeChange(WM_DWMCOLORIZATIONCOLORCHANGED) &&
            !qv::win32::isColorSchemeChange(WM_SIZE),
        "colour-scheme change message recognised");
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
