#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

namespace qv {

// Client end of one WebSocket (RFC 6455) over ws:// or wss://, on the calling thread's event
// loop. Unlike QWebSocket it hands text messages over as the UTF-8 bytes that arrived (checked to
// be valid UTF-8), so a large JSON message is never decoded to UTF-16 and encoded back.
//
// Lifecycle: open() → connected() once the server accepted the upgrade → messages → close()
// (close frame, then the TCP end, bounded by the close timeout) or abort(). Every end, clean or not, emits
// disconnected() exactly once; a fault (refused upgrade, protocol error, over a limit, dropped
// TCP) first sets errorString() and emits errorOccurred(). A message is delivered whole.
class WebSocketClient : public QObject {
  Q_OBJECT

 public:
  // Larger messages (and frames) are refused with close code 1009 unless the owner sets its own
  // limit; a screen frame of several 4K monitors is a few MiB.
  static constexpr quint64 kDefaultMaxMessageBytes = quint64{64} * 1024 * 1024;
  // The upgrade answer is a short HTTP head; a server that keeps talking is not one.
  static constexpr qsizetype kMaxResponseHeadBytes = 16 * 1024;
  // Outgoing messages are cut into frames of at most this size, as QWebSocket does.
  static constexpr qsizetype kMaxOutgoingFrameBytes = 512 * 1024;

  explicit WebSocketClient(QObject* parent = nullptr);
  ~WebSocketClient() override;

  // Starts connecting; the outcome is connected() or errorOccurred() + disconnected().
  void open(const QUrl& url);
  QAbstractSocket::SocketState state() const { return _state; }
  QAbstractSocket::SocketError error() const { return _error; }
  // Never carries the URL (its query holds the access token).
  QString errorString() const { return _errorString; }
  // The server's close code, 0 when none came.
  quint16 closeCode() const { return _closeCode; }

  void setMaxAllowedIncomingMessageSize(quint64 bytes) { _maxMessageBytes = bytes; }
  void setMaxAllowedIncomingFrameSize(quint64 bytes) { _maxFrameBytes = bytes; }
  quint64 maxAllowedIncomingMessageSize() const { return _maxMessageBytes; }
  quint64 maxAllowedIncomingFrameSize() const { return _maxFrameBytes; }
  // For wss://; without one the system's defaults apply, peer verification included.
  void setSslConfiguration(const QSslConfiguration& configuration) { _sslConfiguration = configuration; }
  // TCP plus TLS plus upgrade must be done within this time.
  void setOpenTimeout(std::chrono::milliseconds timeout) { _openTimeout = timeout; }
  // A close handshake or our own TCP end that takes longer than this drops the connection.
  void setCloseTimeout(std::chrono::milliseconds timeout) { _closeTimeout = timeout; }

  // The payload bytes queued, or -1 when not connected. The bytes must be UTF-8.
  qint64 sendTextMessage(const QByteArray& utf8);
  qint64 sendTextMessage(const QString& text) { return sendTextMessage(text.toUtf8()); }
  qint64 sendBinaryMessage(const QByteArray& bytes);
  // Writes what is queued to the operating system now, without waiting for the event loop.
  bool flush();
  // Bytes queued here that the operating system has not taken yet (frame headers included); 0
  // when not connected. bytesWritten() reports each time some of them went.
  qint64 bytesToWrite() const;
  // Sends a close frame (code 1000) and ends TCP once it is written; a pending open ends at once,
  // as with abort().
  void close();
  // Drops the connection without a close handshake.
  void abort();

 signals:
  void connected();
  void disconnected();
  void errorOccurred(QAbstractSocket::SocketError error);
  void textMessageReceived(const QByteArray& utf8);
  void binaryMessageReceived(const QByteArray& bytes);
  // Some queued bytes went to the operating system.
  void bytesWritten(qint64 bytes);

 private:
  enum Opcode : quint8 {
    opContinuation = 0x0,
    opText = 0x1,
    opBinary = 0x2,
    opClose = 0x8,
    opPing = 0x9,
    opPong = 0xA,
  };

  void _onTransportReady();
  void _onReadyRead();
  void _onSocketError(QAbstractSocket::SocketError error);
  void _onSocketDisconnected();
  bool _readResponseHead();
  bool _acceptResponseHead();
  bool _readFrameHeader();
  bool _readPayload();
  void _finishDataFrame();
  void _handleControlFrame(quint8 opcode, const QByteArray& payload);
  qint64 _sendMessage(Opcode opcode, const QByteArray& payload);
  void _writeFrame(quint8 opcode, bool fin, const char* data, qsizetype size);
  void _writeClose(quint16 code);
  void _startClosing();
  // A fault: the reason, a close frame with the code (0: none) when the connection is up, and
  // the end of the connection.
  void _fail(QAbstractSocket::SocketError error, const QString& reason, quint16 closeCode = 0);
  void _finish();
  // The frame and the message being read go (a new connection or a dropped one).
  void _forgetMessage();
  void _dropSocket();

  QPointer<QAbstractSocket> _socket;
  QAbstractSocket::SocketState _state = QAbstractSocket::UnconnectedState;
  QAbstractSocket::SocketError _error = QAbstractSocket::UnknownSocketError;
  QString _errorString;
  quint16 _closeCode = 0;
  bool _closeSent = false;
  quint64 _maxMessageBytes = kDefaultMaxMessageBytes;
  quint64 _maxFrameBytes = kDefaultMaxMessageBytes;
  std::chrono::milliseconds _openTimeout{30000};
  std::chrono::milliseconds _closeTimeout{1500};
  std::optional<QSslConfiguration> _sslConfiguration;
  QTimer _openTimer;
  QTimer _closeTimer;

  // Opening handshake.
  QByteArray _requestKey;
  qsizetype _headBytes = 0;
  QByteArray _statusLine;
  QList<QByteArray> _headerLines;

  // The frame being read: its header once complete, then its payload.
  bool _inFrame = false;
  quint8 _frameOpcode = 0;
  bool _frameFin = false;
  qint64 _frameRemaining = 0;
  QByteArray _control;
  // The data message being assembled: its opcode (0 when none) and the bytes read so far.
  quint8 _messageOpcode = 0;
  QByteArray _message;
  qsizetype _messageFilled = 0;
};

}  // namespace qv
