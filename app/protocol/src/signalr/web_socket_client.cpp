#include "signalr/web_socket_client.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>

#include <array>
#include <cstring>

#if defined(Q_OS_LINUX) || defined(Q_OS_MACOS)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace qv {

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr quint16 kCloseNormal = 1000;
constexpr quint16 kCloseProtocolError = 1002;
constexpr quint16 kCloseInvalidPayload = 1007;
constexpr quint16 kCloseTooBig = 1009;

// A control frame's payload fits the 7-bit length.
constexpr qint64 kMaxControlPayload = 125;

bool isControl(quint8 opcode) { return (opcode & 0x8) != 0; }

QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name) {
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return {};
}

bool hasHeader(const QList<QByteArray>& lines, const QByteArray& name) {
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// "Connection" may list several tokens ("keep-alive, Upgrade").
bool hasToken(const QByteArray& value, const QByteArray& token) {
  for (const QByteArray& part : value.split(',')) {
    if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// A short, printable excerpt of text the server sent, for an error message.
QString excerpt(const QByteArray& bytes) {
  QByteArray out = bytes.left(120);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return QString::fromLatin1(out);
}

// The operating system keeps at most this much of what we wrote unsent (it may still have more in
// flight), so the rest waits in our own queue, where bytesToWrite() sees it and later messages can
// be held back by the owner. Without it Linux lets the unsent part grow to megabytes.
constexpr int kKernelUnsentBytes = 128 * 1024;

void limitUnsentInKernel(QAbstractSocket* socket) {
#if defined(TCP_NOTSENT_LOWAT)
  const int value = kKernelUnsentBytes;
  (void)::setsockopt(static_cast<int>(socket->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value,
                     sizeof value);
#else
  // Elsewhere the system sizes its send buffer by the connection's own pace.
  (void)socket;
#endif
}

bool isValidCloseCode(quint16 code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent) {
  openTimer_.setSingleShot(true);
  connect(&openTimer_, &QTimer::timeout, this, [this] {
    fail(QAbstractSocket::SocketTimeoutError, QStringLiteral("The WebSocket opening timed out"));
  });
  closeTimer_.setSingleShot(true);
  connect(&closeTimer_, &QTimer::timeout, this, [this] { finish(); });
}

WebSocketClient::~WebSocketClient() {
  // Nothing is emitted from here: the owner is going away.
  if (socket_) {
    QObject::disconnect(socket_, nullptr, this, nullptr);
    socket_->abort();
  }
}

void WebSocketClient::open(const QUrl& url) {
  if (state_ != QAbstractSocket::UnconnectedState) {
    abort();
  }
  errorString_.clear();
  error_ = QAbstractSocket::UnknownSocketError;
  closeCode_ = 0;
  closeSent_ = false;
  headBytes_ = 0;
  statusLine_.clear();
  headerLines_.clear();
  forgetMessage();

  const QString scheme = url.scheme().toLower();
  const bool secure = scheme == QLatin1String("wss");
  state_ = QAbstractSocket::ConnectingState;
  if (!url.isValid() || url.host().isEmpty() || (!secure && scheme != QLatin1String("ws"))) {
    fail(QAbstractSocket::UnsupportedSocketOperationError,
         QStringLiteral("Not a ws:// or wss:// address"));
    return;
  }

  // The request is written once the transport is up; it carries path and query as given.
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = '[' + host + ']';
  const int defaultPort = secure ? 443 : 80;
  const int port = url.port(defaultPort);
  if (port != defaultPort) host += ':' + QByteArray::number(port);
  QByteArray resource = url.path(QUrl::FullyEncoded).toUtf8();
  if (resource.isEmpty()) resource = "/";
  if (url.hasQuery()) resource += '?' + url.query(QUrl::FullyEncoded).toUtf8();

  std::array<quint32, 4> nonce{};
  QRandomGenerator::system()->fillRange(nonce.data(), nonce.size());
  requestKey_ = QByteArray(reinterpret_cast<const char*>(nonce.data()), 16).toBase64();

  QByteArray request;
  request.reserve(256 + resource.size());
  request += "GET " + resource + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + requestKey_ + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += "\r\n";

  QAbstractSocket* socket = nullptr;
  if (secure) {
    auto* ssl = new QSslSocket(this);
    if (sslConfiguration_) ssl->setSslConfiguration(*sslConfiguration_);
    // What the TLS layer writes out is what drains the queue under it.
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, &WebSocketClient::bytesWritten);
    connect(ssl, &QSslSocket::encrypted, this, [this, request] {
      socket_->write(request);
      onTransportReady();
    });
    socket = ssl;
  } else {
    socket = new QTcpSocket(this);
    connect(socket, &QAbstractSocket::connected, this, [this, request] {
      socket_->write(request);
      onTransportReady();
    });
  }
  socket_ = socket;
  connect(socket, &QAbstractSocket::connected, this, [socket] { limitUnsentInKernel(socket); });
  connect(socket, &QIODevice::readyRead, this, &WebSocketClient::onReadyRead);
  connect(socket, &QAbstractSocket::errorOccurred, this, &WebSocketClient::onSocketError);
  connect(socket, &QAbstractSocket::disconnected, this, &WebSocketClient::onSocketDisconnected);
  connect(socket, &QIODevice::bytesWritten, this, &WebSocketClient::bytesWritten);
  openTimer_.start(openTimeout_);
  if (secure) {
    static_cast<QSslSocket*>(socket)->connectToHostEncrypted(url.host(), static_cast<quint16>(port));
  } else {
    socket->connectToHost(url.host(), static_cast<quint16>(port));
  }
}

void WebSocketClient::onTransportReady() {
  // Nothing to do until the answer comes; readyRead may already hold it.
  if (socket_ && socket_->bytesAvailable() > 0) onReadyRead();
}

void WebSocketClient::onReadyRead() {
  QPointer<WebSocketClient> self(this);
  QAbstractSocket* const socket = socket_;
  if (!socket) return;
  if (state_ == QAbstractSocket::ConnectingState) {
    if (!readResponseHead()) return;
    // Anything after the head in the socket's buffer is the first frame's bytes.
    if (!acceptResponseHead()) return;
    openTimer_.stop();
    state_ = QAbstractSocket::ConnectedState;
    emit connected();
    if (!self || socket_ != socket) return;
  }
  // A slot may close, abort or replace the connection after any emit; stop reading then.
  while (self && socket_ == socket &&
         (state_ == QAbstractSocket::ConnectedState || state_ == QAbstractSocket::ClosingState)) {
    if (!inFrame_ && !readFrameHeader()) return;
    if (!self || socket_ != socket || !inFrame_) return;
    if (!readPayload()) return;
  }
}

bool WebSocketClient::readResponseHead() {
  while (socket_->canReadLine()) {
    const QByteArray line = socket_->readLine(kMaxResponseHeadBytes + 1);
    headBytes_ += line.size();
    if (headBytes_ > kMaxResponseHeadBytes) break;
    const QByteArray content = line.endsWith("\r\n") ? line.chopped(2) : line.chopped(1);
    if (statusLine_.isEmpty()) {
      statusLine_ = content.isEmpty() ? QByteArray(" ") : content;
    } else if (content.isEmpty()) {
      return true;
    } else {
      headerLines_.append(content);
    }
  }
  if (headBytes_ + socket_->bytesAvailable() > kMaxResponseHeadBytes) {
    fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The WebSocket upgrade answer is longer than %1 bytes").arg(kMaxResponseHeadBytes));
  }
  return false;
}

bool WebSocketClient::acceptResponseHead() {
  const QList<QByteArray> status = statusLine_.split(' ');
  if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "101") {
    fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server refused the WebSocket upgrade: %1").arg(excerpt(statusLine_)));
    return false;
  }
  const QByteArray expected =
      QCryptographicHash::hash(requestKey_ + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
  if (headerValue(headerLines_, "Upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
      !hasToken(headerValue(headerLines_, "Connection"), "upgrade")) {
    fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server's upgrade answer lacks Upgrade: websocket or Connection: Upgrade"));
    return false;
  }
  if (headerValue(headerLines_, "Sec-WebSocket-Accept") != expected) {
    fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server's Sec-WebSocket-Accept does not match the key sent"));
    return false;
  }
  // Neither was asked for; frames under an unknown extension or subprotocol cannot be read.
  if (hasHeader(headerLines_, "Sec-WebSocket-Extensions") ||
      hasHeader(headerLines_, "Sec-WebSocket-Protocol")) {
    fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server chose a WebSocket extension or subprotocol that was not offered"));
    return false;
  }
  headerLines_.clear();
  return true;
}

bool WebSocketClient::readFrameHeader() {
  std::array<unsigned char, 10> head{};
  const qint64 seen = socket_->peek(reinterpret_cast<char*>(head.data()), head.size());
  if (seen < 2) return false;
  const bool fin = (head[0] & 0x80) != 0;
  const quint8 opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  const quint8 length7 = head[1] & 0x7F;

  if ((head[0] & 0x70) != 0) {
    fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket frame with reserved bits set"),
         kCloseProtocolError);
    return false;
  }
  if (opcode != opContinuation && opcode != opText && opcode != opBinary && opcode != opClose &&
      opcode != opPing && opcode != opPong) {
    fail(QAbstractSocket::UnknownSocketError,
         QStringLiteral("WebSocket frame with unknown opcode %1").arg(opcode), kCloseProtocolError);
    return false;
  }
  if (masked) {
    fail(QAbstractSocket::UnknownSocketError, QStringLiteral("Masked WebSocket frame from the server"),
         kCloseProtocolError);
    return false;
  }
  if (isControl(opcode) && (!fin || length7 > kMaxControlPayload)) {
    fail(QAbstractSocket::UnknownSocketError,
         QStringLiteral("Fragmented or oversized WebSocket control frame"), kCloseProtocolError);
    return false;
  }

  const int headerSize = length7 == 127 ? 10 : length7 == 126 ? 4 : 2;
  if (seen < headerSize) return false;
  quint64 length = length7;
  if (length7 == 126) {
    length = (quint64{head[2]} << 8) | head[3];
  } else if (length7 == 127) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
    if (length >> 63) {
      fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket frame length out of range"),
           kCloseProtocolError);
      return false;
    }
  }

  if (!isControl(opcode)) {
    if (opcode == opContinuation && messageOpcode_ == 0) {
      fail(QAbstractSocket::UnknownSocketError,
           QStringLiteral("WebSocket continuation frame without a message"), kCloseProtocolError);
      return false;
    }
    if (opcode != opContinuation && messageOpcode_ != 0) {
      fail(QAbstractSocket::UnknownSocketError,
           QStringLiteral("WebSocket message started inside another"), kCloseProtocolError);
      return false;
    }
    // Checked before anything is allocated or read for it.
    if (length > maxFrameBytes_ || length > maxMessageBytes_ - static_cast<quint64>(messageFilled_)) {
      fail(QAbstractSocket::DatagramTooLargeError,
           QStringLiteral("WebSocket message larger than the allowed %1 bytes")
               .arg(qMin(maxFrameBytes_, maxMessageBytes_)),
           kCloseTooBig);
      return false;
    }
  }

  socket_->skip(headerSize);
  inFrame_ = true;
  frameOpcode_ = opcode;
  frameFin_ = fin;
  frameRemaining_ = static_cast<qint64>(length);
  if (!isControl(opcode)) {
    if (opcode != opContinuation) {
      messageOpcode_ = opcode;
      // Sized once from the declared length; the payload is read straight into it. A message cut
      // into frames goes on past its first (senders cut at a fixed frame size): room for as much
      // again, within the message limit, lets the next frames land without moving this one.
      message_ = QByteArray();
      if (!fin) {
        message_.reserve(static_cast<qsizetype>(length + qMin(length, maxMessageBytes_ - length)));
      }
      message_.resize(frameRemaining_);
      messageFilled_ = 0;
    } else if (frameRemaining_ > 0) {
      message_.resize(messageFilled_ + frameRemaining_);
    }
  }
  return true;
}

bool WebSocketClient::readPayload() {
  if (isControl(frameOpcode_)) {
    if (socket_->bytesAvailable() < frameRemaining_) return false;
    const QByteArray payload = socket_->read(frameRemaining_);
    inFrame_ = false;
    handleControlFrame(frameOpcode_, payload);
    return true;
  }
  while (frameRemaining_ > 0) {
    const qint64 got = socket_->read(message_.data() + messageFilled_, frameRemaining_);
    if (got <= 0) return false;
    messageFilled_ += got;
    frameRemaining_ -= got;
  }
  inFrame_ = false;
  if (frameFin_) finishDataFrame();
  return true;
}

void WebSocketClient::finishDataFrame() {
  QByteArray message = std::move(message_);
  message_ = QByteArray();
  const quint8 opcode = messageOpcode_;
  messageOpcode_ = 0;
  messageFilled_ = 0;
  if (state_ != QAbstractSocket::ConnectedState) return;  // closing: the owner asked for no more
  if (opcode == opText) {
    if (!QUtf8StringView(message.constData(), message.size()).isValidUtf8()) {
      fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket text message is not valid UTF-8"),
           kCloseInvalidPayload);
      return;
    }
    emit textMessageReceived(message);
  } else {
    emit binaryMessageReceived(message);
  }
}

