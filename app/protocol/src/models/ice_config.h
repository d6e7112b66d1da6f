#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "models/json_read.h"

namespace qv {

// A TURN relay as offered by the server; carried, never contacted.
struct TurnServer {
  QString url;
  std::optional<QString> username;
  std::optional<QString> credential;

  static TurnServer fromJson(const Json& map);
  Json toJson() const;

  bool operator==(const TurnServer&) const = default;
};

struct IceConfig {
  QStringList stunServers;
  QList<TurnServer> turnServers;

  static IceConfig fromJson(const Json& map);
  Json toJson() const;

  bool operator==(const IceConfig&) const = default;
};

// An IP address and a UDP port. The reader does no range checks; users check where they use it.
struct NetEndpoint {
  NetEndpoint() = default;
  NetEndpoint(QString address, int64_t udpPort) : host(std::move(address)), port(udpPort) {}

  QString host;
  int64_t port = 0;

  static NetEndpoint fromJson(const Json& map);
  Json toJson() const;
  QString toString() const { return host + QLatin1Char(':') + QString::number(port); }

  bool operator==(const NetEndpoint&) const = default;
};

}  // namespace qv
