// Faults on purpose: cut sockets, refused upgrades, forgotten sessions. Server's thread.
#include "dev_server.h"

#include <QDebug>

#include "simulated_host.h"

namespace qv::devserver {

namespace {

const char* hubName(HubKind kind) {
  switch (kind) {
    case HubKind::presence:
      return "presence";
    case HubKind::session:
      return "session";
    case HubKind::relay:
      return "relay";
  }
  return "?";
}

}  // namespace

// An empty username matches each client of the given hub. The number returned counts the sockets
// picked, including one that went away before its turn to be cut.
int DevServer::cutConsoleSockets(HubKind hub, const QString& username) {
  // Aborting a socket reports its close at once, which edits _clients: pick first, then cut.
  QList<QPointer<HubClient>> chosen;
  for (HubClient* client : std::as_const(_clients)) {
    if (client->kind() == hub && (username.isEmpty() || client->username() == username))
      chosen.append(client);
  }
  for (const auto& client : std::as_const(chosen)) {
    if (client) client->abort();
  }
  qInfo().noquote() << "devserver: cut" << chosen.size() << hubName(hub) << "hub socket(s)"
                    << (username.isEmpty() ? QString() : QStringLiteral("of ") + username);
  return static_cast<int>(chosen.size());
}

void DevServer::refuseUpgradesFor(std::chrono::milliseconds duration) {
  // A zero or negative duration gives a deadline that has already expired, so such a call ends a
  // refusal that is still running. A new call replaces the old deadline instead of adding to it.
  _refuseUpgradesUntil = QDeadlineTimer(std::max<qint64>(0, duration.count()));
  qInfo().noquote() << "devserver: hub upgrades refused for" << duration.count() << "ms";
}

bool DevServer::refusingUpgrades() const {
  return !_refuseUpgradesUntil.hasExpired();
}

// Drops the session without sending its clients SessionEnded or AccessRevoked, unlike
// _closeSession. A console that keeps its sockets learns of it when a later JoinSession finds no
// such session.
bool DevServer::forgetSession(const QString& sessionCode, bool cutItsSockets) {
  const auto it = _sessions.find(sessionCode);
  if (it == _sessions.end()) return false;
  // Copied because the erase below invalidates the iterator, while the code and device are still
  // needed after it.
  const QString code = it->code;
  const QString deviceId = it->deviceId;
  QList<QPointer<HubClient>> joined;
  for (HubClient* client : std::as_const(it->sessionClients)) joined.append(client);
  for (HubClient* client : std::as_const(it->relayClients)) joined.append(client);
  // Erased before any socket is cut, so _onClientClosed no longer finds this session and starts no
  // abandonment timer for it.
  _sessions.erase(it);
  if (SimulatedHost* simulated = host(deviceId)) simulated->endSession();
  qInfo().noquote() << "devserver: session" << code << "forgotten";
  if (cutItsSockets) {
    for (const auto& client : std::as_const(joined)) {
      if (client) client->abort();
    }
  }
  _broadcastHostList();
  emit sessionClosed(code);
  return true;
}

void DevServer::setKeyFrameOnRelayJoin(bool on) {
  _options.keyFrameOnRelayJoin = on;
  for (SimulatedHost* simulated : std::as_const(_hosts)) simulated->keyFrameOnRelayJoin = on;
}

}  // namespace qv::devserver
