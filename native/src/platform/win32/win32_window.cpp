// This process's main window: the first top-level window in the system's order (topmost
// first) that belongs to us, has no owner and is visible.
#include <windows.h>

#include "platform/platform.h"

namespace qv::native::platform {

namespace {

BOOL CALLBACK pick(HWND window, LPARAM found) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != GetCurrentProcessId() || GetWindow(window, GW_OWNER) != nullptr || !IsWindowVisible(window)) {
    return TRUE;
  }
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

HWND ownMainWindow() {
  HWND found = nullptr;
  EnumWindows(pick, reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

void minimizeOwnWindow() noexcept {
  if (HWND window = ownMainWindow()) ShowWindow(window, SW_MINIMIZE);
}

void raiseOwnWindow() noexcept {
  HWND window = ownMainWindow();
  if (window == nullptr) return;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  const DWORD foregroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  const DWORD ownThread = GetWindowThreadProcessId(window, nullptr);
  if (foregroundThread == ownThread) {
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return;
  }
  // The foreground lock only lets the thread that owns the input state change it.
  AttachThreadInput(ownThread, foregroundThread, TRUE);
  BringWindowToTop(window);
  SetForegroundWindow(window);
  AttachThreadInput(ownThread, foregroundThread, FALSE);
}

}  // namespace qv::native::platform
