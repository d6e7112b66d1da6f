// Windows build check, run under Wine (by win32_smoke.sh, or by CTest in the Windows build): the
// exports through the DLL on a real (virtual) desktop, H.264 through the openh264.dll beside it.
// Prints one line per check; exits non-zero when any fails.
// Usage: quorvan_native_smoke [--require-h264]; --loader-child is its own second process.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "quorvan_native.h"
#include "test_picture.h"

namespace {

using qv::native::test::picture;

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

std::wstring folderOf(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring full(path, n < MAX_PATH ? n : 0);
  return full.substr(0, full.find_last_of(L'\\') + 1);
}

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Peak signal-to-noise ratio of a decoded picture against its source; `bgrOut` says whether
// the decoded one is B, G, R, A (decode_into) or R, G, B, A (decode).
double psnr(const std::vector<uint8_t>& bgra, const uint8_t* decoded, int w, int h, bool bgrOut) {
  double error = 0;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(bgra[i * 4 + c]) - double(decoded[i * 4 + (bgrOut ? c : 2 - c)]);
      error += d * d;
    }
  }
  const double mse = error / (double(w) * h * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Encode and decode a few moving pictures through the exports, both decode forms, then a
// captured screen through qv_capture_h264.
void h264RoundTrips() {
  const int w = 320, h = 240;
  check(qv_h264_enc_open(w, h, 30, 4000) == 0, "H.264 encoder opens");
  check(qv_h264_dec_open() == 0, "H.264 decoder opens");
  int pictures = 0;
  double worst = 99.0;
  bool alphaOpaque = true;
  std::vector<uint8_t> into(static_cast<size_t>(w) * h * 4);
  for (int frame = 0; frame < 6; ++frame) {
    const std::vector<uint8_t> bgra = picture(w, h, frame * 4);
    uint8_t* au = nullptr;
    int length = 0;
    const int encoded = qv_h264_enc_encode(bgra.data(), w, h, frame == 0, &au, &length);
    if (encoded == 1) continue;
    if (encoded != 0) {
      check(false, "H.264 encode");
      break;
    }
    uint8_t* decoded = nullptr;
    uint8_t* allocated = nullptr;
    int dw = 0, dh = 0;
    // Even frames through decode (RGBA, handed out), odd ones through decode_into (BGRA, ours).
    const bool intoOurs = frame % 2 == 1;
    const int status = intoOurs ? qv_h264_dec_decode_into(au, length, into.data(), static_cast<int64_t>(into.size()),
                                                          &allocated, &dw, &dh)
                                : qv_h264_dec_decode(au, length, &decoded, &dw, &dh);
    qv_free(au);
    if (status == 0 && dw == w && dh == h && allocated == nullptr) {
      const uint8_t* pixels = intoOurs ? into.data() : decoded;
      ++pictures;
      const double quality = psnr(bgra, pixels, w, h, intoOurs);
      if (quality < worst) worst = quality;
      for (size_t i = 3; i < static_cast<size_t>(w) * h * 4; i += 4) alphaOpaque = alphaOpaque && pixels[i] == 255;
    }
    qv_free(decoded);
    qv_free(allocated);
  }
  std::printf("info %d pictures decoded, worst PSNR %.1f dB\n", pictures, worst);
  check(pictures >= 4, "H.264 pictures decoded at the encoded size");
  check(worst > 30.0, "H.264 round trip keeps the picture (PSNR > 30 dB)");
  check(alphaOpaque, "decoded pictures are opaque");
  qv_h264_enc_close();
  qv_h264_dec_close();

  uint8_t* au = nullptr;
  int length = 0, cw = 0, ch = 0, key = 0;
  check(qv_capture_h264(1, &au, &length, &cw, &ch, &key) == 0 && key == 1, "captured screen as an H.264 key frame");
  check(qv_h264_dec_open() == 0, "H.264 decoder reopens");
  uint8_t* rgba = nullptr;
  int dw = 0, dh = 0;
  check(qv_h264_dec_decode(au, length, &rgba, &dw, &dh) == 0 && dw == cw && dh == ch, "captured frame decodes at its size");
  qv_free(rgba);
  qv_free(au);
  qv_h264_dec_close();
}

// The second process: this program and the library copied into a folder of their own, started
// with decoy openh264.dll files (real ones) in its current directory and in a PATH folder.
int loaderChild(const wchar_t* realDll) {
  check(qv_h264_dec_open() == -1, "no openh264.dll taken from the current directory or PATH");
  check(GetModuleHandleW(L"openh264.dll") == nullptr, "no openh264.dll module loaded");
  const std::wstring beside = folderOf(GetModuleHandleW(L"quorvan_native.dll")) + L"openh264.dll";
  check(CopyFileW(realDll, beside.c_str(), FALSE) != 0, "openh264.dll copied beside the library");
  check(qv_h264_dec_open() == 0, "openh264.dll beside the library opens a decoder");
  check(folderOf(GetModuleHandleW(L"openh264.dll")) + L"openh264.dll" == beside, "the one beside the library is loaded");
  qv_h264_dec_close();
  return failures == 0 ? 0 : 1;
}

// Copies into <cwd>\loader-check\{app,cwd,path} and runs the child there; its exit code.
int runLoaderChild(const std::wstring& realDll) {
  wchar_t here[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, here);
  const std::wstring root = std::wstring(here) + L"\\loader-check\\";
  const std::wstring app = root + L"app\\", cwd = root + L"cwd\\", path = root + L"path\\";
  for (const std::wstring& dir : {root, app, cwd, path}) CreateDirectoryW(dir.c_str(), nullptr);
  DeleteFileW((app + L"openh264.dll").c_str());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring exe = app + L"quorvan_native_smoke.exe";
  if (!CopyFileW(self, exe.c_str(), FALSE) ||
      !CopyFileW((folderOf(GetModuleHandleW(L"quorvan_native.dll")) + L"quorvan_native.dll").c_str(),
                 (app + L"quorvan_native.dll").c_str(), FALSE) ||
      !CopyFileW(realDll.c_str(), (cwd + L"openh264.dll").c_str(), FALSE) ||
      !CopyFileW(realDll.c_str(), (path + L"openh264.dll").c_str(), FALSE)) {
    return -1;
  }
  std::wstring oldPath(32768, L'\0');
  oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), 32768));
  SetEnvironmentVariableW(L"PATH", (path + L";" + oldPath).c_str());
  std::fflush(stdout);  // the child writes to the same stdout
  std::wstring command = L"\"" + exe + L"\" --loader-child \"" + realDll + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      cwd.c_str(), &startup, &process);
  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  if (!started) return -2;
  DWORD code = 1;
  if (WaitForSingleObject(process.hProcess, 60'000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    code = 124;
  } else {
    GetExitCodeProcess(process.hProcess, &code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--loader-child") == 0) return loaderChild(argv[2]);
  const bool requireH264 = argc == 2 && std::wcscmp(argv[1], L"--require-h264") == 0;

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

  // openh264.dll beside this program (the Windows build puts it there); a standalone build of the
  // library alone has none, and then only says so unless told H.264 must work.
  const std::wstring openh264 = folderOf(nullptr) + L"openh264.dll";
  if (fileExists(openh264)) {
    h264RoundTrips();
    qv_h264_enc_close();
    qv_h264_dec_close();
    check(runLoaderChild(openh264) == 0, "openh264.dll is loaded only from the library's or program's folder");
  } else {
    std::printf("info no openh264.dll beside the program: H.264 not checked\n");
    check(!requireH264, "openh264.dll beside the program (--require-h264)");
  }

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
