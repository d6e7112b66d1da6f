#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "models/ice_config.h"

namespace qv {

struct UdpFrameChannelOptions {
  std::chrono::milliseconds pingInterval{500};
  std::chrono::milliseconds stunTimeout{3000};
  // Frames under reassembly and the bytes they hold; past either bound the oldest goes first.
  int maxReassemblies = 16;
  qint64 maxReassemblyBytes = 64LL * 1024 * 1024;
  // The default receive buffer loses datagrams when a large frame arrives at once.
  int receiveBufferBytes = 4 * 1024 * 1024;
};

// The console's end of the direct path: one UDP socket on which the host's frames arrive in
// fragments. It finds its public address through STUN, pings the host's candidates until the
// host is heard (then only the host), answers pings and reassembles frames for onFrame.
// Only the host's candidates are peers: whoever else reaches the port, before or after the
// candidates arrive, is neither answered nor heard, and never becomes the host (see
// _isCandidateSource for the match). Once the host is known, only it is heard. UI thread only.
class UdpFrameChannel : public QObject {
  Q_OBJECT

 public:
  static constexpr char kPing = 1;
  static constexpr char kPong = 2;
  static constexpr char kFragment = 3;
  static constexpr int kHeaderSize = 11;
  static constexpr int kDoneFrames = 32;
  static constexpr quint32 kOvertakeIds = 4;
  // A machine has a handful of addresses; each one taken costs a ping every sweep.
  static constexpr int kMaxCandidates = 32;

  // Binds 0.0.0.0 on a port the system chooses; throws std::runtime_error when it cannot.
  static std::unique_ptr<UdpFrameChannel> bind(UdpFrameChannelOptions options = {});
  ~UdpFrameChannel() override;

  quint16 localPort() const { return _localPort; }
  // The channel's address as the STUN server at host:port sees it; absent when the name
  // resolves to no IPv4 address, nothing usable answers within the wait, or the channel closes.
  QCoro::Task<std::optional<NetEndpoint>> discoverReflexive(QString host, quint16 port);
  // Takes the first kMaxCandidates usable candidates (numeric IPv4 unicast, port 1 to 65535,
  // each once) and starts or restarts pinging them. With none usable nothing changes: false.
  bool punch(const QList<NetEndpoint>& candidates);
  void close();
  bool isClosed() const { return _closed; }

  // Receives each reassembled frame.
  std::function<void(QByteArray)> onFrame;

  // --- what the channel has seen, for the screens and tests ---
  const std::optional<NetEndpoint>& remote() const { return _remote; }
  bool peerSeen() const { return _peerSeen; }
  // The candidates taken by the last punch that took any.
  const QList<NetEndpoint>& candidates() const { return _candidates; }
  // The time from the last ping sweep to the pong that answered it, once there was one.
  std::optional<qint64> roundTripMs() const { return _roundTripMs; }
  int64_t framesDelivered() const { return _framesDelivered; }
  // Incomplete frames given up: overtaken by newer ones or pushed out by the bounds.
  int64_t framesLost() const { return _framesLost; }
  // Datagrams from sources that are not the host's: not a candidate, or not the host once known.
  int64_t strangersIgnored() const { return _strangersIgnored; }
  int64_t datagramsReceived() const { return _datagramsReceived; }
  int reassembliesInProgress() const { return static_cast<int>(_reassemblies.size()); }
  qint64 reassemblyBytes() const { return _reassemblyBytes; }
  int receiveBufferSize() const;
  // The handling of one datagram, as the socket's read event runs it; public for tests.
  void receiveDatagram(QByteArrayView datagram, const QHostAddress& from, quint16 port);
  // The fragment header; exposed for tests, the development server's peer and benchmarks.
  static QByteArray fragment(quint32 frameId, quint16 index, quint16 count, QByteArrayView payload);

 signals:
  void roundTripMeasured(qint64 ms);
  // The first ping, pong or fragment from the host.
  void peerHeard();

 private:
  struct Piece {
    qint32 offset = -1;  // into the reassembly's data; -1 until the fragment arrives
    quint16 length = 0;
  };
  // Payloads are appended to one buffer as they arrive, so a datagram costs a copy and no
  // allocation; when they came in order that buffer already is the frame.
  struct Reassembly {
    int count = 0;
    std::vector<Piece> pieces;
    QByteArray data;
    int received = 0;
    bool sequential = true;
    qint64 bytes = 0;  // what it holds: the piece table and the data's capacity
    quint64 order = 0;
  };
  class Discovery;
  // A candidate as pinged and matched.
  struct Target {
    QHostAddress address;
    quint32 ipv4 = 0;
    quint16 port = 0;
    bool anyPort = false;  // a public address, which may be the host's NAT
  };
  static constexpr qsizetype kInitialReserve = 2 * 1024 * 1024;
  static constexpr int kMaxDatagram = 65536;
  static constexpr int kBatch = 32;

  explicit UdpFrameChannel(UdpFrameChannelOptions options);
  void _onReadyRead();
  void _onDatagramFrom(QByteArrayView datagram, quint32 source, quint16 port);
  void _onFragment(QByteArrayView datagram);
  QByteArray _assemble(std::map<quint32, Reassembly>::iterator it);
  void _drop(std::map<quint32, Reassembly>::iterator it);
  void _enforceBounds(quint32 keep);
  bool _isCandidateSource(quint32 source, quint16 port) const;
  void _ignoreStranger(quint32 source, quint16 port);
  void _sweep();
  void _send(const QByteArray& datagram, const QHostAddress& to, quint16 port);

  UdpFrameChannelOptions _options;
  QUdpSocket _socket;
  quint16 _localPort = 0;
  bool _closed = false;
  QTimer _punchTimer;
  QList<NetEndpoint> _candidates;
  std::vector<Target> _targets;
  std::optional<std::vector<quint32>> _localBroadcasts;  // read at the first punch
  bool _strangerLogged = false;
  std::optional<NetEndpoint> _remote;
  QHostAddress _remoteAddress;
  quint32 _remoteIPv4 = 0;
  QByteArray _scratch;
  QHostAddress _from;  // reused: a fresh address per datagram costs an allocation
  bool _peerSeen = false;
  std::map<quint32, Reassembly> _reassemblies;
  std::deque<quint32> _doneFrames;
  qint64 _reassemblyBytes = 0;
  quint64 _nextOrder = 0;
  std::shared_ptr<Discovery> _pendingDiscovery;
  std::optional<qint64> _lastSweepAt;
  bool _sweepAnswered = true;
  std::optional<qint64> _roundTripMs;
  int64_t _framesDelivered = 0;
  int64_t _framesLost = 0;
  int64_t _strangersIgnored = 0;
  int64_t _datagramsReceived = 0;
};

}  // namespace qv
