// The three hubs: upgrades, clients, invocation routing and sessions. Server's thread.
#include "dev_server.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebSocket>

#include <cmath>

#include "models/json_read.h"
#include "relay_throttle.h"
#include "simulated_host.h"

namespace qv::devserver {

namespace {

// handleUpgrade stores under this key and _onNewWebSocket looks it up again, so both must build it
// from the same peer address and port.
QString peerKey(const QHostAddress& address, quint16 peerPort) {
  return address.toString() + QLatin1Char('|') + QString::number(peerPort);
}

// Counted in QString's UTF-16 units, not bytes. Longer messages are shortened, not refused.
constexpr qsizetype kMaxChatChars = 4000;

std::optional<QString> argText(const Json& arguments, size_t index) {
  if (!arguments.is_array() || arguments.size() <= index) return std::nullopt;
  return json_read::textIfString(arguments[index]);
}

std::optional<int64_t> argInt(const Json& arguments, size_t index) {
  if (!arguments.is_array() || arguments.size() <= index || !arguments[index].is_number())
    return std::nullopt;
  const double value = arguments[index].get<double>();
  // Checked before the cast, because converting a double that does not fit the integer type is
  // undefined. The bound also lets callers narrow the result to int without loss. Fractions are
  // cut towards zero, so 2.9 gives 2.
  if (!std::isfinite(value) || std::abs(value) > 1e9) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

// A returned response is an HTTP refusal for the caller to send. An empty result means there is
// nothing to send: the socket was aborted, handed to a throttle or passed on to the WebSocket
// server.
std::optional<HttpResponse> DevServer::handleUpgrade(QTcpSocket* socket,
                                                     const HttpRequest& request) {
  if (refusingUpgrades()) {
    // Unreachable on purpose: the connection goes without an answer (the caller drops it).
    ++_refusedUpgrades;
    socket->abort();
    return std::nullopt;
  }
  HubKind kind;
  if (request.path == QLatin1String("/hubs/presence")) {
    kind = HubKind::presence;
  } else if (request.path == QLatin1String("/hubs/session")) {
    kind = HubKind::session;
  } else if (request.path == QLatin1String("/hubs/relay")) {
    kind = HubKind::relay;
  } else {
    return HttpResponse::problem(404, QStringLiteral("Not found"));
  }
  // The token travels in the query string. A missing one becomes an empty string, which signInFor
  // turns down like an unknown or expired token.
  const std::optional<SignIn> signIn =
      signInFor(request.queryValue("access_token").value_or(QString()));
  if (!signIn) {
    HttpResponse refusal = HttpResponse::problem(401, QStringLiteral("Unauthorized"));
    refusal.extraHeaders.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer")));
    return refusal;
  }
  // A slow uplink: the throttle reads the console's bytes at the set rate and brings the same
  // upgrade back through this server's port, where it is served as it stands.
  const bool throttled =
      socket->peerAddress().isLoopback() && _throttledPorts.remove(socket->peerPort());
  if (kind == HubKind::relay && _options.relayReadKbps > 0 && !throttled) {
    QHostAddress self = _tcp.serverAddress();
    // A server listening on a wildcard address has no single address to connect to, so the
    // throttle dials the loopback address of the same family.
    if (self == QHostAddress::Any || self == QHostAddress::AnyIPv4) self = QHostAddress::LocalHost;
    if (self == QHostAddress::AnyIPv6) self = QHostAddress::LocalHostIPv6;
    auto* throttle = new RelayThrottle(socket, self, port(), _options.relayReadKbps, this);
    // The port has to be in the set before the inner connection's upgrade is handled here.
    // Otherwise that upgrade would be wrapped in another throttle, and so on without end.
    connect(throttle, &RelayThrottle::innerReady, this,
            [this](quint16 localPort) { _throttledPorts.insert(localPort); });
    return std::nullopt;
  }
  // The WebSocket server reads the head itself; the peer's address names the pending upgrade.
  const QString key = peerKey(socket->peerAddress(), socket->peerPort());
  // Stored before handleConnection below, since _onNewWebSocket finds the hub kind and the sign-in
  // only through this entry.
  _pendingUpgrades.insert(key, PendingUpgrade{kind, *signIn, socket});
  socket->setParent(this);
  // A socket whose WebSocket handshake fails never reaches a client; it goes when it closes.
  connect(socket, &QTcpSocket::disconnected, this,
          [this, key, guard = QPointer<QTcpSocket>(socket)] {
            // The parent is still this server only while no client has taken the socket over. Once
            // _onNewWebSocket has made a HubClient its parent, this handler does nothing and the
            // client decides its lifetime.
            if (guard && guard->parent() == this) {
              _pendingUpgrades.remove(key);
              guard->deleteLater();
            }
          });
  _ws.handleConnection(socket);
  return std::nullopt;
}

void DevServer::_onNewWebSocket() {
  while (QWebSocket* socket = _ws.nextPendingConnection()) {
    const auto pending = _pendingUpgrades.take(peerKey(socket->peerAddress(), socket->peerPort()));
    // take() returns a default entry when the key is unknown, recognisable by its invalid expiry
    // time. Such a socket has no known operator and is dropped, as is one whose TCP socket is
    // already gone.
    if (!pending.signIn.expiresAt.isValid() || !pending.tcp) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto* client = new HubClient(socket, pending.kind, pending.signIn.operatorId,
                                 pending.signIn.username, this);
    // The WebSocket does not own the TCP socket under it: the client does, so it goes with it.
    if (pending.tcp) pending.tcp->setParent(client);
    _clients.insert(client);
    client->setInvocationHandler(
        [this](HubClient& c, const QString& target, const Json& arguments) {
          _onInvocation(c, target, arguments);
        });
    connect(client, &HubClient::closed, this, &DevServer::_onClientClosed);
    emit hubClientsChanged();
  }
}

void DevServer::_onClientClosed(HubClient* client) {
  // Only the first close report for a client passes, so the clean-up and deleteLater below run
  // once.
  if (!_clients.remove(client)) return;
  _registeredOperators.remove(client);
  for (auto& session : _sessions) {
    // The single | is deliberate: both removals must run, and || would skip the relay set whenever
    // the session set held the client.
    const bool had = session.sessionClients.remove(client) | session.relayClients.remove(client);
    if (had && session.sessionClients.isEmpty() && session.relayClients.isEmpty()) {
      // The console went away without leaving: free the host unless it comes back in time.
      const QString code = session.code;
      // Remembers which join the timer belongs to. If the count is 2 when the last socket closes,
      // and the console joins again and drops once more, the count is 3: the first timer then does
      // nothing and the second one gives the full grace period.
      const int joins = session.joins;
      QTimer::singleShot(_options.abandonedSessionMs, this, [this, code, joins] {
        const auto it = _sessions.constFind(code);
        if (it != _sessions.constEnd() && it->joins == joins && it->sessionClients.isEmpty() &&
            it->relayClients.isEmpty()) {
          // A null event, because no client is left in the session to be told.
          _closeSession(code, nullptr);
        }
      });
    }
  }
  // Deferred because this slot runs inside the client's own closed signal, so deleting it here
  // would destroy the sender mid-call.
  client->deleteLater();
  emit hubClientsChanged();
}

// Clients whose hub handshake is not finished are left out, so this can be lower than the number
// of open sockets.
int DevServer::hubClientCount(HubKind kind) const {
  return static_cast<int>(std::count_if(
      _clients.begin(), _clients.end(),
      [kind](const HubClient* c) { return c->kind() == kind && c->handshakeDone(); }));
}

void DevServer::_onInvocation(HubClient& client, const QString& target, const Json& arguments) {
  switch (client.kind()) {
    case HubKind::presence:
      _onPresence(client, target, arguments);
      break;
    case HubKind::session:
      _onSession(client, target, arguments);
      break;
    case HubKind::relay:
      _onRelay(client, target, arguments);
      break;
  }
}

void DevServer::_onPresence(HubClient& client, const QString& target, const Json&) {
  if (target != QLatin1String("RegisterOperator")) return;
  // Registration also subscribes the client to later lists from _broadcastHostList, until it
  // closes. The current list follows at once, so the console need not wait for a change.
  _registeredOperators.insert(&client);
  Json list = Json::array();
  for (const auto& host : hostList()) list.push_back(host.toJson());
  client.invoke(QStringLiteral("HostListUpdated"), Json::array({list}));
}

// The pointer leads into _sessions and is dead once that session is erased, so callers must not
// use it after _closeSession. A null result covers a missing code, an unknown session and another
// operator's session alike.
DevServer::Session* DevServer::_ownSession(const HubClient& client, const Json& arguments) {
  const auto code = argText(arguments, 0);
  if (!code) return nullptr;
  const auto it = _sessions.find(*code);
  // A session answers only to the operator it was granted to.
  if (it == _sessions.end() || it->operatorId != client.operatorId()) return nullptr;
  return &*it;
}

void DevServer::_onSession(HubClient& client, const QString& target, const Json& arguments) {
  // Handled before the session lookup, because its first argument is a device id and no session
  // exists yet.
  if (target == QLatin1String("RequestAccess")) {
    if (const auto deviceId = argText(arguments, 0)) _requestAccess(client, *deviceId);
    return;
  }
  Session* session = _ownSession(client, arguments);
  if (!session) {
    const auto code = argText(arguments, 0);
    if (target == QLatin1String("JoinSession") && code) {
      // The session is over, or never was this operator's (a restarted server knows neither):
      // the console ends its screen instead of waiting. Only the caller hears it.
      Json ended;
      ended["sessionCode"] = code->toStdString();
      client.invoke(QStringLiteral("SessionEnded"), Json::array({ended}));
    }
    qInfo().noquote() << "devserver:" << target << "for an unknown or foreign session";
    return;
  }
  SimulatedHost* simulated = host(session->deviceId);
  if (!simulated) return;
  if (target == QLatin1String("JoinSession")) {
    // Also a console's re-join after its socket dropped: the session and its stream go on.
    session->sessionClients.insert(&client);
    // Counted on each join, repeated ones included, so that abandonment timers started earlier can
    // tell that the console came back.
    ++session->joins;
    Json joined;
    joined["sessionCode"] = session->code.toStdString();
    // Without a STUN server the iceConfig member is left out altogether, not sent empty.
    if (_options.stunServer) {
      Json ice;
      ice["stunServers"] = Json::array({_options.stunServer->toStdString()});
      ice["turnServers"] = Json::array();
      joined["iceConfig"] = ice;
    }
    // Sent before the host is told, so whatever the host sends in response follows JoinedSession
    // on this socket.
    client.invoke(QStringLiteral("JoinedSession"), Json::array({joined}));
    simulated->sessionJoined();
  } else if (target == QLatin1String("LeaveSession")) {
    _closeSession(session->code, nullptr);
  } else if (target == QLatin1String("RequestControl")) {
    simulated->requestControl();
    Json control;
    control["sessionCode"] = session->code.toStdString();
    control["operatorId"] = session->operatorId;
    control["role"] = "Controller";
    // Goes to each client joined to the session, not just to the one that asked.
    _toSession(session->code, QStringLiteral("ControlChanged"), Json::array({control}));
  } else if (target == QLatin1String("SetQuality")) {
    if (const auto quality = argText(arguments, 1)) simulated->setQuality(*quality);
  } else if (target == QLatin1String("SetMonitor")) {
    if (const auto index = argInt(arguments, 1)) simulated->setMonitor(static_cast<int>(*index));
  } else if (target == QLatin1String("SendChatMessage")) {
    auto text = argText(arguments, 1);
    // A missing, non-text or blank message is dropped without an answer to the sender.
    if (!text || text->trimmed().isEmpty()) return;
    if (text->size() > kMaxChatChars) text = text->left(kMaxChatChars);
    Json message;
    message["sessionCode"] = session->code.toStdString();
    message["operatorId"] = client.operatorId();
    message["username"] = client.username().toStdString();
    message["message"] = text->toStdString();
    message["at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    // The sender gets its own message back too if it has joined, with the server's UTC time on it.
    // The host receives the same shortened text.
    _toSession(session->code, QStringLiteral("ChatMessageReceived"), Json::array({message}));
    simulated->chatFromOperator(*text);
  } else if (target == QLatin1String("SendSignal")) {
    // The lookup in _ownSession succeeds only when arguments is an array with a text first
    // element, so its size and second element can be read directly here.
    if (arguments.size() > 1) simulated->signalFromOperator(arguments[1]);
  } else if (target == QLatin1String("LogFileTransfer")) {
    qInfo().noquote() << "devserver: file transfer log for session" << session->code << ":"
                      << QString::fromStdString(arguments.dump());
  }
}

void DevServer::_onRelay(HubClient& client, const QString& target, const Json& arguments) {
  Session* session = _ownSession(client, arguments);
  if (!session) return;
  SimulatedHost* simulated = host(session->deviceId);
  if (!simulated) return;
  if (target == QLatin1String("JoinRelay")) {
    session->relayClients.insert(&client);
    ++session->joins;
    simulated->relayJoined();
    if (!_options.sendFileOnJoin.isEmpty() && !session->fileOffered) {
      // Set before the attempt, so neither a relay reconnect nor a failed send leads to a second
      // offer in the same session.
      session->fileOffered = true;
      if (!simulated->sendFile(_options.sendFileOnJoin)) {
        qWarning().noquote() << "devserver: cannot send" << _options.sendFileOnJoin;
      }
    }
    return;
  }
  // Owning the session is not enough: until this very socket has sent JoinRelay, its other
  // messages are ignored.
  if (!session->relayClients.contains(&client)) return;
  // A message without a payload reaches the host as JSON null.
  simulated->fromRelay(target, arguments.size() > 1 ? arguments[1] : Json());
}

void DevServer::_requestAccess(HubClient& client, const QString& deviceId) {
  SimulatedHost* simulated = host(deviceId);
  // A host that already has a session code is busy. The caller gets no message in either case, so
  // to the console it looks like a customer who does not answer.
  if (!simulated || simulated->sessionCode()) {
    qInfo().noquote() << "devserver: access request for an unknown or busy host" << deviceId;
    return;
  }
  // Copied because the client may be closed and deleted before the delayed grant runs. The grant
  // is tied to the operator, not to this socket.
  const qint64 operatorId = client.operatorId();
  const QString username = client.username();
  switch (_options.grantMode) {
    case GrantMode::never:
      qInfo().noquote() << "devserver: the customer of" << deviceId << "does not answer";
      return;
    case GrantMode::refuse: {
      qInfo().noquote() << "devserver: the customer of" << deviceId << "refuses access";
      Json denied;
      denied["deviceId"] = deviceId.toStdString();
      client.invoke(QStringLiteral("AccessDenied"), Json::array({denied}));
      return;
    }
    case GrantMode::afterDelay:
      QTimer::singleShot(_options.grantDelayMs, this, [this, deviceId, operatorId, username] {
        _grant(deviceId, operatorId, username);
      });
      return;
  }
}

void DevServer::_grant(const QString& deviceId, qint64 operatorId, const QString& username) {
  SimulatedHost* simulated = host(deviceId);
  // Checked again here because several requests for one host can be waiting out their delay at the
  // same time; the first grant wins and the later ones end without a message.
  if (!simulated || simulated->sessionCode()) return;  // gone, or another operator got there first
  Session session;
  session.code = _newSessionCode();
  session.deviceId = deviceId;
  session.operatorId = operatorId;
  session.username = username;
  // The map holds its own copy, so changing the local session after this line has no effect on the
  // stored one. It goes in before beginSession, so a lookup by code already succeeds when the host
  // starts.
  _sessions.insert(session.code, session);
  simulated->beginSession(session.code);
  qInfo().noquote() << "devserver: customer of" << deviceId << "granted session" << session.code
                    << "to" << username;
  Json granted;
  granted["deviceId"] = deviceId.toStdString();
  granted["sessionCode"] = session.code.toStdString();
  // Nobody has joined the new session yet, so _toSession would reach no one. The operator's
  // session hub clients are addressed instead, and they need the code to join.
  _toOperatorSessionClients(operatorId, QStringLiteral("HostGrantedAccess"),
                            Json::array({granted}));
  _broadcastHostList();
  emit sessionStarted(session.code, deviceId);
  // Zero or a negative value leaves the session without a time limit.
  if (_options.endSessionAfterSecs > 0) {
    const QString code = session.code;
    // Does nothing if the session was closed in the meantime, since _closeSession just returns
    // false for an unknown code.
    QTimer::singleShot(_options.endSessionAfterSecs * 1000, this,
                       [this, code] { endSession(code); });
  }
}

bool DevServer::endSession(const QString& sessionCode) {
  return _closeSession(sessionCode, "SessionEnded");
}

bool DevServer::revokeAccess(const QString& sessionCode) {
  return _closeSession(sessionCode, "AccessRevoked");
}

// The code is taken by value on purpose: LeaveSession passes the string held inside the session,
// which the erase below destroys while the code is still needed for the log and the signal. A null
// event closes without telling the clients.
bool DevServer::_closeSession(QString code, const char* event) {
  const auto it = _sessions.find(code);
  if (it == _sessions.end()) return false;
  if (event) {
    Json payload;
    payload["sessionCode"] = code.toStdString();
    // Must come before the erase, because _toSession finds the receivers through the session's
    // entry.
    _toSession(code, QString::fromLatin1(event), Json::array({payload}));
  }
  const QString deviceId = it->deviceId;
  _sessions.erase(it);
  if (SimulatedHost* simulated = host(deviceId)) simulated->endSession();
  qInfo().noquote() << "devserver: session" << code << "closed"
                    << (event ? event : "by the operator");
  _broadcastHostList();
  emit sessionClosed(code);
  return true;
}

QStringList DevServer::sessionCodes() const {
  return _sessions.keys();
}

// Scans the sessions, since they are keyed by code and not by device.
std::optional<QString> DevServer::sessionOf(const QString& deviceId) const {
  for (const auto& session : _sessions) {
    if (session.deviceId == deviceId) return session.code;
  }
  return std::nullopt;
}

void DevServer::_broadcastHostList() {
  Json list = Json::array();
  for (const auto& info : hostList()) list.push_back(info.toJson());
  // The list is wrapped once more because the outer array holds the invocation's arguments: two
  // hosts travel as [[a, b]], one argument that is a list.
  const Json arguments = Json::array({list});
  for (HubClient* client : std::as_const(_registeredOperators))
    client->invoke(QStringLiteral("HostListUpdated"), arguments);
}

void DevServer::_toOperatorSessionClients(qint64 operatorId, const QString& target,
                                          const Json& arguments) {
  for (HubClient* client : std::as_const(_clients)) {
    if (client->kind() == HubKind::session && client->operatorId() == operatorId)
      client->invoke(target, arguments);
  }
}

// Reaches only clients that have sent JoinSession. A code that is no longer known is ignored, so a
// late message for a closed session is harmless.
void DevServer::_toSession(const QString& code, const QString& target, const Json& arguments) {
  const auto it = _sessions.constFind(code);
  if (it == _sessions.constEnd()) return;
  for (HubClient* client : it->sessionClients) client->invoke(target, arguments);
}

void DevServer::_toRelay(const QString& code, const QString& target, const Json& arguments) {
  const auto it = _sessions.constFind(code);
  if (it == _sessions.constEnd()) return;
  for (HubClient* client : it->relayClients) client->invoke(target, arguments);
}

// Draws until the code is free among the open sessions; codes of closed sessions may come up
// again. Both halves are padded with zeros to four digits, so 1234567 becomes 0123-4567.
QString DevServer::_newSessionCode() const {
  for (;;) {
    const quint32 n = QRandomGenerator::system()->bounded(100'000'000u);
    const QString code = QStringLiteral("%1-%2")
                             .arg(n / 10'000, 4, 10, QLatin1Char('0'))
                             .arg(n % 10'000, 4, 10, QLatin1Char('0'));
    if (!_sessions.contains(code)) return code;
  }
}

}  // namespace qv::devserver
