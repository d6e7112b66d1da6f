#include "p2p/udp_frame_channel.h"

#include <QDateTime>
#include <QDebug>
#include <QHostInfo>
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
  QCoro::Task<std::optional<QHostAddress>> resolving = resolveIPv4(host);
  const std::optional<QHostAddress> address = co_await std::move(resolving);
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
    _onDatagram(QByteArrayView(_scratch.constData(), static_cast<qsizetype>(read)), _from, port);
  }
}

void UdpFrameChannel::_onDatagram(QByteArrayView datagram, const QHostAddress& from, quint16 port) {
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
    _remoteAddress = QHostAddress(source);
    _remoteIPv4 = source;
    _remote = NetEndpoint(_remoteAddress.toString(), port);
  } else if (source != _remoteIPv4 || port != _remote->port) {
    // Once the host is known nobody else may ping the console or paint into its view.
    ++_strangersIgnored;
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
    _Reassembly fresh;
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
  _Reassembly& reassembly = it->second;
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

QByteArray UdpFrameChannel::_assemble(std::map<quint32, _Reassembly>::iterator it) {
  _Reassembly& reassembly = it->second;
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

void UdpFrameChannel::_drop(std::map<quint32, _Reassembly>::iterator it) {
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

void UdpFrameChannel::punch(QList<NetEndpoint> candidates) {
  if (_closed) {
    return;
  }
  _candidates = std::move(candidates);
  _punchTimer.start();
  _sweep();
}

void UdpFrameChannel::_sweep() {
  const QByteArray ping(1, kPing);
  _lastSweepAt = nowMs();
  _sweepAnswered = false;
  if (_peerSeen && _remote) {
    _send(ping, _remoteAddress, static_cast<quint16>(_remote->port));
    return;
  }
  for (const NetEndpoint& candidate : std::as_const(_candidates)) {
    const QHostAddress address(candidate.host);
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol || candidate.port <= 0 ||
        candidate.port > 65535) {
      continue;  // names are not looked up, and this socket reaches IPv4 only
    }
    _send(ping, address, static_cast<quint16>(candidate.port));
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
