/*
 * Matches a window's title bar to the user's light or dark app setting, read from the registry on
 * every call so that a switch takes effect without a restart.
 */
#include "title_bar_theme.h"

#include <dwmapi.h>

namespace qv::win32 {

namespace {
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD useImmersiveDarkMode = 20;
}  // namespace

void applyTitleBarTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS status = ::RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (status != ERROR_SUCCESS) {
    return;
  }
  // DWM expects a four-byte BOOL here, not a C++ bool.
  const BOOL dark = light == 0 ? TRUE : FALSE;
  ::DwmSetWindowAttribute(window, useImmersiveDarkMode, &dark, sizeof(dark));
}

bool isColorSchemeChange(UINT message) { return message == WM_DWMCOLORIZATIONCOLORCHANGED; }

}  // namespace qv::win32
