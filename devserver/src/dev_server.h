#pragma once
// The development server: the support server's REST sign-in and hubs on one port, with simulated
// customer hosts behind them, so the console runs and is tested end to end on one machine.

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <optional>

#include "http_connection.h"

namespace qv::devserver {

struct Account {
  QString username;
  QString password;
  QString fullName;
  qint64 id = 0;
};

struct SimulatedHostSpec {
  QString deviceId, customerCode;
  std::optional<QString> companyName, windowsVersion;
  int monitorCount = 1;
  bool waitingForAccess = true;
};

// How a simulated customer answers an access request.
enum class GrantMode { afterDelay, never, refuse };

struct DevServerOptions {
  QList<Account> accounts;         // empty: the demo account
  QList<SimulatedHostSpec> hosts;  // simulated customers
  GrantMode grantMode = GrantMode::afterDelay;
  int grantDelayMs = 1500;
  int accessTokenLifetimeSecs = 8 * 3600;
};

// The demo account that the executable prints at start-up.
Account demoAccount();
DevServerOptions defaultDemoOptions(int hostCount);
// Reads simulated hosts from a JSON array of objects with "deviceId", "customerCode",
// "companyName", "windowsVersion", "monitorCount" and "waitingForAccess"; throws
// std::runtime_error with the reason when the file cannot be used.
QList<SimulatedHostSpec> readHostsFile(const QString& path);

struct SignIn {
  qint64 operatorId = 0;
  QString username;
  QDateTime expiresAt;
};

class DevServer : public QObject, private HttpHandler {
  Q_OBJECT
 public:
  explicit DevServer(DevServerOptions options, QObject* parent = nullptr);
  ~DevServer() override;

  bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
  quint16 port() const;
  QString baseUrl() const;  // "http://127.0.0.1:<port>"
  QString errorString() const { return _tcp.errorString(); }

  const DevServerOptions& options() const { return _options; }
  // The sign-in an access token belongs to, while it is current.
  std::optional<SignIn> signInFor(const QString& accessToken) const;

 private:
  HttpResponse handleRequest(const HttpRequest& request) override;
  std::optional<HttpResponse> handleUpgrade(QTcpSocket* socket, const HttpRequest& request) override;
  HttpResponse _login(const HttpRequest& request);
  void _onNewConnection();

  DevServerOptions _options;
  QTcpServer _tcp;
  QHash<QString, SignIn> _signIns;  // by access token
};

}  // namespace qv::devserver
