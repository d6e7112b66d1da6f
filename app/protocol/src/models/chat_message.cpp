/*
 * Reads a chat message from JSON and picks the name to show for its sender.
 */
#include "models/chat_message.h"

namespace qv {

using namespace json_read;

ChatMessage ChatMessage::fromJson(const Json& map) {
  requireObject(map, "ChatMessage");
  (void)optionalText(map, "sessionCode");  // checked for its type, not kept
  ChatMessage m;
  m.operatorId = optionalNumber(map, "operatorId");
  m.username = optionalText(map, "username");
  // A present "message" wins even when empty; "text" is looked at only when "message" is missing
  // or null.
  if (auto message = optionalText(map, "message")) {
    m.text = *message;
  } else if (auto text = optionalText(map, "text")) {
    m.text = *text;
  }
  return m;
}

QString ChatMessage::senderLabel() const {
  // The missing id alone decides this label, even if a username came along.
  if (!operatorId) {
    return QStringLiteral("مشتری");
  }
  if (username && !username->isEmpty()) {
    return *username;
  }
  return QStringLiteral("اپراتور");
}

}  // namespace qv
