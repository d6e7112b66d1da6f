#pragma once
// The server side of a WebSocket (RFC 6455) for tests, on a plain QTcpServer: it reads the upgrade
// request, answers 101, reads masked client frames (fragments, ping, close) and writes unmasked
// ones. Qt WebSockets is not part of every build (the Windows one lacks it), and a test server
// that is ours can also misbehave on purpose. Test-only: it trusts the client within kMaxMessage.

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <utility>

namespace qv::test {

// One accepted connection, upgraded to a WebSocket. Owned by the server that accepted it.
class TestWebSocket : public QObject {
 public:
  // Bounds what a test client may send; beyond it the connection is dropped.
  static constexpr qsizetype kMaxHead = 16 * 1024;
  static constexpr qsizetype kMaxMessage = 256 * 1024 * 1024;

  std::function<void(const QString&)> onText;
  std::function<void(const QByteArray&)> onBinary;
  std::function<void()> onDisconnected;

  TestWebSocket(QTcpSocket* socket, QObject* parent) : QObject(parent), _socket(socket) {
    _socket->setParent(this);
    // Small frames go out at once, as a real server's would.
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(_socket, &QTcpSocket::readyRead, this, [this] { _read(); });
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
      if (onDisconnected) onDisconnected();
    });
  }

  // Path and query of the upgrade request (the host is the server's own).
  const QUrl& requestUrl() const { return _url; }
  bool isOpen() const { return _upgraded && _socket->state() == QAbstractSocket::ConnectedState; }

  qint64 sendTextMessage(const QString& text) { return _writeFrame(0x1, text.toUtf8()); }
  qint64 sendBinaryMessage(const QByteArray& data) { return _writeFrame(0x2, data); }

  // A close frame, then the server ends the TCP connection, as RFC 6455 has it.
  void close(quint16 code = 1000) {
    QByteArray body(2, '\0');
    qToBigEndian(code, body.data());
    _writeFrame(0x8, body);
    _socket->disconnectFromHost();
  }
  // Drops the TCP connection without a close frame.
  void abort() { _socket->abort(); }

  // Called once the upgrade request is read; answers it.
  std::function<void(TestWebSocket*)> onUpgraded;

 private:
  void _read() {
    _buffer.append(_socket->readAll());
    if (!_upgraded && !_readHead()) return;
    while (_upgraded && _readFrame()) {
    }
  }

  bool _readHead() {
    const qsizetype end = _buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      if (_buffer.size() > kMaxHead) _socket->abort();
      return false;
    }
    const QList<QByteArray> lines = _buffer.left(end).split('\n');
    _buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    QByteArray key;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "sec-websocket-key") {
        key = lines[i].mid(colon + 1).trimmed();
      }
    }
    if (requestLine.size() != 3 || requestLine[0] != "GET" || key.isEmpty()) {
      _socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      _socket->disconnectFromHost();
      return false;
    }
    _url = QUrl::fromEncoded("http://127.0.0.1" + requestLine[1]);
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    _socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   accept + "\r\n\r\n");
    _upgraded = true;
    // The test may answer, abort or delete from here on: read on only while the socket lives.
    QPointer<TestWebSocket> self(this);
    if (onUpgraded) onUpgraded(this);
    return !self.isNull();
  }

  // One whole frame off the buffer, or false when it has not all arrived (or the connection ended).
  bool _readFrame() {
    if (_buffer.size() < 2) return false;
    const auto* head = reinterpret_cast<const uchar*>(_buffer.constData());
    const bool fin = (head[0] & 0x80) != 0;
    const quint8 opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    quint64 length = head[1] & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
      if (_buffer.size() < 4) return false;
      length = qFromBigEndian<quint16>(head + 2);
      offset = 4;
    } else if (length == 127) {
      if (_buffer.size() < 10) return false;
      length = qFromBigEndian<quint64>(head + 2);
      offset = 10;
    }
    // A client must mask; reserved bits and oversized frames end the connection.
    if (!masked || (head[0] & 0x70) != 0 || length > static_cast<quint64>(kMaxMessage)) {
      _socket->abort();
      return false;
    }
    if (_buffer.size() < offset + 4 + static_cast<qsizetype>(length)) return false;
    uchar mask[4];
    std::memcpy(mask, head + offset, 4);
    QByteArray payload = _buffer.mid(offset + 4, static_cast<qsizetype>(length));
    _buffer.remove(0, offset + 4 + static_cast<qsizetype>(length));
    for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);

    QPointer<TestWebSocket> self(this);
    switch (opcode) {
      case 0x8:  // close: answer with the same code, then end the connection
        if (_socket->state() == QAbstractSocket::ConnectedState) {
          _writeFrame(0x8, payload.left(2));
          _socket->disconnectFromHost();
        }
        return false;
      case 0x9:
        _writeFrame(0xA, payload);
        return true;
      case 0xA:
        return true;
      case 0x1:
      case 0x2:
        _message = payload;
        _messageOpcode = opcode;
        break;
      case 0x0:
        if (_messageOpcode == 0 || _message.size() + payload.size() > kMaxMessage) {
          _socket->abort();
          return false;
        }
        _message.append(payload);
        break;
      default:
        _socket->abort();
        return false;
    }
    if (fin) {
      const QByteArray whole = std::exchange(_message, QByteArray());
      const quint8 kind = std::exchange(_messageOpcode, quint8{0});
      if (kind == 0x1 && onText) onText(QString::fromUtf8(whole));
      if (kind == 0x2 && onBinary) onBinary(whole);
    }
    return !self.isNull() && _socket->state() == QAbstractSocket::ConnectedState;
  }

  qint64 _writeFrame(quint8 opcode, const QByteArray& payload) {
    if (!_upgraded || _socket->state() != QAbstractSocket::ConnectedState) return -1;
    QByteArray frame;
    frame.reserve(payload.size() + 10);
    frame.append(static_cast<char>(0x80 | opcode));
    const auto size = static_cast<quint64>(payload.size());
    if (size < 126) {
      frame.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
      frame.append(static_cast<char>(126));
      char length[2];
      qToBigEndian(static_cast<quint16>(size), length);
      frame.append(length, 2);
    } else {
      frame.append(static_cast<char>(127));
      char length[8];
      qToBigEndian(size, length);
      frame.append(length, 8);
    }
    frame.append(payload);
    _socket->write(frame);
    return payload.size();
  }

  QTcpSocket* _socket;
  QByteArray _buffer;
  QUrl _url;
  bool _upgraded = false;
  QByteArray _message;
  quint8 _messageOpcode = 0;
};

// Accepts connections on 127.0.0.1 and hands each one over once its upgrade request is answered.
class TestWebSocketServer : public QObject {
 public:
  std::function<void(TestWebSocket*)> onConnection;

  explicit TestWebSocketServer(QObject* parent = nullptr) : QObject(parent) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* tcp = _server.nextPendingConnection()) {
        auto* socket = new TestWebSocket(tcp, this);
        socket->onUpgraded = [this](TestWebSocket* s) {
          if (onConnection) onConnection(s);
        };
      }
    });
  }

  quint16 serverPort() const { return _server.serverPort(); }

 private:
  QTcpServer _server;
};

}  // namespace qv::test
