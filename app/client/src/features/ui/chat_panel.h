#pragma once

#include <QFrame>
#include <QList>
#include <QWidget>

#include <functional>

#include "models/chat_message.h"

class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace qv {

// Sends one chat message; the session screen passes the controller's sendChat.
using ChatSend = std::function<void(const QString&)>;

// One chat message: the operator's at the left edge, the customer's at the right edge.
class Bubble : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 260;
  static constexpr int kRadius = 10;

  explicit Bubble(const ChatMessage& message, QWidget* parent = nullptr);

  bool isOperator() const { return _operator; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _operator;
};

// The session's chat: heading, the conversation as bubbles (or "پیامی نیست"), and the input row.
// It keeps no messages of its own; the parent hands it the controller's list again at every
// rebuild, and each time the list glides to its newest message.
class ChatPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kGlideMs = 200;

  ChatPanel(QList<ChatMessage> messages, ChatSend onSend, QWidget* parent = nullptr);

  // The panel given its arguments anew by its parent.
  void setMessages(QList<ChatMessage> messages);
  const QList<ChatMessage>& messages() const { return _messages; }

  QLineEdit* input() const { return _input; }
  QScrollArea* list() const { return _scroll; }
  QList<Bubble*> bubbles() const;

 private:
  // Sends the typed text: trimmed, nothing when blank, the field cleared before sending.
  void _send();
  void _rebuild(const QList<ChatMessage>& previous);
  void _glideToEnd();

  QList<ChatMessage> _messages;
  ChatSend _onSend;
  QStackedWidget* _body = nullptr;
  QLabel* _empty = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _column = nullptr;
  QVBoxLayout* _rows = nullptr;
  QLineEdit* _input = nullptr;
  QToolButton* _sendButton = nullptr;
  QPropertyAnimation* _glide = nullptr;
  bool _glidePending = false;
};

}  // namespace qv
