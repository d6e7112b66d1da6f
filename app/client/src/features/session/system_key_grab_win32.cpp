// Windows: a low-level keyboard hook, installed only while the picture takes the system keys.
// It sees keys before the desktop acts on them (Alt+Tab, the Start menu, Ctrl+Esc) and swallows
// those, handing them to the picture as key events. Ctrl+Alt+Del never reaches any hook.
#include <windows.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

#include <bitset>

#include "features/session/system_keys.h"

namespace qv {

namespace {

class LowLevelKeyHook;

// The hook procedure gets no context of its own; one picture takes the system keys at a time.
LowLevelKeyHook* activeHook = nullptr;

int qtKeyFor(DWORD vk) {
  switch (vk) {
    case VK_TAB:
      return Qt::Key_Tab;
    case VK_ESCAPE:
      return Qt::Key_Escape;
    case VK_LWIN:
    case VK_RWIN:
      return Qt::Key_Meta;
    default:
      return Qt::Key_unknown;  // the virtual key travels in the event and decides
  }
}

class LowLevelKeyHook final : public SystemKeyGrab {
 public:
  explicit LowLevelKeyHook(QWidget* picture) : _picture(picture) {}
  ~LowLevelKeyHook() override { release(); }

  void take() override {
    if (_hook != nullptr || !_picture) {
      return;
    }
    if (activeHook != nullptr) {
      activeHook->release();
    }
    _window = reinterpret_cast<HWND>(_picture->window()->winId());
    _hook = SetWindowsHookExW(WH_KEYBOARD_LL, &LowLevelKeyHook::_proc, GetModuleHandleW(nullptr), 0);
    if (_hook != nullptr) {
      activeHook = this;
    }
  }

  void release() override {
    if (_hook == nullptr) {
      return;
    }
    UnhookWindowsHookEx(_hook);
    _hook = nullptr;
    if (activeHook == this) {
      activeHook = nullptr;
    }
    // Keys still down on the host are released by the picture when it loses the keyboard.
    _down.reset();
  }

 private:
  static LRESULT CALLBACK _proc(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && activeHook != nullptr &&
        activeHook->_takes(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(data))) {
      return 1;  // swallowed: the desktop never sees it
    }
    return CallNextHookEx(nullptr, code, message, data);
  }

  bool _takes(const KBDLLHOOKSTRUCT& key) {
    if ((key.flags & LLKHF_INJECTED) != 0 || key.vkCode > 0xFF || !_picture) {
      return false;
    }
    const bool wasDown = _down.test(key.vkCode);
    if ((key.flags & LLKHF_UP) != 0) {
      // A key taken on its way down is taken on its way up, wherever the focus is by then.
      if (!wasDown) {
        return false;
      }
      _down.reset(key.vkCode);
      _post(QEvent::KeyRelease, key, false);
      return true;
    }
    if (GetForegroundWindow() != _window || (!wasDown && !_isSystemKey(key))) {
      return false;
    }
    _down.set(key.vkCode);
    _post(QEvent::KeyPress, key, wasDown);
    return true;
  }

  bool _isSystemKey(const KBDLLHOOKSTRUCT& key) const {
    const bool alt = (key.flags & LLKHF_ALTDOWN) != 0;
    switch (key.vkCode) {
      case VK_LWIN:
      case VK_RWIN:
        return true;
      case VK_TAB:
        return alt;
      case VK_ESCAPE:
        return alt || (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
      default:
        // With a Windows key held every key makes the host's shortcut (Win+R, Win+E), not ours.
        return _down.test(VK_LWIN) || _down.test(VK_RWIN);
    }
  }

  void _post(QEvent::Type type, const KBDLLHOOKSTRUCT& key, bool repeat) {
    // A hook must answer at once: the key handler runs from the event loop. The virtual key is
    // already sided here (VK_LSHIFT, VK_RMENU).
    const quint32 scan = key.scanCode | ((key.flags & LLKHF_EXTENDED) != 0 ? 0x100U : 0U);
    QCoreApplication::postEvent(_picture, new QKeyEvent(type, qtKeyFor(key.vkCode), Qt::NoModifier, scan,
                                                        key.vkCode, 0, QString(), repeat));
  }

  QPointer<QWidget> _picture;
  HWND _window = nullptr;
  HHOOK _hook = nullptr;
  std::bitset<256> _down;  // keys this hook took on their way down
};

}  // namespace

std::unique_ptr<SystemKeyGrab> makeSystemKeyGrab(QWidget* picture) {
  return std::make_unique<LowLevelKeyHook>(picture);
}

}  // namespace qv
