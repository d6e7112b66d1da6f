/*
 * Holds a SignalR hub connection over a WebSocket in the JSON protocol and reopens it after a
 * drop. An attempt opens a fresh socket, sends the handshake record and waits for the answer;
 * until it is accepted, send() refuses invocations. Incoming messages are cut into records: the
 * first settles the handshake, later ones go to the handlers registered by target. Callbacks and
 * resumed coroutines compare _socket, _subscribed, _stopped or _generation before acting, because
 * a newer attempt or stop() may have replaced what they were started for. A drop starts the
 * reconnect timer unless the connection was stopped.
 */
#include "signalr/hub_connection.h"

#include <QCoroSignal>
#include <QUrl>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/detached.h"
#include "common/report_unhandled.h"
#include "signalr/hub_message_type.h"
#include "signalr/hub_record_reader.h"

namespace qv {

namespace {

// Ends every record sent; one incoming message may hold several records split by it.
constexpr char kSeparator = '\x1e';

// Byte arrays become Base64 text; maps and lists are converted element by element.
Json convertArgument(const Json& value) {
  if (value.is_binary()) {
    const auto& bin = value.get_binary();
    // fromRawData does not copy; the bytes stay owned by value, which outlives the Base64
    // conversion.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(bin.data()),
                                   static_cast<qsizetype>(bin.size()))
        .toBase64()
        .toStdString();
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = convertArgument(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      out.push_back(convertArgument(element));
    }
    return out;
  }
  return value;
}

// Works on the UTF-8 bytes, with a space as a plus sign: "a b+é" becomes "a+b%2B%C3%A9". The cast
// to unsigned matters, since a negative char shifted right would index outside kHex.
QByteArray formEncode(const QString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  QByteArray out;
  for (const char c : text.toUtf8()) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.append(static_cast<char>(b));
    } else if (b == ' ') {
      out.append('+');
    } else {
      out.append('%');
      out.append(kHex[b >> 4]);
      out.append(kHex[b & 0xF]);
    }
  }
  return out;
}

// The text form of a handshake error value: texts as they are, everything else as JSON.
QString textForm(const Json& value) {
  if (value.is_string()) {
    return QString::fromStdString(value.get<std::string>());
  }
  return QString::fromStdString(value.dump());
}

QByteArray frameRecord(const Json& record) {
  QByteArray out = QByteArray::fromStdString(record.dump());
  out.append(kSeparator);
  return out;
}

}  // namespace

