// Input through XTest. Virtual-key codes become keysyms through a table; typed characters are
// bound to a spare keycode for the moment, so any character types whatever the layout. Each
// call waits until the server has taken its events, as SendInput does, so the order against
// other clients' requests is the order of the calls.
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

#include "platform/platform.h"
#include "x11_display.h"

namespace qv::native::x11 {

namespace {

struct VkEntry {
  uint16_t vk;
  KeySym keysym;
};

// Keys the console sends, the numpad, and the punctuation keys that have codes. Letters and
// digits are computed below.
constexpr VkEntry kVkTable[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},          {0x0C, XK_Clear},       {0x0D, XK_Return},
    {0x10, XK_Shift_L},   {0x11, XK_Control_L},    {0x12, XK_Alt_L},       {0x13, XK_Pause},
    {0x14, XK_Caps_Lock}, {0x1B, XK_Escape},       {0x20, XK_space},       {0x21, XK_Prior},
    {0x22, XK_Next},      {0x23, XK_End},          {0x24, XK_Home},        {0x25, XK_Left},
    {0x26, XK_Up},        {0x27, XK_Right},        {0x28, XK_Down},        {0x2C, XK_Print},
    {0x2D, XK_Insert},    {0x2E, XK_Delete},       {0x5B, XK_Super_L},     {0x5C, XK_Super_R},
    {0x5D, XK_Menu},      {0x6A, XK_KP_Multiply},  {0x6B, XK_KP_Add},      {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide},   {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L},    {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},
    {0xA3, XK_Control_R}, {0xA4, XK_Alt_L},        {0xA5, XK_Alt_R},       {0xBA, XK_semicolon},
    {0xBB, XK_equal},     {0xBC, XK_comma},        {0xBD, XK_minus},       {0xBE, XK_period},
    {0xBF, XK_slash},     {0xC0, XK_grave},        {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0xE2, XK_less},
};

KeySym keysymForVk(uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const VkEntry& e : kVkTable) {
    if (e.vk == vk) return e.keysym;
  }
  return NoSymbol;
}

KeySym keysymForCodePoint(uint32_t cp) {
  switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
  if (cp < 0x100) return cp;  // Latin-1 keysyms are the code points
  return 0x01000000 | cp;     // Unicode keysyms
}

// Keycodes without any symbol, used in turn for typed characters. Each keeps its last
// character bound while the connection lasts, so a client that reads the mapping late still
// sees the right one; they are emptied again when it closes, or every host that ran on the
// display would keep its eight and a later one would find none to type with.
class SpareKeycodes {
 public:
  KeyCode next(Display* dpy) {
    if (dpy != _dpy) _scan(dpy);
    if (_codes.empty()) return 0;
    const size_t at = _turn % _codes.size();
    ++_turn;
    _bound[at] = true;
    return _codes[at];
  }

  // `reachable`: the connection still works, so the codes bound through it are emptied.
  void release(Display* dpy, bool reachable) {
    if (reachable && dpy != nullptr && dpy == _dpy) {
      ErrorTrap trap(dpy);
      KeySym none = NoSymbol;
      for (size_t i = 0; i < _codes.size(); ++i) {
        if (_bound[i]) XChangeKeyboardMapping(dpy, _codes[i], 1, &none, 1);
      }
    }
    _dpy = nullptr;
    _codes.clear();
    _bound.clear();
  }

 private:
  void _scan(Display* dpy) {
    _dpy = dpy;
    _codes.clear();
    _bound.clear();
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (map == nullptr) return;
    for (int code = maxCode; code >= minCode; --code) {
      bool empty = true;
      for (int i = 0; i < perCode; ++i) {
        if (map[(code - minCode) * perCode + i] != NoSymbol) empty = false;
      }
      if (empty) _codes.push_back(static_cast<KeyCode>(code));
      if (_codes.size() == 8) break;
    }
    XFree(map);
    _bound.assign(_codes.size(), false);
  }

  Display* _dpy = nullptr;
  std::vector<KeyCode> _codes;
  std::vector<bool> _bound;  // which of _codes a character was bound to
  size_t _turn = 0;
};

SpareKeycodes& spareKeycodes() {
  static SpareKeycodes spare;
  return spare;
}

bool hasXTest(Display* dpy) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor) != 0;
}

