// A private Xvfb for the native tests: started before the first test, DISPLAY pointed at it,
// killed at the end. Plus small helpers for a second, test-side connection.
#pragma once

#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that gtest uses as names.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvan_native.h"

namespace qv::native::test {

// A buffer the library handed out, released with qv_free.
struct Owned {
  uint8_t* data = nullptr;
  int length = 0;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { qv_free(data); }
  std::vector<uint8_t> bytes() const { return {data, data + length}; }
};

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 640;

// The display name the environment started ("" until it runs).
const std::string& privateDisplayName();

// One more server, for tests that need to lose theirs.
struct XvfbServer {
  int pid = -1;
  std::string name;
};
XvfbServer startXvfb(int width, int height, int depth = 24);
void stopXvfb(XvfbServer& server);

// A test-side connection to the private display.
class TestConnection {
 public:
  TestConnection();
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;
  Display* get() const { return _dpy; }
  Window root() const { return DefaultRootWindow(_dpy); }

  void fillRect(int x, int y, int w, int h, unsigned long rgb);
  // Waits (bounded) for an event that `match` accepts; MappingNotify keeps the keymap fresh.
  bool waitForEvent(const std::function<bool(XEvent&)>& match,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

 private:
  Display* _dpy = nullptr;
};

// Changed-tile frame as parsed by a reader of the format.
struct ParsedTile {
  int x, y, width, height;
  std::vector<uint8_t> jpeg;
};
struct ParsedFrame {
  int width = 0, height = 0, full = 0, declaredCount = 0;
  bool zeroPadding = false;
  std::vector<ParsedTile> tiles;
  size_t bytes = 0;
};
ParsedFrame parseFrame(const uint8_t* data, int length);

}  // namespace qv::native::test
