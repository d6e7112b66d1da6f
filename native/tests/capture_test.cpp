// Monitors, scale, grabs, JPEG and changed-tile frames against the private Xvfb.
#include <turbojpeg.h>

#include <functional>
#include <vector>

#include "xvfb_display.h"  // first: gtest before X11
#include <X11/extensions/Xrandr.h>
#include "native_state.h"
#include "quorvan_native.h"

namespace qv::native::test {
namespace {

// Takes one diff frame and checks what must hold for each of them: the call succeeds, parsing uses
// up exactly the returned length, and the header's tile count matches the records. A call also
// moves the diff reference on, so tests call it and ignore the result to set a baseline.
ParsedFrame captureDiff(int force = 0, int tile = 128, int quality = 75) {
  Owned out;
  EXPECT_EQ(qv_capture_diff(quality, tile, force, &out.data, &out.length), 0);
  ParsedFrame frame = parseFrame(out.data, out.length);
  EXPECT_EQ(frame.bytes, static_cast<size_t>(out.length)) << "trailing or missing bytes";
  EXPECT_EQ(frame.declaredCount, static_cast<int>(frame.tiles.size()));
  EXPECT_TRUE(frame.zeroPadding);
  return frame;
}

// Width and height a JPEG declares.
std::pair<int, int> jpegSize(const std::vector<uint8_t>& jpeg) {
  // Only the header is read, no pixels are decoded. The sizes start at zero, so an unreadable
  // header does not pass for a real picture size.
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &w, &h, &sub, &space);
  tjDestroy(handle);
  return {w, h};
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scale, monitor and connection belong to the process, not to the fixture, so each test first
    // drops what an earlier one left. The screen is black before qv_init, which gives the tests a
    // known background.
    qv_shutdown();
    qv_set_scale(100);
    qv_set_monitor(0);
    _screen.fillRect(0, 0, kScreenWidth, kScreenHeight, 0x000000);
    ASSERT_EQ(qv_init(), 0);
  }
  void TearDown() override { qv_shutdown(); }

  TestConnection _screen;
};

TEST_F(Capture, OneMonitorOfTheScreenSize) {
  EXPECT_EQ(qv_monitor_count(), 1);
  int w = 0, h = 0;
  qv_screen_size(&w, &h);
  EXPECT_EQ(w, kScreenWidth);
  EXPECT_EQ(h, kScreenHeight);
  int only = 0;
  // Either out parameter may be null on its own, and so may both.
  qv_screen_size(nullptr, &only);
  EXPECT_EQ(only, kScreenHeight);
  qv_screen_size(nullptr, nullptr);
}

TEST_F(Capture, MonitorsComeFromRandrAndBadIndicesSelectTheFirst) {
  // A second monitor on the right part of the screen, beside the screen's own (as
  // `xrandr --setmonitor` would define it).
  Display* dpy = _screen.get();
  XRRMonitorInfo right{};
  right.name = XInternAtom(dpy, "QV-RIGHT", False);
  right.x = 800;
  right.width = kScreenWidth - 800;
  right.height = 400;
  XRRSetMonitor(dpy, _screen.root(), &right);
  // The library asks over its own connection, and the server keeps no order between two
  // connections. The sync makes sure the monitor exists before the library looks.
  XSync(dpy, False);
  int count = 0;
  XRRMonitorInfo* defined = XRRGetMonitors(dpy, _screen.root(), True, &count);
  ASSERT_EQ(count, 2);
  // The order of the list is not assumed: the new monitor is recognised by its x of 800, and the
  // other one is then 1 - rightIndex.
  const int rightIndex = defined[0].x == 800 ? 0 : 1;
  const int firstWidth = defined[0].width, firstHeight = defined[0].height;
  XRRFreeMonitors(defined);

  EXPECT_EQ(qv_monitor_count(), 2);
  struct Case {
    int index, width, height;
  };
  // The right monitor is 1280 - 800 = 480 wide. Indices 5 and -1 are out of range and must give
  // the size of entry 0, whichever monitor that is.
  for (const Case& c : {Case{rightIndex, 480, 400}, Case{1 - rightIndex, kScreenWidth, kScreenHeight},
                        Case{5, firstWidth, firstHeight}, Case{-1, firstWidth, firstHeight}}) {
    qv_set_monitor(c.index);
    int w = 0, h = 0;
    qv_screen_size(&w, &h);
    EXPECT_EQ(w, c.width) << c.index;
    EXPECT_EQ(h, c.height) << c.index;
  }
  // The right monitor's pixels come from its own place on the screen.
  _screen.fillRect(800, 0, 480, 400, 0xffffff);
  qv_set_monitor(rightIndex);
  Owned jpeg;
  int w = 0, h = 0;
  ASSERT_EQ(qv_capture_jpeg(90, &jpeg.data, &jpeg.length, &w, &h), 0);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 400);
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> rgb(480 * 400 * 3);
  ASSERT_EQ(tjDecompress2(handle, jpeg.data, static_cast<unsigned long>(jpeg.length), rgb.data(), 480, 0, 400, TJPF_RGB, 0), 0);
  tjDestroy(handle);
  // The red value of the pixel at column 240, row 200, the middle of the picture. Had the grab
  // started at the screen's origin, this pixel would be black; the margin below 255 allows for
  // JPEG loss.
  EXPECT_GT(rgb[(200 * 480 + 240) * 3], 250);

  // Monitors live in the server and outlast this test; one left behind would break the tests that
  // expect a single monitor.
  XRRDeleteMonitor(dpy, _screen.root(), right.name);
  XSync(dpy, False);
}

