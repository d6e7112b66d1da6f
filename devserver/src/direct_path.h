#pragma once
// The host's end of the direct UDP path: answers and sends pings to the console's candidates and,
// once the console is heard, sends screen frames as fragments instead of through the relay.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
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
  // True while the console, once heard from one of its candidates, was heard within
  // kSilenceMs; a console gone quiet gets its frames through the relay again.
  bool isOpen() const;
  // Sends one screen frame as fragments of kind 3 (big-endian header); false when not open.
  bool sendFrame(const QByteArray& frame);
  int framesSent() const { return _framesSent; }
  int fragmentsSent() const { return _fragmentsSent; }
  int fragmentsDropped() const { return _fragmentsDropped; }

  // Payload bytes per fragment, 1 to kMaxFragmentPayload.
  void setFragmentPayload(qsizetype bytes);
  qsizetype fragmentPayload() const { return _fragmentPayload; }
  // This share of the fragments (0 to 1) is not sent, as a lossy network would lose them.
  void setDropShare(double share) { _dropShare = std::clamp(share, 0.0, 1.0); }
  // UDP blocked both ways, as a firewall that starts dropping it would.
  void setBlocked(bool blocked) { _blocked = blocked; }
  bool blocked() const { return _blocked; }

  static constexpr qsizetype kMaxFragmentPayload = 1200;  // fits any path's datagram
  static constexpr int kPingIntervalMs = 500;
  static constexpr qint64 kSilenceMs = 2000;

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
  qint64 _lastHeardAt = 0;
  quint32 _nextFrameId = 1;
  int _framesSent = 0;
  int _fragmentsSent = 0;
  int _fragmentsDropped = 0;
  qsizetype _fragmentPayload = kMaxFragmentPayload;
  double _dropShare = 0;
  bool _blocked = false;
};

}  // namespace qv::devserver
