// The shipped library exports the interface by its plain names and nothing from our internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "quorvan_native.h"

namespace {

TEST(Exports, SharedLibraryHasTheTwentySevenFunctions) {
  void* library = dlopen(QV_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const char* names[] = {
      "qv_init", "qv_shutdown", "qv_monitor_count", "qv_set_monitor", "qv_set_scale",
      "qv_screen_size", "qv_free", "qv_capture_jpeg", "qv_capture_diff", "qv_reset_diff",
      "qv_h264_enc_open", "qv_h264_enc_encode", "qv_h264_enc_close", "qv_h264_dec_open",
      "qv_h264_dec_decode", "qv_h264_dec_close", "qv_capture_h264", "qv_h264_config", "qv_key",
      "qv_char", "qv_mouse_move", "qv_mouse_button", "qv_mouse_wheel", "qv_window_minimize",
      "qv_window_to_front", "qv_h264_dec_decode_into", "qv_h264_dec_advance"};
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  EXPECT_EQ(dlsym(library, "_ZN2qv6native12captureStateEv"), nullptr);  // internals stay hidden

  // The decoder as the console binds it: by name, through the shared library.
  using Open = int (*)();
  using Close = void (*)();
  auto open = reinterpret_cast<Open>(dlsym(library, "qv_h264_dec_open"));
  auto close = reinterpret_cast<Close>(dlsym(library, "qv_h264_dec_close"));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open(), 0);
  close();
  dlclose(library);
}

}  // namespace
