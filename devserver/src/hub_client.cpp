/*
 * Speaks the server's half of the SignalR JSON hub protocol over one WebSocket. Incoming text and
 * binary messages both reach _onText, which cuts them into records for _onRecord; the first record
 * must be the handshake, and later invocations go to the handler set by the owner. _handshakeDone
 * holds back outgoing invocations until the handshake is accepted, and _closing keeps closed from
 * being emitted twice. Pings start with the accepted handshake and stop when the socket
 * disconnects.
 */
#include "hub_client.h"

#include <QDebug>
#include <QStringDecoder>

#include <stdexcept>

#include "common/report_unhandled.h"
#include "signalr/hub_message_type.h"

namespace qv::devserver {

HubClient::HubClient(QWebSocket* socket, HubKind kind, qint64 operatorId, QString username,
                     QObject* parent)
    : QObject(parent),
      _socket(socket),
      _kind(kind),
      _operatorId(operatorId),
      _username(std::move(username)) {
  socket->setParent(this);
  // Frames and file chunks are well below this; anything larger is not ours. The frame limit
  // is checked from a frame's header, so an oversized frame is never buffered.
  socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
  connect(socket, &QWebSocket::textMessageReceived, this, &HubClient::_onText);
  connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
    // Binary messages carry the same UTF-8 text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decoder(bytes) decodes only when it is turned into a QString, so the type written out here
    // matters: with auto, hasError() would be asked before any decoding.
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
      closeWithMessage(QStringLiteral("Binary message is not UTF-8."));
      return;
    }
    _onText(text);
  });
  connect(socket, &QWebSocket::disconnected, this, [this] {
    _ping.stop();
    _handshakeTimeout.stop();
    // closeWithMessage and abort leave _closing unset, so for them closed comes from here. The
    // paths in _onRecord that emit closed themselves set the flag first, which keeps this from
    // emitting it again.
    if (!_closing) {
      _closing = true;
      emit closed(this);
    }
  });
  _ping.setInterval(kPingIntervalMs);
  connect(&_ping, &QTimer::timeout, this, [this] {
    Json ping;
    ping["type"] = wireValue(HubMessageType::ping);
    _sendRecord(ping);
  });
  // A client that never says hello does not keep a socket.
  _handshakeTimeout.setSingleShot(true);
  _handshakeTimeout.setInterval(kHandshakeTimeoutMs);
  connect(&_handshakeTimeout, &QTimer::timeout, this, [this] { abort(); });
  _handshakeTimeout.start();
}

HubClient::~HubClient() {
  // Cuts the socket's signals off before the members they use go away; the socket itself is
  // deleted afterwards, as a child.
  if (_socket) _socket->disconnect(this);
}

void HubClient::invoke(const QString& target, Json arguments) {
  if (!_handshakeDone) return;
  Json record;
  record["type"] = wireValue(HubMessageType::invocation);
  record["target"] = target.toStdString();
  record["arguments"] = std::move(arguments);
  _sendRecord(record);
}

void HubClient::invokeRaw(const QString& target, const QByteArray& argumentsJson) {
  // argumentsJson goes out unparsed, so it must already be a valid JSON array. The target passes
  // through Json to get its quotes and escapes.
  if (!_handshakeDone || !_socket || _socket->state() != QAbstractSocket::ConnectedState) return;
  QByteArray record =
      "{\"type\":" + QByteArray::number(wireValue(HubMessageType::invocation)) +
      ",\"target\":" + QByteArray::fromStdString(Json(target.toStdString()).dump()) +
      ",\"arguments\":";
  record.reserve(record.size() + argumentsJson.size() + 2);
  record += argumentsJson;
  record += '}';
  record += kRecordSeparator;
  _socket->sendTextMessage(QString::fromUtf8(record));
}

void HubClient::closeWithMessage(const QString& error) {
  if (!_socket || _closing) return;
  Json record;
  record["type"] = wireValue(HubMessageType::close);
  if (!error.isEmpty()) record["error"] = error.toStdString();
  _sendRecord(record);
  _socket->close();
}

void HubClient::abort() {
  if (_socket) _socket->abort();
}

void HubClient::_sendRecord(const Json& record) {
  if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) return;
  std::string text = record.dump();
  // JSON text escapes control characters inside strings, so the separator cannot occur within the
  // record.
  text.push_back(kRecordSeparator);
  _socket->sendTextMessage(QString::fromStdString(text));
}

void HubClient::_onText(const QString& message) {
  const QByteArray utf8 = message.toUtf8();
  for (const QByteArray& piece : utf8.split(kRecordSeparator)) {
    // Each record ends with the separator, so the split leaves an empty last piece. A record must
    // fit in one message: nothing is carried over to the next.
    if (piece.isEmpty() || _closing) continue;
    Json record;
    try {
      record = Json::parse(piece.toStdString());
    } catch (const Json::exception&) {
      // A peer that breaks the protocol loses its connection, as with the real server.
      closeWithMessage(QStringLiteral("Connection closed with an error: malformed message."));
      return;
    }
    try {
      // An exception from the invocation handler costs this one record, not the connection.
      _onRecord(record);
    } catch (const std::exception& error) {
      reportUnhandled("devserver hub record", error);
    }
  }
}

void HubClient::_onRecord(const Json& record) {
  if (!record.is_object()) {
    closeWithMessage(QStringLiteral("Connection closed with an error: message is not an object."));
    return;
  }
  // An accepted hello is {"protocol":"json","version":1} and is answered with {}; a version of 1.0
  // passes too.
  if (!_handshakeDone) {
    const auto protocol = record.find("protocol");
    const auto version = record.find("version");
    Json answer = Json::object();
    if (protocol == record.end() || !protocol->is_string() || *protocol != "json") {
      answer["error"] = "Requested protocol is not available.";
    } else if (version == record.end() || !version->is_number() || version->get<double>() != 1) {
      answer["error"] = "The server does not support version of the requested protocol.";
    }
    _handshakeTimeout.stop();
    if (answer.contains("error")) {
      _sendRecord(answer);
      _closing = true;
      _socket->close();
      emit closed(this);
      return;
    }
    _handshakeDone = true;
    _sendRecord(answer);
    _ping.start();
    return;
  }
  const auto type = record.find("type");
  if (type == record.end() || !type->is_number_integer()) return;
  switch (static_cast<HubMessageType>(type->get<int>())) {
    case HubMessageType::invocation: {
      const auto target = record.find("target");
      if (target == record.end() || !target->is_string()) return;
      Json arguments = Json::array();
      const auto args = record.find("arguments");
      // A missing or wrong-typed arguments member leaves the empty array, so the handler always
      // receives an array.
      if (args != record.end() && args->is_array()) arguments = *args;
      if (_onInvocation)
        _onInvocation(*this, QString::fromStdString(target->get<std::string>()), arguments);
      // A blocking invocation gets its completion; the console never asks for one.
      const auto id = record.find("invocationId");
      // The handler may have ended the connection meanwhile, and then no completion is sent.
      if (id != record.end() && id->is_string() && !_closing) {
        Json completion;
        completion["type"] = wireValue(HubMessageType::completion);
        completion["invocationId"] = *id;
        completion["result"] = nullptr;
        _sendRecord(completion);
      }
      return;
    }
    case HubMessageType::ping:  // nothing to answer
      return;
    case HubMessageType::close:
      _closing = true;
      if (_socket) _socket->close();
      emit closed(this);
      return;
    default:
      return;
  }
}

}  // namespace qv::devserver
