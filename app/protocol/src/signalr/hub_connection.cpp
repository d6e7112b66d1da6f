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

constexpr char kSeparator = '\x1e';

// Byte arrays become Base64 text; maps and lists are converted element by element.
Json convertArgument(const Json& value) {
  if (value.is_binary()) {
    const auto& bin = value.get_binary();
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

Json hubBytes(const QByteArray& bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

HubConnection::HubConnection(QString url, TokenSource tokenSource, HubConnectionOptions options,
                             QObject* parent)
    : QObject(parent), url_(std::move(url)), tokenSource_(std::move(tokenSource)),
      options_(options) {
  qRegisterMetaType<qv::HubConnectionState>();
  keepAliveTimer_.setInterval(options_.keepAliveInterval);
  connect(&keepAliveTimer_, &QTimer::timeout, this, [this] {
    if (socket_) {
      static const QByteArray kPing = frameRecord(Json{{"type", wireValue(HubMessageType::ping)}});
      socket_->sendTextMessage(kPing);
    }
  });
  reconnectTimer_.setSingleShot(true);
  reconnectTimer_.setInterval(options_.reconnectDelay);
  connect(&reconnectTimer_, &QTimer::timeout, this,
          [this] { startDetached(reconnectAttempt(), "hub reconnection"); });
}

HubConnection::~HubConnection() {
  stopped_ = true;
  unsubscribe();
  if (socket_) {
    socket_->abort();
  }
  // A drained() wait still pending fails now rather than never.
  wakeDrainWaiters();
}

QString HubConnection::addressFor(const QString& url, const QString& token) {
  if (token.isEmpty()) {
    return url;
  }
  return url + QStringLiteral("?access_token=") + QString::fromLatin1(formEncode(token));
}

QByteArray HubConnection::invocationMessage(const QString& target, const Json& arguments) {
  Json record = Json::object();
  record["type"] = wireValue(HubMessageType::invocation);
  record["target"] = target.toStdString();
  record["arguments"] = arguments.is_array() ? convertArgument(arguments) : Json::array();
  return frameRecord(record);
}

void HubConnection::on(const QString& target, HubHandler handler) {
  handlers_[target] = std::move(handler);
}

void HubConnection::onText(const QString& target, HubTextHandler handler) {
  textHandlers_[target] = std::move(handler);
}

void HubConnection::off(const QString& target) {
  handlers_.erase(target);
  textHandlers_.erase(target);
}

bool HubConnection::send(const QString& target, Json arguments) {
  // Before the handshake is accepted the server would not take an invocation either.
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState || handshake_ != Handshake::accepted) {
    return false;
  }
  const bool sent = socket_->sendTextMessage(invocationMessage(target, arguments)) > 0;
  // Written out now rather than when the event loop next gets to the socket, behind whatever
  // the UI thread does first: a frame's acknowledgement paces the host.
  socket_->flush();
  return sent;
}

// Suspends until wakeDrainWaiters(); a waiter is resumed once, on the connection's thread.
struct HubConnection::DrainAwaiter {
  HubConnection* hub;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { hub->drainWaiters_.push_back(waiter); }
  void await_resume() const noexcept {}
};

qint64 HubConnection::bytesToWrite() const {
  return socket_ ? socket_->bytesToWrite() : 0;
}

QCoro::Task<> HubConnection::drained(qint64 bytes) {
  QPointer<HubConnection> self(this);
  const QPointer<WebSocketClient> socket = socket_;
  for (;;) {
    if (!self || stopped_ || !socket || socket != socket_ || !subscribed_ ||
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

void HubConnection::wakeDrainWaiters() {
  // Taken first: a resumed waiter may wait again, or send and be woken by that write.
  const std::vector<std::coroutine_handle<>> waiters = std::exchange(drainWaiters_, {});
  for (const std::coroutine_handle<> waiter : waiters) waiter.resume();
}

QCoro::Task<> HubConnection::start() {
  stopped_ = false;
  co_await attempt();
}

void HubConnection::publish(HubConnectionState state) {
  QMetaObject::invokeMethod(
      this, [this, state] { emit stateChanges(state); }, Qt::QueuedConnection);
}

QCoro::Task<> HubConnection::attempt() {
  const quint64 generation = ++generation_;
  QPointer<HubConnection> self(this);
  publish(HubConnectionState::connecting);

  const QString address = addressFor(url_, tokenSource_ ? tokenSource_() : QString());
  closeSocket();
  auto* socket = new WebSocketClient(this);
  // Beyond these the socket closes itself (too much data), which is a drop like any other.
  socket->setMaxAllowedIncomingMessageSize(options_.maxIncomingMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(options_.maxIncomingMessageBytes);
  socket_ = socket;
  sawFirstRecord_ = false;
  handshake_ = Handshake::pending;
  handshakeError_.clear();
  dropHandledForAttempt_ = false;

  // Our own wait rather than QCoro's: stop() must be able to end it, whatever the socket does.
  opened_.reset();
  connect(socket, &WebSocketClient::connected, this, [this, socket] {
    if (socket == socket_) settleOpen(true);
  });
  connect(socket, &WebSocketClient::disconnected, this, [this, socket] {
    if (socket == socket_) settleOpen(false);
  });
  connect(socket, &WebSocketClient::errorOccurred, this,
          [this, socket](QAbstractSocket::SocketError) {
            if (socket == socket_) settleOpen(false);
          });
  socket->open(QUrl(address));
  if (!opened_) {
    co_await qCoro(this, &HubConnection::openSettled, options_.handshakeTimeout);
  }
  if (!self || generation != generation_ || stopped_) {
    throw std::runtime_error("Hub connection attempt abandoned");
  }
  QObject::disconnect(socket, nullptr, this, nullptr);
  if (!opened_.value_or(false)) {
    // The socket's own text; it never carries the address (and so never the token).
    const std::string reason = socket->errorString().toStdString();
    closeSocket();
    throw std::runtime_error("Could not open the hub connection: " + reason);
  }

  subscribe(socket);
  socket->sendTextMessage(QByteArrayLiteral("{\"protocol\":\"json\",\"version\":1}\x1e"));
  if (handshake_ == Handshake::pending) {
    co_await qCoro(this, &HubConnection::handshakeSettled, options_.handshakeTimeout);
  }
  if (!self || generation != generation_ || stopped_) {
    throw std::runtime_error("Hub connection attempt abandoned");
  }
  switch (handshake_) {
    case Handshake::accepted:
      break;
    case Handshake::failed:
      throw std::runtime_error(handshakeError_.toStdString());
    case Handshake::pending:
      closeSocket();
      throw std::runtime_error("Hub handshake not answered in time");
  }
  publish(HubConnectionState::connected);
  startKeepAlive();
}

QCoro::Task<> HubConnection::reconnectAttempt() {
  QPointer<HubConnection> self(this);
  try {
    co_await attempt();
  } catch (const std::exception& e) {
    if (!self || stopped_) {
      co_return;
    }
    qWarning("Hub reconnection failed: %s", e.what());
    if (!dropHandledForAttempt_) {
      // A refused or unanswered handshake leaves a socket behind; the next attempt replaces it.
      closeSocket();
      publish(HubConnectionState::reconnecting);
      scheduleReconnect();
    }
  }
}

void HubConnection::subscribe(WebSocketClient* socket) {
  subscribed_ = true;
  // The socket hands the UTF-8 bytes over as they arrived (already checked to be UTF-8).
  connect(socket, &WebSocketClient::textMessageReceived, this, [this, socket](const QByteArray& utf8) {
    if (socket == socket_ && subscribed_) {
      onMessage(utf8);
    }
  });
  connect(socket, &WebSocketClient::binaryMessageReceived, this,
          [this, socket](const QByteArray& bytes) {
            if (socket != socket_ || !subscribed_) {
              return;
            }
            if (!QByteArrayView(bytes).isValidUtf8()) {
              reportUnhandled("hub message",
                              std::runtime_error("Binary hub message is not valid UTF-8"));
              return;
            }
            onMessage(bytes);
          });
  connect(socket, &WebSocketClient::bytesWritten, this, [this, socket] {
    if (socket == socket_) wakeDrainWaiters();
  });
  connect(socket, &WebSocketClient::disconnected, this, [this, socket] {
    if (socket == socket_) onDrop();
  });
  connect(socket, &WebSocketClient::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
    if (socket == socket_) onDrop();
  });
}

void HubConnection::unsubscribe() {
  if (socket_) {
    QObject::disconnect(socket_, nullptr, this, nullptr);
  }
  subscribed_ = false;
}

void HubConnection::closeSocket() {
  unsubscribe();
  if (socket_) {
    WebSocketClient* old = socket_;
    socket_ = nullptr;
    old->abort();
    old->deleteLater();
    wakeDrainWaiters();
  }
}

void HubConnection::onMessage(const QByteArray& utf8) {
  QPointer<HubConnection> self(this);
  WebSocketClient* socket = socket_;
  try {
    const std::string_view all(utf8.constData(), static_cast<size_t>(utf8.size()));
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
      if (sawFirstRecord_ &&
          quickHubInvocation(piece, target, argument)) {
        const QString name = QString::fromUtf8(target.data(), static_cast<qsizetype>(target.size()));
        if (const auto text = textHandlers_.find(name); text != textHandlers_.end()) {
          const HubTextHandler call = text->second;
          call(argument);
        } else if (const auto handler = handlers_.find(name); handler != handlers_.end()) {
          const HubHandler call = handler->second;
          call(Json::array({Json(std::string(argument))}));
        }
        if (!self || socket_ != socket || !subscribed_) {
          return;
        }
        continue;
      }
      const Json record = parseHubRecord(piece);
      if (!record.is_object()) {
        throw std::runtime_error("Hub record is not a JSON object");
      }
      if (!sawFirstRecord_) {
        sawFirstRecord_ = true;
        if (record.contains("error")) {
          settleHandshake(Handshake::failed,
                          QStringLiteral("Handshake failed: ") + textForm(record["error"]));
        } else {
          settleHandshake(Handshake::accepted);
        }
      } else {
        dispatch(record);
      }
      // A handler or the handshake may have stopped, dropped or destroyed the connection.
      if (!self || socket_ != socket || !subscribed_) {
        return;
      }
    }
  } catch (const std::exception& e) {
    reportUnhandled("hub message", e);
  }
}

void HubConnection::dispatch(const Json& record) {
  const auto type = record.find("type");
  if (type == record.end() || type->is_null()) {
    return;
  }
  if (!type->is_number()) {
    throw std::runtime_error("Hub record \"type\" is not a number");
  }
  const double kind = type->get<double>();
  if (kind == wireValue(HubMessageType::close)) {
    // A close message counts as a drop; the socket it came on is done with.
    onDrop();
    closeSocket();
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
  const auto handler = handlers_.find(QString::fromStdString(target->get<std::string>()));
  if (handler == handlers_.end()) {
    return;
  }
  const HubHandler call = handler->second;  // the handler may replace itself
  call(noArguments ? Json::array() : *arguments);
}

void HubConnection::onDrop() {
  if (!subscribed_) {
    return;  // the subscription ends at the first end or error
  }
  unsubscribe();
  keepAliveTimer_.stop();
  const bool handshakePending = handshake_ == Handshake::pending;
  if (handshakePending) {
    dropHandledForAttempt_ = true;
  }
  if (stopped_) {
    publish(HubConnectionState::disconnected);
  } else {
    publish(HubConnectionState::reconnecting);
    scheduleReconnect();
  }
  if (handshakePending) {
    settleHandshake(Handshake::failed,
                    QStringLiteral("Hub connection closed before the handshake answer"));
  }
  wakeDrainWaiters();
}

void HubConnection::scheduleReconnect() {
  reconnectTimer_.stop();
  reconnectTimer_.start();
}

void HubConnection::startKeepAlive() {
  keepAliveTimer_.stop();
  keepAliveTimer_.start();
}

void HubConnection::settleOpen(bool opened) {
  if (!opened_) {
    opened_ = opened;
    emit openSettled();
  }
}

void HubConnection::settleHandshake(Handshake result, const QString& error) {
  handshake_ = result;
  handshakeError_ = error;
  emit handshakeSettled();
}

QCoro::Task<> HubConnection::stop() {
  QPointer<HubConnection> self(this);
  stopped_ = true;
  ++generation_;
  reconnectTimer_.stop();
  keepAliveTimer_.stop();
  unsubscribe();
  if (QPointer<WebSocketClient> socket = socket_) {
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->close();
      if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        co_await qCoro(socket.data(), &WebSocketClient::disconnected, std::chrono::milliseconds(2000));
      }
    }
    if (!self) {
      co_return;
    }
    closeSocket();
  }
  // Wake an attempt that still waits for its socket or its handshake; it sees it was abandoned.
  settleOpen(false);
  if (handshake_ == Handshake::pending) {
    settleHandshake(Handshake::failed, QStringLiteral("Hub connection stopped"));
  }
  publish(HubConnectionState::disconnected);
}

}  // namespace qv
