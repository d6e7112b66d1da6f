// Windows build check, run under Wine by win32_smoke.sh: the exports through the DLL on a real
// (virtual) desktop. Prints one line per check; exits non-zero when any fails.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "quorvan_native.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

int le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24; }

// GdiplusShutdown as a module imports it, counted: the module's import table entry is pointed
// here and the call goes on to the real one.
using ShutdownFn = void(WINAPI*)(ULONG_PTR);
ShutdownFn realShutdown = nullptr;
int shutdowns = 0;
void WINAPI countingShutdown(ULONG_PTR token) {
  ++shutdowns;
  realShutdown(token);
}

bool hookGdiplusShutdown(HMODULE module) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "gdiplus.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "GdiplusShutdown") != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
      realShutdown = reinterpret_cast<ShutdownFn>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&countingShutdown);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

// A copy of the library loaded on its own (the program's own stays), GDI+ started in it, then
// unloaded with or without qv_shutdown: the GdiplusShutdown calls the copy made meanwhile.
int shutdownsAroundUnload(bool callShutdown) {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(GetModuleHandleW(L"quorvan_native.dll"), own, MAX_PATH);
  const wchar_t* copy = L"quorvan_native_unload_check.dll";
  if (!CopyFileW(own, copy, FALSE)) return -1;
  HMODULE module = LoadLibraryW(copy);
  if (module == nullptr || !hookGdiplusShutdown(module)) return -2;
  auto init = reinterpret_cast<int(QV_CALL*)()>(reinterpret_cast<void*>(GetProcAddress(module, "qv_init")));
  auto shutdown = reinterpret_cast<void(QV_CALL*)()>(reinterpret_cast<void*>(GetProcAddress(module, "qv_shutdown")));
  if (init == nullptr || shutdown == nullptr || init() != 0) return -3;
  shutdowns = 0;
  if (callShutdown) shutdown();
  FreeLibrary(module);
  DeleteFileW(copy);
  return shutdowns;
}

}  // namespace

int main() {
  check(qv_init() == 0, "qv_init starts GDI+");
  check(qv_monitor_count() >= 1, "at least one monitor");
  int w = 0, h = 0;
  qv_screen_size(&w, &h);
  check(w > 0 && h > 0, "screen size");

  uint8_t* jpeg = nullptr;
  int length = 0, jw = 0, jh = 0;
  check(qv_capture_jpeg(75, &jpeg, &length, &jw, &jh) == 0, "whole-screen JPEG");
  check(length > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jw == w && jh == h, "JPEG bytes and size");
  qv_free(jpeg);
  qv_set_scale(10);
  check(qv_capture_jpeg(75, &jpeg, &length, &jw, &jh) == 0 && jw == w * 25 / 100, "scale clamped to 25 %");
  qv_free(jpeg);
  qv_set_scale(100);

  uint8_t* frame = nullptr;
  check(qv_capture_diff(75, 128, 0, &frame, &length) == 0 && frame[8] == 1 && le32(frame + 12) == 1,
        "first changed-tile frame is whole");
  qv_free(frame);
  check(qv_capture_diff(75, 128, 0, &frame, &length) == 0 && frame[8] == 0, "second frame is not whole");
  qv_free(frame);

  const int decoder = qv_h264_dec_open();
  std::printf("info qv_h264_dec_open = %d (-1: no openh264.dll here)\n", decoder);
  qv_h264_dec_close();

  check(qv_mouse_move(0.5, 0.5) == 1, "mouse move injected");
  POINT p{};
  GetCursorPos(&p);
  std::printf("info pointer at %ld,%ld of %d x %d\n", p.x, p.y, w, h);
  check(p.x >= w / 2 - 2 && p.x <= w / 2 + 1 && p.y >= h / 2 - 2 && p.y <= h / 2 + 1, "pointer at the centre");
  check(qv_key(0x10, 1) == 1 && qv_key(0x10, 0) == 1, "key press and release");
  check(qv_char(0x0633) == 2, "character typed as two events");

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QvSmoke";
  RegisterClassW(&wc);
  HWND window = CreateWindowW(L"QvSmoke", L"smoke", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                              nullptr, wc.hInstance, nullptr);
  ShowWindow(window, SW_SHOW);
  qv_window_minimize();
  check(IsIconic(window) != 0, "own window minimised");
  qv_window_to_front();
  check(IsIconic(window) == 0, "own window restored");
  DestroyWindow(window);

  qv_shutdown();
  check(qv_capture_jpeg(75, &jpeg, &length, nullptr, nullptr) == 3, "JPEG needs qv_init again after shutdown");
  std::printf("%s\n", failures == 0 ? "all passed" : "failures");
  // Stopping GDI+ under the loader lock can hang the host program at exit: unloading leaves it
  // to qv_shutdown.
  check(shutdownsAroundUnload(false) == 0, "unload without qv_shutdown calls no GdiplusShutdown");
  check(shutdownsAroundUnload(true) == 1, "qv_shutdown calls GdiplusShutdown once");
  return failures == 0 ? 0 : 1;
}
