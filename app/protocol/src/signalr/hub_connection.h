#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "models/json_read.h"
#include "signalr/web_socket_client.h"

namespace qv {

enum class HubConnectionState { connecting, connected, reconnecting, disconnected };

using TokenSource = std::function<QString()>;
// A handler receives the invocation's argument list exactly as the JSON reader produced it.
using HubHandler = std::function<void(const Json& arguments)>;
// A handler that receives an invocation's one string argument as the text it is in the record,
// valid only during the call.
using HubTextHandler = std::function<void(std::string_view text)>;

struct HubConnectionOptions {
  std::chrono::milliseconds keepAliveInterval{15000};
  std::chrono::milliseconds reconnectDelay{3000};
  // An attempt whose handshake answer does not come within this time fails.
  std::chrono::milliseconds handshakeTimeout{15000};
  // The largest message (and frame) taken from the server; a larger one drops the connection,
  // which reconnects. Twice what the server itself accepts (32 MiB): a screen frame of several
  // 4K monitors is a few MiB, and the socket checks a declared length before reading it.
  quint64 maxIncomingMessageBytes = quint64{64} * 1024 * 1024;
};

// A byte array argument; written as standard Base64 text on the wire.
Json hubBytes(const QByteArray& bytes);

// Client of the JSON hub protocol (version 1) over one WebSocket: non-blocking invocations out,
// one handler per target in, keep-alive pings, reconnection after a drop until stopped.
class HubConnection : public QObject {
  Q_OBJECT

 public:
  HubConnection(QString url, TokenSource tokenSource, HubConnectionOptions options = {},
                QObject* parent = nullptr);
  ~HubConnection() override;

  const QString& url() const { return _url; }

  // Completes when the handshake is accepted; fails when the socket cannot be opened, the
  // handshake is refused or unanswered, or stop() abandons the attempt.
  QCoro::Task<> start();
  // Writes one invocation to the current socket; waits for nothing. Without an open socket the
  // message is dropped and the answer is false, so a caller that must not lose it can tell.
  bool send(const QString& target, Json arguments = Json::array());
  // Bytes handed to the current socket that have not gone out to the network yet.
  qint64 bytesToWrite() const;
  // Completes once fewer than `bytes` are unsent on the current socket; fails when that socket
  // drops, is replaced, or the connection stops or goes first. A sender of bulk data awaits it
  // between messages, so what it queues stays small and later messages (input, frame
  // acknowledgements) wait behind little.
  QCoro::Task<> drained(qint64 bytes);
  void on(const QString& target, HubHandler handler);
  // For a target whose argument is one long string (a screen frame as Base64): a record of the
  // plain form {"type":1,"target":"…","arguments":["…"]} with no escape in it hands the text to
  // this handler where it lies, with no JSON value built and nothing copied; any other record
  // for the target goes to its `on` handler.
  void onText(const QString& target, HubTextHandler handler);
  // Both handlers of the target go.
  void off(const QString& target);
  QCoro::Task<> stop();

  // The invocation message as written (separator included); exposed for tests and benchmarks.
  static QByteArray invocationMessage(const QString& target, const Json& arguments);
  // The hub address for a token: the url, plus the token as a form-encoded query component.
  static QString addressFor(const QString& url, const QString& token);

 signals:
  // Broadcast, delivered queued: asynchronous, in order, no replay.
  void stateChanges(qv::HubConnectionState state);
  void handshakeSettled();
  void openSettled();

 private:
  enum class Handshake { pending, accepted, failed };

  QCoro::Task<> _attempt();
  void _publish(HubConnectionState state);
  void _subscribe(WebSocketClient* socket);
  void _unsubscribe();
  void _closeSocket();
  void _onMessage(const QByteArray& utf8);
  void _dispatch(const Json& record);
  void _onDrop();
  void _startKeepAlive();
  void _scheduleReconnect();
  QCoro::Task<> _reconnectAttempt();
  void _settleHandshake(Handshake result, const QString& error = {});
  void _settleOpen(bool opened);
  // The socket wrote some of its queue, or it dropped, was replaced or went: each drained() wait
  // looks again.
  void _wakeDrainWaiters();
  struct DrainAwaiter;

  QString _url;
  TokenSource _tokenSource;
  HubConnectionOptions _options;
  std::map<QString, HubHandler> _handlers;
  std::map<QString, HubTextHandler> _textHandlers;
  QPointer<WebSocketClient> _socket;
  bool _subscribed = false;
  bool _stopped = false;
  bool _sawFirstRecord = false;
  Handshake _handshake = Handshake::pending;
  // The socket's opening: absent while it is under way.
  std::optional<bool> _opened;
  QString _handshakeError;
  // Bumped by stop() and by each attempt, so a late resume knows it was abandoned.
  quint64 _generation = 0;
  bool _dropHandledForAttempt = false;
  QTimer _keepAliveTimer;
  QTimer _reconnectTimer;
  std::vector<std::coroutine_handle<>> _drainWaiters;
};

}  // namespace qv

Q_DECLARE_METATYPE(qv::HubConnectionState)
