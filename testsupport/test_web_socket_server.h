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

  TestWebSocket(QTcpSocket* socket, QObject* parent) : QObject(parent), socket_(socket) {
    socket_->setParent(this);
    // Small frames go out at once, as a real server's would.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { read(); });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
      if (onDisconnected) onDisconnected();
    });
  }

  // Path and query of the upgrade request (the host is the server's own).
  const QUrl& requestUrl() const { return url_; }
  bool isOpen() const { return upgraded_ && socket_->state() == QAbstractSocket::ConnectedState; }

  qint64 sendTextMessage(const QString& text) { return writeFrame(0x1, text.toUtf8()); }
  qint64 sendBinaryMessage(const QByteArray& data) { return writeFrame(0x2, data); }

  // A close frame, then the server ends the TCP connection, as RFC 6455 has it.
  void close(quint16 code = 1000) {
    QByteArray body(2, '\0');
    qToBigEndian(code, body.data());
    writeFrame(0x8, body);
    socket_->disconnectFromHost();
  }
  // Drops the TCP connection without a close frame.
  void abort() { socket_->abort(); }

  // Called once the upgrade request is read; answers it.
  std::function<void(TestWebSocket*)> onUpgraded;

 private:
  void read() {
    buffer_.append(socket_->readAll());
    if (!upgraded_ && !readHead()) return;
    while (upgraded_ && readFrame()) {
    }
  }

  bool readHead() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (buffer_.size() > kMaxHead) socket_->abort();
      return false;
    }
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    QByteArray key;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "sec-websocket-key") {
        key = lines[i].mid(colon + 1).trimmed();
      }
    }
    if (requestLine.size() != 3 || requestLine[0] != "GET" || key.isEmpty()) {
      socket_->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket_->disconnectFromHost();
      return false;
    }
    url_ = QUrl::fromEncoded("http://127.0.0.1" + requestLine[1]);
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    socket_->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   accept + "\r\n\r\n");
    upgraded_ = true;
    // The test may answer, abort or delete from here on: read on only while the socket lives.
    QPointer<TestWebSocket> self(this);
    if (onUpgraded) onUpgraded(this);
    return !self.isNull();
  }

  // One whole frame off the buffer, or false when it has not all arrived (or the connection ended).
  bool readFrame() {
    if (buffer_.size() < 2) return false;
    const auto* head = reinterpret_cast<const uchar*>(buffer_.constData());
    const bool fin = (head[0] & 0x80) != 0;
    const quint8 opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    quint64 length = head[1] & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
      if (buffer_.size() < 4) return false;
      length = qFromBigEndian<quint16>(head + 2);
      offset = 4;
    } else if (length == 127) {
      if (buffer_.size() < 10) return false;
      length = qFromBigEndian<quint64>(head + 2);
      offset = 10;
    }
    // A client must mask; reserved bits and oversized frames end the connection.
    if (!masked || (head[0] & 0x70) != 0 || length > static_cast<quint64>(kMaxMessage)) {
      socket_->abort();
      return false;
    }
    if (buffer_.size() < offset + 4 + static_cast<qsizetype>(length)) return false;
    uchar mask[4];
    std::memcpy(mask, head + offset, 4);
    QByteArray payload = buffer_.mid(offset + 4, static_cast<qsizetype>(length));
    buffer_.remove(0, offset + 4 + static_cast<qsizetype>(length));
    for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);

    QPointer<TestWebSocket> self(this);
    switch (opcode) {
      case 0x8:  // close: answer with the same code, then end the connection
        if (socket_->state() == QAbstractSocket::ConnectedState) {
          writeFrame(0x8, payload.left(2));
          socket_->disconnectFromHost();
        }
        return false;
      case 0x9:
        writeFrame(0xA, payload);
        return true;
      case 0xA:
        return true;
      case 0x1:
      case 0x2:
        message_ = payload;
        messageOpcode_ = opcode;
        break;
      case 0x0:
        if (messageOpcode_ == 0 || message_.size() + payload.size() > kMaxMessage) {
          socket_->abort();
          return false;
        }
        message_.append(payload);
        break;
      default:
        socket_->abort();
        return false;
    }
    if (fin) {
      const QByteArray whole = std::exchange(message_, QByteArray());
      const quint8 kind = std::exchange(messageOpcode_, quint8{0});
      if (kind == 0x1 && onText) onText(QString::fromUtf8(whole));
      if (kind == 0x2 && onBinary) onBinary(whole);
    }
    return !self.isNull() && socket_->state() == QAbstractSocket::ConnectedState;
  }

  qint64 writeFrame(quint8 opcode, const QByteArray& payload) {
    if (!upgraded_ || socket_->state() != QAbstractSocket::ConnectedState) return -1;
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
    socket_->write(frame);
    return payload.size();
  }

  QTcpSocket* socket_;
  QByteArray buffer_;
  QUrl url_;
  bool upgraded_ = false;
  QByteArray message_;
  quint8 messageOpcode_ = 0;
};

// Accepts connections on 127.0.0.1 and hands each one over once its upgrade request is answered.
class TestWebSocketServer : public QObject {
 public:
  std::function<void(TestWebSocket*)> onConnection;

  explicit TestWebSocketServer(QObject* parent = nullptr) : QObject(parent) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* tcp = server_.nextPendingConnection()) {
        auto* socket = new TestWebSocket(tcp, this);
        socket->onUpgraded = [this](TestWebSocket* s) {
          if (onConnection) onConnection(s);
        };
      }
    });
  }

  quint16 serverPort() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

}  // namespace qv::test