// Marks the bytes as binary, which is how convertArgument knows to send them as Base64: 01 02 03
// goes out as "AQID".
Json hubBytes(const QByteArray& bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

HubConnection::HubConnection(QString url, TokenSource tokenSource, HubConnectionOptions options,
                             QObject* parent)
    : QObject(parent), _url(std::move(url)), _tokenSource(std::move(tokenSource)),
      _options(options) {
  qRegisterMetaType<qv::HubConnectionState>();
  _keepAliveTimer.setInterval(_options.keepAliveInterval);
  connect(&_keepAliveTimer, &QTimer::timeout, this, [this] {
    if (_socket) {
      static const QByteArray kPing = frameRecord(Json{{"type", wireValue(HubMessageType::ping)}});
      _socket->sendTextMessage(kPing);
    }
  });
  // Single shot: a further try happens only when a failed attempt or a drop schedules it.
  _reconnectTimer.setSingleShot(true);
  _reconnectTimer.setInterval(_options.reconnectDelay);
  connect(&_reconnectTimer, &QTimer::timeout, this,
          [this] { startDetached(_reconnectAttempt(), "hub reconnection"); });
}

HubConnection::~HubConnection() {
  // Set before the waiters are woken: QPointers to this object are still valid inside its
  // destructor, so this flag is what makes drained() throw instead of waiting again.
  _stopped = true;
  _unsubscribe();
  if (_socket) {
    _socket->abort();
  }
  // A drained() wait still pending fails now rather than never.
  _wakeDrainWaiters();
}

QString HubConnection::addressFor(const QString& url, const QString& token) {
  if (token.isEmpty()) {
    return url;
  }
  // The token becomes the first query parameter, so the url must not bring a query of its own.
  return url + QStringLiteral("?access_token=") + QString::fromLatin1(formEncode(token));
}

QByteArray HubConnection::invocationMessage(const QString& target, const Json& arguments) {
  Json record = Json::object();
  record["type"] = wireValue(HubMessageType::invocation);
  record["target"] = target.toStdString();
  // Anything but a list, null included, is sent as an empty argument list.
  record["arguments"] = arguments.is_array() ? convertArgument(arguments) : Json::array();
  return frameRecord(record);
}

void HubConnection::on(const QString& target, HubHandler handler) {
  // One handler per target: registering again replaces the earlier one.
  _handlers[target] = std::move(handler);
}

// On the quick path in _onMessage this handler is preferred to one set by on() for the same
// target, and it gets the argument without a Json value being built.
void HubConnection::onText(const QString& target, HubTextHandler handler) {
  _textHandlers[target] = std::move(handler);
}

void HubConnection::off(const QString& target) {
  _handlers.erase(target);
  _textHandlers.erase(target);
}

bool HubConnection::send(const QString& target, Json arguments) {
  // Before the handshake is accepted the server would not take an invocation either.
  if (!_socket || _socket->state() != QAbstractSocket::ConnectedState || _handshake != Handshake::accepted) {
    return false;
  }
  // True means the socket took the message, not that it has left; drained() waits for that.
  const bool sent = _socket->sendTextMessage(invocationMessage(target, arguments)) > 0;
  // Written out now rather than when the event loop next gets to the socket, behind whatever
  // the UI thread does first: a frame's acknowledgement paces the host.
  _socket->flush();
  return sent;
}

// Suspends until _wakeDrainWaiters(); a waiter is resumed once, on the connection's thread.
struct HubConnection::DrainAwaiter {
  HubConnection* hub;
  // NOLINTBEGIN(readability-identifier-naming): the names co_await looks for
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { hub->_drainWaiters.push_back(waiter); }
  void await_resume() const noexcept {}
  // NOLINTEND(readability-identifier-naming)
};

qint64 HubConnection::bytesToWrite() const {
  return _socket ? _socket->bytesToWrite() : 0;
}

// Returns once fewer than the given number of bytes are queued, at once if that already holds;
// drained(1) waits for an empty queue. Throws when the connection ends first.
QCoro::Task<> HubConnection::drained(qint64 bytes) {
  QPointer<HubConnection> self(this);
  // The socket of this moment is remembered, so a reconnection during the wait counts as a drop:
  // what was queued on the old socket is gone, and the new one's queue says nothing about it.
  const QPointer<WebSocketClient> socket = _socket;
  for (;;) {
    // The order matters: self comes first, because after a resume the connection may be destroyed
    // and its members must not be read.
    if (!self || _stopped || !socket || socket != _socket || !_subscribed ||
        socket->state() != QAbstractSocket::ConnectedState) {
      throw std::runtime_error("The hub connection dropped before its messages went out");
    }
    if (socket->bytesToWrite() < bytes) {
      co_return;
    }
    // Woken at every write of the socket and at every end.
    co_await DrainAwaiter{this};
  }
}

void HubConnection::_wakeDrainWaiters() {
  // Taken first: a resumed waiter may wait again, or send and be woken by that write.
  const std::vector<std::coroutine_handle<>> waiters = std::exchange(_drainWaiters, {});
  for (const std::coroutine_handle<> waiter : waiters) waiter.resume();
}

QCoro::Task<> HubConnection::start() {
  // Allows reconnection again after a stop(). A socket that fails to open is reported to the
  // caller by the exception and schedules no retry here; a drop after _subscribe does, through
  // _onDrop.
  _stopped = false;
  co_await _attempt();
}

void HubConnection::_publish(HubConnectionState state) {
  // Queued, so listeners run from the event loop and cannot call stop() or start() in the middle
  // of a state change. The call is discarded if the connection is destroyed first.
  QMetaObject::invokeMethod(
      this, [this, state] { emit stateChanges(state); }, Qt::QueuedConnection);
}

QCoro::Task<> HubConnection::_attempt() {
  // Each attempt takes a new number and stop() advances it too, so an attempt that resumes to find
  // another number knows it has been superseded.
  const quint64 generation = ++_generation;
  QPointer<HubConnection> self(this);
  _publish(HubConnectionState::connecting);

  // The token is asked for at every attempt, so a reconnection uses the current one.
  const QString address = addressFor(_url, _tokenSource ? _tokenSource() : QString());
  _closeSocket();
  auto* socket = new WebSocketClient(this);
  // Beyond these the socket closes itself (too much data), which is a drop like any other.
  socket->setMaxAllowedIncomingMessageSize(_options.maxIncomingMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(_options.maxIncomingMessageBytes);
  // The attempt's state is reset before open(), since the signal handlers below act only for the
  // socket stored here.
  _socket = socket;
  _sawFirstRecord = false;
  _handshake = Handshake::pending;
  _handshakeError.clear();
  _dropHandledForAttempt = false;

  // Our own wait rather than QCoro's: stop() must be able to end it, whatever the socket does.
  _opened.reset();
  connect(socket, &WebSocketClient::connected, this, [this, socket] {
    if (socket == _socket) _settleOpen(true);
  });
  connect(socket, &WebSocketClient::disconnected, this, [this, socket] {
    if (socket == _socket) _settleOpen(false);
  });
  connect(socket, &WebSocketClient::errorOccurred, this,
          [this, socket](QAbstractSocket::SocketError) {
            if (socket == _socket) _settleOpen(false);
          });
  socket->open(QUrl(address));
  // open() may already have settled the outcome through a handler; waiting then would miss the
  // signal and last until the timeout.
  if (!_opened) {
    co_await qCoro(this, &HubConnection::openSettled, _options.handshakeTimeout);
  }
  if (!self || generation != _generation || _stopped) {
    throw std::runtime_error("Hub connection attempt abandoned");
  }
  // The opening handlers go before _subscribe connects its own, so from here on an error or
  // disconnection is handled by _onDrop alone.
  QObject::disconnect(socket, nullptr, this, nullptr);
  // A timeout leaves _opened without a value, which counts as a failure to open.
  if (!_opened.value_or(false)) {
    // The socket's own text; it never carries the address (and so never the token).
    const std::string reason = socket->errorString().toStdString();
    _closeSocket();
    throw std::runtime_error("Could not open the hub connection: " + reason);
  }

  // Subscribed before the handshake is sent, so neither its answer nor a drop while sending can be
  // missed.
  _subscribe(socket);
  socket->sendTextMessage(QByteArrayLiteral("{\"protocol\":\"json\",\"version\":1}\x1e"));
  if (_handshake == Handshake::pending) {
    co_await qCoro(this, &HubConnection::handshakeSettled, _options.handshakeTimeout);
  }
  if (!self || generation != _generation || _stopped) {
    throw std::runtime_error("Hub connection attempt abandoned");
  }
  switch (_handshake) {
    case Handshake::accepted:
      break;
    case Handshake::failed:
      // Covers a refusal by the server as well as a drop during the handshake; _handshakeError
      // tells which.
      throw std::runtime_error(_handshakeError.toStdString());
    case Handshake::pending:
      _closeSocket();
      throw std::runtime_error("Hub handshake not answered in time");
  }
  _publish(HubConnectionState::connected);
  _startKeepAlive();
}

QCoro::Task<> HubConnection::_reconnectAttempt() {
  QPointer<HubConnection> self(this);
  try {
    co_await _attempt();
  } catch (const std::exception& e) {
    if (!self || _stopped) {
      co_return;
    }
    qWarning("Hub reconnection failed: %s", e.what());
    // A drop during the handshake has already published the state and started the timer in
    // _onDrop; doing it here too would announce it twice and restart the delay.
    if (!_dropHandledForAttempt) {
      // A refused or unanswered handshake leaves a socket behind; the next attempt replaces it.
      _closeSocket();
      _publish(HubConnectionState::reconnecting);
      _scheduleReconnect();
    }
  }
}

void HubConnection::_subscribe(WebSocketClient* socket) {
  _subscribed = true;
  // The socket hands the UTF-8 bytes over as they arrived (already checked to be UTF-8).
  connect(socket, &WebSocketClient::textMessageReceived, this, [this, socket](const QByteArray& utf8) {
    if (socket == _socket && _subscribed) {
      _onMessage(utf8);
    }
  });
  connect(socket, &WebSocketClient::binaryMessageReceived, this,
          [this, socket](const QByteArray& bytes) {
            if (socket != _socket || !_subscribed) {
              return;
            }
            if (!QByteArrayView(bytes).isValidUtf8()) {
              reportUnhandled("hub message",
                              std::runtime_error("Binary hub message is not valid UTF-8"));
              return;
            }
            _onMessage(bytes);
          });
  connect(socket, &WebSocketClient::bytesWritten, this, [this, socket] {
    if (socket == _socket) _wakeDrainWaiters();
  });
  // One failure may raise both signals; whichever comes second finds _subscribed false in _onDrop
  // and does nothing.
  connect(socket, &WebSocketClient::disconnected, this, [this, socket] {
    if (socket == _socket) _onDrop();
  });
  connect(socket, &WebSocketClient::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
    if (socket == _socket) _onDrop();
  });
}

void HubConnection::_unsubscribe() {
  if (_socket) {
    QObject::disconnect(_socket, nullptr, this, nullptr);
  }
  _subscribed = false;
}

void HubConnection::_closeSocket() {
  _unsubscribe();
  if (_socket) {
    WebSocketClient* old = _socket;
    // Cleared before abort(), so code that runs during it no longer sees the old socket as
    // current. Deletion is deferred because this can run inside one of that socket's own signals,
    // as when a close record arrives.
    _socket = nullptr;
    old->abort();
    old->deleteLater();
    _wakeDrainWaiters();
  }
}

void HubConnection::_onMessage(const QByteArray& utf8) {
  QPointer<HubConnection> self(this);
  WebSocketClient* socket = _socket;
  try {
    const std::string_view all(utf8.constData(), static_cast<size_t>(utf8.size()));
    // For a handshake answer and a ping in one message, {} and {"type":6} each followed by the
    // separator, start goes 0, 3, 14 and the loop ends at the size of 14. A last record without a
    // separator is still taken.
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find(kSeparator, start);
      if (end == std::string_view::npos) {
        end = all.size();
      }
      const std::string_view piece = all.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) {
        continue;
      }
      std::string_view target;
      std::string_view argument;
      // The quick scan is barred from the first record, which is the handshake answer and must go
      // through the full parse.
      if (_sawFirstRecord &&
          quickHubInvocation(piece, target, argument)) {
        const QString name = QString::fromUtf8(target.data(), static_cast<qsizetype>(target.size()));
        if (const auto text = _textHandlers.find(name); text != _textHandlers.end()) {
          // Called through a copy, so the running function survives a handler that removes itself
          // or destroys the connection.
          const HubTextHandler call = text->second;
          call(argument);
        } else if (const auto handler = _handlers.find(name); handler != _handlers.end()) {
          const HubHandler call = handler->second;
          // A plain handler expects a list of arguments, so the single text is wrapped in one.
          call(Json::array({Json(std::string(argument))}));
        }
        if (!self || _socket != socket || !_subscribed) {
          return;
        }
        continue;
      }
      const Json record = parseHubRecord(piece);
      if (!record.is_object()) {
        throw std::runtime_error("Hub record is not a JSON object");
      }
      if (!_sawFirstRecord) {
        _sawFirstRecord = true;
        if (record.contains("error")) {
          _settleHandshake(Handshake::failed,
                          QStringLiteral("Handshake failed: ") + textForm(record["error"]));
        } else {
          _settleHandshake(Handshake::accepted);
        }
      } else {
        _dispatch(record);
      }
      // A handler or the handshake may have stopped, dropped or destroyed the connection.
      if (!self || _socket != socket || !_subscribed) {
        return;
      }
    }
  } catch (const std::exception& e) {
    // A bad record or a throwing handler is reported and the rest of this message is dropped; the
    // connection stays open.
    reportUnhandled("hub message", e);
  }
}

