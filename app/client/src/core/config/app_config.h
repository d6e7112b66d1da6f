#pragma once

#include <QString>

namespace qv {

class AppStorage;

// The console's one configuration value: the support server's base URL, read once per start.
class AppConfig {
 public:
  static constexpr const char* serverBaseUrlKey = "serverBaseUrl";

  explicit AppConfig(QString serverBaseUrl) : _serverBaseUrl(std::move(serverBaseUrl)) {}

  // Reads "serverBaseUrl"; when missing, writes the built-in default and uses it.
  static AppConfig load(AppStorage* storage);
  // http://<host>:5227, the host set at build time.
  static QString defaultServerBaseUrl();

  const QString& serverBaseUrl() const { return _serverBaseUrl; }
  // The base URL with "https" turned into "wss" and every other scheme into "ws", less one
  // final "/".
  QString wsBaseUrl() const;
  QString hubUrl(const QString& path) const { return wsBaseUrl() + path; }

 private:
  QString _serverBaseUrl;
};

}  // namespace qv
