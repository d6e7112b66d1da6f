// X11: an active keyboard grab on the picture's window. While it lasts the X server hands every
// key to the console, ahead of the window manager's own passive grabs (Alt+Tab, Super), so they
// arrive at the picture as ordinary key events. Under Wayland the compositor keeps its keys.
#include <QPointer>
#include <QWidget>

#include "features/session/system_keys.h"

namespace qv {

namespace {

class KeyboardGrab final : public SystemKeyGrab {
 public:
  explicit KeyboardGrab(QWidget* picture) : _picture(picture) {}
  ~KeyboardGrab() override { release(); }

  void take() override {
    if (_picture) {
      _picture->grabKeyboard();
    }
  }
  void release() override {
    if (_picture && QWidget::keyboardGrabber() == _picture) {
      _picture->releaseKeyboard();
    }
  }

 private:
  QPointer<QWidget> _picture;
};

}  // namespace

std::unique_ptr<SystemKeyGrab> makeSystemKeyGrab(QWidget* picture) {
  return std::make_unique<KeyboardGrab>(picture);
}

}  // namespace qv