void HubConnection::_dispatch(const Json& record) {
  const auto type = record.find("type");
  if (type == record.end() || type->is_null()) {
    return;
  }
  if (!type->is_number()) {
    throw std::runtime_error("Hub record \"type\" is not a number");
  }
  const double kind = type->get<double>();
  // Compared as a double, so 7 and 7.0 are the same type.
  if (kind == wireValue(HubMessageType::close)) {
    // A close message counts as a drop; the socket it came on is done with.
    _onDrop();
    _closeSocket();
    return;
  }
  if (kind != wireValue(HubMessageType::invocation)) {
    return;
  }
  const auto target = record.find("target");
  if (target == record.end() || target->is_null()) {
    return;
  }
  if (!target->is_string()) {
    throw std::runtime_error("Hub invocation \"target\" is not text");
  }
  const auto arguments = record.find("arguments");
  const bool noArguments = arguments == record.end() || arguments->is_null();
  if (!noArguments && !arguments->is_array()) {
    throw std::runtime_error("Hub invocation \"arguments\" is not a list");
  }
  const auto handler = _handlers.find(QString::fromStdString(target->get<std::string>()));
  if (handler == _handlers.end()) {
    return;
  }
  const HubHandler call = handler->second;  // the handler may replace itself
  call(noArguments ? Json::array() : *arguments);
}

