/*
 * Serves HTTP requests one at a time on an accepted socket, then keeps the socket for the next
 * request, closes it or hands it to the WebSocket side. _onReadyRead loops over what has arrived:
 * _readHead parses a head into _pending, the loop waits for _bodyExpected bytes, calls the handler
 * and answers through _respond. _closing stops the loop, and _finish schedules the object's own
 * deletion. The _idle timer covers the wait for a request as well as the wait for the peer to read
 * a last answer.
 */
#include "http_connection.h"

#include <exception>

#include "common/report_unhandled.h"

namespace qv::devserver {

HttpConnection::HttpConnection(QTcpSocket* socket, HttpHandler* handler, QObject* parent)
    : QObject(parent), _socket(socket), _handler(handler) {
  socket->setParent(this);
  connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::_onReadyRead);
  connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::_finish);
  // A client that never completes a request (or idles forever) does not keep its socket.
  _idle.setSingleShot(true);
  _idle.setInterval(kIdleTimeoutMs);
  connect(&_idle, &QTimer::timeout, this, [this] {
    if (_socket) _socket->abort();
    _finish();
  });
  _idle.start();
  // Bytes that came before the connect above raise no new readyRead, so a first pass is queued; it
  // runs from the event loop, after the constructor has returned.
  if (socket->bytesAvailable() > 0) {
    QMetaObject::invokeMethod(this, &HttpConnection::_onReadyRead, Qt::QueuedConnection);
  }
}

void HttpConnection::_finish() {
  _closing = true;
  _idle.stop();
  deleteLater();
}

void HttpConnection::_onReadyRead() {
  while (_socket && !_closing) {
    if (!_pending && !_readHead()) return;
    if (!_pending) return;  // handed over or answered
    // The parsed head stays in _pending until the whole body is there, and the next readyRead
    // resumes here. _idle is restarted only after an answer, so a body that trickles in does not
    // extend the 30 seconds.
    if (_socket->bytesAvailable() < _bodyExpected) return;
    HttpRequest request = std::move(*_pending);
    _pending.reset();
    request.body = _socket->read(_bodyExpected);
    HttpResponse response;
    try {
      response = _handler->handleRequest(request);
    } catch (const std::exception& error) {
      reportUnhandled("devserver http handler", error);
      response = HttpResponse::problem(500, QStringLiteral("Internal server error"));
      response.close = true;
    }
    _respond(response, request.wantsKeepAlive());
    _idle.start();
  }
}

// Reads the next request head; false when more bytes are needed or the connection is done.
bool HttpConnection::_readHead() {
  const QByteArray peeked =
      _socket->peek(std::min<qint64>(_socket->bytesAvailable(), kMaxHeadBytes + 4));
  ParsedHead parsed = parseRequestHead(peeked);
  switch (parsed.result) {
    case HeadParse::incomplete:
      return false;
    case HeadParse::tooLarge:
      _respond(HttpResponse::problem(431, QStringLiteral("Request head too large")), false);
      return false;
    case HeadParse::invalid:
      _respond(
          HttpResponse::problem(
              400, QStringLiteral("Malformed request: %1").arg(QString::fromLatin1(parsed.error))),
          false);
      return false;
    case HeadParse::complete:
      break;
  }
  HttpRequest& request = parsed.request;
  request.peer = _socket->peerAddress();

  if (request.isWebSocketUpgrade()) {
    QTcpSocket* socket = _socket;
    disconnect(socket, nullptr, this, nullptr);
    std::optional<HttpResponse> refusal;
    try {
      refusal = _handler->handleUpgrade(socket, request);
    } catch (const std::exception& error) {
      reportUnhandled("devserver upgrade handler", error);
      refusal = HttpResponse::problem(500, QStringLiteral("Internal server error"));
    }
    if (!refusal) {
      // The socket belongs to the WebSocket side now.
      _socket = nullptr;
      // The constructor made the socket a child of this object, so the handler must have given it
      // another parent before the deferred delete runs.
      _finish();
      return false;
    }
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::_finish);
    socket->read(parsed.headLength);
    _respond(*refusal, false);
    return false;
  }

  _socket->read(parsed.headLength);
  if (request.headers.contains("transfer-encoding")) {
    _respond(HttpResponse::problem(501, QStringLiteral("Transfer-Encoding is not supported")),
             false);
    return false;
  }
  qsizetype length = 0;
  if (request.headers.contains("content-length")) {
    bool ok = false;
    const QByteArray text = request.header("content-length");
    const qlonglong value = text.toLongLong(&ok);
    // toLongLong accepts signs, and -0 would pass the range check, so both signs are refused by
    // hand. A repeated header arrives joined, as in "5, 5", which is no number and is refused as
    // well.
    if (!ok || value < 0 || text.startsWith('+') || text.startsWith('-')) {
      _respond(HttpResponse::problem(400, QStringLiteral("Malformed Content-Length")), false);
      return false;
    }
    if (value > kMaxBodyBytes) {
      _respond(HttpResponse::problem(413, QStringLiteral("Request body too large")), false);
      return false;
    }
    length = static_cast<qsizetype>(value);
  }
  _bodyExpected = length;
  _pending = std::move(request);
  return true;
}

void HttpConnection::_respond(const HttpResponse& response, bool keepAlive) {
  if (!_socket) return;
  const bool keep = keepAlive && !response.close;
  _socket->write(response.serialize(keep));
  if (!keep) {
    _closing = true;
    // start(5'000) also changes the timer's interval, so the plain start() in _onReadyRead after
    // this answer still gives five seconds, not thirty.
    _idle.start(5'000);             // a peer that does not read the answer is cut off
    _socket->disconnectFromHost();  // sends what is buffered, then closes
    if (_socket->state() == QAbstractSocket::UnconnectedState) deleteLater();
  }
}

}  // namespace qv::devserver
