// OpenH264 is looked for beside the library first, and taken only with all four entry points.
// The shipped library is copied into a folder with a stand-in libopenh264.so.7.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

int openDecoderBeside(const char* fake, const char* folderName) {
  const fs::path folder = fs::temp_directory_path() / folderName;
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(QV_NATIVE_LIBRARY, folder / "libquorvan_native.so");
  fs::copy_file(fake, folder / "libopenh264.so.7");
  void* library = dlopen((folder / "libquorvan_native.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library == nullptr) return 0;
  auto open = reinterpret_cast<int (*)()>(dlsym(library, "qv_h264_dec_open"));
  auto encOpen = reinterpret_cast<int (*)(int, int, int, int)>(dlsym(library, "qv_h264_enc_open"));
  const int decoder = open();
  EXPECT_EQ(encOpen(64, 64, 15, 500), decoder) << "both sides share the loader";
  fs::remove_all(folder);  // the mapped files stay valid
  return decoder;
}

TEST(OpenH264Loader, TheLibrarysOwnFolderComesFirst) {
  // The system's real library would open; the stand-in beside us refuses, so it was the one used.
  EXPECT_EQ(openDecoderBeside(QV_FAKE_OPENH264_REFUSING, "qv_loader_refusing"), -2);
}

TEST(OpenH264Loader, AMissingEntryPointMeansUnavailable) {
  EXPECT_EQ(openDecoderBeside(QV_FAKE_OPENH264_PARTIAL, "qv_loader_partial"), -1);
}

}  // namespace
