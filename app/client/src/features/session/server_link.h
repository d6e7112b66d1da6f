#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <optional>
#include <functional>
#include <utility>
#include <vector>

#include "core/config/app_config.h"
#include "signalr/hub_connection.h"

namespace qv {

enum class OperatorConnState { offline = 0, connecting = 1, online = 2 };

// The console's three hubs on the support server.
enum class Hub { presence = 0, session = 1, relay = 2 };

// The console's link to the support server: connecting and disconnecting, the presence,
// session and relay hubs with their handlers, their states, and what each hub must tell the
// server again after it reconnects. UI thread only.
class ServerLink : public QObject {
  Q_OBJECT

 public:
  using Handlers = std::vector<std::pair<QString, HubHandler>>;
  using TextHandlers = std::vector<std::pair<QString, HubTextHandler>>;

  ServerLink(AppConfig config, TokenSource tokenSource, HubConnectionOptions options = {},
             QObject* parent = nullptr);
  ~ServerLink() override;

  // Registered, in order, on each connection of that hub this link creates; added before use.
  void addHandlers(Hub hub, Handlers handlers);
  // The same for handlers of one string argument taken as text (HubConnection::onText).
  void setTextHandlers(Hub hub, TextHandlers handlers);
  // Runs whenever that hub's connection becomes connected: right after it starts and after each
  // reconnection of its own. Registrations do not survive a reconnection on the server.
  void setOnConnected(Hub hub, std::function<void()> action);
  // Runs when that hub's connection is back after losing its socket (not on its first start):
  // the server forgets a client's joins with its socket, so they are sent again here.
  void setOnReconnected(Hub hub, std::function<void()> action);

  enum class ConnectResult { online, failed, abandoned };
  // Starts the presence hub, then the session hub. A failure stops what was created and leaves
  // the link offline; a disconnect() meanwhile abandons the attempt.
  QCoro::Task<ConnectResult> connect();
  // Stops the relay, session and presence hubs, in that order.
  QCoro::Task<> disconnect();

  enum class RelayOpen { opened, abandoned, failed };
  // A fresh relay connection for `sessionCode`, started; any earlier one is stopped without
  // waiting. A start that fails is tried again on the hubs' reconnection schedule, the link
  // showing itself down meanwhile, until it opens (opened), the relay is replaced, stopped or
  // the link disconnected (abandoned), or `limit` has passed without success (failed).
  QCoro::Task<RelayOpen> openRelay(QString sessionCode, std::chrono::milliseconds limit);
  // The relay is opening or open for a session.
  bool hasRelay() const { return _relaySession.has_value(); }
  // Stops the relay: awaited, or in the background.
  QCoro::Task<> stopRelay();
  void dropRelay();
  // One credit for a frame taken from the queue, on the relay of its session; nothing while there
  // is no relay (a frame then was not sent through one).
  void acknowledgeFrame();

  // One invocation on a hub, without waiting; false when that hub does not exist or its socket
  // is down (the invocation is then lost).
  bool send(Hub hub, const QString& target, Json arguments = Json::array());
  // Throws when the hub does not exist (the operations that need it fail loudly).
  HubConnection& require(Hub hub) const;
  // The operator changed the server's address (on the login screen, while signed out): hubs
  // opened from now on go there.
  void setConfig(AppConfig config) { _config = std::move(config); }

  // online while every hub is connected; connecting while one of them is reconnecting.
  OperatorConnState state() const { return _state; }
  // When the first of the hubs went down, while one is down (milliseconds since the epoch).
  std::optional<qint64> downSince() const { return _downSince; }
  HubConnection* hub(Hub which) const { return _hubs[_index(which)]; }
  HubConnection* presenceHub() const { return hub(Hub::presence); }
  HubConnection* sessionHub() const { return hub(Hub::session); }
  HubConnection* relayHub() const { return hub(Hub::relay); }
  // The last state each hub reported; disconnected while it does not exist.
  HubConnectionState hubState(Hub which) const { return _hubStates[_index(which)]; }

 signals:
  void stateChanged(qv::OperatorConnState state);
  void hubStateChanged(qv::Hub hub, qv::HubConnectionState state);

 private:
  static constexpr size_t _index(Hub hub) { return static_cast<size_t>(hub); }
  HubConnection* _create(Hub hub);
  void _forget(Hub hub);
  // The relay and the session it served are let go; a retrying open stops.
  void _letRelayGo();
  void _setState(OperatorConnState state);
  void _onHubState(Hub which, HubConnectionState state);
  // While online: connecting when any hub is down, online when all are back.
  void _followHubs();
  static QCoro::Task<> _stopAndDispose(QPointer<HubConnection> hub);

  AppConfig _config;
  TokenSource _tokenSource;
  HubConnectionOptions _options;
  std::array<Handlers, 3> _handlers;
  std::array<TextHandlers, 3> _textHandlers;
  std::array<std::function<void()>, 3> _onConnected;
  std::array<std::function<void()>, 3> _onReconnected;
  std::array<bool, 3> _lostSocket{false, false, false};
  // connect() succeeded and no disconnect() followed.
  bool _established = false;
  std::optional<qint64> _downSince;
  std::array<QPointer<HubConnection>, 3> _hubs;
  std::array<HubConnectionState, 3> _hubStates{HubConnectionState::disconnected,
                                               HubConnectionState::disconnected,
                                               HubConnectionState::disconnected};
  OperatorConnState _state = OperatorConnState::offline;
  // Bumped by connect and disconnect, so a connect overtaken by a disconnect stops where it is.
  quint64 _epoch = 0;
  // The session the relay serves, from openRelay until it is dropped or stopped.
  std::optional<QString> _relaySession;
  // Bumped by every openRelay, dropRelay and stopRelay, so a retrying open knows it was let go.
  quint64 _relayTurn = 0;
  // A relay that has not opened yet and waits for its next attempt counts as a hub down.
  bool _relayPending = false;
};

}  // namespace qv

Q_DECLARE_METATYPE(qv::Hub)
Q_DECLARE_METATYPE(qv::OperatorConnState)