TEST_F(Capture, AMonitorReachingPastTheScreenIsAFailedGrabNotAnXError) {
  Display* dpy = _screen.get();
  XRRMonitorInfo beyond{};
  beyond.name = XInternAtom(dpy, "QV-BEYOND", False);
  // 1000 + 480 = 1480, which is 200 pixels past the right edge of the 1280 wide screen.
  beyond.x = 1000;
  beyond.width = 480;
  beyond.height = 200;
  XRRSetMonitor(dpy, _screen.root(), &beyond);
  XSync(dpy, False);
  int count = 0;
  XRRMonitorInfo* defined = XRRGetMonitors(dpy, _screen.root(), True, &count);
  // The entry is read only when there are two, and the count is asserted after the list is freed,
  // so a failing assertion does not leak it.
  const int index = count == 2 && defined[0].x == 1000 ? 0 : 1;
  XRRFreeMonitors(defined);
  ASSERT_EQ(count, 2);

  qv_set_monitor(index);
  Owned jpeg;
  // The two calls report the same failed grab differently: 2 from the JPEG call, -2 from the H.264
  // one.
  EXPECT_EQ(qv_capture_jpeg(75, &jpeg.data, &jpeg.length, nullptr, nullptr), 2);
  int key = 0;
  EXPECT_EQ(qv_capture_h264(0, &jpeg.data, &jpeg.length, nullptr, nullptr, &key), -2);
  qv_set_monitor(1 - index);  // the library's connection is still good
  EXPECT_EQ(qv_capture_jpeg(75, &jpeg.data, &jpeg.length, nullptr, nullptr), 0);

  XRRDeleteMonitor(dpy, _screen.root(), beyond.name);
  XSync(dpy, False);
}

TEST_F(Capture, ScaleIsClampedWhileTheScreenSizeStaysUnscaled) {
  struct Case {
    int percent, width, height;
  };
  // 10 is raised to 25 % (320 x 160) and 150 lowered to 100 %. At 33 % the exact size would be
  // 422.4 x 211.2, which becomes 422 x 211.
  for (const Case& c : {Case{10, 320, 160}, Case{150, 1280, 640}, Case{50, 640, 320}, Case{33, 422, 211}}) {
    qv_set_scale(c.percent);
    Owned jpeg;
    int w = 0, h = 0;
    ASSERT_EQ(qv_capture_jpeg(75, &jpeg.data, &jpeg.length, &w, &h), 0) << c.percent;
    EXPECT_EQ(w, c.width) << c.percent;
    EXPECT_EQ(h, c.height) << c.percent;
    // The size reported through the out parameters must be the one written into the JPEG itself.
    EXPECT_EQ(jpegSize(jpeg.bytes()), std::make_pair(c.width, c.height));
    int sw = 0, sh = 0;
    qv_screen_size(&sw, &sh);
    EXPECT_EQ(sw, kScreenWidth);
    EXPECT_EQ(sh, kScreenHeight);
  }
}

