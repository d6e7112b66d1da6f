#include "p2p/udp_frame_channel.h"

#include <QDateTime>
#include <QDebug>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QtEndian>

#include <QCoroTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "p2p/stun_client.h"

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace qv {

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A wait that either an answer or its time limit ends; it outlives the channel, so a channel
// closed or destroyed meanwhile leaves the waiting coroutine nothing dangling to resume into.
struct Wait {
  QTimer timer;
  bool answered = false;

  explicit Wait(std::chrono::milliseconds limit) {
    timer.setSingleShot(true);
    timer.start(limit);
  }
  void wake() {
    answered = true;
    timer.start(0);
  }
};

struct Resolution : Wait {
  using Wait::Wait;
  QHostInfo info;
};

// The first IPv4 address of the name (the socket speaks IPv4 only); absent when there is none or
// the lookup failed.
QCoro::Task<std::optional<QHostAddress>> resolveIPv4(QString host) {
  const QHostAddress literal(host);
  if (!literal.isNull()) {
    co_return literal.protocol() == QAbstractSocket::IPv4Protocol ? std::optional(literal) : std::nullopt;
  }
  if (host.isEmpty()) {
    co_return std::nullopt;
  }
  auto wait = std::make_shared<Resolution>(std::chrono::seconds(10));
  std::weak_ptr<Resolution> weak = wait;
  QHostInfo::lookupHost(host, &wait->timer, [weak](const QHostInfo& info) {
    if (auto w = weak.lock()) {
      w->info = info;
      w->wake();
    }
  });
  co_await &wait->timer;
  if (!wait->answered || wait->info.error() != QHostInfo::NoError) {
    if (wait->answered) {
      qInfo().noquote() << "STUN server" << host << "not resolved:" << wait->info.errorString();
    }
    co_return std::nullopt;
  }
  for (const QHostAddress& address : wait->info.addresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      co_return address;
    }
  }
  co_return std::nullopt;
}

// Where a ping may go: one machine's IPv4 address (the socket speaks IPv4 only, and names are not
// looked up). Qt's UDP sockets may broadcast, so a broadcast or multicast candidate would ping a
// whole network, and 0.0.0.0/8 or 240/4 (with 255.255.255.255) reach no one machine.
std::optional<quint32> unicastIPv4(const QString& host, const std::vector<quint32>& localBroadcasts) {
  QHostAddress address;
  if (host.isEmpty() || !address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
    return std::nullopt;
  }
  const quint32 ip = address.toIPv4Address();
  const quint32 top = ip >> 24;
  if (top == 0 || top >= 224 ||
      std::find(localBroadcasts.begin(), localBroadcasts.end(), ip) != localBroadcasts.end()) {
    return std::nullopt;
  }
  return ip;
}

// The broadcast address of each network this machine is on: from outside, 192.168.1.255 looks
// like any other address.
std::vector<quint32> localBroadcastAddresses() {
  std::vector<quint32> out;
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      if (entry.broadcast().protocol() == QAbstractSocket::IPv4Protocol) {
        out.push_back(entry.broadcast().toIPv4Address());
      }
    }
  }
  return out;
}

// Private (RFC 1918), shared (RFC 6598), loopback and link-local addresses belong to the host's
// own interfaces; any other address may be the public side of its NAT.
bool isPublic(quint32 ip) {
  return !((ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8 || (ip >> 22) == (0x64400000 >> 22) ||
           (ip >> 24) == 127 || (ip >> 16) == 0xA9FE);
}

}  // namespace

class UdpFrameChannel::Discovery : public Wait {
 public:
  Discovery(std::chrono::milliseconds limit, QByteArray id) : Wait(limit), transactionId(std::move(id)) {}
  QByteArray transactionId;
  std::optional<NetEndpoint> result;
};

std::unique_ptr<UdpFrameChannel> UdpFrameChannel::bind(UdpFrameChannelOptions options) {
  std::unique_ptr<UdpFrameChannel> channel(new UdpFrameChannel(options));
  if (!channel->_socket.bind(QHostAddress::AnyIPv4, 0)) {
    throw std::runtime_error("cannot bind a UDP socket: " + channel->_socket.errorString().toStdString());
  }
  channel->_localPort = channel->_socket.localPort();
  channel->_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, options.receiveBufferBytes);
  return channel;
}

UdpFrameChannel::UdpFrameChannel(UdpFrameChannelOptions options) : _options(options) {
  QObject::connect(&_socket, &QUdpSocket::readyRead, this, &UdpFrameChannel::_onReadyRead);
  _punchTimer.setInterval(_options.pingInterval);
  QObject::connect(&_punchTimer, &QTimer::timeout, this, &UdpFrameChannel::_sweep);
}

