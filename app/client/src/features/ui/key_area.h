#pragma once

#include <QWidget>

#include "features/session/keyboard_map.h"
#include "features/session/system_keys.h"

class QGridLayout;

namespace qv {

// The session screen's body: takes the keyboard focus when the screen opens and hands every
// key event to the session's key handler, which sends what it makes of it to `send`; what the
// handler leaves goes on to the page. Its layers (the picture, the notices, the annotation
// layer) share one cell and cover it.
class KeyArea : public QWidget {
  Q_OBJECT

 public:
  // `send` may be called while the area is being destroyed, so it must outlive it.
  explicit KeyArea(InputSink send, QWidget* parent = nullptr);

  // Keys reach the host only while the operator controls it; the system keys follow too.
  void setControlling(bool controlling);
  bool controlling() const { return _controlling; }

  // Alt+Tab, the Windows keys, Alt+Esc and Ctrl+Esc: the operator's desktop keeps them unless
  // the operator chose to send them and the picture has the keyboard.
  SystemKeys& systemKeys() { return _systemKeys; }

  void addLayer(QWidget* layer, Qt::Alignment alignment = {});

 signals:
  // Ctrl+F6, the console's own key: the operator wants the keyboard at the session's controls.
  void controlsWanted();

 protected:
  bool event(QEvent* event) override;
  // Tab and Shift+Tab go to the host instead of moving the focus.
  bool focusNextPrevChild(bool) override { return false; }
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void _route(QKeyEvent* event);

  InputSink _send;
  bool _controlling = false;
  QGridLayout* _layers;
  HeldKeys _held;
  SystemKeys _systemKeys{makeSystemKeyGrab(this)};  // given back at the latest with the area
};

}  // namespace qv
