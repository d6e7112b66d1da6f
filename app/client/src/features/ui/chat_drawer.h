#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include "features/ui/chat_panel.h"
#include "models/chat_message.h"

namespace qv {

// The session screen's side panel for the chat: it covers its page while open, with the panel at
// the end edge (the left edge in the right-to-left layout) and a scrim over the rest; a click on
// the scrim, or Escape, closes it. The chat panel exists only while the drawer is open, so the
// text being typed goes with it.
class ChatDrawer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 320;

  ChatDrawer(ChatSend onSend, QWidget* page);

  bool isOpen() const { return _panel != nullptr; }
  ChatPanel* panel() const { return _panel; }
  // Opens on the given conversation; nothing happens when already open. An opening that the
  // operator did not ask for (a new message) leaves the keyboard where it is.
  void open(const QList<ChatMessage>& messages, bool focusInput = true);
  void close();
  // The page rebuilt: hands the panel its messages anew (which glides it to the newest one).
  void setMessages(const QList<ChatMessage>& messages);

 signals:
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _place();

  ChatSend _onSend;
  QPointer<ChatPanel> _panel;
};

}  // namespace qv