UdpFrameChannel::~UdpFrameChannel() = default;

int UdpFrameChannel::receiveBufferSize() const {
  return const_cast<QUdpSocket&>(_socket).socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

QByteArray UdpFrameChannel::fragment(quint32 frameId, quint16 index, quint16 count, QByteArrayView payload) {
  QByteArray out(kHeaderSize + payload.size(), Qt::Uninitialized);
  auto* p = reinterpret_cast<uchar*>(out.data());
  p[0] = static_cast<uchar>(kFragment);
  qToBigEndian<quint32>(frameId, p + 1);
  qToBigEndian<quint16>(index, p + 5);
  qToBigEndian<quint16>(count, p + 7);
  qToBigEndian<quint16>(static_cast<quint16>(payload.size()), p + 9);
  if (!payload.isEmpty()) {
    std::memcpy(p + kHeaderSize, payload.data(), static_cast<size_t>(payload.size()));
  }
  return out;
}

// ---------------------------------------------------------------- STUN

QCoro::Task<std::optional<NetEndpoint>> UdpFrameChannel::discoverReflexive(QString host, quint16 port) {
  QPointer<UdpFrameChannel> self(this);
  const std::optional<QHostAddress> address = co_await resolveIPv4(host);
  if (!self || _closed || !address) {
    co_return std::nullopt;
  }
  QByteArray id(12, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(id.data()), 3);
  auto discovery = std::make_shared<Discovery>(_options.stunTimeout, id);
  _pendingDiscovery = discovery;
  _send(StunClient::_buildBindingRequest(id), *address, port);
  co_await &discovery->timer;
  if (self && _pendingDiscovery == discovery) {
    _pendingDiscovery.reset();
  }
  co_return discovery->result;
}

// ---------------------------------------------------------------- receiving

void UdpFrameChannel::_onReadyRead() {
  QPointer<UdpFrameChannel> self(this);
  if (_scratch.size() < kBatch * kMaxDatagram) {
    _scratch.resize(kBatch * kMaxDatagram);
  }
#ifdef Q_OS_LINUX
  // A burst of fragments is read many datagrams per system call, straight into the scratch
  // buffer, with the sender's address as the kernel gives it.
  const int fd = static_cast<int>(_socket.socketDescriptor());
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_in, kBatch> senders{};
  while (self && !_closed && fd >= 0) {
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = {_scratch.data() + i * kMaxDatagram, static_cast<size_t>(kMaxDatagram)};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      break;
    }
    for (int i = 0; i < got && self && !_closed; ++i) {
      if (messages[i].msg_len == 0 || senders[i].sin_family != AF_INET) {
        continue;
      }
      ++_datagramsReceived;
      _onDatagramFrom(QByteArrayView(_scratch.constData() + i * kMaxDatagram, messages[i].msg_len),
                      ntohl(senders[i].sin_addr.s_addr), ntohs(senders[i].sin_port));
    }
    if (got < kBatch) {
      break;
    }
  }
#endif
  // The socket listens again only after a read through it: end with one (an empty queue just
  // answers "nothing").
  while (self && !_closed) {
    quint16 port = 0;
    const qint64 read = _socket.readDatagram(_scratch.data(), kMaxDatagram, &_from, &port);
    if (read < 0) {
      break;  // nothing could be read: wait for the next event
    }
    if (read == 0) {
      continue;
    }
    ++_datagramsReceived;
    receiveDatagram(QByteArrayView(_scratch.constData(), static_cast<qsizetype>(read)), _from, port);
  }
}

void UdpFrameChannel::receiveDatagram(QByteArrayView datagram, const QHostAddress& from, quint16 port) {
  _onDatagramFrom(datagram, from.toIPv4Address(), port);
}