TEST_F(Capture, DownscalingAveragesThePixels) {
  // Alternating black and white columns average to mid grey at 50 %.
  for (int x = 0; x < kScreenWidth; x += 2) _screen.fillRect(x, 0, 1, kScreenHeight, 0xffffff);
  qv_set_scale(50);
  Owned jpeg;
  ASSERT_EQ(qv_capture_jpeg(100, &jpeg.data, &jpeg.length, nullptr, nullptr), 0);
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> pixels(640 * 320 * 3);
  ASSERT_EQ(tjDecompress2(handle, jpeg.data, static_cast<unsigned long>(jpeg.length), pixels.data(), 640, 0, 320, TJPF_RGB, 0), 0);
  tjDestroy(handle);
  // The step of 997 leaves remainder 1 when divided by 3, so successive samples take red, green
  // and blue in turn while moving across the picture.
  for (size_t i = 0; i < pixels.size(); i += 997) EXPECT_NEAR(pixels[i], 128, 3) << i;
}

// Uses a second server of depth 16, and hence no Capture fixture, whose setup draws on the usual
// screen. qv_shutdown has to come before the new DISPLAY matters, because an open connection is
// kept until it is closed.
TEST(OtherVisual, SixteenBitScreensAreConvertedToBgra) {
  XvfbServer server = startXvfb(256, 128, 16);
  ASSERT_GT(server.pid, 0);
  qv_shutdown();
  setenv("DISPLAY", server.name.c_str(), 1);
  {
    Display* dpy = XOpenDisplay(server.name.c_str());
    ASSERT_NE(dpy, nullptr);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    // Pure red, green and blue bands in the server's own 5-6-5 pixel values.
    const unsigned long bands[] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    for (int i = 0; i < 4; ++i) {
      XSetForeground(dpy, gc, bands[i]);
      XFillRectangle(dpy, DefaultRootWindow(dpy), gc, i * 64, 0, 64, 128);
    }
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
  ASSERT_EQ(qv_init(), 0);
  Owned jpeg;
  int w = 0;
  ASSERT_EQ(qv_capture_jpeg(100, &jpeg.data, &jpeg.length, &w, nullptr), 0);
  EXPECT_EQ(w, 256);
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> rgb(256 * 128 * 3);
  ASSERT_EQ(tjDecompress2(handle, jpeg.data, static_cast<unsigned long>(jpeg.length), rgb.data(), 256, 0, 128, TJPF_RGB, 0), 0);
  tjDestroy(handle);
  // Full 5-bit channels must widen to 255. A bare shift gives 31 << 3 = 248, which is 7 off and
  // outside the tolerance of 6.
  const int expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int i = 0; i < 4; ++i) {
    // The centre of band i, 32 pixels from either side, where JPEG does not mix in the
    // neighbouring band's colour.
    const uint8_t* p = &rgb[(64 * 256 + i * 64 + 32) * 3];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expected[i][c], 6) << "band " << i << " channel " << c;
  }
  // The library lets go of its connection while this server still runs; DISPLAY is then put back
  // for the tests that follow.
  qv_shutdown();
  stopXvfb(server);
  setenv("DISPLAY", privateDisplayName().c_str(), 1);
}

TEST_F(Capture, JpegQualityIsClamped) {
  // Edges and colours give the encoder something to lose, so that quality 50 and 100 come out
  // different. On a flat screen they might not.
  _screen.fillRect(100, 100, 300, 200, 0x3399cc);
  _screen.fillRect(150, 120, 40, 300, 0xff2200);
  auto capture = [](int quality) {
    Owned jpeg;
    EXPECT_EQ(qv_capture_jpeg(quality, &jpeg.data, &jpeg.length, nullptr, nullptr), 0);
    return jpeg.bytes();
  };
  // Equal bytes show which quality was used: 0 and -20 act as 1, and 250 acts as 100.
  EXPECT_EQ(capture(0), capture(1));
  EXPECT_EQ(capture(-20), capture(1));
  EXPECT_EQ(capture(250), capture(100));
  EXPECT_NE(capture(50), capture(100));
}

