#pragma once
// The development server: the support server's REST sign-in and hubs on one port, with simulated
// customer hosts behind them, so the console runs and is tested end to end on one machine.
// Everything runs on the thread that owns the server. Its members are defined by job:
// dev_server.cpp (listening, REST routes, hosts), dev_server_sign_in.cpp,
// dev_server_admin.cpp, dev_server_hubs.cpp (hubs and sessions) and dev_server_faults.cpp.

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QTcpServer>
#include <QWebSocketServer>

#include <chrono>
#include <memory>
#include <optional>

#include "display_source.h"
#include "host_spec.h"
#include "http_connection.h"
#include "hub_client.h"
#include "models/host_info.h"
#include "stun_responder.h"

namespace qv::devserver {

class SimulatedHost;

struct Account {
  QString username;
  QString password;
  QString fullName;
  qint64 id = 0;
};

// Failed sign-ins per client address (IPv4 address, or IPv6 /64): after `maxFailures` within
// `window`, every sign-in from there is answered 429 for `lockout`, the right password too.
// A successful sign-in forgets the address's failures.
struct SignInThrottle {
  int maxFailures = 5;
  std::chrono::milliseconds window{60'000};
  std::chrono::milliseconds lockout{60'000};
};

// How a simulated customer answers an access request.
enum class GrantMode { afterDelay, never, refuse };

struct DevServerOptions {
  QList<Account> accounts;         // empty: the demo account
  QList<SimulatedHostSpec> hosts;  // simulated customers
  GrantMode grantMode = GrantMode::afterDelay;
  int grantDelayMs = 1500;
  int accessTokenLifetimeSecs = 8 * 3600;
  SignInThrottle signInThrottle;
  std::optional<QString> stunServer;  // offered in "iceConfig", e.g. "stun:127.0.0.1:3478"
  std::optional<quint16> stunPort;    // run a STUN responder here (0: any port) and offer it
  int endSessionAfterSecs = 0;        // > 0: the server ends each session after this long
  int chatReplyDelayMs = 600;
  int abandonedSessionMs = 30'000;  // a session whose console left without leaving ends after this
  QSize screenSize{1920, 1080};     // the first monitor of every simulated host
  // Files sent to hosts land in <folder>/<deviceId>; empty: a folder of this user's own under
  // the temporary folder, created owner-only at listen().
  QString filesFolder;
  QString sendFileOnJoin;  // a local file each host sends to the console once its relay is joined
  // The admin endpoint's send-file only sends files inside this folder; empty: a folder of this
  // user's own under the temporary folder, created at listen().
  QString sendFolder;
  bool directPath = true;  // hosts answer the console's candidates and stream over UDP once heard
  qsizetype fragmentPayload = 1200;  // payload bytes per UDP fragment, 1 to 1200
  double fragmentDropShare = 0;      // share of UDP fragments the hosts do not send (tests)
  // Every host streams this real display (and takes the operator's input into it) instead of
  // a synthetic desktop; the source outlives the server.
  DisplaySource* display = nullptr;
  DisplayCodec displayCodec = DisplayCodec::byQuality;
  // Every host without a misbehaviour of its own (SimulatedHostSpec) does this.
  Misbehaviour misbehaviour = Misbehaviour::none;
  // > 0: the server reads what a console sends on the relay hub at this many kilobits per
  // second, as over a slow uplink (what it sends back is not slowed).
  int relayReadKbps = 0;
  // False: a host starts its stream with a key frame once per session; a later JoinRelay (a
  // console coming back) carries on with changed tiles, as hosts that do not restart do.
  bool keyFrameOnRelayJoin = true;
};

// The demo account that the executable prints at start-up. Its password is public.
Account demoAccount();
// The demo user with a password drawn at random, for a server that hands over a real display.
Account demoAccountWithFreshPassword();
DevServerOptions defaultDemoOptions(int hostCount);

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
  quint16 stunPort() const;  // 0 when no STUN responder runs
  QString baseUrl() const;   // "http://127.0.0.1:<port>"
  // Why listen() failed.
  QString errorString() const {
    return _listenRefusal.isEmpty() ? _tcp.errorString() : _listenRefusal;
  }

  const DevServerOptions& options() const { return _options; }
  const QString& sendFolder() const { return _options.sendFolder; }
  const QString& filesFolder() const { return _options.filesFolder; }
  // The sign-in an access token belongs to, while it is current.
  std::optional<SignIn> signInFor(const QString& accessToken) const;

  // Hosts and sessions, for tests and the admin endpoint.
  QList<HostInfo> hostList() const;
  SimulatedHost* host(const QString& deviceId) const;
  void addHost(const SimulatedHostSpec& spec);  // announced to registered operators
  bool removeHost(const QString& deviceId);     // ends its session first
  QStringList sessionCodes() const;
  std::optional<QString> sessionOf(const QString& deviceId) const;
  // The server ends a session ("SessionEnded") or the customer withdraws access ("AccessRevoked").
  bool endSession(const QString& sessionCode);
  bool revokeAccess(const QString& sessionCode);
  int hubClientCount(HubKind kind) const;

  // Faults on purpose, for the console's recovery tests (dev_server_faults.cpp).
  // Aborts the TCP connection of every console socket on `hub`, or only of `username`'s, with no
  // close message, as a network cut looks; the number of sockets cut.
  int cutConsoleSockets(HubKind hub, const QString& username = QString());
  // For this long every hub upgrade loses its TCP connection unanswered, as an unreachable
  // server looks; REST and the admin endpoint keep answering. Zero or less lifts it.
  void refuseUpgradesFor(std::chrono::milliseconds duration);
  bool refusingUpgrades() const;
  int refusedUpgrades() const { return _refusedUpgrades; }
  // Drops a session as a restarted server would have lost it: nothing is sent, the host is free
  // again and, unless told otherwise, the consoles' sockets joined to it are cut. Later joins
  // with its code are answered as for any unknown code.
  bool forgetSession(const QString& sessionCode, bool cutItsSockets = true);
  // Relay sockets opened from now on are read at this rate (0: at full speed).
  void setRelayReadKbps(int kbps) { _options.relayReadKbps = std::max(0, kbps); }
  // Whether every host (those added later too) restarts its stream with a key frame when a
  // console joins the relay again.
  void setKeyFrameOnRelayJoin(bool on);

 signals:
  void sessionStarted(const QString& sessionCode, const QString& deviceId);
  void sessionClosed(const QString& sessionCode);
  void hubClientsChanged();

 private:
  struct Session {
    QString code;
    QString deviceId;
    qint64 operatorId = 0;
    QString username;
    QSet<HubClient*> sessionClients;  // joined with JoinSession
    QSet<HubClient*> relayClients;    // joined with JoinRelay
    bool fileOffered = false;
    int joins = 0;  // a console that left and came back is not abandoned by an older timer
  };
  struct PendingUpgrade {
    HubKind kind = HubKind::presence;
    SignIn signIn;
    QPointer<QTcpSocket> tcp;
  };

  // Listening and REST routes (dev_server.cpp).
  HttpResponse handleRequest(const HttpRequest& request) override;
  void _onNewConnection();
  void _wireHost(SimulatedHost* host);
  // Sign-in (dev_server_sign_in.cpp) and the admin endpoint (dev_server_admin.cpp).
  HttpResponse _login(const HttpRequest& request);
  // How long sign-ins from `client` are still refused; zero when they are served.
  std::chrono::milliseconds _signInLockedFor(const QString& client);
  void _noteFailedSignIn(const QString& client);
  HttpResponse _admin(const HttpRequest& request);
  std::optional<HttpResponse> _refuseAdmin(const HttpRequest& request) const;

  // Hubs and sessions (dev_server_hubs.cpp).
  std::optional<HttpResponse> handleUpgrade(QTcpSocket* socket,
                                            const HttpRequest& request) override;
  void _onNewWebSocket();
  void _onClientClosed(HubClient* client);
  void _onInvocation(HubClient& client, const QString& target, const Json& arguments);
  void _onPresence(HubClient& client, const QString& target, const Json& arguments);
  void _onSession(HubClient& client, const QString& target, const Json& arguments);
  void _onRelay(HubClient& client, const QString& target, const Json& arguments);
  // The caller's own session with that code, or nothing (unknown code or another operator's).
  Session* _ownSession(const HubClient& client, const Json& arguments);
  void _requestAccess(HubClient& client, const QString& deviceId);
  void _grant(const QString& deviceId, qint64 operatorId, const QString& username);
  bool _closeSession(QString code,
                     const char* event);  // by value: callers pass a session's own code
  void _broadcastHostList();
  void _toOperatorSessionClients(qint64 operatorId, const QString& target, const Json& arguments);
  void _toSession(const QString& code, const QString& target, const Json& arguments);
  void _toRelay(const QString& code, const QString& target, const Json& arguments);
  QString _newSessionCode() const;

  DevServerOptions _options;
  QString _listenRefusal;
  bool _ownSendFolder = false;  // named by the server, not the user: kept owner-only
  bool _ownFilesFolder = false;
  QTcpServer _tcp;
  QWebSocketServer _ws;
  std::unique_ptr<StunResponder> _stun;
  QHash<QString, SignIn> _signIns;                  // by access token
  struct FailedSignIns {
    QList<std::chrono::steady_clock::time_point> times;  // within the window, oldest first
    std::chrono::steady_clock::time_point lockedUntil;
  };
  QHash<QString, FailedSignIns> _failedSignIns;     // by client address (see SignInThrottle)
  QHash<QString, PendingUpgrade> _pendingUpgrades;  // by peer address and port
  QSet<HubClient*> _clients;
  QSet<HubClient*> _registeredOperators;
  QList<SimulatedHost*> _hosts;
  QHash<QString, Session> _sessions;  // by session code
  QDeadlineTimer _refuseUpgradesUntil;  // expired: upgrades are served
  int _refusedUpgrades = 0;
  // Local ports of the throttles' own connections to this server: their upgrades are served.
  QSet<quint16> _throttledPorts;
};

}  // namespace qv::devserver
