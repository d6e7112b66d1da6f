#include "features/session/keyboard_map.h"

#include <QKeyEvent>

#include <algorithm>
#include <array>
#include <utility>

namespace qv {

namespace {

struct SpecialKey {
  int qtKey;
  bool right;
  int vk;
};

// The special-key table: logical keys with their Windows virtual-key codes. Qt names a few
// keys twice (Backtab is Shift+Tab, AltGr is the right Alt, Super is the Windows key on X11);
// both names map to the same code.
constexpr std::array kSpecial = {
    SpecialKey{Qt::Key_Return, false, 13},    // VK_RETURN
    SpecialKey{Qt::Key_Enter, false, 13},     // numpad Enter, VK_RETURN
    SpecialKey{Qt::Key_Backspace, false, 8},  // VK_BACK
    SpecialKey{Qt::Key_Tab, false, 9},        // VK_TAB
    SpecialKey{Qt::Key_Backtab, false, 9},
    SpecialKey{Qt::Key_Escape, false, 27},    // VK_ESCAPE
    SpecialKey{Qt::Key_Space, false, 32},     // VK_SPACE
    SpecialKey{Qt::Key_Delete, false, 46},    // VK_DELETE
    SpecialKey{Qt::Key_Insert, false, 45},    // VK_INSERT
    SpecialKey{Qt::Key_Home, false, 36},      // VK_HOME
    SpecialKey{Qt::Key_End, false, 35},       // VK_END
    SpecialKey{Qt::Key_PageUp, false, 33},    // VK_PRIOR
    SpecialKey{Qt::Key_PageDown, false, 34},  // VK_NEXT
    SpecialKey{Qt::Key_Left, false, 37},      // VK_LEFT
    SpecialKey{Qt::Key_Up, false, 38},        // VK_UP
    SpecialKey{Qt::Key_Right, false, 39},     // VK_RIGHT
    SpecialKey{Qt::Key_Down, false, 40},      // VK_DOWN
    SpecialKey{Qt::Key_CapsLock, false, 20},  // VK_CAPITAL
    SpecialKey{Qt::Key_Shift, false, 160},    // VK_LSHIFT
    SpecialKey{Qt::Key_Shift, true, 161},     // VK_RSHIFT
    SpecialKey{Qt::Key_Control, false, 162},  // VK_LCONTROL
    SpecialKey{Qt::Key_Control, true, 163},   // VK_RCONTROL
    SpecialKey{Qt::Key_Alt, false, 164},      // VK_LMENU
    SpecialKey{Qt::Key_Alt, true, 165},       // VK_RMENU
    SpecialKey{Qt::Key_AltGr, false, 165},
    SpecialKey{Qt::Key_AltGr, true, 165},
    SpecialKey{Qt::Key_Meta, false, 91},      // VK_LWIN
    SpecialKey{Qt::Key_Meta, true, 92},       // VK_RWIN
    SpecialKey{Qt::Key_Super_L, false, 91},
    SpecialKey{Qt::Key_Super_R, false, 92},
    SpecialKey{Qt::Key_Super_R, true, 92},
    SpecialKey{Qt::Key_Menu, false, 93},      // VK_APPS
};

constexpr quint32 kExtendedScan = 0x100;       // Qt puts the extended-key bit above the scan code
constexpr quint32 kExtendedModifier = 0x01000000;  // and also into the native modifiers

// Windows reports Shift, Control and Alt without their side (VK_SHIFT, VK_CONTROL, VK_MENU); the
// scan code tells it. Keys with no virtual key of their own (IME processing, VK_PACKET) report 0.
int sidedWindowsVk(const QKeyEvent& event) {
  const quint32 vk = event.nativeVirtualKey();
  const quint32 scan = event.nativeScanCode();
  const bool extended = (scan & kExtendedScan) != 0 || (event.nativeModifiers() & kExtendedModifier) != 0;
  switch (vk) {
    case 0x10:  // VK_SHIFT: right Shift is scan code 0x36, not extended
      return (scan & 0xFF) == 0x36 ? 0xA1 : 0xA0;
    case 0x11:  // VK_CONTROL
      return extended ? 0xA3 : 0xA2;
    case 0x12:  // VK_MENU
      return extended ? 0xA5 : 0xA4;
    case 0xE5:  // VK_PROCESSKEY
    case 0xE7:  // VK_PACKET
    case 0xFF:
      return 0;
    default:
      return vk < 0xFF ? static_cast<int>(vk) : 0;
  }
}

bool isRightHandOnWindows(const QKeyEvent& event) {
  // Virtual keys when Qt passes the sided ones, otherwise the scan code (0x100: extended).
  switch (event.nativeVirtualKey()) {
    case 0xA1:  // VK_RSHIFT
    case 0xA3:  // VK_RCONTROL
    case 0xA5:  // VK_RMENU
    case 0x5C:  // VK_RWIN
      return true;
    default:
      break;
  }
  switch (event.nativeScanCode()) {
    case 0x36:   // right Shift
    case 0x11D:  // right Control
    case 0x138:  // right Alt
    case 0x15C:  // right Windows key
      return true;
    default:
      return false;
  }
}

bool isRightHandOnX11(const QKeyEvent& event) {
  switch (event.nativeVirtualKey()) {
    case 0xFFE2:  // Shift_R
    case 0xFFE4:  // Control_R
    case 0xFFE8:  // Meta_R
    case 0xFFEA:  // Alt_R
    case 0xFFEC:  // Super_R
    case 0xFE03:  // ISO_Level3_Shift (AltGr)
      return true;
    default:
      return false;
  }
}

bool isTyped(const QString& text) {
  const char32_t codePoint = text.toUcs4().value(0);
  return codePoint >= 32 && codePoint != 127;
}

}  // namespace

std::optional<int> windowsVkFor(const LogicalKey& key) {
  if (key.vk != 0) {
    return key.vk;
  }
  for (const SpecialKey& special : kSpecial) {
    if (special.qtKey == key.qtKey && special.right == key.right) {
      return special.vk;
    }
  }
  if (key.keypad) {
    return std::nullopt;  // keypad digits and operators are keys of their own
  }
  if (key.qtKey >= Qt::Key_A && key.qtKey <= Qt::Key_Z) {
    return key.qtKey;  // Qt names letters by their upper case, which is the virtual key
  }
  if (key.qtKey >= Qt::Key_0 && key.qtKey <= Qt::Key_9) {
    return key.qtKey;
  }
  if (key.qtKey >= Qt::Key_F1 && key.qtKey <= Qt::Key_F12) {
    return 112 + (key.qtKey - Qt::Key_F1);  // VK_F1 to VK_F12
  }
  return std::nullopt;
}

LogicalKey logicalKeyOf(const QKeyEvent& event, KeySource source) {
  LogicalKey key;
  key.qtKey = event.key();
  key.keypad = event.modifiers().testFlag(Qt::KeypadModifier);
  if (source == KeySource::windows) {
    key.right = isRightHandOnWindows(event);
    key.vk = sidedWindowsVk(event);
  } else {
    key.right = isRightHandOnX11(event);
  }
  return key;
}

std::optional<KeyInput> keyInputOf(const QKeyEvent& event, KeySource source) {
  const bool release = event.type() == QEvent::KeyRelease;
  if (release && event.isAutoRepeat()) {
    return std::nullopt;
  }
  KeyInput input;
  input.kind = release ? KeyKind::release : (event.isAutoRepeat() ? KeyKind::repeat : KeyKind::press);
  input.key = logicalKeyOf(event, source);
  if (!release) {
    input.text = event.text();
  }
  const Qt::KeyboardModifiers mods = event.modifiers();
  input.commandHeld = (mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
  // AltGr on Windows arrives as Control+Alt; what it types is text. A real Ctrl+Alt chord types
  // nothing there (or a control character), so it stays a chord.
  const bool altGr = source == KeySource::windows && mods.testFlag(Qt::ControlModifier) &&
                     mods.testFlag(Qt::AltModifier) && !mods.testFlag(Qt::MetaModifier);
  if (altGr && isTyped(input.text)) {
    input.commandHeld = false;
  }
  return input;
}

KeyResult onKey(bool controlling, const KeyInput& input, const InputSink& send) {
  if (!controlling) {
    return KeyResult::ignored;
  }
  const bool pressOrRepeat = input.kind == KeyKind::press || input.kind == KeyKind::repeat;
  if (!input.commandHeld && isTyped(input.text)) {
    if (pressOrRepeat) {
      const char32_t codePoint = input.text.toUcs4().value(0);
      send(InputEvent{InputType::keyChar, 0, 0, MouseButton::left, 0, static_cast<int>(codePoint)});
    }
    return KeyResult::handled;
  }
  const std::optional<int> vk = windowsVkFor(input.key);
  if (!vk) {
    return KeyResult::ignored;
  }
  const InputType type = pressOrRepeat ? InputType::keyDown : InputType::keyUp;
  send(InputEvent{type, 0, 0, MouseButton::left, 0, *vk});
  return KeyResult::handled;
}

KeyResult onKey(bool controlling, const QKeyEvent& event, const InputSink& send, KeySource source) {
  if (const std::optional<KeyInput> input = keyInputOf(event, source)) {
    return onKey(controlling, *input, send);
  }
  // The release half of an auto-repeat: decided like a release, nothing sent.
  KeyInput release{KeyKind::release, logicalKeyOf(event, source), QString(), false};
  return onKey(controlling, release, [](const InputEvent&) {});
}

void HeldKeys::note(const InputEvent& event) {
  if (event.type == InputType::keyDown) {
    if (std::find(_held.begin(), _held.end(), event.keyCode) == _held.end()) {
      _held.push_back(event.keyCode);  // auto-repeat holds a key once
    }
  } else if (event.type == InputType::keyUp) {
    _held.erase(std::remove(_held.begin(), _held.end(), event.keyCode), _held.end());
  }
}

void HeldKeys::releaseAll(const InputSink& send) {
  const std::vector<int> held = std::exchange(_held, {});
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    send(InputEvent{InputType::keyUp, 0, 0, MouseButton::left, 0, *it});
  }
}

}  // namespace qv