void UdpFrameChannel::_onDatagramFrom(QByteArrayView datagram, quint32 source, quint16 port) {
  if (datagram.isEmpty()) {
    return;
  }
  if (StunClient::looksLikeStun(datagram)) {
    // Only the answer to the pending request counts; STUN never teaches the host's address.
    if (_pendingDiscovery && !_pendingDiscovery->answered &&
        datagram.sliced(8, 12) == QByteArrayView(_pendingDiscovery->transactionId)) {
      _pendingDiscovery->result = StunClient::parseBindingResponse(datagram);
      _pendingDiscovery->wake();
    }
    return;
  }
  if (!_remote) {
    // Only one of the host's candidates may become the host: anyone else who reaches the port
    // first would otherwise be answered, shown and keep the host out.
    if (!_isCandidateSource(source, port)) {
      _ignoreStranger(source, port);
      return;
    }
    _remoteAddress = QHostAddress(source);
    _remoteIPv4 = source;
    _remote = NetEndpoint(_remoteAddress.toString(), port);
  } else if (source != _remoteIPv4 || port != _remote->port) {
    // Once the host is known nobody else may ping the console or paint into its view.
    _ignoreStranger(source, port);
    return;
  }
  const char kind = datagram[0];
  if (kind != kPing && kind != kPong && kind != kFragment) {
    return;
  }
  const bool firstContact = !_peerSeen;
  _peerSeen = true;
  if (kind == kPing) {
    _send(QByteArray(1, kPong), QHostAddress(source), port);
  } else if (kind == kPong) {
    if (_lastSweepAt && !_sweepAnswered) {
      _sweepAnswered = true;
      _roundTripMs = nowMs() - *_lastSweepAt;
      emit roundTripMeasured(*_roundTripMs);
    }
  }
  if (firstContact) {
    emit peerHeard();
  }
  if (kind == kFragment) {
    _onFragment(datagram);
  }
}

// A candidate on a private, loopback or link-local address is the host's own socket: address and
// port both match. A public one may be the host's reflexive address, and a NAT that maps each
// destination to its own port (endpoint-dependent mapping) shows the host to the console on
// another port than STUN saw: there the address is enough, so such a path still opens, while a
// stranger would have to send from the host's own public address.
bool UdpFrameChannel::_isCandidateSource(quint32 source, quint16 port) const {
  return std::any_of(_targets.begin(), _targets.end(), [&](const Target& target) {
    return target.ipv4 == source && (target.port == port || target.anyPort);
  });
}

void UdpFrameChannel::_ignoreStranger(quint32 source, quint16 port) {
  ++_strangersIgnored;
  if (!_strangerLogged) {
    _strangerLogged = true;
    const QString from = QHostAddress(source).toString() + QLatin1Char(':') + QString::number(port);
    qInfo().noquote() << "direct path: ignoring datagrams from" << from << "(not the host's)";
  }
}

void UdpFrameChannel::_onFragment(QByteArrayView datagram) {
  if (datagram.size() < kHeaderSize) {
    return;
  }
  const auto* p = reinterpret_cast<const uchar*>(datagram.data());
  const quint32 frameId = qFromBigEndian<quint32>(p + 1);
  const quint16 index = qFromBigEndian<quint16>(p + 5);
  const quint16 count = qFromBigEndian<quint16>(p + 7);
  const quint16 length = qFromBigEndian<quint16>(p + 9);
  if (datagram.size() < kHeaderSize + length || count == 0 || index >= count) {
    return;
  }
  if (std::find(_doneFrames.begin(), _doneFrames.end(), frameId) != _doneFrames.end()) {
    return;
  }
  auto it = _reassemblies.find(frameId);
  if (it == _reassemblies.end()) {
    Reassembly fresh;
    fresh.count = count;
    fresh.pieces.resize(count);
    // Room for the whole frame if its fragments are alike, within reason: a stranger's count
    // alone must not reserve much.
    fresh.data.reserve(std::min<qsizetype>(static_cast<qsizetype>(count) * length, kInitialReserve));
    fresh.bytes = static_cast<qint64>(count) * static_cast<qint64>(sizeof(Piece)) + fresh.data.capacity();
    fresh.order = _nextOrder++;
    _reassemblyBytes += fresh.bytes;
    it = _reassemblies.emplace(frameId, std::move(fresh)).first;
  }
  Reassembly& reassembly = it->second;
  std::optional<QByteArray> complete;
  if (index < reassembly.count && reassembly.pieces[index].offset < 0) {
    const qint64 capacityBefore = reassembly.data.capacity();
    reassembly.pieces[index] = Piece{static_cast<qint32>(reassembly.data.size()), length};
    reassembly.sequential = reassembly.sequential && index == reassembly.received;
    reassembly.data.append(datagram.sliced(kHeaderSize, length));
    ++reassembly.received;
    const qint64 grown = reassembly.data.capacity() - capacityBefore;
    reassembly.bytes += grown;
    _reassemblyBytes += grown;
    if (reassembly.received == reassembly.count) {
      complete = _assemble(it);
    }
  }
  if (frameId > kOvertakeIds) {
    // Frames more than four ids behind this one will not complete any more.
    const auto end = _reassemblies.lower_bound(frameId - kOvertakeIds);
    for (auto old = _reassemblies.begin(); old != end;) {
      _drop(old++);
    }
  }
  _enforceBounds(frameId);
  // Last: the receiver may close the channel.
  if (complete && onFrame) {
    onFrame(std::move(*complete));
  }
}

