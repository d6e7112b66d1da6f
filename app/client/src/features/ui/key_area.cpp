#include "features/ui/key_area.h"

#include <QGridLayout>
#include <QKeyEvent>

namespace qv {

namespace {

bool isControlsKey(const QKeyEvent* event) {
  return event->key() == Qt::Key_F6 && event->modifiers() == Qt::ControlModifier;
}

}  // namespace

KeyArea::KeyArea(InputSink send, QWidget* parent) : QWidget(parent), _send(std::move(send)) {
  setObjectName(QStringLiteral("sessionKeyArea"));
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QStringLiteral("صفحه سیستم مشتری"));
  _layers = new QGridLayout(this);
  _layers->setContentsMargins(0, 0, 0, 0);
}

void KeyArea::setControlling(bool controlling) {
  _controlling = controlling;
  _systemKeys.setControlling(controlling);  // a session that ends gives the keys back
}

void KeyArea::addLayer(QWidget* layer, Qt::Alignment alignment) { _layers->addWidget(layer, 0, 0, alignment); }

bool KeyArea::event(QEvent* event) {
  // While controlling, keys belong to the host: no shortcut of the console takes them first.
  if (event->type() == QEvent::ShortcutOverride && _controlling) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void KeyArea::keyPressEvent(QKeyEvent* event) {
  // Ctrl+F6 takes the keyboard from the host to the session's controls, which Tab then goes
  // round (and back here), so they need no mouse.
  if (isControlsKey(event)) {
    emit controlsWanted();
    return;
  }
  _route(event);
}

void KeyArea::keyReleaseEvent(QKeyEvent* event) {
  if (!isControlsKey(event)) {
    _route(event);
  }
}

void KeyArea::focusInEvent(QFocusEvent* event) {
  _systemKeys.setFocused(true);
  QWidget::focusInEvent(event);
}

void KeyArea::focusOutEvent(QFocusEvent* event) {
  // Keys held when the keyboard goes elsewhere are released on the host too. This also runs
  // while the page around is being destroyed.
  _systemKeys.setFocused(false);
  _held.releaseAll(_send);
  QWidget::focusOutEvent(event);
}

void KeyArea::_route(QKeyEvent* event) {
  const KeyResult result = onKey(_controlling, *event, [this](const InputEvent& e) {
    _held.note(e);
    _send(e);
  });
  event->setAccepted(result == KeyResult::handled);
}

}  // namespace qv