void WebSocketClient::handleControlFrame(quint8 opcode, const QByteArray& payload) {
  if (opcode == opPing) {
    if (state_ == QAbstractSocket::ConnectedState) {
      writeFrame(opPong, true, payload.constData(), payload.size());
    }
    return;
  }
  if (opcode != opClose) return;  // pongs answer nothing we sent
  if (payload.size() == 1) {
    fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket close frame of one byte"),
         kCloseProtocolError);
    return;
  }
  quint16 code = 0;
  if (payload.size() >= 2) {
    code = static_cast<quint16>((static_cast<unsigned char>(payload[0]) << 8) |
                                static_cast<unsigned char>(payload[1]));
    if (!isValidCloseCode(code)) {
      fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket close code %1 is not allowed").arg(code),
           kCloseProtocolError);
      return;
    }
    if (!QUtf8StringView(payload.constData() + 2, payload.size() - 2).isValidUtf8()) {
      fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket close reason is not valid UTF-8"),
           kCloseInvalidPayload);
      return;
    }
  }
  closeCode_ = code;
  if (code != 0 && code != kCloseNormal) {
    errorString_ = QStringLiteral("The server closed the WebSocket with code %1: %2")
                       .arg(code)
                       .arg(QString::fromUtf8(payload.mid(2)));
  }
  if (!closeSent_) writeClose(code != 0 ? code : kCloseNormal);
  startClosing();
  // The server ends TCP after our answer; ending ours now lets it see the FIN at once.
  if (socket_) socket_->disconnectFromHost();
}

