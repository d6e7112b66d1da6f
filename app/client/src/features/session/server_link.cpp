/*
 * Opens, watches and closes three hub connections, each kept in an array slot indexed by its Hub
 * value. _create() fills a slot, _onHubState() turns a connection's state changes into signals and
 * callbacks, _followHubs() reduces the slots to one link state, and _forget() empties a slot.
 * connect() and openRelay() can be overtaken while they wait, so on resuming they compare their
 * saved _epoch or _relayTurn with the current one, after checking through a QPointer that the link
 * still exists. Handlers must be registered first, because _create() installs only those it finds.
 */
#include "features/session/server_link.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <QCoroTimer>

#include <stdexcept>
#include <iterator>
#include <utility>

#include "common/detached.h"

namespace qv {

namespace {

// Indexed by the Hub value, as is kHubNames: the order of both must follow the enum.
const char* const kHubPaths[] = {"/hubs/presence", "/hubs/session", "/hubs/relay"};
const char* const kHubNames[] = {"presence", "session", "relay"};

}  // namespace

ServerLink::ServerLink(AppConfig config, TokenSource tokenSource, HubConnectionOptions options,
                       QObject* parent)
    : QObject(parent), _config(std::move(config)), _tokenSource(std::move(tokenSource)),
      _options(options) {}

ServerLink::~ServerLink() = default;

// Appends, so several callers can each add their own; setTextHandlers() replaces the earlier list
// instead.
void ServerLink::addHandlers(Hub hub, Handlers handlers) {
  Handlers& all = _handlers[_index(hub)];
  all.insert(all.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
}

void ServerLink::setTextHandlers(Hub hub, TextHandlers handlers) {
  _textHandlers[_index(hub)] = std::move(handlers);
}

void ServerLink::setOnConnected(Hub hub, std::function<void()> action) {
  _onConnected[_index(hub)] = std::move(action);
}

void ServerLink::setOnReconnected(Hub hub, std::function<void()> action) {
  _onReconnected[_index(hub)] = std::move(action);
}

HubConnection* ServerLink::_create(Hub which) {
  auto* connection = new HubConnection(_config.hubUrl(QString::fromLatin1(kHubPaths[_index(which)])),
                                       _tokenSource, _options, this);
  for (const auto& [target, handler] : _handlers[_index(which)]) {
    connection->on(target, handler);
  }
  for (const auto& [target, handler] : _textHandlers[_index(which)]) {
    connection->onText(target, handler);
  }
  // Connected before the caller starts the connection, so its first state changes are seen too.
  QObject::connect(connection, &HubConnection::stateChanges, this,
                   [this, which, connection](HubConnectionState state) {
                     if (_hubs[_index(which)] == connection) {
                       _onHubState(which, state);  // else a connection this link has let go of
                     }
                   });
  _hubs[_index(which)] = connection;
  _hubStates[_index(which)] = HubConnectionState::connecting;
  // A fresh connection has lost nothing yet, so its first connected state does not count as a
  // reconnection.
  _lostSocket[_index(which)] = false;
  return connection;
}

void ServerLink::_onHubState(Hub which, HubConnectionState state) {
  _hubStates[_index(which)] = state;
  emit hubStateChanged(which, state);
  bool again = false;
  // Only connected clears the flag: reconnecting, connecting, connected is still one outage and
  // sets `again` once, at the end.
  if (state == HubConnectionState::reconnecting) {
    _lostSocket[_index(which)] = true;
  } else if (state == HubConnectionState::connected) {
    again = std::exchange(_lostSocket[_index(which)], false);
  }
  // The link state is brought up to date before the callbacks run, so they already see the link
  // online if this was the last hub down.
  _followHubs();
  if (state != HubConnectionState::connected) {
    return;
  }
  if (_onConnected[_index(which)]) {
    _onConnected[_index(which)]();
  }
  // The hub is looked up again because the action just run may have let it go.
  if (again && _onReconnected[_index(which)] && hub(which)) {
    _onReconnected[_index(which)]();
  }
}

void ServerLink::_followHubs() {
  // Until connect() has succeeded, and once disconnect() begins, those two set the link state
  // themselves.
  if (!_established) {
    return;
  }
  bool down = false;
  for (Hub which : {Hub::presence, Hub::session, Hub::relay}) {
    // A first start is not a drop; a hub is down from losing its socket until it is back.
    down = down || (hub(which) && _lostSocket[_index(which)]);
  }
  down = down || _relayPending;
  // The time is kept while outages overlap: presence lost at 1000, session lost at 3000 and
  // presence back at 4000 still gives 1000, until session returns too. It is set before
  // _setState(), so a slot on stateChanged can read it.
  if (down && !_downSince) {
    _downSince = QDateTime::currentMSecsSinceEpoch();
  } else if (!down) {
    _downSince.reset();
  }
  _setState(down ? OperatorConnState::connecting : OperatorConnState::online);
}

void ServerLink::_forget(Hub which) {
  _hubs[_index(which)] = nullptr;
  _hubStates[_index(which)] = HubConnectionState::disconnected;
  // Cleared before _followHubs(), so letting go of a hub that was reconnecting no longer holds the
  // link down.
  _lostSocket[_index(which)] = false;
  _followHubs();
}

void ServerLink::_setState(OperatorConnState state) {
  if (_state != state) {
    _state = state;
    emit stateChanged(state);
  }
}

// Static and given its own QPointer, so it can finish after the link has gone. The pointer is
// tested again after the wait because the link, as parent, deletes its connections when it is
// destroyed.
QCoro::Task<> ServerLink::_stopAndDispose(QPointer<HubConnection> hub) {
  if (!hub) {
    co_return;
  }
  co_await hub->stop();
  if (hub) {
    hub->deleteLater();
  }
}

QCoro::Task<ServerLink::ConnectResult> ServerLink::connect() {
  QPointer<ServerLink> self(this);
  const quint64 epoch = ++_epoch;
  _setState(OperatorConnState::connecting);
  bool failed = false;
  try {
    for (Hub which : {Hub::presence, Hub::session}) {
      HubConnection* connection = _create(which);
      co_await connection->start();
      // The link itself is tested first, since the other two conditions read its members.
      if (!self || epoch != _epoch || hub(which) != connection) {
        co_return ConnectResult::abandoned;
      }
      // Sent once here as well: the server hears it before connect() returns.
      if (_onConnected[_index(which)]) {
        _onConnected[_index(which)]();
      }
    }
  } catch (const std::exception& e) {
    qWarning("Could not connect to the support server: %s", e.what());
    failed = true;
  }
  if (!self || epoch != _epoch) {
    co_return ConnectResult::abandoned;  // a disconnect took over; it has stopped the hubs
  }
  if (failed) {
    // Hubs of a half-done connect would otherwise keep reconnecting behind an offline screen.
    QPointer<HubConnection> presence = presenceHub();
    QPointer<HubConnection> session = sessionHub();
    _forget(Hub::presence);
    _forget(Hub::session);
    co_await _stopAndDispose(presence);
    co_await _stopAndDispose(session);
    if (!self) {
      co_return ConnectResult::failed;
    }
    _setState(OperatorConnState::offline);
    co_return ConnectResult::failed;
  }
  _established = true;
  _followHubs();
  co_return ConnectResult::online;
}

QCoro::Task<> ServerLink::disconnect() {
  QPointer<ServerLink> self(this);
  // Both counters move before the first wait, so a connect() or openRelay() that resumes during
  // the stops finds itself overtaken.
  ++_epoch;
  ++_relayTurn;
  _relaySession.reset();
  _relayPending = false;
  _established = false;
  _downSince.reset();
  const QPointer<HubConnection> relay = relayHub();
  const QPointer<HubConnection> session = sessionHub();
  const QPointer<HubConnection> presence = presenceHub();
  co_await _stopAndDispose(relay);
  co_await _stopAndDispose(session);
  co_await _stopAndDispose(presence);
  if (!self) {
    co_return;
  }
  for (Hub which : {Hub::relay, Hub::session, Hub::presence}) {
    _forget(which);
  }
  _setState(OperatorConnState::offline);
}

QCoro::Task<ServerLink::RelayOpen> ServerLink::openRelay(QString sessionCode,
                                                        std::chrono::milliseconds limit) {
  QPointer<ServerLink> self(this);
  // A join that arrives while disconnecting must not open a relay nobody will stop.
  if (!_established) {
    co_return RelayOpen::abandoned;
  }
  const quint64 epoch = _epoch;
  // A new join replaces the session; the old relay must not keep feeding frames.
  dropRelay();
  const quint64 turn = ++_relayTurn;
  _relaySession = sessionCode;
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    HubConnection* relay = _create(Hub::relay);
    QPointer<HubConnection> started(relay);
    QString error;
    try {
      co_await relay->start();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (!self) {
      co_return RelayOpen::abandoned;
    }
    if (epoch != _epoch || turn != _relayTurn) {
      // If a newer openRelay() has filled the slot, its connection is left alone.
      if (started && relayHub() == started) {
        // A disconnect overtook the start and has already passed the relay by.
        _forget(Hub::relay);
        startDetached(_stopAndDispose(started), "stopping the relay");
      }
      co_return RelayOpen::abandoned;
    }
    if (error.isEmpty() && relayHub() == relay) {
      _relayPending = false;
      _followHubs();
      co_return RelayOpen::opened;
    }
    qWarning("The relay did not open: %s", qUtf8Printable(error));
    // The failed connection goes; the next attempt starts afresh, as a reconnection would.
    _forget(Hub::relay);
    startDetached(_stopAndDispose(started), "stopping the relay");
    // Checked only after a failed start, so a running start is not cut short. It gives up when the
    // next attempt would begin past the limit: with a limit of 10000 and a delay count of 2000, a
    // failure at 8000 is retried, one at 8001 is not.
    if (waited.elapsed() + _options.reconnectDelay.count() > limit.count()) {
      _relayPending = false;
      _relaySession.reset();
      _followHubs();
      co_return RelayOpen::failed;
    }
    // Stays true through the following attempts, so _downSince keeps the time of the first failure
    // rather than restarting at each one.
    _relayPending = true;
    // No connection exists during the wait to report a state, so the link records and announces
    // one itself.
    _hubStates[_index(Hub::relay)] = HubConnectionState::reconnecting;
    _followHubs();
    emit hubStateChanged(Hub::relay, HubConnectionState::reconnecting);
    co_await QCoro::sleepFor(_options.reconnectDelay);
    if (!self) {
      co_return RelayOpen::abandoned;
    }
    if (epoch != _epoch || turn != _relayTurn) {
      co_return RelayOpen::abandoned;
    }
  }
}

// The pointer is read before _letRelayGo() empties the slot, and the relay is let go before the
// wait, so frames are no longer acknowledged while it stops.
QCoro::Task<> ServerLink::stopRelay() {
  QPointer<HubConnection> relay = relayHub();
  _letRelayGo();
  co_await _stopAndDispose(relay);
}

void ServerLink::dropRelay() {
  QPointer<HubConnection> relay = relayHub();
  _letRelayGo();
  if (relay) {
    startDetached(_stopAndDispose(relay), "stopping the relay");
  }
}

void ServerLink::_letRelayGo() {
  ++_relayTurn;
  _relaySession.reset();
  // Must precede _forget(), whose _followHubs() would otherwise still count the relay as down.
  _relayPending = false;
  _forget(Hub::relay);
}

// Between two attempts of openRelay() the session is set but the slot is empty; send() then
// returns false and the credit is dropped.
void ServerLink::acknowledgeFrame() {
  if (_relaySession) {
    send(Hub::relay, QStringLiteral("SendFrameAck"), Json::array({_relaySession->toStdString()}));
  }
}

bool ServerLink::send(Hub which, const QString& target, Json arguments) {
  HubConnection* connection = hub(which);
  if (!connection) {
    return false;
  }
  return connection->send(target, std::move(arguments));
}

// The reference is good only while the connection exists: look it up again after a co_await,
// during which the hub may be stopped and deleted.
HubConnection& ServerLink::require(Hub which) const {
  HubConnection* connection = hub(which);
  if (!connection) {
    throw std::runtime_error(std::string("Not connected to the ") + kHubNames[_index(which)] + " hub");
  }
  return *connection;
}

}  // namespace qv
