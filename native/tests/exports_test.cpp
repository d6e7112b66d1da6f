// The shipped library exports the interface by its plain names and nothing from our internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "quorvan_native.h"

namespace {

TEST(Exports, SharedLibraryHasTheThirtyOneFunctions) {
  void* library = dlopen(QV_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const char* names[] = {
      "qv_init", "qv_shutdown", "qv_monitor_count", "qv_set_monitor", "qv_set_scale",
      "qv_screen_size", "qv_free", "qv_capture_jpeg", "qv_capture_diff", "qv_reset_diff",
      "qv_h264_enc_open", "qv_h264_enc_encode", "qv_h264_enc_close", "qv_h264_dec_open",
      "qv_h264_dec_decode", "qv_h264_dec_close", "qv_capture_h264", "qv_h264_config", "qv_key",
      "qv_char", "qv_mouse_move", "qv_mouse_button", "qv_mouse_wheel", "qv_window_minimize",
      "qv_window_to_front", "qv_h264_dec_decode_into", "qv_h264_dec_advance", "qv_h264_dec_create",
      "qv_h264_dec_decode_into_h", "qv_h264_dec_advance_h", "qv_h264_dec_close_h"};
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

// The build with the base exports only, as a library without our additions: the console's
// fallback decodes through qv_h264_dec_decode with it.
TEST(Exports, BaseExportsBuildLacksTheAdditionsAndStillDecodes) {
  void* library = dlopen(QV_NATIVE_BASE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"qv_h264_dec_decode_into", "qv_h264_dec_advance", "qv_h264_dec_create",
                           "qv_h264_dec_decode_into_h", "qv_h264_dec_advance_h", "qv_h264_dec_close_h"}) {
    EXPECT_EQ(dlsym(library, name), nullptr) << name;
  }
  using Open = int (*)();
  using Decode = int (*)(const uint8_t*, int, uint8_t**, int*, int*);
  using Free = void (*)(uint8_t*);
  using Close = void (*)();
  auto open = reinterpret_cast<Open>(dlsym(library, "qv_h264_dec_open"));
  auto decode = reinterpret_cast<Decode>(dlsym(library, "qv_h264_dec_decode"));
  auto release = reinterpret_cast<Free>(dlsym(library, "qv_free"));
  auto close = reinterpret_cast<Close>(dlsym(library, "qv_h264_dec_close"));
  ASSERT_TRUE(open && decode && release && close);

  // A key frame from this build's encoder, decoded by the other build.
  const int w = 64, h = 48;
  ASSERT_EQ(qv_h264_enc_open(w, h, 15, 1000), 0);
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4, 0x80);
  uint8_t* au = nullptr;
  int length = 0;
  ASSERT_EQ(qv_h264_enc_encode(bgra.data(), w, h, 1, &au, &length), 0);
  qv_h264_enc_close();
  ASSERT_EQ(open(), 0);
  uint8_t* rgba = nullptr;
  int dw = 0, dh = 0;
  EXPECT_EQ(decode(au, length, &rgba, &dw, &dh), 0);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  release(rgba);
  qv_free(au);
  close();
  dlclose(library);
}

}  // namespace
