/*
 * Opens the OpenH264 shared library and fills a table with its four factory functions.
 * loadOpenH264 tries the folders through openFirst, then binds each symbol. Handle, table and
 * verdict are function statics: once a library is open the answer stands, even null for one that
 * lacks a symbol, while a failed open is tried again.
 */
#include "openh264_loader.h"

#include <string>

#if defined(_WIN32)
#error "the Windows loader lives in platform/win32"
#endif

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace qv::native {

namespace {

constexpr const char* kLibraryName = "libopenh264.so.7";

// Keeps the trailing slash so a file name can be appended: "/opt/app/x.so" gives "/opt/app/".
// Without a slash the result is empty, which openFirst skips.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ownFolder() {
  Dl_info info{};
  // The address of a function in this library makes dladdr report the library's file, not the
  // executable's.
  if (dladdr(reinterpret_cast<void*>(&loadOpenH264), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return folderOf(info.dli_fname);
}

std::string executableFolder() {
  char path[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return folderOf(std::string(path, static_cast<size_t>(n)));
}

void* openFirst() {
  for (const std::string& folder : {ownFolder(), executableFolder()}) {
    if (folder.empty()) continue;
    if (void* handle = dlopen((folder + kLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
}

template <typename Fn>
bool bind(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

}  // namespace

const OpenH264Api* loadOpenH264() noexcept {
  static void* handle = nullptr;
  static OpenH264Api api;
  static bool complete = false;
  if (handle != nullptr) return complete ? &api : nullptr;
  try {
    handle = openFirst();
  } catch (...) {
    handle = nullptr;
  }
  if (handle == nullptr) return nullptr;
  complete = bind(handle, "WelsCreateSVCEncoder", api.createEncoder) &&
             bind(handle, "WelsDestroySVCEncoder", api.destroyEncoder) &&
             bind(handle, "WelsCreateDecoder", api.createDecoder) &&
             bind(handle, "WelsDestroyDecoder", api.destroyDecoder);
  if (!complete) api = {};
  return complete ? &api : nullptr;
}

}  // namespace qv::native
