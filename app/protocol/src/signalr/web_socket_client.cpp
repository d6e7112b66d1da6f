/*
 * Opens a WebSocket over TCP or TLS, checks the server's upgrade answer, then turns incoming
 * frames into whole messages and outgoing messages into masked frames. Socket signals drive
 * everything: readyRead feeds _onReadyRead(), which reads the HTTP head while connecting and then
 * alternates between _readFrameHeader() and _readPayload(), keeping partial progress in members
 * until more bytes arrive. Faults end in _fail(), quiet ends in _finish(); both go through
 * _dropSocket(), which resets the state before the owner hears of it. Since a slot may delete or
 * reopen the client, code that continues after an emit first checks that the object and its socket
 * are still the same.
 */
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

// Fixed by RFC 6455: the server appends this same text to our key before hashing, so changing any
// character makes _acceptResponseHead() refuse every server.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr quint16 kCloseNormal = 1000;
constexpr quint16 kCloseProtocolError = 1002;
constexpr quint16 kCloseInvalidPayload = 1007;
constexpr quint16 kCloseTooBig = 1009;

// A control frame's payload fits the 7-bit length.
constexpr qint64 kMaxControlPayload = 125;

// The top bit of the four-bit opcode marks control frames: ping 0x9 has it, binary 0x2 does not.
bool isControl(quint8 opcode) { return (opcode & 0x8) != 0; }

// The first matching line wins. A missing header and one with an empty value both give an empty
// result, so use hasHeader() where mere presence matters. Lines without a name before the colon
// are passed over.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name) {
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return {};
}

// Presence alone counts here, so a header sent with an empty value is still found.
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
  // Works byte by byte, so a two-byte UTF-8 character shows as two question marks, and line breaks
  // or control characters cannot reach a log or dialog through the message.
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

// Needs a connected socket, because the option is set on the native descriptor. The result is
// ignored: if the system refuses the option, the connection works on with the default buffering.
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

// Codes a close frame may carry. 1004 to 1006 are left out because they are reserved and must not
// appear on the wire; 1012 to 2999 are refused too, while 3000 to 4999 belong to libraries and
// applications.
bool isValidCloseCode(quint16 code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent) {
  _openTimer.setSingleShot(true);
  // Running out of time while opening is a fault and is reported as one; the close timer below
  // ends quietly through _finish(), since the owner or the server had already chosen to end.
  connect(&_openTimer, &QTimer::timeout, this, [this] {
    _fail(QAbstractSocket::SocketTimeoutError, QStringLiteral("The WebSocket opening timed out"));
  });
  _closeTimer.setSingleShot(true);
  connect(&_closeTimer, &QTimer::timeout, this, [this] { _finish(); });
}

WebSocketClient::~WebSocketClient() {
  // Nothing is emitted from here: the owner is going away.
  if (_socket) {
    // Cut the signals first: abort() can emit disconnected() at once, which would run our slots in
    // a half-destroyed object. The socket is a child of this object and is deleted with it.
    QObject::disconnect(_socket, nullptr, this, nullptr);
    _socket->abort();
  }
}

