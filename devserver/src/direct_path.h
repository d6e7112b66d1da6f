#pragma once
// The host's end of the direct UDP path: answers and sends pings to the console's candidates and,
// once the console is heard, sends screen frames as fragments instead of through the relay.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <optional>

#include "models/ice_config.h"

namespace qv::devserver {

class DirectPath : public QObject {
  Q_OBJECT
 public:
  explicit DirectPath(QObject* parent = nullptr);

  bool bind();
  quint16 localPort() const { return _socket.localPort(); }
  // The host's candidates: its IPv4 addresses (no loopback, no link-local), then 127.0.0.1.
  QList<NetEndpoint> localCandidates() const;
  // Starts or restarts pinging the console's candidates every 500 ms.
  void punch(const QList<NetEndpoint>& candidates);
  // True once the console answered from one of its candidates.
  bool isOpen() const { return _peer.has_value(); }
  // Sends one screen frame as fragments of kind 3 (big-endian header); false when not open.
  bool sendFrame(const QByteArray& frame);
  int framesSent() const { return _framesSent; }

  static constexpr qsizetype kFragmentPayload = 1200;  // fits any path's datagram
  static constexpr int kPingIntervalMs = 500;

 private:
  void _onReadyRead();
  void _sweep();
  bool _isCandidate(const QHostAddress& address, quint16 port) const;

  QUdpSocket _socket;
  QTimer _punch;
  QList<NetEndpoint> _candidates;
  struct Peer {
    QHostAddress address;
    quint16 port;
  };
  std::optional<Peer> _peer;
  quint32 _nextFrameId = 1;
  int _framesSent = 0;
};

}  // namespace qv::devserver
