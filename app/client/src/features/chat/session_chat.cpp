#include "features/chat/session_chat.h"

#include <utility>

namespace qv {

SessionChat::SessionChat(std::function<void(const QString&)> send, QObject* parent)
    : QObject(parent), _send(std::move(send)) {}

void SessionChat::receive(const Json& payload) {
  ChatMessage message = ChatMessage::fromJson(payload);
  if (message.text.size() > kMaxMessageLength) {
    // Laying out a megabyte of text takes the UI thread for a second; nobody types that much.
    message.text = message.text.left(kMaxMessageLength) + QChar(0x2026);
  }
  _messages.append(std::move(message));
  ++_received;
  if (_messages.size() > kMaxMessages) {
    _messages.remove(0, _messages.size() - kMaxMessages);
  }
  emit changed();
}

void SessionChat::send(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!trimmed.isEmpty() && _send) {
    _send(trimmed);
  }
}

void SessionChat::clear() {
  const bool had = !_messages.isEmpty();
  _messages.clear();
  _received = 0;
  if (had) {
    emit changed();
  }
}

}  // namespace qv