void WebSocketClient::open(const QUrl& url) {
  if (_state != QAbstractSocket::UnconnectedState) {
    // Emits disconnected() for the old connection before the fields below are cleared, so a slot
    // can still read the old close code and error text.
    abort();
  }
  _errorString.clear();
  _error = QAbstractSocket::UnknownSocketError;
  _closeCode = 0;
  _closeSent = false;
  _headBytes = 0;
  _statusLine.clear();
  _headerLines.clear();
  _forgetMessage();

  const QString scheme = url.scheme().toLower();
  const bool secure = scheme == QLatin1String("wss");
  // Set before the address is checked, because _fail() does nothing in UnconnectedState and a bad
  // address would otherwise go unreported.
  _state = QAbstractSocket::ConnectingState;
  if (!url.isValid() || url.host().isEmpty() || (!secure && scheme != QLatin1String("ws"))) {
    _fail(QAbstractSocket::UnsupportedSocketOperationError,
         QStringLiteral("Not a ws:// or wss:// address"));
    return;
  }

  // The request is written once the transport is up; it carries path and query as given.
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  // QUrl gives an IPv6 host without brackets, but in the Host header its colons would run into the
  // port: ::1 with port 8080 has to become [::1]:8080.
  if (host.contains(':')) host = '[' + host + ']';
  const int defaultPort = secure ? 443 : 80;
  const int port = url.port(defaultPort);
  // The port is named only when it differs from the scheme's own: wss on 443 sends the bare host,
  // wss on 8443 adds ":8443".
  if (port != defaultPort) host += ':' + QByteArray::number(port);
  QByteArray resource = url.path(QUrl::FullyEncoded).toUtf8();
  if (resource.isEmpty()) resource = "/";
  if (url.hasQuery()) resource += '?' + url.query(QUrl::FullyEncoded).toUtf8();

  // Four 32-bit words give the 16 random bytes the protocol asks for, 24 characters in Base64. The
  // encoded text is kept, since _acceptResponseHead() hashes that text and not the raw bytes.
  std::array<quint32, 4> nonce{};
  QRandomGenerator::system()->fillRange(nonce.data(), nonce.size());
  _requestKey = QByteArray(reinterpret_cast<const char*>(nonce.data()), 16).toBase64();

  QByteArray request;
  request.reserve(256 + resource.size());
  request += "GET " + resource + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + _requestKey + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += "\r\n";

  QAbstractSocket* socket = nullptr;
  if (secure) {
    auto* ssl = new QSslSocket(this);
    if (_sslConfiguration) ssl->setSslConfiguration(*_sslConfiguration);
    // What the TLS layer writes out is what drains the queue under it.
    connect(ssl, &QSslSocket::encryptedBytesWritten, this, &WebSocketClient::bytesWritten);
    // The request waits for encrypted() rather than connected(), so that path and query, which may
    // hold a token, are written only after the TLS handshake. The lambda holds its own copy of the
    // request.
    connect(ssl, &QSslSocket::encrypted, this, [this, request] {
      _socket->write(request);
      _onTransportReady();
    });
    socket = ssl;
  } else {
    socket = new QTcpSocket(this);
    connect(socket, &QAbstractSocket::connected, this, [this, request] {
      _socket->write(request);
      _onTransportReady();
    });
  }
  _socket = socket;
  connect(socket, &QAbstractSocket::connected, this, [socket] { limitUnsentInKernel(socket); });
  connect(socket, &QIODevice::readyRead, this, &WebSocketClient::_onReadyRead);
  connect(socket, &QAbstractSocket::errorOccurred, this, &WebSocketClient::_onSocketError);
  connect(socket, &QAbstractSocket::disconnected, this, &WebSocketClient::_onSocketDisconnected);
  connect(socket, &QIODevice::bytesWritten, this, &WebSocketClient::bytesWritten);
  // One timer spans TCP, TLS and the upgrade. It starts before connecting, so a failure reported
  // from within the connect call finds it running and stops it in _dropSocket().
  _openTimer.start(_openTimeout);
  if (secure) {
    static_cast<QSslSocket*>(socket)->connectToHostEncrypted(url.host(), static_cast<quint16>(port));
  } else {
    socket->connectToHost(url.host(), static_cast<quint16>(port));
  }
}

void WebSocketClient::_onTransportReady() {
  // Nothing to do until the answer comes; readyRead may already hold it.
  if (_socket && _socket->bytesAvailable() > 0) _onReadyRead();
}

