/*
 * Lays a scrim and a chat panel over a page widget. open() builds the panel and close() deletes
 * it, so the guarded pointer to it doubles as the open state. While open, page resizes seen
 * through an event filter keep both fitted to the page, and a press beside the panel or an Escape
 * that reaches the drawer ends in close().
 */
#include "features/ui/chat_drawer.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <utility>

#include "core/theme/app_theme.h"

namespace qv {

ChatDrawer::ChatDrawer(ChatSend onSend, QWidget* page) : QWidget(page), _onSend(std::move(onSend)) {
  setObjectName(QStringLiteral("chatDrawer"));
  hide();
  page->installEventFilter(this);
}

void ChatDrawer::open(const QList<ChatMessage>& messages, bool focusInput) {
  if (isOpen()) {
    return;
  }
  _panel = new ChatPanel(messages, _onSend, this);
  _panel->setAutoFillBackground(true);
  QPalette surface = _panel->palette();
  surface.setColor(QPalette::Window, AppTheme::light().colors().surfaceContainerLow);
  _panel->setPalette(surface);
  _place();
  show();
  raise();
  _panel->show();
  if (focusInput) {
    _panel->setFocus(Qt::OtherFocusReason);
  }
}

void ChatDrawer::close() {
  if (!isOpen()) {
    return;
  }
  hide();
  // Deleting the panel also clears the QPointer, so isOpen() is already false for whoever handles
  // closed().
  delete _panel.data();
  emit closed();
}

void ChatDrawer::setMessages(const QList<ChatMessage>& messages) {
  if (_panel) {
    _panel->setMessages(messages);
  }
}

void ChatDrawer::_place() {
  QWidget* page = parentWidget();
  setGeometry(page->rect());
  if (_panel) {
    // A 1000 px page gives x = 680 left to right; a 250 px page is covered whole, from x = 0.
    const int width = std::min(kWidth, page->width());
    // The end edge: left in a right-to-left layout, right otherwise.
    const int x = page->layoutDirection() == Qt::RightToLeft ? 0 : page->width() - width;
    _panel->setGeometry(x, 0, width, page->height());
  }
}

bool ChatDrawer::eventFilter(QObject* watched, QEvent* event) {
  // Resizes while closed are skipped, since open() places the drawer anew.
  if (watched == parentWidget() && event->type() == QEvent::Resize && isOpen()) {
    _place();
  }
  return QWidget::eventFilter(watched, event);
}

void ChatDrawer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 138));  // scrim, 54 % black
}

void ChatDrawer::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (_panel && !_panel->geometry().contains(event->position().toPoint())) {
    close();
  }
}

void ChatDrawer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace qv
