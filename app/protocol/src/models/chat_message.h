#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "models/json_read.h"

namespace qv {

// Read from the hub, never written; carries no time stamp (shown in arrival order).
struct ChatMessage {
  std::optional<int64_t> operatorId;
  std::optional<QString> username;
  QString text;

  static ChatMessage fromJson(const Json& map);
  QString senderLabel() const;

  bool operator==(const ChatMessage&) const = default;
};

}  // namespace qv
