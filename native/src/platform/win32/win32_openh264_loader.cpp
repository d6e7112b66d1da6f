// openh264.dll from the library's own folder, then the executable's, then the system folder;
// never from the current directory or PATH, where anyone can drop a DLL of that name. All four
// factory functions or none.
#include <windows.h>

#include <string>

#include "openh264_loader.h"

namespace qv::native {

namespace {

// Longer than MAX_PATH is fine: the folder may be deep.
constexpr DWORD kMaxPath = 32768;

std::wstring folderOf(HMODULE module) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, full.data(), static_cast<DWORD>(full.size()));
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    if (full.size() >= kMaxPath) return {};
    full.resize(full.size() * 2);
  }
  const size_t cut = full.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : full.substr(0, cut + 1);
}

// A full path; the DLL's own imports come from its folder and the system folder only.
HMODULE loadFromFolder(const std::wstring& folder) {
  if (folder.empty()) return nullptr;
  return LoadLibraryExW((folder + L"openh264.dll").c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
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
    if (own != nullptr) module = loadFromFolder(folderOf(own));
    if (module == nullptr) module = loadFromFolder(folderOf(nullptr));
    if (module == nullptr) module = LoadLibraryExW(L"openh264.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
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
