// openh264.dll from the library's own folder, then the executable's, then the system's search
// order; all four factory functions or none.
#include <windows.h>

#include <string>

#include "openh264_loader.h"

namespace qv::native {

namespace {

std::wstring folderOf(HMODULE module) {
  wchar_t path[260];
  const DWORD n = GetModuleFileNameW(module, path, 260);
  if (n == 0 || n >= 260) return {};
  std::wstring full(path, n);
  const size_t cut = full.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : full.substr(0, cut + 1);
}

HMODULE ownModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&loadOpenH264), &module);
  return module;
}

template <typename Fn>
bool bind(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn != nullptr;
}

}  // namespace

const OpenH264Api* loadOpenH264() noexcept {
  static HMODULE module = nullptr;
  static OpenH264Api api;
  static bool complete = false;
  if (module != nullptr) return complete ? &api : nullptr;
  try {
    HMODULE own = ownModule();
    if (own != nullptr) module = LoadLibraryW((folderOf(own) + L"openh264.dll").c_str());
    if (module == nullptr) module = LoadLibraryW((folderOf(nullptr) + L"openh264.dll").c_str());
    if (module == nullptr) module = LoadLibraryW(L"openh264.dll");
  } catch (...) {
    module = nullptr;
  }
  if (module == nullptr) return nullptr;
  complete = bind(module, "WelsCreateSVCEncoder", api.createEncoder) &&
             bind(module, "WelsDestroySVCEncoder", api.destroyEncoder) &&
             bind(module, "WelsCreateDecoder", api.createDecoder) &&
             bind(module, "WelsDestroyDecoder", api.destroyDecoder);
  if (!complete) api = {};
  return complete ? &api : nullptr;
}

}  // namespace qv::native