void HubConnection::_onDrop() {
  if (!_subscribed) {
    return;  // the subscription ends at the first end or error
  }
  _unsubscribe();
  _keepAliveTimer.stop();
  const bool handshakePending = _handshake == Handshake::pending;
  if (handshakePending) {
    // Set before the handshake is settled below, because that signal may resume the attempt, whose
    // failure handling in _reconnectAttempt reads this flag.
    _dropHandledForAttempt = true;
  }
  if (_stopped) {
    _publish(HubConnectionState::disconnected);
  } else {
    _publish(HubConnectionState::reconnecting);
    _scheduleReconnect();
  }
  if (handshakePending) {
    _settleHandshake(Handshake::failed,
                    QStringLiteral("Hub connection closed before the handshake answer"));
  }
  _wakeDrainWaiters();
}

void HubConnection::_scheduleReconnect() {
  // Restarting the one timer means repeated calls lead to a single attempt, a full delay after the
  // last call.
  _reconnectTimer.stop();
  _reconnectTimer.start();
}

void HubConnection::_startKeepAlive() {
  _keepAliveTimer.stop();
  _keepAliveTimer.start();
}

void HubConnection::_settleOpen(bool opened) {
  // The first outcome stands: an error followed by a disconnection settles the opening once.
  if (!_opened) {
    _opened = opened;
    emit openSettled();
  }
}

void HubConnection::_settleHandshake(Handshake result, const QString& error) {
  _handshake = result;
  _handshakeError = error;
  emit handshakeSettled();
}

QCoro::Task<> HubConnection::stop() {
  QPointer<HubConnection> self(this);
  _stopped = true;
  ++_generation;
  _reconnectTimer.stop();
  _keepAliveTimer.stop();
  // Unsubscribed before closing, so the disconnection caused here is not handled as a drop.
  _unsubscribe();
  if (QPointer<WebSocketClient> socket = _socket) {
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->close();
      // Waits only if close() has not finished already, as the signal would then be past. After at
      // most two seconds _closeSocket aborts whatever is left.
      if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        co_await qCoro(socket.data(), &WebSocketClient::disconnected, std::chrono::milliseconds(2000));
      }
    }
    if (!self) {
      co_return;
    }
    _closeSocket();
  }
  // Wake an attempt that still waits for its socket or its handshake; it sees it was abandoned.
  _settleOpen(false);
  if (_handshake == Handshake::pending) {
    _settleHandshake(Handshake::failed, QStringLiteral("Hub connection stopped"));
  }
  _publish(HubConnectionState::disconnected);
}

}  // namespace qv