void WebSocketClient::_onReadyRead() {
  QPointer<WebSocketClient> self(this);
  // Remembered to recognise this connection later: if a slot calls open(), _socket points to
  // another object and this loop must not read from it.
  QAbstractSocket* const socket = _socket;
  if (!socket) return;
  if (_state == QAbstractSocket::ConnectingState) {
    // False means either that the head is incomplete or that _fail() has already run. Both cases
    // simply return: lines read so far stay in the members, and the next readyRead goes on from
    // there.
    if (!_readResponseHead()) return;
    // Anything after the head in the socket's buffer is the first frame's bytes.
    if (!_acceptResponseHead()) return;
    _openTimer.stop();
    _state = QAbstractSocket::ConnectedState;
    emit connected();
    if (!self || _socket != socket) return;
  }
  // A slot may close, abort or replace the connection after any emit; stop reading then.
  while (self && _socket == socket &&
         (_state == QAbstractSocket::ConnectedState || _state == QAbstractSocket::ClosingState)) {
    // Loops because one readyRead may cover several frames, and no further signal is certain for
    // bytes already buffered. With _inFrame set the header was read on an earlier call, and
    // reading resumes inside the payload.
    if (!_inFrame && !_readFrameHeader()) return;
    if (!self || _socket != socket || !_inFrame) return;
    if (!_readPayload()) return;
  }
}

// Takes whole lines only and stops right after the blank one, so the first frame's bytes stay in
// the socket. _headBytes adds up over calls, which makes the size limit hold however the answer is
// split.
bool WebSocketClient::_readResponseHead() {
  while (_socket->canReadLine()) {
    // One byte beyond the limit is allowed, so that an overlong line pushes the count past it
    // instead of being cut to a length that would just pass.
    const QByteArray line = _socket->readLine(kMaxResponseHeadBytes + 1);
    _headBytes += line.size();
    if (_headBytes > kMaxResponseHeadBytes) break;
    const QByteArray content = line.endsWith("\r\n") ? line.chopped(2) : line.chopped(1);
    if (_statusLine.isEmpty()) {
      // An empty first line is stored as a space, because an empty _statusLine means "not read
      // yet" and the next header would be taken for the status. _acceptResponseHead() then refuses
      // it, as it does not start with "HTTP/1.".
      _statusLine = content.isEmpty() ? QByteArray(" ") : content;
    } else if (content.isEmpty()) {
      return true;
    } else {
      _headerLines.append(content);
    }
  }
  // Counts the unfinished line still in the socket as well: 16000 bytes read and 500 waiting
  // without a line end make 16500, over the limit of 16384. Otherwise a server that never ends its
  // line would be buffered until the timeout.
  if (_headBytes + _socket->bytesAvailable() > kMaxResponseHeadBytes) {
    _fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The WebSocket upgrade answer is longer than %1 bytes").arg(kMaxResponseHeadBytes));
  }
  return false;
}

