#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

#include "models/chat_message.h"

namespace qv {

// The chat of one session: the messages kept for the panel, how many came in, and the way out
// for the operator's own. UI thread only.
class SessionChat : public QObject {
  Q_OBJECT

 public:
  // A support chat runs to dozens of messages; past this the oldest go (the panel builds a row
  // for each one kept).
  static constexpr qsizetype kMaxMessages = 500;
  // Characters of one message kept and shown; a longer one is cut with an ellipsis.
  static constexpr qsizetype kMaxMessageLength = 4000;

  // `send` carries one trimmed, non-empty message to the server.
  explicit SessionChat(std::function<void(const QString&)> send, QObject* parent = nullptr);

  // The newest kMaxMessages messages, each cut to kMaxMessageLength characters.
  const QList<ChatMessage>& messages() const { return _messages; }
  // Messages received in this session, also those no longer kept.
  int64_t received() const { return _received; }

  // A message from the server's chat event (its payload object).
  void receive(const Json& payload);
  // White space alone sends nothing; the text goes trimmed.
  void send(const QString& text);
  // The session ended: nothing kept, counting starts over.
  void clear();

 signals:
  void changed();

 private:
  std::function<void(const QString&)> _send;
  QList<ChatMessage> _messages;
  int64_t _received = 0;
};

}  // namespace qv