TEST_F(Capture, FullFrameAfterEverySettingChange) {
  // The setters are given the values already in force, so it is the call itself that must bring on
  // a full frame, not a difference in the value.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"scale", [] { qv_set_scale(100); }},
      {"monitor", [] { qv_set_monitor(0); }},
      {"reset", [] { qv_reset_diff(); }},
      {"shutdown and init", [] { qv_shutdown(); qv_init(); }},
  };
  const ParsedFrame first = captureDiff();
  EXPECT_EQ(first.full, 1);
  ASSERT_EQ(first.tiles.size(), 1u);
  EXPECT_EQ(first.tiles[0].width, kScreenWidth);
  for (const auto& [name, change] : changes) {
    // Shows that diffing had settled into partial frames, so the full frame below can only come
    // from the change.
    EXPECT_EQ(captureDiff().full, 0) << name;
    change();
    const ParsedFrame frame = captureDiff();
    EXPECT_EQ(frame.full, 1) << name;
    ASSERT_EQ(frame.tiles.size(), 1u) << name;
    EXPECT_EQ(frame.tiles[0].x, 0);
    EXPECT_EQ(frame.tiles[0].height, kScreenHeight);
    EXPECT_EQ(jpegSize(frame.tiles[0].jpeg), std::make_pair(kScreenWidth, kScreenHeight));
  }
  // Forcing sends a whole frame even with nothing changed, and leaves the flag cleared.
  EXPECT_EQ(captureDiff(1).full, 1);
  EXPECT_EQ(captureDiff().full, 0);
}

TEST_F(Capture, UnchangedScreenGivesTheSixteenByteHeader) {
  captureDiff();
  Owned out;
  ASSERT_EQ(qv_capture_diff(75, 128, 0, &out.data, &out.length), 0);
  // Little-endian fields: 0, 5 is 5 * 256 = 1280 and 128, 2 is 128 + 2 * 256 = 640. The full flag,
  // its three padding bytes and the tile count are all zero.
  const std::vector<uint8_t> expected = {0, 5, 0, 0, 128, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(out.bytes(), expected);
}

TEST_F(Capture, DrawnTilesBecomeRunsAndMoreThanSixtyPercentAWholeFrame) {
  captureDiff();
  // Tiles 2, 3 and 5 of tile row 1.
  _screen.fillRect(2 * 128 + 10, 128 + 3, 200, 20, 0xffffff);
  _screen.fillRect(5 * 128 + 60, 128 + 100, 5, 5, 0x00ff00);
  ParsedFrame frame = captureDiff();
  EXPECT_EQ(frame.full, 0);
  ASSERT_EQ(frame.tiles.size(), 2u);
  EXPECT_EQ(std::vector<int>({frame.tiles[0].x, frame.tiles[0].y, frame.tiles[0].width, frame.tiles[0].height}),
            std::vector<int>({256, 128, 256, 128}));
  EXPECT_EQ(std::vector<int>({frame.tiles[1].x, frame.tiles[1].y, frame.tiles[1].width, frame.tiles[1].height}),
            std::vector<int>({640, 128, 128, 128}));
  EXPECT_EQ(jpegSize(frame.tiles[0].jpeg), std::make_pair(256, 128));

  // Exactly 60 % (30 of 50 tiles) still goes as tiles; the 31st makes it a whole frame.
  for (int i = 0; i < 30; ++i) _screen.fillRect((i % 10) * 128 + 1, (i / 10) * 128 + 1, 2, 2, 0xff0000);
  frame = captureDiff();
  EXPECT_EQ(frame.full, 0);
  EXPECT_EQ(frame.tiles.size(), 3u);
  // Another colour, so that the 30 tiles already sent count as changed again along with the new
  // one.
  for (int i = 0; i < 31; ++i) _screen.fillRect((i % 10) * 128 + 1, (i / 10) * 128 + 1, 2, 2, 0x0000ff);
  frame = captureDiff();
  EXPECT_EQ(frame.full, 1);
  EXPECT_EQ(frame.tiles.size(), 1u);
}

// Grabs lend the server's shared memory to the image: an image still held must keep its
// pixels through any number of later grabs, including one made when every segment is lent.
TEST_F(Capture, HeldImagesKeepTheirPixelsThroughLaterGrabs) {
  // Puts the B, G, R bytes in memory back together as 0xRRGGBB, the form fillRect takes.
  auto pixelAt = [](const BgraImage& image, int x, int y) {
    const uint8_t* p = image.pixels.get() + (static_cast<size_t>(y) * image.width + x) * 4;
    return static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[0];
  };
  const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff};
  std::vector<BgraImage> held;
  for (unsigned long colour : colours) {
    _screen.fillRect(10, 10, 4, 4, colour);
    std::optional<BgraImage> image = grabSelectedMonitor();
    ASSERT_TRUE(image);
    held.push_back(std::move(*image));
    // Every image held so far is checked again after each grab, so reused memory shows up at the
    // grab that overwrote it.
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(pixelAt(held[i], 11, 11), colours[i]) << i;
  }
  // Letting go of one makes its memory the next grab's, and the others stay as they were.
  held.erase(held.begin() + 1);
  _screen.fillRect(10, 10, 4, 4, 0xffffff);
  std::optional<BgraImage> next = grabSelectedMonitor();
  ASSERT_TRUE(next);
  EXPECT_EQ(pixelAt(*next, 11, 11), 0xffffffUL);
  const unsigned long kept[] = {0xff0000, 0x0000ff, 0xffff00, 0x00ffff};
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(pixelAt(held[i], 11, 11), kept[i]) << i;

  // The diff reference is one such image: each change is found against the frame before it.
  held.clear();
  next.reset();
  captureDiff();
  for (int i = 0; i < 4; ++i) {
    _screen.fillRect(300 + i * 128, 300, 4, 4, 0x808080);
    ParsedFrame frame = captureDiff();
    ASSERT_EQ(frame.tiles.size(), 1u) << i;
    // Integer division rounds down to the tile's left edge: 300 gives 256, 428 gives 384, 556
    // gives 512 and 684 gives 640.
    EXPECT_EQ(frame.tiles[0].x, (300 + i * 128) / 128 * 128) << i;
    // A second capture with nothing drawn must be empty, which proves the reference moved on to
    // the frame just taken.
    EXPECT_EQ(captureDiff().tiles.size(), 0u) << i;
  }
}

