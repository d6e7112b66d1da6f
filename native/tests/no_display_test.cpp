// Every function without a display: the documented failure codes, no crash, nothing handed out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorvan_native.h"
#include "xvfb_display.h"

namespace qv::native::test {
namespace {

class NoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    qv_shutdown();  // drops the connection the library may hold
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    qv_shutdown();
    setenv("DISPLAY", privateDisplayName().c_str(), 1);
  }
};

TEST_F(NoDisplay, EveryFunctionFailsSafely) {
  EXPECT_EQ(qv_init(), 0);  // the JPEG side starts without a screen
  EXPECT_EQ(qv_monitor_count(), 1);
  int w = -1, h = -1;
  qv_screen_size(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  qv_set_monitor(3);
  qv_set_scale(50);
  qv_reset_diff();

  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  int length = -1;
  EXPECT_EQ(qv_capture_jpeg(75, &out, &length, &w, &h), 2);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(qv_capture_diff(75, 128, 1, &out, &length), 2);
  EXPECT_EQ(out, nullptr);
  int key = -1;
  EXPECT_EQ(qv_capture_h264(1, &out, &length, &w, &h, &key), -2);

  EXPECT_EQ(qv_key(0x41, 1), 0);
  EXPECT_EQ(qv_key(0x41, 0), 0);
  EXPECT_EQ(qv_char(0x0633), 0);
  EXPECT_EQ(qv_mouse_move(0.5, 0.5), 0);
  EXPECT_EQ(qv_mouse_button(0, 1), 0);
  EXPECT_EQ(qv_mouse_wheel(240), 0);
  qv_window_minimize();
  qv_window_to_front();

  // H.264 does not need a display.
  EXPECT_EQ(qv_h264_dec_open(), 0);
  qv_h264_dec_close();
  EXPECT_EQ(qv_h264_enc_open(64, 64, 15, 500), 0);
  qv_h264_enc_close();
  qv_h264_config(1000, 10);
  qv_set_monitor(0);
  qv_set_scale(100);
  qv_shutdown();
  qv_shutdown();
}

TEST(LostDisplay, AServerThatGoesAwayIsAFailedGrabAndTheNextOneIsUsed) {
  XvfbServer doomed = startXvfb(320, 200);
  ASSERT_GT(doomed.pid, 0);
  qv_shutdown();
  setenv("DISPLAY", doomed.name.c_str(), 1);
  ASSERT_EQ(qv_init(), 0);
  uint8_t* jpeg = nullptr;
  int length = 0, w = 0;
  ASSERT_EQ(qv_capture_jpeg(75, &jpeg, &length, &w, nullptr), 0);
  qv_free(jpeg);
  EXPECT_EQ(w, 320);
  // The diff reference lives in the dead server's shared memory until it is replaced.
  Owned diff;
  ASSERT_EQ(qv_capture_diff(75, 128, 0, &diff.data, &diff.length), 0);

  stopXvfb(doomed);
  setenv("DISPLAY", privateDisplayName().c_str(), 1);
  // The first call finds the connection dead (and must not exit the process)...
  EXPECT_EQ(qv_capture_jpeg(75, &jpeg, &length, &w, nullptr), 2);
  EXPECT_EQ(jpeg, nullptr);
  qv_mouse_move(0.5, 0.5);
  // ...a later one reconnects, here to the other server.
  ASSERT_EQ(qv_capture_jpeg(75, &jpeg, &length, &w, nullptr), 0);
  qv_free(jpeg);
  EXPECT_EQ(w, kScreenWidth);
  Owned whole;
  ASSERT_EQ(qv_capture_diff(75, 128, 0, &whole.data, &whole.length), 0);
  const ParsedFrame frame = parseFrame(whole.data, whole.length);
  EXPECT_EQ(frame.full, 1);
  EXPECT_EQ(frame.width, kScreenWidth);
  qv_shutdown();
}

}  // namespace
}  // namespace qv::native::test
