#pragma once

#include <windows.h>

namespace qv::win32 {

// Dark title bar when the user's apps theme is dark ("AppsUseLightTheme" = 0); a missing or
// non-DWORD value leaves the system default.
void applyTitleBarTheme(HWND window);

// The message after which the theme is read again (the user switched light/dark).
bool isColorSchemeChange(UINT message);

}  // namespace qv::win32
