#pragma once
// The server side of one hub connection: JSON hub protocol handshake, record separator, pings,
// close messages and non-blocking invocations in both directions.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <memory>

#include "models/json_read.h"

namespace qv::devserver {

enum class HubKind { presence, session, relay };

class HubClient : public QObject {
  Q_OBJECT
 public:
  using InvocationHandler =
      std::function<void(HubClient& client, const QString& target, const Json& arguments)>;

  HubClient(QWebSocket* socket, HubKind kind, qint64 operatorId, QString username, QObject* parent);
  ~HubClient() override;

  HubKind kind() const { return _kind; }
  qint64 operatorId() const { return _operatorId; }
  const QString& username() const { return _username; }
  bool handshakeDone() const { return _handshakeDone; }

  void setInvocationHandler(InvocationHandler handler) { _onInvocation = std::move(handler); }

  // One invocation without an id; the console answers nothing.
  void invoke(const QString& target, Json arguments = Json::array());
  // The same with the arguments already written as a JSON array's text.
  void invokeRaw(const QString& target, const QByteArray& argumentsJson);
  // Sends a close message (the console takes it as a drop) and closes the socket.
  void closeWithMessage(const QString& error = QString());
  void abort();

  static constexpr char kRecordSeparator = '\x1e';
  static constexpr int kPingIntervalMs = 15'000;
  static constexpr int kHandshakeTimeoutMs = 15'000;
  static constexpr quint64 kMaxMessageBytes = 32 * 1024 * 1024;

 signals:
  void closed(HubClient* client);

 private:
  void _onText(const QString& message);
  void _onRecord(const Json& record);
  void _sendRecord(const Json& record);

  QPointer<QWebSocket> _socket;
  HubKind _kind;
  qint64 _operatorId;
  QString _username;
  bool _handshakeDone = false;
  bool _closing = false;
  QTimer _ping;
  QTimer _handshakeTimeout;
  InvocationHandler _onInvocation;
};

}  // namespace qv::devserver
