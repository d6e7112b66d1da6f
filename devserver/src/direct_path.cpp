/*
 * Sends frames to a console over UDP once a direct path has been punched. A timer pings the
 * console's candidates until one of them is heard; that one becomes the peer, and from then on
 * only it is pinged. Its pings and pongs keep the path open, and silence closes it. sendFrame cuts
 * each frame into numbered fragments and refuses while the path is closed. Call bind first, then
 * punch.
 */
#include "direct_path.h"

#include <QDateTime>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QtEndian>

namespace qv::devserver {

namespace {

// The first byte of each datagram, telling its type.
constexpr char kPing = 1;
constexpr char kPong = 2;
constexpr char kFragment = 3;

}  // namespace

DirectPath::DirectPath(QObject* parent) : QObject(parent) {
  connect(&_socket, &QUdpSocket::readyRead, this, &DirectPath::_onReadyRead);
  _punch.setInterval(kPingIntervalMs);
  connect(&_punch, &QTimer::timeout, this, &DirectPath::_sweep);
}

bool DirectPath::bind() {
  // Port 0 lets the system choose a free port, which localCandidates then reports.
  if (!_socket.bind(QHostAddress::AnyIPv4, 0)) return false;
  // A key frame leaves as a burst of fragments; the default buffer would drop some of them.
  _socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 * 1024 * 1024);
  return true;
}

QList<NetEndpoint> DirectPath::localCandidates() const {
  QList<NetEndpoint> endpoints;
  for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
    if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() ||
        address.isLinkLocal())
      continue;
    endpoints.append(NetEndpoint(address.toString(), localPort()));
  }
  // Loopback comes last, for a console on the same machine.
  endpoints.append(NetEndpoint(QStringLiteral("127.0.0.1"), localPort()));
  return endpoints;
}

void DirectPath::punch(const QList<NetEndpoint>& candidates) {
  _candidates = candidates;
  _punch.start();
  // Pings at once instead of waiting out the first interval.
  _sweep();
}

bool DirectPath::isOpen() const {
  return _peer && !_blocked && QDateTime::currentMSecsSinceEpoch() - _lastHeardAt < kSilenceMs;
}

void DirectPath::setFragmentPayload(qsizetype bytes) {
  // At least 1, because sendFrame divides by it.
  _fragmentPayload = std::clamp<qsizetype>(bytes, 1, kMaxFragmentPayload);
}

void DirectPath::_sweep() {
  if (_blocked) return;
  const QByteArray ping(1, kPing);
  if (_peer) {
    _socket.writeDatagram(ping, _peer->address, _peer->port);
    return;
  }
  for (const NetEndpoint& candidate : std::as_const(_candidates)) {
    const QHostAddress address(candidate.host);
    // Host names are skipped too: QHostAddress parses literal addresses and does no lookup.
    if (address.isNull() || candidate.port <= 0 || candidate.port > 65535) continue;
    _socket.writeDatagram(ping, address, static_cast<quint16>(candidate.port));
  }
}

// Only the console's own endpoints open the path: the screen goes nowhere else.
bool DirectPath::_isCandidate(const QHostAddress& address, quint16 port) const {
  // Reduces an IPv4-mapped IPv6 sender to plain IPv4 before comparing.
  const QHostAddress v4 = QHostAddress(address.toIPv4Address());
  for (const NetEndpoint& candidate : _candidates) {
    if (candidate.port == port &&
        QHostAddress(candidate.host).isEqual(v4, QHostAddress::TolerantConversion))
      return true;
  }
  return false;
}

void DirectPath::_onReadyRead() {
  while (_socket.hasPendingDatagrams()) {
    QHostAddress from;
    quint16 port = 0;
    QByteArray datagram(static_cast<qsizetype>(std::max<qint64>(_socket.pendingDatagramSize(), 0)),
                        Qt::Uninitialized);
    const qint64 read = _socket.readDatagram(datagram.data(), datagram.size(), &from, &port);
    // Datagrams are still read while blocked, to empty the queue. An empty one must stop here,
    // before its first byte is looked at.
    if (_blocked || read <= 0 || !_isCandidate(from, port)) continue;
    if (datagram[0] == kPing) {
      _socket.writeDatagram(QByteArray(1, kPong), from, port);
    } else if (datagram[0] != kPong) {
      continue;
    }
    // The first candidate heard wins. Others still get a pong but do not refresh the time that
    // isOpen checks.
    if (!_peer) _peer = Peer{from, port};
    if (_peer->address.isEqual(from, QHostAddress::TolerantConversion) && _peer->port == port)
      _lastHeardAt = QDateTime::currentMSecsSinceEpoch();
  }
}

bool DirectPath::sendFrame(const QByteArray& frame) {
  if (!isOpen()) return false;
  const qsizetype size = _fragmentPayload;
  // Rounds up: 2500 bytes at 1200 each make 3 fragments. An empty frame still sends one.
  const qsizetype count = std::max<qsizetype>(1, (frame.size() + size - 1) / size);
  // Index and count travel as 16-bit numbers.
  if (count > 65535) return false;
  const quint32 id = _nextFrameId++;
  for (qsizetype index = 0; index < count; ++index) {
    // A dropped fragment keeps its index, so the receiver sees a gap, and the frame still counts
    // as sent.
    if (_dropShare > 0 && QRandomGenerator::global()->generateDouble() < _dropShare) {
      ++_fragmentsDropped;
      continue;
    }
    const QByteArray payload = frame.mid(index * size, size);
    // Header of 11 bytes, big-endian: type 1, frame id 4, index 2, count 2, payload length 2.
    QByteArray datagram(11, '\0');
    auto* p = reinterpret_cast<uchar*>(datagram.data());
    p[0] = kFragment;
    qToBigEndian<quint32>(id, p + 1);
    qToBigEndian<quint16>(static_cast<quint16>(index), p + 5);
    qToBigEndian<quint16>(static_cast<quint16>(count), p + 7);
    qToBigEndian<quint16>(static_cast<quint16>(payload.size()), p + 9);
    datagram += payload;
    _socket.writeDatagram(datagram, _peer->address, _peer->port);
    ++_fragmentsSent;
  }
  ++_framesSent;
  return true;
}

}  // namespace qv::devserver
