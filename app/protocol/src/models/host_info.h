/*
 * Holds what is known of one host, with its JSON conversion; absent optionals stay distinct from
 * empty texts, also in comparison.
 */
#pragma once

#include <QString>

#include <optional>

#include "models/json_read.h"

namespace qv {

struct HostInfo {
  QString deviceId;
  QString customerCode;
  std::optional<QString> companyName;
  std::optional<QString> windowsVersion;
  bool isWaitingForAccess = false;
  std::optional<QString> activeSessionCode;

  static HostInfo fromJson(const Json& map);
  Json toJson() const;

  bool operator==(const HostInfo&) const = default;
};

}  // namespace qv