bool WebSocketClient::_acceptResponseHead() {
  // "HTTP/1.1 101 Switching Protocols" splits into four parts, of which only the first two count;
  // the reason text may be anything or absent.
  const QList<QByteArray> status = _statusLine.split(' ');
  if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "101") {
    _fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server refused the WebSocket upgrade: %1").arg(excerpt(_statusLine)));
    return false;
  }
  // SHA-1 of the key text and the fixed text gives 20 bytes, 28 characters in Base64. A match
  // shows that the answer was made for this request by something that speaks WebSocket. The
  // comparison is exact, since case matters in Base64.
  const QByteArray expected =
      QCryptographicHash::hash(_requestKey + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
  if (headerValue(_headerLines, "Upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
      !hasToken(headerValue(_headerLines, "Connection"), "upgrade")) {
    _fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server's upgrade answer lacks Upgrade: websocket or Connection: Upgrade"));
    return false;
  }
  if (headerValue(_headerLines, "Sec-WebSocket-Accept") != expected) {
    _fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server's Sec-WebSocket-Accept does not match the key sent"));
    return false;
  }
  // Neither was asked for; frames under an unknown extension or subprotocol cannot be read.
  if (hasHeader(_headerLines, "Sec-WebSocket-Extensions") ||
      hasHeader(_headerLines, "Sec-WebSocket-Protocol")) {
    _fail(QAbstractSocket::ConnectionRefusedError,
         QStringLiteral("The server chose a WebSocket extension or subprotocol that was not offered"));
    return false;
  }
  _headerLines.clear();
  return true;
}

bool WebSocketClient::_readFrameHeader() {
  std::array<unsigned char, 10> head{};
  // Only peeks, at most the 10 bytes of the longest unmasked header. Nothing is consumed until the
  // header is complete and accepted, so a header that arrives in pieces is simply looked at again
  // from its start.
  const qint64 seen = _socket->peek(reinterpret_cast<char*>(head.data()), head.size());
  if (seen < 2) return false;
  const bool fin = (head[0] & 0x80) != 0;
  const quint8 opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  const quint8 length7 = head[1] & 0x7F;

  // These bits get a meaning only through an extension, and none is ever agreed on, so a set bit
  // means the payload could not be understood.
  if ((head[0] & 0x70) != 0) {
    _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket frame with reserved bits set"),
         kCloseProtocolError);
    return false;
  }
  if (opcode != opContinuation && opcode != opText && opcode != opBinary && opcode != opClose &&
      opcode != opPing && opcode != opPong) {
    _fail(QAbstractSocket::UnknownSocketError,
         QStringLiteral("WebSocket frame with unknown opcode %1").arg(opcode), kCloseProtocolError);
    return false;
  }
  if (masked) {
    _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("Masked WebSocket frame from the server"),
         kCloseProtocolError);
    return false;
  }
  // A length field of 126 or 127 announces an extended length, which control frames may not have,
  // so this one comparison rules out both.
  if (isControl(opcode) && (!fin || length7 > kMaxControlPayload)) {
    _fail(QAbstractSocket::UnknownSocketError,
         QStringLiteral("Fragmented or oversized WebSocket control frame"), kCloseProtocolError);
    return false;
  }

  // The 7-bit field holds the length itself up to 125; 126 says that two more bytes follow and 127
  // that eight do, highest byte first. With 126 and the bytes 0x01 0x00 the length is 256.
  const int headerSize = length7 == 127 ? 10 : length7 == 126 ? 4 : 2;
  if (seen < headerSize) return false;
  quint64 length = length7;
  if (length7 == 126) {
    length = (quint64{head[2]} << 8) | head[3];
  } else if (length7 == 127) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
    // The protocol keeps the top bit zero; refusing it also keeps the later cast to qint64 from
    // going negative.
    if (length >> 63) {
      _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket frame length out of range"),
           kCloseProtocolError);
      return false;
    }
  }

  // Control frames skip these checks because they may arrive between the frames of one message and
  // must leave its state alone. For data the size limit covers the whole message: with 60 of 64
  // MiB read, a further frame of 4 MiB passes and one of 5 MiB is refused.
  if (!isControl(opcode)) {
    if (opcode == opContinuation && _messageOpcode == 0) {
      _fail(QAbstractSocket::UnknownSocketError,
           QStringLiteral("WebSocket continuation frame without a message"), kCloseProtocolError);
      return false;
    }
    if (opcode != opContinuation && _messageOpcode != 0) {
      _fail(QAbstractSocket::UnknownSocketError,
           QStringLiteral("WebSocket message started inside another"), kCloseProtocolError);
      return false;
    }
    // Checked before anything is allocated or read for it.
    if (length > _maxFrameBytes || length > _maxMessageBytes - static_cast<quint64>(_messageFilled)) {
      _fail(QAbstractSocket::DatagramTooLargeError,
           QStringLiteral("WebSocket message larger than the allowed %1 bytes")
               .arg(qMin(_maxFrameBytes, _maxMessageBytes)),
           kCloseTooBig);
      return false;
    }
  }

  _socket->skip(headerSize);
  _inFrame = true;
  _frameOpcode = opcode;
  _frameFin = fin;
  _frameRemaining = static_cast<qint64>(length);
  if (!isControl(opcode)) {
    if (opcode != opContinuation) {
      _messageOpcode = opcode;
      // Sized once from the declared length; the payload is read straight into it. A message cut
      // into frames goes on past its first (senders cut at a fixed frame size): room for as much
      // again, within the message limit, lets the next frames land without moving this one.
      _message = QByteArray();
      // A first frame of 512 KiB under a 64 MiB limit reserves 1 MiB; one of 40 MiB reserves 64
      // MiB, because only 24 are left to the limit. A message in a single frame needs no spare
      // room.
      if (!fin) {
        _message.reserve(static_cast<qsizetype>(length + qMin(length, _maxMessageBytes - length)));
      }
      // The size is now the declared one, not what has arrived. _messageFilled says how many bytes
      // are real, and the rest is unset until _readPayload() fills it.
      _message.resize(_frameRemaining);
      _messageFilled = 0;
    } else if (_frameRemaining > 0) {
      _message.resize(_messageFilled + _frameRemaining);
    }
  }
  return true;
}

