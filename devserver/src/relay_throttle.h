#pragma once
// A slow uplink on purpose: stands between a console's relay socket and the server's own port,
// passing what the console sends at a fixed rate and what the server sends at once.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace qv::devserver {

class RelayThrottle : public QObject {
  Q_OBJECT
 public:
  // Takes `console` over (the upgrade request still unread in it) and connects to the server at
  // `server`:`port`, where the request arrives again, from the port innerReady() names.
  RelayThrottle(QTcpSocket* console, const QHostAddress& server, quint16 port, int kbps,
                QObject* parent);
  ~RelayThrottle() override;

  // Bytes the console's socket may hold read but not yet passed on; the operating system holds
  // the rest, so the console's sends back up as over a slow link.
  static constexpr qint64 kReadBufferBytes = 16 * 1024;
  // The operating system's receive buffer for the console's socket.
  static constexpr qint64 kReceiveWindowBytes = 64 * 1024;
  static constexpr int kTickMs = 5;

 signals:
  // The inner connection is up, from this local port; the server takes its upgrade as it is.
  void innerReady(quint16 localPort);

 private:
  void _pump();
  void _end();

  QPointer<QTcpSocket> _console;
  QTcpSocket _inner;
  double _bytesPerMs;
  double _budget = 0;
  QElapsedTimer _clock;
  QTimer _tick;
  bool _ended = false;
};

}  // namespace qv::devserver
