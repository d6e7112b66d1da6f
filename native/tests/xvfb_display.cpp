/*
 * Runs a private Xvfb for the test program and gives tests a way to draw on it, wait for its
 * events and decode tile frames. A global gtest environment starts the server before the first
 * test and stores its name in displayName, which TestConnection opens, so connections belong
 * inside tests, after SetUp. startXvfb and stopXvfb also work on their own for a test that needs
 * an extra server. parseFrame needs no display at all.
 */
#include "xvfb_display.h"

#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "quorvan_native.h"

namespace qv::native::test {

namespace {

std::string displayName;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    _server = startXvfb(kScreenWidth, kScreenHeight);
    ASSERT_GT(_server.pid, 0) << "Xvfb did not start";
    displayName = _server.name;
    setenv("DISPLAY", displayName.c_str(), 1);
  }

  void TearDown() override {
    qv_shutdown();  // the library's connection goes before its server
    stopXvfb(_server);
  }

 private:
  XvfbServer _server;
};

// Registered during static initialisation, before main. gtest takes ownership of the environment
// and deletes it, so nothing else may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Bytes are widened to unsigned before shifting, so a high top byte does not shift into the sign
// bit of an int. Bytes 00 05 00 00 give 1280.
int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

const std::string& privateDisplayName() { return displayName; }

// Failure shows as pid -1. Test pid rather than name, which stays set when the server reported a
// number but accepted no client.
XvfbServer startXvfb(int width, int height, int depth) {
  XvfbServer server;
  int fds[2];
  if (pipe(fds) != 0) return server;
  const pid_t pid = fork();
  if (pid < 0) return server;
  if (pid == 0) {
    close(fds[0]);
    // The server goes with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    // Xvfb picks a free display number itself and writes it to the descriptor.
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // -noreset matters here: without it the server would reset when the probe below, its last
    // client, disconnects.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-br", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops its write end so that read sees end of file if the child dies without writing
  // a number.
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  server.pid = pid;
  if (number.empty()) {
    stopXvfb(server);
    return server;
  }
  server.name = ":" + number;
  // The number is written once the server listens; confirm it accepts a client.
  for (int i = 0; i < 100; ++i) {
    if (Display* probe = XOpenDisplay(server.name.c_str())) {
      XCloseDisplay(probe);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopXvfb(server);
  return server;
}

void stopXvfb(XvfbServer& server) {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    // Reaps the child, so no zombie remains and the server is gone on return. The pid of -1 set
    // below makes a second call harmless.
    waitpid(server.pid, nullptr, 0);
  }
  server.pid = -1;
}

TestConnection::TestConnection() : _dpy(XOpenDisplay(displayName.c_str())) {
  if (_dpy == nullptr) throw std::runtime_error("no test display");
}

TestConnection::~TestConnection() { XCloseDisplay(_dpy); }

void TestConnection::fillRect(int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(_dpy, root(), 0, nullptr);
  XSetForeground(_dpy, gc, rgb);
  XFillRectangle(_dpy, root(), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(_dpy, gc);
  XSync(_dpy, False);
}

bool TestConnection::waitForEvent(const std::function<bool(XEvent&)>& match,
                                  std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Pushes out earlier requests, such as event selections, before waiting; False keeps events
  // already queued. Events that match rejects are consumed and not seen by a later call.
  XSync(_dpy, False);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(_dpy) > 0) {
      XEvent event{};
      XNextEvent(_dpy, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (match(event)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

ParsedFrame parseFrame(const uint8_t* data, int length) {
  ParsedFrame frame;
  if (data == nullptr || length < 16) return frame;
  frame.width = le32(data);
  frame.height = le32(data + 4);
  frame.full = data[8];
  frame.zeroPadding = data[9] == 0 && data[10] == 0 && data[11] == 0;
  frame.declaredCount = le32(data + 12);
  size_t at = 16;
  // Tiles are read until the data runs out, not up to declaredCount, so a test can compare the
  // two. With length 40 and a tile announcing 10 JPEG bytes, at becomes 36, 46 exceeds 40, and the
  // loop stops with no tile and bytes at 36.
  while (at + 20 <= static_cast<size_t>(length)) {
    ParsedTile tile{le32(data + at), le32(data + at + 4), le32(data + at + 8), le32(data + at + 12), {}};
    // As unsigned, a negative length turns into a huge one and fails the bounds check below.
    const auto jpegLength = static_cast<uint32_t>(le32(data + at + 16));
    at += 20;
    if (at + jpegLength > static_cast<size_t>(length)) break;
    tile.jpeg.assign(data + at, data + at + jpegLength);
    at += jpegLength;
    frame.tiles.push_back(std::move(tile));
  }
  frame.bytes = at;
  return frame;
}

}  // namespace qv::native::test