qint64 WebSocketClient::sendTextMessage(const QByteArray& utf8) { return sendMessage(opText, utf8); }

qint64 WebSocketClient::sendBinaryMessage(const QByteArray& bytes) { return sendMessage(opBinary, bytes); }

qint64 WebSocketClient::sendMessage(Opcode opcode, const QByteArray& payload) {
  if (state_ != QAbstractSocket::ConnectedState || !socket_) return -1;
  qsizetype offset = 0;
  quint8 frameOpcode = opcode;
  do {
    const qsizetype size = qMin(kMaxOutgoingFrameBytes, payload.size() - offset);
    const bool fin = offset + size == payload.size();
    writeFrame(frameOpcode, fin, payload.constData() + offset, size);
    offset += size;
    frameOpcode = opContinuation;
  } while (offset < payload.size());
  return payload.size();
}

void WebSocketClient::writeFrame(quint8 opcode, bool fin, const char* data, qsizetype size) {
  if (!socket_) return;
  const int lengthBytes = size > 0xFFFF ? 8 : size > 125 ? 2 : 0;
  const qsizetype headerSize = 2 + lengthBytes + 4;
  QByteArray frame(headerSize + size, Qt::Uninitialized);
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  out[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
  if (lengthBytes == 0) {
    out[1] = static_cast<unsigned char>(0x80 | size);
  } else {
    out[1] = 0x80 | (lengthBytes == 2 ? 126 : 127);
    for (int i = 0; i < lengthBytes; ++i) {
      out[2 + i] = static_cast<unsigned char>(static_cast<quint64>(size) >> (8 * (lengthBytes - 1 - i)));
    }
  }
  // A fresh mask per frame, as a client must.
  const quint32 maskWord = QRandomGenerator::global()->generate();
  unsigned char* mask = out + 2 + lengthBytes;
  std::memcpy(mask, &maskWord, 4);
  unsigned char* payload = out + headerSize;
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  for (qsizetype i = 0; i < size; ++i) payload[i] = in[i] ^ mask[i & 3];
  socket_->write(frame);
}

void WebSocketClient::writeClose(quint16 code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  writeFrame(opClose, true, body, 2);
  closeSent_ = true;
}

bool WebSocketClient::flush() { return socket_ && socket_->flush(); }

qint64 WebSocketClient::bytesToWrite() const {
  if (!socket_ || state_ == QAbstractSocket::UnconnectedState) return 0;
  // A TLS socket also counts what it has encrypted but not yet written.
  if (const auto* ssl = qobject_cast<const QSslSocket*>(socket_.data())) {
    return ssl->bytesToWrite() + ssl->encryptedBytesToWrite();
  }
  return socket_->bytesToWrite();
}

void WebSocketClient::startClosing() {
  if (state_ == QAbstractSocket::ClosingState) return;
  state_ = QAbstractSocket::ClosingState;
  closeTimer_.start(closeTimeout_);
}

void WebSocketClient::close() {
  switch (state_) {
    case QAbstractSocket::ConnectedState:
      writeClose(kCloseNormal);
      startClosing();
      // Our TCP end follows the close frame at once, as with QWebSocket: the server sees the same
      // goodbye, and when the frame can be written now the connection ends within this call, so
      // nobody waits a round trip for disconnected(). The close timeout bounds a write that
      // cannot get out.
      if (socket_) {
        socket_->flush();
        socket_->disconnectFromHost();
      }
      break;
    case QAbstractSocket::ClosingState:
    case QAbstractSocket::UnconnectedState:
      break;
    default:
      abort();  // still opening: there is nobody to say goodbye to
      break;
  }
}

void WebSocketClient::abort() {
  if (state_ == QAbstractSocket::UnconnectedState) return;
  finish();
}

void WebSocketClient::onSocketError(QAbstractSocket::SocketError error) {
  if (!socket_) return;
  if (state_ == QAbstractSocket::ClosingState && error == QAbstractSocket::RemoteHostClosedError) {
    finish();  // the expected end of a close handshake
    return;
  }
  if (state_ == QAbstractSocket::ConnectingState && error == QAbstractSocket::RemoteHostClosedError) {
    fail(error, QStringLiteral("The server closed the connection during the WebSocket upgrade"));
    return;
  }
  fail(error, socket_->errorString());
}

void WebSocketClient::onSocketDisconnected() {
  if (state_ == QAbstractSocket::ClosingState) {
    finish();
  } else if (state_ != QAbstractSocket::UnconnectedState) {
    fail(QAbstractSocket::RemoteHostClosedError, QStringLiteral("The server closed the connection"));
  }
}

void WebSocketClient::fail(QAbstractSocket::SocketError error, const QString& reason, quint16 closeCode) {
  if (state_ == QAbstractSocket::UnconnectedState) return;
  error_ = error;
  errorString_ = reason;
  if (closeCode != 0 && !closeSent_ && socket_ &&
      (state_ == QAbstractSocket::ConnectedState || state_ == QAbstractSocket::ClosingState)) {
    writeClose(closeCode);
    socket_->flush();
  }
  QPointer<WebSocketClient> self(this);
  dropSocket();
  emit errorOccurred(error);
  if (self) emit disconnected();
}

void WebSocketClient::finish() {
  if (state_ == QAbstractSocket::UnconnectedState) return;
  dropSocket();
  emit disconnected();
}

void WebSocketClient::forgetMessage() {
  inFrame_ = false;
  messageOpcode_ = 0;
  message_ = QByteArray();
  messageFilled_ = 0;
}

void WebSocketClient::dropSocket() {
  state_ = QAbstractSocket::UnconnectedState;
  openTimer_.stop();
  closeTimer_.stop();
  forgetMessage();
  if (QAbstractSocket* socket = socket_) {
    socket_ = nullptr;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // Possibly inside one of its own signals: delete it once that has returned.
    socket->deleteLater();
  }
}

}  // namespace qv
