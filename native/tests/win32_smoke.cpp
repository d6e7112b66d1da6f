// Windows build check, run under Wine by win32_smoke.sh: the exports through the DLL on a real
// (virtual) desktop. Prints one line per check; exits non-zero when any fails.
#include <windows.h>

#include <cstdio>

#include "quorvan_native.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

int le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24; }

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
  return failures == 0 ? 0 : 1;
}
