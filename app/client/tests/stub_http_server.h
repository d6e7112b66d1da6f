/*
 * Listens on a loopback port, records incoming requests and replies with one canned answer shared
 * by all connections. Incoming bytes reach _read, which gathers them per socket until a request is
 * complete, stores it, then either sends the answer or parks the socket. Calling answer() affects
 * only requests completed afterwards; parked ones wait for release(). Everything is driven by Qt
 * signals, so a test must keep the event loop running while it waits.
 */
#pragma once
// A small HTTP/1.1 server for tests that must see exactly what the console sends and answer
// exactly what a misbehaving server would: any status, any body, or nothing at all.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

namespace qv::test {

class StubHttpServer : public QObject {
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
  };
  struct Request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
  };

  StubHttpServer() {
    // Port 0 lets the system pick a free port, which baseUrl() reads back.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

  // Every following request gets this answer.
  void answer(int status, QByteArray body) {
    _answer = Answer{status, std::move(body)};
    _hold = false;
  }
  // Following requests get no answer until release().
  void hold() { _hold = true; }
  void release(int status, QByteArray body) {
    answer(status, std::move(body));
    // The list is emptied before sending, so no socket is answered twice. A client that hung up
    // meanwhile had its socket deleted, which leaves a null QPointer here.
    for (const QPointer<QTcpSocket>& socket : std::exchange(_held, {})) {
      if (socket) {
        _send(socket, *_answer);
      }
    }
  }

  const QList<Request>& requests() const { return _requests; }

 private:
  void _read(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
      return;
    }
    Request request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0) {
        request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
      }
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n". With headEnd 100 and a content-length of 20, parsing
    // waits for 124 bytes; until then the next readyRead starts again from the buffered head.
    if (buffer.size() < headEnd + 4 + length) {
      return;
    }
    request.body = buffer.mid(headEnd + 4, length);
    // This invalidates the buffer reference, so the body has to be copied out first.
    _buffers.remove(socket);
    _requests.append(request);
    // Without a first answer() call, requests are parked just as under hold().
    if (_hold || !_answer) {
      _held.append(socket);
      return;
    }
    _send(socket, *_answer);
  }

  static void _send(QTcpSocket* socket, const Answer& a) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + " Stub\r\n";
    // A 204 response carries no body, so the type, length and body are left out.
    if (a.status != 204) {
      out += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
             QByteArray::number(a.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (a.status != 204) {
      out += a.body;
    }
    socket->write(out);
    // Qt closes only after the pending bytes are written; the disconnected signal then deletes the
    // socket.
    socket->disconnectFromHost();
  }

  QTcpServer _server;
  std::optional<Answer> _answer;
  bool _hold = false;
  QList<QPointer<QTcpSocket>> _held;
  QMap<QTcpSocket*, QByteArray> _buffers;
  QList<Request> _requests;
};

// A complete operator record as the support server sends it.
inline QByteArray operatorRecord() {
  return R"({"operatorId":7,"username":"sara","fullName":"سارا احمدی","role":1,)"
         R"("canTransferFiles":true,"canRecord":false,"accessToken":"tok-123",)"
         R"("refreshToken":"ref-456","accessTokenExpiresAt":"2026-12-15T10:30:00.1234567Z"})";
}

}  // namespace qv::test
