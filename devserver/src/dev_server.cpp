#include "dev_server.h"

#include <nlohmann/json.hpp>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebSocket>

#include <cmath>
#include <stdexcept>

#include "models/json_read.h"
#include "simulated_host.h"

namespace qv::devserver {

namespace {

using Json = nlohmann::ordered_json;

// 32 bytes from the system's cryptographic source, URL-safe so it needs no escaping in a query.
QString randomToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Comparison whose time does not depend on where the texts differ.
bool sameSecret(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8();
  const QByteArray y = b.toUtf8();
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  const qsizetype n = std::min(x.size(), y.size());
  for (qsizetype i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

QByteArray dump(const Json& j) {
  return QByteArray::fromStdString(j.dump());
}

QString peerKey(const QHostAddress& address, quint16 peerPort) {
  return address.toString() + QLatin1Char('|') + QString::number(peerPort);
}

constexpr qsizetype kMaxChatChars = 4000;

std::optional<QString> argText(const Json& arguments, size_t index) {
  if (!arguments.is_array() || arguments.size() <= index) return std::nullopt;
  return json_read::textIfString(arguments[index]);
}

std::optional<int64_t> argInt(const Json& arguments, size_t index) {
  if (!arguments.is_array() || arguments.size() <= index || !arguments[index].is_number())
    return std::nullopt;
  const double value = arguments[index].get<double>();
  if (!std::isfinite(value) || std::abs(value) > 1e9) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

Account demoAccount() {
  return Account{QStringLiteral("demo"), QStringLiteral("demo1234"),
                 QStringLiteral("اپراتور نمونه"), 1};
}

DevServerOptions defaultDemoOptions(int hostCount) {
  static const char* const companies[] = {"شرکت نمونه پارس", "Sample Trading Co.", "فروشگاه آفتاب",
                                          "Northwind"};
  DevServerOptions options;
  options.accounts.append(demoAccount());
  for (int i = 0; i < hostCount; ++i) {
    SimulatedHostSpec host;
    host.deviceId = QStringLiteral("sim-host-%1").arg(i + 1);
    host.customerCode = QStringLiteral("C-%1").arg(1001 + i);
    if (i % 5 != 4) host.companyName = QString::fromUtf8(companies[i % 4]);
    host.windowsVersion =
        i % 2 == 0 ? QStringLiteral("Windows 11 Pro 23H2") : QStringLiteral("Windows 10 Pro 22H2");
    host.monitorCount = i == 0 ? 2 : 1;
    options.hosts.append(host);
  }
  return options;
}

QList<SimulatedHostSpec> readHostsFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot open " + path.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  Json doc;
  try {
    doc = Json::parse(file.readAll().toStdString());
  } catch (const Json::exception& error) {
    throw std::runtime_error(path.toStdString() + " is not JSON: " + error.what());
  }
  if (!doc.is_array())
    throw std::runtime_error(path.toStdString() + ": expected an array of hosts");
  return parseHostSpecs(doc);
}

QList<SimulatedHostSpec> parseHostSpecs(const Json& doc) {
  if (!doc.is_array()) throw std::runtime_error("expected an array of hosts");
  QList<SimulatedHostSpec> hosts;
  for (const auto& entry : doc) {
    if (!entry.is_object()) throw std::runtime_error("every host must be an object");
    SimulatedHostSpec host;
    // A member of the wrong type throws a TypeError, which is a std::runtime_error too.
    const auto deviceId = json_read::optionalText(entry, "deviceId");
    const auto customerCode = json_read::optionalText(entry, "customerCode");
    if (!deviceId || deviceId->isEmpty() || !customerCode) {
      throw std::runtime_error("every host needs \"deviceId\" and \"customerCode\"");
    }
    host.deviceId = *deviceId;
    host.customerCode = *customerCode;
    host.companyName = json_read::optionalText(entry, "companyName");
    host.windowsVersion = json_read::optionalText(entry, "windowsVersion");
    if (entry.contains("monitorCount")) {
      if (!entry["monitorCount"].is_number_integer() || entry["monitorCount"].get<int64_t>() < 1 ||
          entry["monitorCount"].get<int64_t>() > 8) {
        throw std::runtime_error("\"monitorCount\" must be an integer from 1 to 8");
      }
      host.monitorCount = entry["monitorCount"].get<int>();
    }
    if (entry.contains("waitingForAccess")) {
      if (!entry["waitingForAccess"].is_boolean())
        throw std::runtime_error("\"waitingForAccess\" must be true or false");
      host.waitingForAccess = entry["waitingForAccess"].get<bool>();
    }
    for (const auto& other : hosts) {
      if (other.deviceId == host.deviceId)
        throw std::runtime_error("duplicate deviceId " + host.deviceId.toStdString());
    }
    hosts.append(host);
  }
  return hosts;
}

DevServer::DevServer(DevServerOptions options, QObject* parent)
    : QObject(parent),
      _options(std::move(options)),
      _ws(QStringLiteral("quorvan-devserver"), QWebSocketServer::NonSecureMode) {
  if (_options.accounts.isEmpty()) _options.accounts.append(demoAccount());
  qint64 nextId = 1;
  for (auto& account : _options.accounts) {
    if (account.id == 0) account.id = nextId;
    nextId = std::max(nextId, account.id) + 1;
  }
  connect(&_tcp, &QTcpServer::newConnection, this, &DevServer::_onNewConnection);
  connect(&_ws, &QWebSocketServer::newConnection, this, &DevServer::_onNewWebSocket);
  for (const auto& spec : std::as_const(_options.hosts)) {
    auto* simulated = new SimulatedHost(spec, this);
    _hosts.append(simulated);
    _wireHost(simulated);
  }
}

DevServer::~DevServer() {
  // Clients first: their sockets must not report into a half-destroyed server.
  for (HubClient* client : std::as_const(_clients)) {
    client->disconnect(this);
    delete client;
  }
  _clients.clear();
}

bool DevServer::listen(const QHostAddress& address, quint16 listenPort) {
  if (!_tcp.listen(address, listenPort)) return false;
  if (_options.stunPort) {
    _stun = std::make_unique<StunResponder>();
    if (!_stun->bind(address, *_options.stunPort)) {
      _tcp.close();
      _stun.reset();
      return false;
    }
    if (!_options.stunServer) {
      QHostAddress offered = address;
      if (offered == QHostAddress::Any || offered == QHostAddress::AnyIPv4)
        offered = QHostAddress::LocalHost;
      _options.stunServer = QStringLiteral("stun:%1:%2").arg(offered.toString()).arg(_stun->port());
    }
  }
  return true;
}

quint16 DevServer::stunPort() const {
  return _stun ? _stun->port() : 0;
}

quint16 DevServer::port() const {
  return _tcp.serverPort();
}

QString DevServer::baseUrl() const {
  QHostAddress address = _tcp.serverAddress();
  if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address.isNull()) {
    address = QHostAddress::LocalHost;
  } else if (address == QHostAddress::AnyIPv6) {
    address = QHostAddress::LocalHostIPv6;
  }
  const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                           ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                           : address.toString();
  return QStringLiteral("http://%1:%2").arg(host).arg(port());
}

std::optional<SignIn> DevServer::signInFor(const QString& accessToken) const {
  if (accessToken.isEmpty()) return std::nullopt;
  const auto it = _signIns.constFind(accessToken);
  if (it == _signIns.constEnd() || it->expiresAt <= QDateTime::currentDateTimeUtc())
    return std::nullopt;
  return *it;
}

void DevServer::_onNewConnection() {
  while (QTcpSocket* socket = _tcp.nextPendingConnection()) {
    new HttpConnection(socket, this, this);
  }
}

HttpResponse DevServer::handleRequest(const HttpRequest& request) {
  if (request.path == QLatin1String("/api/auth/operator/login")) {
    if (request.method != "POST") {
      HttpResponse response = HttpResponse::problem(405, QStringLiteral("Method not allowed"));
      response.extraHeaders.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
      return response;
    }
    return _login(request);
  }
  if (request.path.startsWith(QLatin1String("/admin/"))) return _admin(request);
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

std::optional<HttpResponse> DevServer::handleUpgrade(QTcpSocket* socket,
                                                     const HttpRequest& request) {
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
  const std::optional<SignIn> signIn =
      signInFor(request.queryValue("access_token").value_or(QString()));
  if (!signIn) {
    HttpResponse refusal = HttpResponse::problem(401, QStringLiteral("Unauthorized"));
    refusal.extraHeaders.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer")));
    return refusal;
  }
  // The WebSocket server reads the head itself; the peer's address names the pending upgrade.
  const QString key = peerKey(socket->peerAddress(), socket->peerPort());
  _pendingUpgrades.insert(key, PendingUpgrade{kind, *signIn, socket});
  socket->setParent(this);
  // A socket whose WebSocket handshake fails never reaches a client; it goes when it closes.
  connect(socket, &QTcpSocket::disconnected, this,
          [this, key, guard = QPointer<QTcpSocket>(socket)] {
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
  if (!_clients.remove(client)) return;
  _registeredOperators.remove(client);
  for (auto& session : _sessions) {
    const bool had = session.sessionClients.remove(client) | session.relayClients.remove(client);
    if (had && session.sessionClients.isEmpty() && session.relayClients.isEmpty()) {
      // The console went away without leaving: free the host unless it comes back in time.
      const QString code = session.code;
      QTimer::singleShot(_options.abandonedSessionMs, this, [this, code] {
        const auto it = _sessions.constFind(code);
        if (it != _sessions.constEnd() && it->sessionClients.isEmpty() &&
            it->relayClients.isEmpty()) {
          _closeSession(code, nullptr);
        }
      });
    }
  }
  client->deleteLater();
  emit hubClientsChanged();
}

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
  _registeredOperators.insert(&client);
  Json list = Json::array();
  for (const auto& host : hostList()) list.push_back(host.toJson());
  client.invoke(QStringLiteral("HostListUpdated"), Json::array({list}));
}

DevServer::Session* DevServer::_ownSession(const HubClient& client, const Json& arguments) {
  const auto code = argText(arguments, 0);
  if (!code) return nullptr;
  const auto it = _sessions.find(*code);
  // A session answers only to the operator it was granted to.
  if (it == _sessions.end() || it->operatorId != client.operatorId()) return nullptr;
  return &*it;
}

void DevServer::_onSession(HubClient& client, const QString& target, const Json& arguments) {
  if (target == QLatin1String("RequestAccess")) {
    if (const auto deviceId = argText(arguments, 0)) _requestAccess(client, *deviceId);
    return;
  }
  Session* session = _ownSession(client, arguments);
  if (!session) {
    qInfo().noquote() << "devserver: ignored" << target << "for an unknown or foreign session";
    return;
  }
  SimulatedHost* simulated = host(session->deviceId);
  if (!simulated) return;
  if (target == QLatin1String("JoinSession")) {
    session->sessionClients.insert(&client);
    Json joined;
    joined["sessionCode"] = session->code.toStdString();
    if (_options.stunServer) {
      Json ice;
      ice["stunServers"] = Json::array({_options.stunServer->toStdString()});
      ice["turnServers"] = Json::array();
      joined["iceConfig"] = ice;
    }
    client.invoke(QStringLiteral("JoinedSession"), Json::array({joined}));
    simulated->sendMonitors();
  } else if (target == QLatin1String("LeaveSession")) {
    _closeSession(session->code, nullptr);
  } else if (target == QLatin1String("RequestControl")) {
    simulated->requestControl();
    Json control;
    control["sessionCode"] = session->code.toStdString();
    control["operatorId"] = session->operatorId;
    control["role"] = "Controller";
    _toSession(session->code, QStringLiteral("ControlChanged"), Json::array({control}));
  } else if (target == QLatin1String("SetQuality")) {
    if (const auto quality = argText(arguments, 1)) simulated->setQuality(*quality);
  } else if (target == QLatin1String("SetMonitor")) {
    if (const auto index = argInt(arguments, 1)) simulated->setMonitor(static_cast<int>(*index));
  } else if (target == QLatin1String("SendChatMessage")) {
    auto text = argText(arguments, 1);
    if (!text || text->trimmed().isEmpty()) return;
    if (text->size() > kMaxChatChars) text = text->left(kMaxChatChars);
    Json message;
    message["sessionCode"] = session->code.toStdString();
    message["operatorId"] = client.operatorId();
    message["username"] = client.username().toStdString();
    message["message"] = text->toStdString();
    message["at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    _toSession(session->code, QStringLiteral("ChatMessageReceived"), Json::array({message}));
    simulated->chatFromOperator(*text);
  } else if (target == QLatin1String("SendSignal")) {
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
    simulated->relayJoined();
    if (!_options.sendFileOnJoin.isEmpty() && !session->fileOffered) {
      session->fileOffered = true;
      if (!simulated->sendFile(_options.sendFileOnJoin)) {
        qWarning().noquote() << "devserver: cannot send" << _options.sendFileOnJoin;
      }
    }
    return;
  }
  if (!session->relayClients.contains(&client)) return;
  simulated->fromRelay(target, arguments.size() > 1 ? arguments[1] : Json());
}

void DevServer::_requestAccess(HubClient& client, const QString& deviceId) {
  SimulatedHost* simulated = host(deviceId);
  if (!simulated || simulated->sessionCode()) {
    qInfo().noquote() << "devserver: access request for an unknown or busy host" << deviceId;
    return;
  }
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
  if (!simulated || simulated->sessionCode()) return;  // gone, or another operator got there first
  Session session;
  session.code = _newSessionCode();
  session.deviceId = deviceId;
  session.operatorId = operatorId;
  session.username = username;
  _sessions.insert(session.code, session);
  simulated->beginSession(session.code);
  qInfo().noquote() << "devserver: customer of" << deviceId << "granted session" << session.code
                    << "to" << username;
  Json granted;
  granted["deviceId"] = deviceId.toStdString();
  granted["sessionCode"] = session.code.toStdString();
  _toOperatorSessionClients(operatorId, QStringLiteral("HostGrantedAccess"),
                            Json::array({granted}));
  _broadcastHostList();
  emit sessionStarted(session.code, deviceId);
  if (_options.endSessionAfterSecs > 0) {
    const QString code = session.code;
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

bool DevServer::_closeSession(QString code, const char* event) {
  const auto it = _sessions.find(code);
  if (it == _sessions.end()) return false;
  if (event) {
    Json payload;
    payload["sessionCode"] = code.toStdString();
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

std::optional<QString> DevServer::sessionOf(const QString& deviceId) const {
  for (const auto& session : _sessions) {
    if (session.deviceId == deviceId) return session.code;
  }
  return std::nullopt;
}

QList<HostInfo> DevServer::hostList() const {
  QList<HostInfo> list;
  for (const SimulatedHost* simulated : _hosts) list.append(simulated->info());
  return list;
}

SimulatedHost* DevServer::host(const QString& deviceId) const {
  for (SimulatedHost* simulated : _hosts) {
    if (simulated->deviceId() == deviceId) return simulated;
  }
  return nullptr;
}

void DevServer::addHost(const SimulatedHostSpec& spec) {
  if (host(spec.deviceId)) return;
  auto* simulated = new SimulatedHost(spec, this);
  _hosts.append(simulated);
  _wireHost(simulated);
  Json online;
  online["deviceId"] = spec.deviceId.toStdString();
  for (HubClient* client : std::as_const(_registeredOperators))
    client->invoke(QStringLiteral("HostOnline"), Json::array({online}));
  _broadcastHostList();
}

bool DevServer::removeHost(const QString& deviceId) {
  SimulatedHost* simulated = host(deviceId);
  if (!simulated) return false;
  if (const auto code = sessionOf(deviceId)) _closeSession(*code, "SessionEnded");
  _hosts.removeOne(simulated);
  simulated->deleteLater();
  Json offline;
  offline["deviceId"] = deviceId.toStdString();
  for (HubClient* client : std::as_const(_registeredOperators))
    client->invoke(QStringLiteral("HostOffline"), Json::array({offline}));
  _broadcastHostList();
  return true;
}

void DevServer::_wireHost(SimulatedHost* simulated) {
  simulated->chatReplyDelayMs = _options.chatReplyDelayMs;
  simulated->setScreenSize(_options.screenSize);
  simulated->directPathEnabled = _options.directPath;
  if (_options.display) simulated->useDisplay(_options.display, _options.displayCodec);
  if (!_options.filesFolder.isEmpty()) {
    simulated->setFilesFolder(
        QDir(_options.filesFolder).filePath(safeFileName(simulated->deviceId())));
  }
  const QString deviceId = simulated->deviceId();
  simulated->setSenders(
      [this, deviceId](const QString& target, Json arguments) {
        if (const auto code = sessionOf(deviceId)) _toSession(*code, target, arguments);
      },
      [this, deviceId](const QString& target, Json arguments) {
        if (const auto code = sessionOf(deviceId)) _toRelay(*code, target, arguments);
      });
}

void DevServer::_broadcastHostList() {
  Json list = Json::array();
  for (const auto& info : hostList()) list.push_back(info.toJson());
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

QString DevServer::_newSessionCode() const {
  for (;;) {
    const quint32 n = QRandomGenerator::system()->bounded(100'000'000u);
    const QString code = QStringLiteral("%1-%2")
                             .arg(n / 10'000, 4, 10, QLatin1Char('0'))
                             .arg(n % 10'000, 4, 10, QLatin1Char('0'));
    if (!_sessions.contains(code)) return code;
  }
}

// Test and demo controls. Only for processes on this machine: a server told to listen on a
// public address must not let the network end sessions or add hosts.
HttpResponse DevServer::_admin(const HttpRequest& request) {
  if (!request.peer.isLoopback()) return HttpResponse::problem(403, QStringLiteral("Forbidden"));
  const QStringList parts =
      request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);  // "admin", ...
  auto noContent = [] { return HttpResponse::json(204, {}); };
  auto methodNotAllowed = [] {
    return HttpResponse::problem(405, QStringLiteral("Method not allowed"));
  };

  if (parts.size() == 2 && parts[1] == QLatin1String("state")) {
    if (request.method != "GET") return methodNotAllowed();
    Json state;
    state["hosts"] = Json::array();
    for (const auto& info : hostList()) state["hosts"].push_back(info.toJson());
    state["sessions"] = Json::array();
    for (const auto& session : std::as_const(_sessions)) {
      Json entry;
      entry["sessionCode"] = session.code.toStdString();
      entry["deviceId"] = session.deviceId.toStdString();
      entry["operatorId"] = session.operatorId;
      if (const SimulatedHost* simulated = host(session.deviceId)) {
        entry["quality"] = simulated->quality().toStdString();
        entry["framesSent"] = simulated->framesSent();
        entry["keyFramesSent"] = simulated->keyFramesSent();
        entry["lastFrameCodec"] = simulated->lastFrameCodec().toStdString();
      }
      state["sessions"].push_back(entry);
    }
    return HttpResponse::json(200, dump(state));
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("sessions")) {
    if (request.method != "POST") return methodNotAllowed();
    bool done = false;
    if (parts[3] == QLatin1String("end")) {
      done = endSession(parts[2]);
    } else if (parts[3] == QLatin1String("revoke")) {
      done = revokeAccess(parts[2]);
    } else {
      return HttpResponse::problem(404, QStringLiteral("Not found"));
    }
    return done ? noContent() : HttpResponse::problem(404, QStringLiteral("No such session"));
  }
  if (parts.size() == 2 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "POST") return methodNotAllowed();
    SimulatedHostSpec spec;
    try {
      const QList<SimulatedHostSpec> specs =
          parseHostSpecs(Json::array({Json::parse(request.body.toStdString())}));
      spec = specs.first();
    } catch (const std::exception& error) {
      return HttpResponse::problem(400, QString::fromUtf8(error.what()));
    }
    if (host(spec.deviceId))
      return HttpResponse::problem(409, QStringLiteral("A host with this deviceId exists"));
    addHost(spec);
    return HttpResponse::json(
        201, dump(spec.deviceId.isEmpty() ? Json() : host(spec.deviceId)->info().toJson()));
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "POST") return methodNotAllowed();
    SimulatedHost* simulated = host(parts[2]);
    if (!simulated) return HttpResponse::problem(404, QStringLiteral("No such host"));
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object())
      return HttpResponse::problem(400, QStringLiteral("Expected a JSON object"));
    if (parts[3] == QLatin1String("clipboard")) {
      const auto text = json_read::textIfString(body, "text");
      if (!text) return HttpResponse::problem(400, QStringLiteral("Expected \"text\""));
      simulated->pushClipboard(*text);
      return noContent();
    }
    if (parts[3] == QLatin1String("send-file")) {
      const auto path = json_read::textIfString(body, "path");
      if (!path) return HttpResponse::problem(400, QStringLiteral("Expected \"path\""));
      int cancelAfter = -1;
      if (body.contains("cancelAfterChunks") && body["cancelAfterChunks"].is_number_integer()) {
        cancelAfter = body["cancelAfterChunks"].get<int>();
      }
      if (!simulated->sendFile(*path, cancelAfter)) {
        return HttpResponse::problem(409,
                                     QStringLiteral("No joined relay, or the file cannot be read"));
      }
      return HttpResponse::json(202, {});
    }
    return HttpResponse::problem(404, QStringLiteral("Not found"));
  }
  if (parts.size() == 3 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "DELETE") return methodNotAllowed();
    return removeHost(parts[2]) ? noContent()
                                : HttpResponse::problem(404, QStringLiteral("No such host"));
  }
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

HttpResponse DevServer::_login(const HttpRequest& request) {
  Json body;
  try {
    body = Json::parse(request.body.toStdString());
  } catch (const Json::exception&) {
    return HttpResponse::problem(400, QStringLiteral("The request body is not valid JSON."));
  }
  const std::optional<QString> username = json_read::textIfString(body, "username");
  const std::optional<QString> password = json_read::textIfString(body, "password");
  if (!username || !password) {
    return HttpResponse::problem(
        400, QStringLiteral("The request body needs the text members username and password."));
  }

  const Account* match = nullptr;
  for (const auto& account : _options.accounts) {
    // Every password is compared, so the answer's timing does not tell which user names exist.
    const bool passwordOk = sameSecret(account.password, *password);
    if (account.username == *username && passwordOk) match = &account;
  }
  if (!match) {
    Json error;
    error["error"] = "نام کاربری یا رمز عبور اشتباه است";
    return HttpResponse::json(401, dump(error));
  }

  const QString accessToken = randomToken();
  const QDateTime expiresAt =
      QDateTime::currentDateTimeUtc().addSecs(_options.accessTokenLifetimeSecs);
  _signIns.insert(accessToken, SignIn{match->id, match->username, expiresAt});

  Json record;
  record["operatorId"] = match->id;
  record["username"] = match->username.toStdString();
  record["fullName"] =
      match->fullName.isEmpty() ? Json(nullptr) : Json(match->fullName.toStdString());
  record["role"] = 1;
  record["canTransferFiles"] = true;
  record["canRecord"] = true;
  record["accessToken"] = accessToken.toStdString();
  record["refreshToken"] = randomToken().toStdString();
  record["accessTokenExpiresAt"] = expiresAt.toString(Qt::ISODateWithMs).toStdString();
  return HttpResponse::json(200, dump(record));
}

}  // namespace qv::devserver