bool WebSocketClient::_readPayload() {
  if (isControl(_frameOpcode)) {
    // Waits for the whole payload instead of collecting it piece by piece, which is cheap because
    // the header check allows at most 125 bytes.
    if (_socket->bytesAvailable() < _frameRemaining) return false;
    const QByteArray payload = _socket->read(_frameRemaining);
    _inFrame = false;
    _handleControlFrame(_frameOpcode, payload);
    return true;
  }
  while (_frameRemaining > 0) {
    const qint64 got = _socket->read(_message.data() + _messageFilled, _frameRemaining);
    // Nothing more for now: _inFrame stays set and the counters keep the position, so the next
    // readyRead continues at this byte. An empty frame never enters the loop and is complete at
    // once.
    if (got <= 0) return false;
    _messageFilled += got;
    _frameRemaining -= got;
  }
  _inFrame = false;
  // Without the final flag the message stays open, and _messageOpcode stays non-zero so that the
  // next data frame has to be a continuation.
  if (_frameFin) _finishDataFrame();
  return true;
}

void WebSocketClient::_finishDataFrame() {
  // The message moves to a local and the members are reset before any emit, since a slot may
  // reopen or delete this client. For the same reason no member is touched after the emits below.
  QByteArray message = std::move(_message);
  _message = QByteArray();
  const quint8 opcode = _messageOpcode;
  _messageOpcode = 0;
  _messageFilled = 0;
  if (_state != QAbstractSocket::ConnectedState) return;  // closing: the owner asked for no more
  if (opcode == opText) {
    // Checked on the whole message and not per frame, because a frame may end inside a character:
    // 0xC3 in one frame and 0xA9 in the next are valid only together.
    if (!QUtf8StringView(message.constData(), message.size()).isValidUtf8()) {
      _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket text message is not valid UTF-8"),
           kCloseInvalidPayload);
      return;
    }
    emit textMessageReceived(message);
  } else {
    emit binaryMessageReceived(message);
  }
}

void WebSocketClient::_handleControlFrame(quint8 opcode, const QByteArray& payload) {
  if (opcode == opPing) {
    // The pong returns the ping's own payload. Once closing there is none, because no frame may
    // follow our close frame.
    if (_state == QAbstractSocket::ConnectedState) {
      _writeFrame(opPong, true, payload.constData(), payload.size());
    }
    return;
  }
  if (opcode != opClose) return;  // pongs answer nothing we sent
  // The payload is either empty or starts with a two-byte code, so a single byte cannot be read as
  // either.
  if (payload.size() == 1) {
    _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket close frame of one byte"),
         kCloseProtocolError);
    return;
  }
  quint16 code = 0;
  if (payload.size() >= 2) {
    // Highest byte first: 0x03 0xE8 is 1000. The casts to unsigned keep a byte such as 0xE8 from
    // being sign-extended over the other.
    code = static_cast<quint16>((static_cast<unsigned char>(payload[0]) << 8) |
                                static_cast<unsigned char>(payload[1]));
    if (!isValidCloseCode(code)) {
      _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket close code %1 is not allowed").arg(code),
           kCloseProtocolError);
      return;
    }
    if (!QUtf8StringView(payload.constData() + 2, payload.size() - 2).isValidUtf8()) {
      _fail(QAbstractSocket::UnknownSocketError, QStringLiteral("WebSocket close reason is not valid UTF-8"),
           kCloseInvalidPayload);
      return;
    }
  }
  _closeCode = code;
  // Sets the text only: a close by the server ends in disconnected() without errorOccurred(), so
  // the owner finds the cause in errorString() and closeCode(). An empty close frame leaves the
  // code at 0 and the text empty.
  if (code != 0 && code != kCloseNormal) {
    _errorString = QStringLiteral("The server closed the WebSocket with code %1: %2")
                       .arg(code)
                       .arg(QString::fromUtf8(payload.mid(2)));
  }
  // When we sent our close first, this frame is the answer to it and gets none back. Otherwise the
  // server's code is returned, or 1000 if it gave none.
  if (!_closeSent) _writeClose(code != 0 ? code : kCloseNormal);
  _startClosing();
  // The server ends TCP after our answer; ending ours now lets it see the FIN at once.
  if (_socket) _socket->disconnectFromHost();
}