TEST_F(Capture, SmallTileSizesFallBackTo128) {
  captureDiff();
  _screen.fillRect(20, 20, 1, 1, 0xffffff);
  // A tile size of 8 is replaced by 128, while 16 below is used as given: the pixel at x 20 then
  // falls in the tile that starts at 16.
  ParsedFrame frame = captureDiff(0, 8);
  ASSERT_EQ(frame.tiles.size(), 1u);
  EXPECT_EQ(frame.tiles[0].width, 128);
  // Painting the pixel back to black is the change the second capture has to find.
  _screen.fillRect(20, 20, 1, 1, 0x000000);
  frame = captureDiff(0, 16);
  ASSERT_EQ(frame.tiles.size(), 1u);
  EXPECT_EQ(frame.tiles[0].width, 16);
  EXPECT_EQ(frame.tiles[0].x, 16);
}

TEST_F(Capture, WithoutInitJpegFailsAndFramesCarryNoTiles) {
  qv_shutdown();
  Owned jpeg;
  EXPECT_EQ(qv_capture_jpeg(75, &jpeg.data, &jpeg.length, nullptr, nullptr), 3);
  EXPECT_EQ(jpeg.data, nullptr);
  EXPECT_EQ(jpeg.length, 0);
  // The diff call still succeeds here, as captureDiff checks, and returns a well-formed frame
  // marked full but without tiles.
  const ParsedFrame frame = captureDiff();
  EXPECT_EQ(frame.full, 1);
  EXPECT_EQ(frame.tiles.size(), 0u);
  EXPECT_EQ(captureDiff().full, 0);  // the reference was still taken
}

TEST_F(Capture, NullOutParametersAreRejected) {
  // A non-null dummy address that the test does not read through; it only gives the calls a valid
  // place for their result while the other argument is null.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  int length = 0;
  EXPECT_EQ(qv_capture_jpeg(75, nullptr, &length, nullptr, nullptr), 1);
  EXPECT_EQ(qv_capture_jpeg(75, &data, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(qv_capture_diff(75, 128, 0, nullptr, &length), 1);
  EXPECT_EQ(qv_capture_diff(75, 128, 0, &data, nullptr), 1);
  // Passes if it simply returns, as free does for null.
  qv_free(nullptr);
}

}  // namespace
}  // namespace qv::native::test