Display* inputDisplay() {
  Display* dpy = display();
  return dpy != nullptr && hasXTest(dpy) ? dpy : nullptr;
}

// Wheel units below one notch, kept for the next call; a high surrogate waiting for its low half.
int64_t wheelRemainder = 0;
uint32_t highSurrogate = 0;

int click(Display* dpy, unsigned button) {
  XTestFakeButtonEvent(dpy, button, True, CurrentTime);
  XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  return 2;
}

}  // namespace

}  // namespace qv::native::x11

namespace qv::native::platform {

using namespace qv::native::x11;

int injectKey(uint16_t virtualKey, bool pressed) noexcept {
  Display* dpy = inputDisplay();
  if (dpy == nullptr) return 0;
  const KeySym keysym = keysymForVk(virtualKey);
  if (keysym == NoSymbol) return 0;
  const KeyCode code = XKeysymToKeycode(dpy, keysym);
  if (code == 0) return 0;
  XTestFakeKeyEvent(dpy, code, pressed ? True : False, CurrentTime);
  XSync(dpy, False);
  return 1;
}

namespace {
int injectCodePoint(uint32_t codePoint) noexcept;
}  // namespace

int injectCodeUnit(uint16_t unit) noexcept {
  // X types whole characters, so the halves of a surrogate pair are joined first.
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    highSurrogate = unit;
    return 0;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    const uint32_t high = highSurrogate;
    highSurrogate = 0;
    if (high == 0) return 0;  // a low half on its own types nothing
    return injectCodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00u));
  }
  highSurrogate = 0;
  return injectCodePoint(unit);
}

namespace {
int injectCodePoint(uint32_t codePoint) noexcept {
  Display* dpy = inputDisplay();
  if (dpy == nullptr) return 0;
  KeySym keysym = keysymForCodePoint(codePoint);
  if (keysym == NoSymbol) return 0;
  try {
    const KeyCode code = spareKeycodes().next(dpy);
    if (code == 0) return 0;
    KeySym both[2] = {keysym, keysym};  // same with and without Shift
    {
      ErrorTrap trap(dpy);
      XChangeKeyboardMapping(dpy, code, 2, both, 1);
      if (trap.failed()) return 0;
    }
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    return 2;
  } catch (...) {
    return 0;
  }
}
}  // namespace

int injectMove(int normalisedX, int normalisedY) noexcept {
  Display* dpy = inputDisplay();
  if (dpy == nullptr) return 0;
  const int screen = DefaultScreen(dpy);
  // 0..65535 spans the root window, which is the whole virtual desktop.
  const int x = static_cast<int>(static_cast<int64_t>(normalisedX) * DisplayWidth(dpy, screen) / 65536);
  const int y = static_cast<int>(static_cast<int64_t>(normalisedY) * DisplayHeight(dpy, screen) / 65536);
  XTestFakeMotionEvent(dpy, screen, x, y, CurrentTime);
  XSync(dpy, False);
  return 1;
}

int injectButton(MouseButton button, bool pressed) noexcept {
  Display* dpy = inputDisplay();
  if (dpy == nullptr) return 0;
  const unsigned xButton = button == MouseButton::right ? 3 : button == MouseButton::middle ? 2 : 1;
  XTestFakeButtonEvent(dpy, xButton, pressed ? True : False, CurrentTime);
  XSync(dpy, False);
  return 1;
}

int injectWheel(int amount) noexcept {
  // Buttons 4 and 5 are whole notches; what is left over waits for the next call.
  const int64_t total = wheelRemainder + amount;
  const int notches = static_cast<int>(total / 120);
  wheelRemainder = total % 120;
  Display* dpy = inputDisplay();
  if (dpy == nullptr || notches == 0) return 0;
  const unsigned button = notches > 0 ? 4 : 5;
  int events = 0;
  for (int i = notches > 0 ? notches : -notches; i > 0; --i) events += click(dpy, button);
  XSync(dpy, False);
  return events;
}

}  // namespace qv::native::platform

namespace qv::native::x11 {
void releaseSpareKeycodes(Display* dpy, bool reachable) noexcept {
  try {
    spareKeycodes().release(dpy, reachable);
  } catch (...) {
  }
}
}  // namespace qv::native::x11
