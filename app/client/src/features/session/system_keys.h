#pragma once

#include <memory>

class QWidget;

namespace qv {

// The platform's way of taking the operator's system keys (Alt+Tab, the Windows keys, Alt+Esc,
// Ctrl+Esc) away from the operator's own desktop. Keys it takes arrive at the picture as key
// events, so they go to the host through the same key handler as every other key.
class SystemKeyGrab {
 public:
  virtual ~SystemKeyGrab() = default;
  virtual void take() = 0;
  virtual void release() = 0;
};

// Windows: a low-level keyboard hook. Linux: a keyboard grab on the picture's window.
std::unique_ptr<SystemKeyGrab> makeSystemKeyGrab(QWidget* picture);

// Holds the grab exactly while the operator asked for system keys, the picture has the
// keyboard and the operator controls the host; anything else, and its end, gives the keys back.
class SystemKeys {
 public:
  explicit SystemKeys(std::unique_ptr<SystemKeyGrab> grab);
  ~SystemKeys();
  SystemKeys(const SystemKeys&) = delete;
  SystemKeys& operator=(const SystemKeys&) = delete;

  void setWanted(bool wanted);
  void setFocused(bool focused);
  void setControlling(bool controlling);

  bool wanted() const { return _wanted; }
  bool taken() const { return _taken; }

 private:
  void _apply();

  std::unique_ptr<SystemKeyGrab> _grab;
  bool _wanted = false;
  bool _focused = false;
  bool _controlling = false;
  bool _taken = false;
};

}  // namespace qv