QByteArray UdpFrameChannel::_assemble(std::map<quint32, Reassembly>::iterator it) {
  Reassembly& reassembly = it->second;
  QByteArray frame;
  if (reassembly.sequential) {
    frame = std::move(reassembly.data);  // arrived in order: already the frame
  } else {
    frame = QByteArray(reassembly.data.size(), Qt::Uninitialized);
    char* out = frame.data();
    for (const Piece& piece : reassembly.pieces) {
      std::memcpy(out, reassembly.data.constData() + piece.offset, piece.length);
      out += piece.length;
    }
  }
  const quint32 frameId = it->first;
  _reassemblyBytes -= reassembly.bytes;
  _reassemblies.erase(it);
  _doneFrames.push_back(frameId);
  if (_doneFrames.size() > kDoneFrames) {
    _doneFrames.pop_front();
  }
  ++_framesDelivered;
  return frame;
}

void UdpFrameChannel::_drop(std::map<quint32, Reassembly>::iterator it) {
  _reassemblyBytes -= it->second.bytes;
  _reassemblies.erase(it);
  ++_framesLost;
}

// Ids from a restarted host or a stray sender can lie above the stream's and would never be
// overtaken: the oldest reassembly goes first once there are too many or they hold too much.
void UdpFrameChannel::_enforceBounds(quint32 keep) {
  while (!_reassemblies.empty() &&
         (static_cast<int>(_reassemblies.size()) > _options.maxReassemblies ||
          _reassemblyBytes > _options.maxReassemblyBytes)) {
    auto oldest = _reassemblies.end();
    for (auto it = _reassemblies.begin(); it != _reassemblies.end(); ++it) {
      if (it->first == keep && _reassemblies.size() > 1) {
        continue;
      }
      if (oldest == _reassemblies.end() || it->second.order < oldest->second.order) {
        oldest = it;
      }
    }
    _drop(oldest);
  }
}

// ---------------------------------------------------------------- punching

bool UdpFrameChannel::punch(const QList<NetEndpoint>& candidates) {
  if (_closed) {
    return false;
  }
  if (!_localBroadcasts) {
    _localBroadcasts = localBroadcastAddresses();
  }
  QList<NetEndpoint> taken;
  std::vector<Target> targets;
  for (const NetEndpoint& candidate : candidates) {
    if (static_cast<int>(targets.size()) == kMaxCandidates) {
      break;
    }
    if (candidate.port < 1 || candidate.port > 65535) {
      continue;
    }
    const std::optional<quint32> ip = unicastIPv4(candidate.host, *_localBroadcasts);
    const auto port = static_cast<quint16>(candidate.port);
    if (!ip || std::any_of(targets.begin(), targets.end(),
                           [&](const Target& t) { return t.ipv4 == *ip && t.port == port; })) {
      continue;
    }
    targets.push_back(Target{QHostAddress(*ip), *ip, port, isPublic(*ip)});
    taken.append(NetEndpoint(targets.back().address.toString(), port));
  }
  if (taken.size() < candidates.size()) {
    qInfo().noquote() << QStringLiteral("direct path: took %1 of the host's %2 candidates (numeric IPv4 unicast "
                                        "only, at most %3)")
                             .arg(taken.size())
                             .arg(candidates.size())
                             .arg(kMaxCandidates);
  }
  if (targets.empty()) {
    return false;
  }
  _candidates = std::move(taken);
  _targets = std::move(targets);
  _punchTimer.start();
  _sweep();
  return true;
}

// At most kMaxCandidates sends, to addresses parsed once by punch.
void UdpFrameChannel::_sweep() {
  const QByteArray ping(1, kPing);
  _lastSweepAt = nowMs();
  _sweepAnswered = false;
  if (_peerSeen && _remote) {
    _send(ping, _remoteAddress, static_cast<quint16>(_remote->port));
    return;
  }
  for (const Target& target : _targets) {
    _send(ping, target.address, target.port);
  }
}

void UdpFrameChannel::_send(const QByteArray& datagram, const QHostAddress& to, quint16 port) {
  if (!_closed) {
    _socket.writeDatagram(datagram, to, port);
  }
}

void UdpFrameChannel::close() {
  _closed = true;
  _punchTimer.stop();
  _socket.close();
  _reassemblies.clear();
  _reassemblyBytes = 0;
}

}  // namespace qv
