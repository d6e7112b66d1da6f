#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

#include "http_message.h"

namespace qv::devserver {

// What a connection asks of the server: answers to plain requests, and a decision on upgrades.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual HttpResponse handleRequest(const HttpRequest& request) = 0;
  // Either takes the socket over (with the request head still unread in it) and returns nothing,
  // or returns the refusal to send.
  virtual std::optional<HttpResponse> handleUpgrade(QTcpSocket* socket,
                                                    const HttpRequest& request) = 0;
};

// One accepted TCP connection until it closes or turns into a WebSocket.
class HttpConnection : public QObject {
  Q_OBJECT
 public:
  HttpConnection(QTcpSocket* socket, HttpHandler* handler, QObject* parent);

  static constexpr int kIdleTimeoutMs = 30'000;

 private:
  void _onReadyRead();
  bool _readHead();
  void _respond(const HttpResponse& response, bool keepAlive);
  void _finish();

  QPointer<QTcpSocket> _socket;
  HttpHandler* _handler;
  QTimer _idle;
  std::optional<HttpRequest> _pending;
  qsizetype _bodyExpected = 0;
  bool _closing = false;
};

}  // namespace qv::devserver
