#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace qv {

class AppStorage;

// What the operator may type as the support server's address: "http" or "https", a host, an
// optional port and an optional path, nothing else (no user name or password, no query, no
// fragment).
namespace serverAddress {

// The Persian text that says what is wrong with `text`, or nothing when it is an address.
std::optional<QString> problem(const QString& text);
// The form that is stored: trimmed, scheme and host in lower case, no final "/".
QString canonical(const QString& text);
// Plain "http" to a host other than this machine: the password and the access token would
// cross the network unencrypted.
bool travelsInClear(const QString& url);

}  // namespace serverAddress

// The server address the console uses now. It starts as the configuration read at start-up;
// the login screen changes it. A change is checked, written to the settings under
// "serverBaseUrl" and announced, so the REST client and the hubs follow it.
class ServerSettings : public QObject {
  Q_OBJECT

 public:
  // `storage` outlives this object (both live until the process ends).
  ServerSettings(AppStorage* storage, QString serverBaseUrl, QObject* parent = nullptr);

  const QString& serverBaseUrl() const { return _serverBaseUrl; }

  // Nothing when the address was taken (also when it is the current one); otherwise the text
  // that says what is wrong with it, and nothing changes.
  std::optional<QString> change(const QString& text);

 signals:
  void changed(const QString& serverBaseUrl);

 private:
  AppStorage* _storage;
  QString _serverBaseUrl;
};

}  // namespace qv