qint64 WebSocketClient::sendTextMessage(const QByteArray& utf8) { return _sendMessage(opText, utf8); }

qint64 WebSocketClient::sendBinaryMessage(const QByteArray& bytes) { return _sendMessage(opBinary, bytes); }

qint64 WebSocketClient::_sendMessage(Opcode opcode, const QByteArray& payload) {
  if (_state != QAbstractSocket::ConnectedState || !_socket) return -1;
  qsizetype offset = 0;
  quint8 frameOpcode = opcode;
  // Runs at least once, so an empty message still goes out as one final frame. 1,200,000 bytes
  // become frames of 524,288, 524,288 and 151,424: the first carries the message's opcode, the
  // others are continuations, and only the last is marked final.
  do {
    const qsizetype size = qMin(kMaxOutgoingFrameBytes, payload.size() - offset);
    const bool fin = offset + size == payload.size();
    _writeFrame(frameOpcode, fin, payload.constData() + offset, size);
    offset += size;
    frameOpcode = opContinuation;
  } while (offset < payload.size());
  return payload.size();
}

void WebSocketClient::_writeFrame(quint8 opcode, bool fin, const char* data, qsizetype size) {
  if (!_socket) return;
  // 125 bytes fit the short field, 126 to 65,535 take two extra bytes, and more takes eight. A
  // full 512 KiB frame thus has a header of 2 + 8 + 4 = 14 bytes.
  const int lengthBytes = size > 0xFFFF ? 8 : size > 125 ? 2 : 0;
  const qsizetype headerSize = 2 + lengthBytes + 4;
  QByteArray frame(headerSize + size, Qt::Uninitialized);
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  out[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
  if (lengthBytes == 0) {
    // The top bit announces the mask, which a client must apply to every frame, close and pong
    // included.
    out[1] = static_cast<unsigned char>(0x80 | size);
  } else {
    out[1] = 0x80 | (lengthBytes == 2 ? 126 : 127);
    for (int i = 0; i < lengthBytes; ++i) {
      // Writes the highest byte first: a size of 300 (0x012C) with two length bytes gives 0x01,
      // then 0x2C.
      out[2 + i] = static_cast<unsigned char>(static_cast<quint64>(size) >> (8 * (lengthBytes - 1 - i)));
    }
  }
  // A fresh mask per frame, as a client must.
  const quint32 maskWord = QRandomGenerator::global()->generate();
  unsigned char* mask = out + 2 + lengthBytes;
  // The word's byte order does not matter, as the bytes sent in the header are the very ones used
  // for masking below.
  std::memcpy(mask, &maskWord, 4);
  unsigned char* payload = out + headerSize;
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  // Each payload byte is XORed with mask byte 0, 1, 2, 3, 0 and so on; the server undoes it by the
  // same step. The result goes to the frame's own buffer, so the caller's data stays unchanged.
  for (qsizetype i = 0; i < size; ++i) payload[i] = in[i] ^ mask[i & 3];
  _socket->write(frame);
}

void WebSocketClient::_writeClose(quint16 code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  _writeFrame(opClose, true, body, 2);
  // Both _fail() and _handleControlFrame() look at this flag, so a connection does not get a
  // second close frame from them.
  _closeSent = true;
}

bool WebSocketClient::flush() { return _socket && _socket->flush(); }

qint64 WebSocketClient::bytesToWrite() const {
  if (!_socket || _state == QAbstractSocket::UnconnectedState) return 0;
  // A TLS socket also counts what it has encrypted but not yet written.
  if (const auto* ssl = qobject_cast<const QSslSocket*>(_socket.data())) {
    return ssl->bytesToWrite() + ssl->encryptedBytesToWrite();
  }
  return _socket->bytesToWrite();
}

void WebSocketClient::_startClosing() {
  // A second call must not restart the timer, or the wait could grow beyond one close timeout.
  if (_state == QAbstractSocket::ClosingState) return;
  _state = QAbstractSocket::ClosingState;
  _closeTimer.start(_closeTimeout);
}

void WebSocketClient::close() {
  switch (_state) {
    case QAbstractSocket::ConnectedState:
      _writeClose(kCloseNormal);
      _startClosing();
      // Our TCP end follows the close frame at once, as with QWebSocket: the server sees the same
      // goodbye, and when the frame can be written now the connection ends within this call, so
      // nobody waits a round trip for disconnected(). The close timeout bounds a write that
      // cannot get out.
      if (_socket) {
        _socket->flush();
        _socket->disconnectFromHost();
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
  if (_state == QAbstractSocket::UnconnectedState) return;
  _finish();
}

void WebSocketClient::_onSocketError(QAbstractSocket::SocketError error) {
  if (!_socket) return;
  // Qt reports the peer's TCP end as an error. While closing it is what we are waiting for, so it
  // must not reach the owner as a fault.
  if (_state == QAbstractSocket::ClosingState && error == QAbstractSocket::RemoteHostClosedError) {
    _finish();  // the expected end of a close handshake
    return;
  }
  if (_state == QAbstractSocket::ConnectingState && error == QAbstractSocket::RemoteHostClosedError) {
    _fail(error, QStringLiteral("The server closed the connection during the WebSocket upgrade"));
    return;
  }
  _fail(error, _socket->errorString());
}

void WebSocketClient::_onSocketDisconnected() {
  // Reached when TCP ended without _onSocketError() having dropped the socket first, for example
  // after our own disconnectFromHost() has finished.
  if (_state == QAbstractSocket::ClosingState) {
    _finish();
  } else if (_state != QAbstractSocket::UnconnectedState) {
    _fail(QAbstractSocket::RemoteHostClosedError, QStringLiteral("The server closed the connection"));
  }
}

void WebSocketClient::_fail(QAbstractSocket::SocketError error, const QString& reason, quint16 closeCode) {
  // Only the first fault of a connection counts; later ones find it already unconnected and
  // neither overwrite the reason nor emit again.
  if (_state == QAbstractSocket::UnconnectedState) return;
  _error = error;
  _errorString = reason;
  // A close frame makes sense only after the upgrade; before it the server still speaks HTTP.
  if (closeCode != 0 && !_closeSent && _socket &&
      (_state == QAbstractSocket::ConnectedState || _state == QAbstractSocket::ClosingState)) {
    _writeClose(closeCode);
    // Pushed out now because _dropSocket() aborts the socket, which discards whatever is still
    // queued.
    _socket->flush();
  }
  QPointer<WebSocketClient> self(this);
  // Dropped before the emits, so that slots see state() as unconnected while error() and
  // errorString() are already set.
  _dropSocket();
  emit errorOccurred(error);
  if (self) emit disconnected();
}

void WebSocketClient::_finish() {
  if (_state == QAbstractSocket::UnconnectedState) return;
  _dropSocket();
  emit disconnected();
}

void WebSocketClient::_forgetMessage() {
  _inFrame = false;
  _messageOpcode = 0;
  // Assigning a new array gives up the buffer, so a large half-read message does not stay in
  // memory while the client is idle.
  _message = QByteArray();
  _messageFilled = 0;
}

void WebSocketClient::_dropSocket() {
  // Set first, so that a call coming back in from the steps below meets the unconnected guards and
  // does nothing.
  _state = QAbstractSocket::UnconnectedState;
  _openTimer.stop();
  _closeTimer.stop();
  _forgetMessage();
  if (QAbstractSocket* socket = _socket) {
    // The pointer is cleared and the signals are cut before abort(), which may emit disconnected()
    // at once and would otherwise lead back into _onSocketDisconnected().
    _socket = nullptr;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // Possibly inside one of its own signals: delete it once that has returned.
    socket->deleteLater();
  }
}

}  // namespace qv
