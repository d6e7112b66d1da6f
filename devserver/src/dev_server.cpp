// DevServer itself: listening, the REST routes, the simulated hosts it owns. Server's thread.
#include "dev_server.h"

#include <QDebug>

#include "own_folder.h"
#include "simulated_host.h"

namespace qv::devserver {

// Answers the plain HTTP side of the server and owns the simulated hosts. The constructor
// completes the options and wires each host to the session lookup, and listen() then opens the TCP
// port, the two folders and, if asked for, the STUN responder. Each accepted socket becomes an
// HttpConnection, and handleRequest() sends a request to sign-in, to the admin endpoint or to a
// 404. Hosts hold no list of consoles: what they send is matched to the current session of their
// device id at that moment. addHost() and removeHost() change the host list first and tell the
// registered operators afterwards.
DevServerOptions defaultDemoOptions(int hostCount) {
  DevServerOptions options;
  options.accounts.append(demoAccount());
  options.hosts = demoHostSpecs(hostCount);
  return options;
}

// Completes the options before any host exists, because _wireHost() copies values such as the
// files folder out of them. No port is open until listen().
DevServer::DevServer(DevServerOptions options, QObject* parent)
    : QObject(parent),
      _options(std::move(options)),
      _ws(QStringLiteral("quorvan-devserver"), QWebSocketServer::NonSecureMode) {
  if (_options.accounts.isEmpty()) _options.accounts.append(demoAccount());
  // Folders the server names itself live in the shared temporary folder: one per user.
  _ownSendFolder = _options.sendFolder.isEmpty();
  // The flag is taken before the empty name is replaced; afterwards nothing would tell the
  // server's own folder from one the user named, and listen() picks the folder's access by it.
  if (_ownSendFolder)
    _options.sendFolder = perUserTempFolder(QStringLiteral("quorvan-devserver-send"));
  _ownFilesFolder = _options.filesFolder.isEmpty();
  if (_ownFilesFolder)
    _options.filesFolder = perUserTempFolder(QStringLiteral("quorvan-devserver-files"));
  qint64 nextId = 1;
  // Accounts without an id get the next number after those already passed. Ids 0, 7, 0 become 1,
  // 7, 8: the 7 moves nextId to 8.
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

// The body runs while all members still exist, so clients go before the sockets, sessions and host
// list they refer to.
DevServer::~DevServer() {
  // Clients first: their sockets must not report into a half-destroyed server.
  for (HubClient* client : std::as_const(_clients)) {
    client->disconnect(this);
    delete client;
  }
  _clients.clear();
}

bool DevServer::listen(const QHostAddress& address, quint16 listenPort) {
  // errorString() prefers this text, so a refusal left from an earlier call would hide the TCP
  // server's own error.
  _listenRefusal.clear();
  // The demo password is printed and written down everywhere: on an address other machines
  // reach, it would let anyone in (and, with a real display, onto this machine's screen).
  const Account demo = demoAccount();
  const bool publicPassword = std::any_of(
      _options.accounts.cbegin(), _options.accounts.cend(), [&demo](const Account& account) {
        return account.username == demo.username && account.password == demo.password;
      });
  if (publicPassword && !address.isLoopback()) {
    _listenRefusal =
        QStringLiteral(
            "%1 is reachable from other machines and the demo account's password is "
            "public%2; give an account of your own (--account user:password)")
            .arg(address.toString(),
                 _options.display ? QStringLiteral(" (and --display hands over a real display)")
                                  : QString());
    return false;
  }
  if (!_tcp.listen(address, listenPort)) return false;
  // A folder the user named keeps its mode; one of the server's own is owner-only. A folder
  // that cannot be used is refused again at each use (send-file, a file offer), with the reason.
  const auto prepare = [](const QString& what, const QString& folder, bool own) {
    // A problem here is only a warning, and listening goes on: sign-in and sessions do not need
    // the folders.
    if (const auto problem =
            makeOwnFolder(folder, own ? FolderAccess::ownerOnly : FolderAccess::asItIs))
      qWarning().noquote() << "devserver:" << what << "folder unusable:" << *problem;
  };
  prepare(QStringLiteral("send-file"), _options.sendFolder, _ownSendFolder);
  prepare(QStringLiteral("hosts' files"), _options.filesFolder, _ownFilesFolder);
  // This asks whether a port was given, not whether it is nonzero: 0 is a valid choice and lets
  // the system pick one.
  if (_options.stunPort) {
    _stun = std::make_unique<StunResponder>();
    if (!_stun->bind(address, *_options.stunPort)) {
      // Without its STUN responder the server does not start at all, so the TCP port opened above
      // is given back.
      _tcp.close();
      _stun.reset();
      return false;
    }
    // A STUN server named in the options stays the one offered, even while the responder here
    // runs.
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

// The port really bound, which matters after listen() with port 0. It is 0 while the server is not
// listening.
quint16 DevServer::port() const {
  return _tcp.serverPort();
}

QString DevServer::baseUrl() const {
  QHostAddress address = _tcp.serverAddress();
  // A wildcard is an address to bind, not one to connect to, so it becomes the loopback address of
  // its family. The null address of a server that is not listening is treated likewise.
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

void DevServer::_onNewConnection() {
  // One signal can stand for several waiting connections, so the queue is drained until it returns
  // null.
  while (QTcpSocket* socket = _tcp.nextPendingConnection()) {
    new HttpConnection(socket, this, this);
  }
}

HttpResponse DevServer::handleRequest(const HttpRequest& request) {
  if (request.path == QLatin1String("/api/auth/operator/login")) {
    if (request.method != "POST") {
      HttpResponse response = HttpResponse::problem(405, QStringLiteral("Method not allowed"));
      // HTTP requires a 405 answer to list the methods that the path does accept.
      response.extraHeaders.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
      return response;
    }
    return _login(request);
  }
  // The slash at the end is part of the match: "/admin" alone or "/administrator" gets the 404
  // below.
  if (request.path.startsWith(QLatin1String("/admin/"))) return _admin(request);
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

QList<HostInfo> DevServer::hostList() const {
  QList<HostInfo> list;
  for (const SimulatedHost* simulated : _hosts) list.append(simulated->info());
  return list;
}

// Compares ids exactly, case included, and returns null for an unknown one. The server keeps
// ownership, and the pointer is good only until removeHost().
SimulatedHost* DevServer::host(const QString& deviceId) const {
  for (SimulatedHost* simulated : _hosts) {
    if (simulated->deviceId() == deviceId) return simulated;
  }
  return nullptr;
}

void DevServer::addHost(const SimulatedHostSpec& spec) {
  // A known id is ignored without a word, so a caller that must report the duplicate checks host()
  // first, as the admin route does.
  if (host(spec.deviceId)) return;
  auto* simulated = new SimulatedHost(spec, this);
  _hosts.append(simulated);
  _wireHost(simulated);
  Json online;
  online["deviceId"] = spec.deviceId.toStdString();
  // The host is already listed and wired here, so an operator who reacts to the event at once can
  // find it.
  for (HubClient* client : std::as_const(_registeredOperators))
    client->invoke(QStringLiteral("HostOnline"), Json::array({online}));
  _broadcastHostList();
}

bool DevServer::removeHost(const QString& deviceId) {
  SimulatedHost* simulated = host(deviceId);
  if (!simulated) return false;
  // The session is closed while the host is still in the list, so code that looks the host up
  // during closing finds it.
  if (const auto code = sessionOf(deviceId)) _closeSession(*code, "SessionEnded");
  _hosts.removeOne(simulated);
  // Deletion waits for the event loop, so a call that came from the host itself can still return
  // into it.
  simulated->deleteLater();
  Json offline;
  offline["deviceId"] = deviceId.toStdString();
  for (HubClient* client : std::as_const(_registeredOperators))
    client->invoke(QStringLiteral("HostOffline"), Json::array({offline}));
  _broadcastHostList();
  return true;
}

// Copies the server's settings into one host and gives it its ways to send. Changing _options
// later does not reach a host wired earlier; that needs a call on the host itself.
void DevServer::_wireHost(SimulatedHost* simulated) {
  simulated->chatReplyDelayMs = _options.chatReplyDelayMs;
  simulated->setScreenSize(_options.screenSize);
  simulated->directPathEnabled = _options.directPath;
  simulated->fragmentPayload = _options.fragmentPayload;
  simulated->fragmentDropShare = _options.fragmentDropShare;
  simulated->keyFrameOnRelayJoin = _options.keyFrameOnRelayJoin;
  if (_options.display) simulated->useDisplay(_options.display, _options.displayCodec);
  simulated->setFilesFolder(_options.filesFolder);
  const QString deviceId = simulated->deviceId();
  // The lambdas hold the device id, not a session code, so one wiring serves every later session
  // of this host. Whatever it sends while it has no session is dropped.
  simulated->setSenders(
      [this, deviceId](const QString& target, Json arguments) {
        if (const auto code = sessionOf(deviceId)) _toSession(*code, target, arguments);
      },
      [this, deviceId](const QString& target, Json arguments) {
        if (const auto code = sessionOf(deviceId)) _toRelay(*code, target, arguments);
      });
  simulated->setRawSenders(
      [this, deviceId](const QString& target, const QByteArray& arguments) {
        const auto code = sessionOf(deviceId);
        // A missing code and a code without a session both end up as constEnd(), so the one test
        // below covers both.
        const auto it = code ? _sessions.constFind(*code) : _sessions.constEnd();
        if (it == _sessions.constEnd()) return;
        for (HubClient* client : it->sessionClients) client->invokeRaw(target, arguments);
      },
      [this, deviceId](const QString& target, const QByteArray& arguments) {
        const auto code = sessionOf(deviceId);
        const auto it = code ? _sessions.constFind(*code) : _sessions.constEnd();
        if (it == _sessions.constEnd()) return;
        for (HubClient* client : it->relayClients) client->invokeRaw(target, arguments);
      });
  // A misbehaviour set in the host's own spec wins; the server-wide one only fills in where there
  // is none.
  if (_options.misbehaviour != Misbehaviour::none &&
      simulated->misbehaviour() == Misbehaviour::none)
    simulated->setMisbehaviour(_options.misbehaviour);
}

}  // namespace qv::devserver
