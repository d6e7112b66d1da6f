// Input injection and window control, observed through a second connection to the Xvfb.
#include <unistd.h>

#include <cmath>

#include "xvfb_display.h"  // first: gtest before X11
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "quorvan_native.h"

namespace qv::native::test {
namespace {

class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    Display* dpy = _screen.get();
    _window = XCreateSimpleWindow(dpy, _screen.root(), 100, 100, 400, 300, 0, 0, 0xffffff);
    XSelectInput(dpy, _window, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                  StructureNotifyMask);
    XMapRaised(dpy, _window);
    ASSERT_TRUE(_screen.waitForEvent([&](XEvent& e) { return e.type == MapNotify && e.xmap.window == _window; }));
    XSetInputFocus(dpy, _window, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  void TearDown() override {
    XDestroyWindow(_screen.get(), _window);
    XSync(_screen.get(), False);
  }

  std::pair<int, int> pointer() {
    Window rootReturn, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(_screen.get(), _screen.root(), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  bool sawKey(int type, KeySym keysym) {
    return _screen.waitForEvent([&](XEvent& e) {
      return e.type == type && e.xkey.window == _window && XLookupKeysym(&e.xkey, 0) == keysym;
    });
  }

  bool sawButton(int type, unsigned button) {
    return _screen.waitForEvent([&](XEvent& e) {
      return e.type == type && e.xbutton.window == _window && e.xbutton.button == button;
    });
  }

  TestConnection _screen;
  Window _window = None;
};

TEST_F(Input, MouseMovesSpanTheVirtualDesktopWithClamping) {
  struct Case {
    double x, y;
    int px, py;
  };
  // 0.5 -> 32767 of 65535 -> pixel 639 of 1280; out-of-range and NaN clamp to the edges.
  for (const Case& c : {Case{0.5, 0.5, 639, 319}, Case{-1.0, 2.0, 0, kScreenHeight - 1},
                        Case{1.0, 0.0, kScreenWidth - 1, 0}, Case{std::nan(""), 0.25, 0, 159}}) {
    EXPECT_EQ(qv_mouse_move(c.x, c.y), 1);
    XSync(_screen.get(), False);
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
}

TEST_F(Input, ButtonsAndWheelReachTheWindowUnderThePointer) {
  qv_mouse_move(200.0 / kScreenWidth, 200.0 / kScreenHeight);
  struct Case {
    int code;
    unsigned button;
  };
  for (const Case& c : {Case{0, Button1}, Case{7, Button1}, Case{1, Button3}, Case{2, Button2}}) {
    qv_mouse_button(c.code, 1);
    EXPECT_TRUE(sawButton(ButtonPress, c.button)) << c.code;
    qv_mouse_button(c.code, 0);
    EXPECT_TRUE(sawButton(ButtonRelease, c.button)) << c.code;
  }
  EXPECT_EQ(qv_mouse_wheel(-240), 4);  // two notches towards the user
  EXPECT_TRUE(sawButton(ButtonPress, Button5));
  EXPECT_TRUE(sawButton(ButtonPress, Button5));
  EXPECT_EQ(qv_mouse_wheel(60), 0);  // half a notch is kept...
  EXPECT_EQ(qv_mouse_wheel(60), 2);  // ...and completed by the next call
  EXPECT_TRUE(sawButton(ButtonPress, Button4));
}

TEST_F(Input, VirtualKeysPressAndReleaseTheirKeys) {
  struct Case {
    int vk;
    KeySym keysym;
  };
  for (const Case& c : {Case{0x41, XK_a}, Case{0x35, XK_5}, Case{0x0D, XK_Return}, Case{0x74, XK_F5},
                        Case{0xA2, XK_Control_L}, Case{0x10041, XK_a}}) {
    EXPECT_EQ(qv_key(c.vk, 1), 1);
    EXPECT_TRUE(sawKey(KeyPress, c.keysym)) << std::hex << c.vk;
    EXPECT_EQ(qv_key(c.vk, 0), 1);
    EXPECT_TRUE(sawKey(KeyRelease, c.keysym)) << std::hex << c.vk;
  }
  EXPECT_EQ(qv_key(0x07, 1), 0);  // no key has this code
}

TEST_F(Input, CharactersTypeWhateverTheLayout) {
  EXPECT_EQ(qv_char(0x0633), 2);  // ARABIC LETTER SEEN
  EXPECT_TRUE(sawKey(KeyPress, 0x1000633));
  EXPECT_TRUE(sawKey(KeyRelease, 0x1000633));
  EXPECT_EQ(qv_char('Q'), 2);
  EXPECT_TRUE(sawKey(KeyPress, XK_Q));
  // A surrogate pair types one character, on the second call.
  EXPECT_EQ(qv_char(0xD83D), 0);
  EXPECT_EQ(qv_char(0xDE00), 2);
  EXPECT_TRUE(sawKey(KeyPress, 0x101F600));
  EXPECT_EQ(qv_char(0xDE00), 0);  // a lone low half types nothing
}

// Hosts come and go on one display: each binds the keycodes it types characters with, and
// must empty them when it closes, or a later one finds none left and types nothing.
TEST_F(Input, KeycodesBoundForCharactersAreEmptiedAtShutdown) {
  const auto emptyKeycodes = [&] {
    Display* dpy = _screen.get();
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    int empty = 0;
    for (int code = 0; map != nullptr && code <= maxCode - minCode; ++code) {
      bool none = true;
      for (int i = 0; i < perCode; ++i) none = none && map[code * perCode + i] == NoSymbol;
      empty += none ? 1 : 0;
    }
    XFree(map);
    return empty;
  };
  qv_shutdown();  // what earlier tests typed is given back first
  const int before = emptyKeycodes();
  ASSERT_GT(before, 0);
  // More hosts, each typing more characters than it has spare keycodes, than the display has
  // spare keycodes for.
  for (int host = 0; host < before / 8 + 2; ++host) {
    for (char c = 'a'; c <= 'j'; ++c) ASSERT_EQ(qv_char(c), 2) << "host " << host;
    qv_shutdown();
  }
  EXPECT_EQ(emptyKeycodes(), before);
  EXPECT_EQ(qv_char('z'), 2);
  EXPECT_TRUE(sawKey(KeyPress, XK_z));
  qv_shutdown();
}

// The test plays the window manager (substructure redirect on the root), so it sees exactly
// what the library asks of one.
class WindowControl : public ::testing::Test {
 protected:
  void SetUp() override {
    _dpy = _screen.get();
    _window = XCreateSimpleWindow(_dpy, _screen.root(), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(_dpy, _window, StructureNotifyMask);
    const long pid = static_cast<long>(getpid());
    XChangeProperty(_dpy, _window, XInternAtom(_dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(_dpy, _window);
    ASSERT_TRUE(_screen.waitForEvent([&](XEvent& e) { return e.type == MapNotify && e.xmap.window == _window; }));
    XSelectInput(_dpy, _screen.root(), SubstructureRedirectMask);
    XSync(_dpy, False);
  }
  void TearDown() override {
    XSelectInput(_dpy, _screen.root(), 0);
    XDestroyWindow(_dpy, _window);
    XSync(_dpy, False);
  }

  bool sawMessage(const char* type, long first) {
    const Atom atom = XInternAtom(_dpy, type, False);
    return _screen.waitForEvent([&](XEvent& e) {
      return e.type == ClientMessage && e.xclient.window == _window && e.xclient.message_type == atom &&
             e.xclient.data.l[0] == first;
    });
  }

  // What a window manager does on an iconify request.
  void iconify() {
    XUnmapWindow(_dpy, _window);
    const long state[2] = {3, static_cast<long>(None)};
    const Atom wmState = XInternAtom(_dpy, "WM_STATE", False);
    XChangeProperty(_dpy, _window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XSync(_dpy, False);
  }

  TestConnection _screen;
  Display* _dpy = nullptr;
  Window _window = None;
};

TEST_F(WindowControl, MinimiseThenBringBackToFront) {
  qv_window_minimize();
  EXPECT_TRUE(sawMessage("WM_CHANGE_STATE", IconicState));
  iconify();

  qv_window_to_front();
  EXPECT_TRUE(_screen.waitForEvent(
      [&](XEvent& e) { return e.type == MapRequest && e.xmaprequest.window == _window; }));
  EXPECT_TRUE(sawMessage("_NET_ACTIVE_WINDOW", 2));
}

TEST_F(WindowControl, WindowsOfOthersAndTransientsAreLeftAlone) {
  // Our window becomes a transient; the only other window has a foreign pid.
  Window owner = XCreateSimpleWindow(_dpy, _screen.root(), 0, 0, 50, 50, 0, 0, 0);
  const long otherPid = static_cast<long>(getpid()) + 1;
  XChangeProperty(_dpy, owner, XInternAtom(_dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&otherPid), 1);
  XSetTransientForHint(_dpy, _window, owner);
  XSync(_dpy, False);
  qv_window_minimize();
  qv_window_to_front();
  XSync(_dpy, False);
  bool anything = false;
  while (XPending(_dpy) > 0) {
    XEvent e;
    XNextEvent(_dpy, &e);
    if (e.type == ClientMessage || e.type == MapRequest) anything = true;
  }
  EXPECT_FALSE(anything);
  XDestroyWindow(_dpy, owner);
}

}  // namespace
}  // namespace qv::native::test
