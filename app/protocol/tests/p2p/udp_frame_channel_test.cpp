#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <vector>

#include "fixtures.h"
#include "p2p/stun_client.h"
#include "p2p/udp_frame_channel.h"
#include "qcoro_wait.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

QByteArray frag(quint32 id, quint16 index, quint16 count, const QByteArray& payload) {
  return UdpFrameChannel::fragment(id, index, count, payload);
}

const QByteArray kPingDatagram(1, UdpFrameChannel::kPing);
const QByteArray kPongDatagram(1, UdpFrameChannel::kPong);

// A UDP socket standing in for the host, a stranger or a STUN server.
struct Peer {
  QUdpSocket socket;
  Peer() { socket.bind(QHostAddress::LocalHost, 0); }
  quint16 port() const { return socket.localPort(); }
  NetEndpoint endpoint() const { return NetEndpoint(QStringLiteral("127.0.0.1"), port()); }
  void sendTo(quint16 port, const QByteArray& datagram) { socket.writeDatagram(datagram, QHostAddress::LocalHost, port); }
  // Datagrams received within the time, with their sender's port.
  std::vector<std::pair<QByteArray, quint16>> drain(int waitMs = 0) {
    if (waitMs > 0) QTest::qWait(waitMs);
    std::vector<std::pair<QByteArray, quint16>> out;
    while (socket.hasPendingDatagrams()) {
      QByteArray d(static_cast<qsizetype>(socket.pendingDatagramSize()), '\0');
      QHostAddress from;
      quint16 port = 0;
      socket.readDatagram(d.data(), d.size(), &from, &port);
      out.emplace_back(d, port);
    }
    return out;
  }
};

// A channel that knows `host` as the host's one candidate, unless told otherwise.
struct Fixture {
  Peer host;
  std::unique_ptr<UdpFrameChannel> channel;
  std::vector<QByteArray> frames;

  explicit Fixture(UdpFrameChannelOptions options = {}, bool knowHost = true)
      : channel(UdpFrameChannel::bind(options)) {
    channel->onFrame = [this](QByteArray f) { frames.push_back(std::move(f)); };
    if (knowHost) channel->punch({host.endpoint()});
  }
  void fromHost(const QByteArray& datagram) { channel->receiveDatagram(datagram, QHostAddress::LocalHost, host.port()); }
};

}  // namespace

TEST(UdpFrameChannel, ReassemblesFragmentsInAnyOrderAndIgnoresRepeats) {
  Fixture f;
  f.fromHost(frag(7, 2, 3, "cc"));
  f.fromHost(frag(7, 0, 3, "a"));
  f.fromHost(frag(7, 0, 3, "X"));  // a repeat changes nothing
  EXPECT_TRUE(f.frames.empty());
  f.fromHost(frag(7, 1, 3, "bb") + "trailing bytes are ignored");
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0], "abbcc");
  f.fromHost(frag(7, 1, 3, "bb"));  // late fragment of a delivered frame
  f.fromHost(frag(8, 0, 1, "single"));  // count 1 is delivered at once
  f.fromHost(frag(9, 0, 3, "in"));      // in order, unequal sizes
  f.fromHost(frag(9, 1, 3, " order"));
  f.fromHost(frag(9, 2, 3, "!"));
  EXPECT_EQ(f.frames, (std::vector<QByteArray>{"abbcc", "single", "in order!"}));
  EXPECT_EQ(f.channel->reassembliesInProgress(), 0);
  EXPECT_EQ(f.channel->reassemblyBytes(), 0);
}

TEST(UdpFrameChannel, MalformedFragmentsAreIgnored) {
  Fixture f;
  QByteArray shortPayload = frag(1, 0, 1, "abcd");
  shortPayload.chop(1);
  QByteArray indexFirst = frag(2, 1, 2, "x");
  const std::vector<QByteArray> bad = {
      frag(1, 0, 1, "").left(10),  // shorter than the header
      shortPayload,                // shorter than its payload length
      frag(1, 0, 0, "a"),          // count 0
      frag(1, 3, 3, "a"),          // index not below count
  };
  for (const QByteArray& d : bad) f.fromHost(d);
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(f.channel->reassembliesInProgress(), 0);
  // A later fragment claiming another count keeps the first count; its index beyond it is ignored.
  f.fromHost(indexFirst);
  f.fromHost(frag(2, 4, 5, "late"));
  f.fromHost(frag(2, 0, 5, "w"));
  EXPECT_EQ(f.frames, std::vector<QByteArray>{"wx"});
}

TEST(UdpFrameChannel, FramesOvertakenByMoreThanFourIdsAreGivenUp) {
  Fixture f;
  f.fromHost(frag(10, 0, 2, "a"));
  f.fromHost(frag(11, 0, 2, "b"));
  f.fromHost(frag(15, 0, 2, "c"));  // 10 < 15 - 4 goes, 11 stays
  EXPECT_EQ(f.channel->reassembliesInProgress(), 2);
  EXPECT_EQ(f.channel->framesLost(), 1);
  f.fromHost(frag(10, 1, 2, "A"));  // starts a new reassembly: only newer ids overtake it
  f.fromHost(frag(11, 1, 2, "B"));
  EXPECT_EQ(f.frames, std::vector<QByteArray>{"bB"});
  EXPECT_EQ(f.channel->framesLost(), 1);
  f.fromHost(frag(16, 0, 1, "d"));  // completes and still gives 10 up (10 < 12), 15 stays
  EXPECT_EQ(f.frames, (std::vector<QByteArray>{"bB", "d"}));
  EXPECT_EQ(f.channel->framesLost(), 2);
  EXPECT_EQ(f.channel->reassembliesInProgress(), 1);
}

TEST(UdpFrameChannel, ReassembliesAreBoundedInNumberAndBytesOldestFirst) {
  UdpFrameChannelOptions options;
  options.maxReassemblies = 3;
  options.maxReassemblyBytes = 1'000'000;
  Fixture f(options);
  // Falling ids are never overtaken: only the bound keeps them from piling up.
  for (quint32 id = 1000; id > 0; id -= 100) f.fromHost(frag(id, 0, 2, "x"));
  EXPECT_EQ(f.channel->reassembliesInProgress(), 3);
  EXPECT_EQ(f.channel->framesLost(), 7);
  f.fromHost(frag(300, 1, 2, "y"));  // among the newest three: still completes
  EXPECT_EQ(f.frames, std::vector<QByteArray>{"xy"});
  f.fromHost(frag(1000, 1, 2, "y"));  // the oldest went first
  EXPECT_EQ(f.frames.size(), 1u);

  options.maxReassemblies = 100;
  options.maxReassemblyBytes = 20'000;
  Fixture bytes(options);
  const QByteArray big(1200, 'z');
  for (quint32 id = 900; id > 0; id -= 100) {
    for (quint16 i = 0; i < 5; ++i) bytes.fromHost(frag(id, i, 6, big));
    EXPECT_LE(bytes.channel->reassemblyBytes(), options.maxReassemblyBytes);
  }
  EXPECT_GT(bytes.channel->framesLost(), 0);
  // The newest is the one kept: its last fragment completes it.
  bytes.fromHost(frag(100, 5, 6, "end"));
  ASSERT_EQ(bytes.frames.size(), 1u);
  EXPECT_EQ(bytes.frames[0].size(), 5 * 1200 + 3);
  // A single frame claiming more than the bound cannot hold the memory either.
  bytes.fromHost(frag(50, 0, 65535, big));
  EXPECT_LE(bytes.channel->reassemblyBytes(), options.maxReassemblyBytes);
}

TEST(UdpFrameChannel, StunDatagramsAreNeverFramesAndTeachNothing) {
  Fixture f;
  QByteArray stun(20, '\x03');  // looks like a fragment by its first byte
  stun.replace(4, 4, fixtures::bytes({0x21, 0x12, 0xA4, 0x42}));
  f.fromHost(stun);
  f.fromHost(fixtures::stunXorResponse());
  EXPECT_TRUE(f.frames.empty());
  EXPECT_FALSE(f.channel->remote());
  EXPECT_FALSE(f.channel->peerSeen());
}

// A program that reaches the console's port before the host (here on the same machine) must not
// take the host's place: it is neither answered nor painted, before or after the candidates arrive.
TEST(UdpFrameChannel, OnlyTheHostsCandidatesArePeersBeforeAndAfterTheyArrive) {
  UdpFrameChannelOptions options;
  options.pingInterval = 1h;  // one sweep per punch
  Fixture f(options, /*knowHost=*/false);
  Peer& host = f.host;
  Peer stranger;
  const quint16 console = f.channel->localPort();
  // A whole frame in three fragments, out of order.
  auto sendFrame = [&](Peer& from, quint32 id, const QByteArray& frame) {
    const qsizetype third = (frame.size() + 2) / 3;
    for (quint16 i : {2, 0, 1}) from.sendTo(console, frag(id, i, 3, frame.mid(i * third, third)));
  };
  auto arrived = [&](int64_t datagrams) {
    return QTest::qWaitFor([&] { return f.channel->datagramsReceived() >= datagrams; }, 2000);
  };

  // Before the host's candidates nobody is a peer, not even the host.
  stranger.sendTo(console, kPingDatagram);
  sendFrame(stranger, 1, "EVIL-PICTURE");
  host.sendTo(console, kPingDatagram);
  ASSERT_TRUE(arrived(5));
  EXPECT_FALSE(f.channel->remote());
  EXPECT_FALSE(f.channel->peerSeen());
  EXPECT_EQ(f.channel->reassembliesInProgress(), 0);

  // The candidates arrive and the host is pinged; the stranger is first to speak again.
  f.channel->punch({host.endpoint()});
  stranger.sendTo(console, kPingDatagram);
  sendFrame(stranger, 2, "EVIL-PICTURE");
  ASSERT_TRUE(arrived(9));
  EXPECT_FALSE(f.channel->remote());
  EXPECT_FALSE(f.channel->peerSeen());

  host.sendTo(console, kPingDatagram);
  sendFrame(host, 1, "the host's picture");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.frames.empty(); }, 2000));
  EXPECT_EQ(f.channel->remote(), host.endpoint());
  std::vector<QByteArray> toHost;
  for (const auto& [datagram, port] : host.drain(50)) toHost.push_back(datagram);
  EXPECT_EQ(toHost, (std::vector<QByteArray>{kPingDatagram, kPongDatagram}));  // the sweep, the answer

  // Once the host is known the stranger still gets nothing through.
  stranger.sendTo(console, kPingDatagram);
  sendFrame(stranger, 3, "EVIL-PICTURE");
  ASSERT_TRUE(arrived(17));
  EXPECT_EQ(f.frames, std::vector<QByteArray>{"the host's picture"});
  EXPECT_TRUE(stranger.drain(50).empty());
  EXPECT_EQ(f.channel->strangersIgnored(), 13);
}

// A private or loopback candidate is the host's own socket: address and port must both match. A
// public one may be the host's NAT, which can map another port towards the console than the one
// STUN saw: its address is enough, as it was for the first sender before.
TEST(UdpFrameChannel, PrivateCandidatesMatchByAddressAndPortPublicOnesByAddress) {
  struct Case {
    const char* source;
    quint16 port;
    bool peer;
  };
  const Case cases[] = {
      {"10.255.0.20", 5000, true},
      {"10.255.0.20", 5001, false},  // another program on the host's machine
      {"10.255.0.21", 5000, false},
      {"127.0.0.1", 5000, false},
      {"192.0.2.7", 4000, true},
      {"192.0.2.7", 61000, true},  // the host's NAT, another mapping
      {"192.0.2.8", 4000, false},
  };
  UdpFrameChannelOptions options;
  options.pingInterval = 1h;
  for (const Case& c : cases) {
    Fixture f(options, false);
    f.channel->punch({NetEndpoint(QStringLiteral("10.255.0.20"), 5000), NetEndpoint(QStringLiteral("192.0.2.7"), 4000)});
    f.channel->receiveDatagram(frag(1, 0, 1, "picture"), QHostAddress(QString::fromLatin1(c.source)), c.port);
    EXPECT_EQ(f.frames.size(), c.peer ? 1u : 0u) << c.source << ":" << c.port;
    EXPECT_EQ(f.channel->remote().has_value(), c.peer) << c.source << ":" << c.port;
    EXPECT_EQ(f.channel->peerSeen(), c.peer) << c.source << ":" << c.port;
  }
}

// A host chooses what the console pings: only unicast IPv4 endpoints are taken, the first 32.
TEST(UdpFrameChannel, AtMost32UnicastCandidatesArePinged) {
  UdpFrameChannelOptions options;
  options.pingInterval = 1h;
  Fixture f(options, false);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(std::make_unique<Peer>());
  const qint64 port = peers[0]->port();
  QList<NetEndpoint> signalled = {
      peers[0]->endpoint(),
      NetEndpoint(QStringLiteral("224.0.0.1"), port),        // multicast
      NetEndpoint(QStringLiteral("239.255.255.250"), 1900),  // multicast
      NetEndpoint(QStringLiteral("255.255.255.255"), port),  // broadcast
      NetEndpoint(QStringLiteral("0.0.0.0"), port),          // unspecified
      NetEndpoint(QStringLiteral("0.1.2.3"), port),          // "this network"
      NetEndpoint(QStringLiteral("240.0.0.1"), port),        // reserved
      NetEndpoint(QStringLiteral("127.0.0.1"), 0),
      NetEndpoint(QStringLiteral("127.0.0.1"), -1),
      NetEndpoint(QStringLiteral("127.0.0.1"), 70000),
      NetEndpoint(QStringLiteral("::1"), port),               // this socket speaks IPv4
      NetEndpoint(QStringLiteral("localhost"), port),         // names are not looked up
      NetEndpoint(QString(), port),
      peers[0]->endpoint(),  // a repeat takes no second place
  };
  // The broadcast address of each of this machine's networks.
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      if (!entry.broadcast().isNull()) signalled.append(NetEndpoint(entry.broadcast().toString(), port));
    }
  }
  for (const auto& peer : peers) signalled.append(peer->endpoint());
  for (int i = 0; i < 5000; ++i) signalled.append(NetEndpoint(QStringLiteral("127.0.0.1"), 20000 + i));

  f.channel->punch(signalled);
  QList<NetEndpoint> expected;
  for (int i = 0; i < UdpFrameChannel::kMaxCandidates; ++i) expected.append(peers[static_cast<size_t>(i)]->endpoint());
  EXPECT_EQ(f.channel->candidates(), expected);
  QTest::qWait(100);
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(peers[i]->drain().size(), i < 32 ? 1u : 0u) << "peer " << i;
  }

  // A list with nothing usable leaves the candidates as they were.
  f.channel->punch({NetEndpoint(QStringLiteral("224.0.0.1"), port), NetEndpoint(QStringLiteral("localhost"), port)});
  EXPECT_EQ(f.channel->candidates(), expected);
}

TEST(UdpFrameChannel, PingsEveryCandidateUntilThePeerAnswersThenOnlyIt) {
  UdpFrameChannelOptions options;
  options.pingInterval = 40ms;
  Fixture f(options, false);
  Peer& host = f.host;
  Peer other;
  f.channel->punch({other.endpoint(), NetEndpoint(QStringLiteral("host.example"), 1), host.endpoint(),
                    NetEndpoint(QStringLiteral("127.0.0.1"), 70000)});
  const auto first = host.drain(100);
  EXPECT_GE(first.size(), 2u);  // the sweep at once, then every interval
  EXPECT_GE(other.drain().size(), 2u);
  for (const auto& [datagram, port] : first) {
    EXPECT_EQ(datagram, QByteArray(1, UdpFrameChannel::kPing));
    EXPECT_EQ(port, f.channel->localPort());
  }
  // The host answers a ping: from now on only the host is pinged, and the round trip is known.
  host.socket.writeDatagram(QByteArray(1, UdpFrameChannel::kPong), QHostAddress::LocalHost, f.channel->localPort());
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.channel->peerSeen(); }, 1000));
  EXPECT_EQ(*f.channel->remote(), host.endpoint());
  EXPECT_TRUE(f.channel->roundTripMs());
  other.drain(30);
  EXPECT_GE(host.drain(150).size(), 2u);
  EXPECT_TRUE(other.drain().empty());
  // A new punch keeps the connected channel on its host.
  f.channel->punch({other.endpoint()});
  EXPECT_TRUE(other.drain(100).empty());
  f.channel->close();
  host.drain(50);
  EXPECT_TRUE(host.drain(100).empty());
}

TEST(UdpFrameChannel, FramesArriveOverTheSocket) {
  Fixture f;
  Peer& host = f.host;
  EXPECT_GE(f.channel->receiveBufferSize(), 4 * 1024 * 1024);
  const QByteArray frame(100'000, 'f');
  const int count = (frame.size() + 1199) / 1200;
  for (int i = count - 1; i >= 0; --i) {
    host.socket.writeDatagram(frag(1, static_cast<quint16>(i), static_cast<quint16>(count), frame.mid(i * 1200, 1200)),
                              QHostAddress::LocalHost, f.channel->localPort());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.frames.empty(); }, 2000));
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0], frame);
}

TEST(UdpFrameChannel, DiscoversItsAddressFromTheMatchingAnswerOnly) {
  UdpFrameChannelOptions options;
  options.stunTimeout = 300ms;
  Fixture f(options);
  Peer stun;
  // Answers each request twice: first with another transaction id, then with the right one.
  int requests = 0;
  bool answerRight = false;
  QObject::connect(&stun.socket, &QUdpSocket::readyRead, &stun.socket, [&] {
    for (const auto& [request, port] : stun.drain()) {
      ++requests;
      QByteArray reply = fixtures::stunXorResponse();  // 192.168.1.1:80
      QByteArray wrong = reply;
      wrong[8] = static_cast<char>(request[8] ^ 1);
      stun.socket.writeDatagram(wrong, QHostAddress::LocalHost, port);
      if (answerRight) {
        reply.replace(8, 12, request.mid(8, 12));
        stun.socket.writeDatagram(reply, QHostAddress::LocalHost, port);
      }
    }
  });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(test::await(f.channel->discoverReflexive(QStringLiteral("127.0.0.1"), stun.port())), std::nullopt);
  EXPECT_GE(clock.elapsed(), 280);  // the wrong id did not end the wait
  answerRight = true;
  EXPECT_EQ(test::await(f.channel->discoverReflexive(QStringLiteral("127.0.0.1"), stun.port())),
            NetEndpoint(QStringLiteral("192.168.1.1"), 80));
  EXPECT_EQ(requests, 2);
  EXPECT_FALSE(f.channel->remote());  // STUN teaches nothing about the host

  // Names that resolve to no IPv4 address give nothing at once and send nothing.
  for (const QString& name : {QStringLiteral("nothing.invalid"), QStringLiteral("::1"), QString()}) {
    clock.restart();
    EXPECT_EQ(test::await(f.channel->discoverReflexive(name, stun.port())), std::nullopt) << name.toStdString();
    EXPECT_LT(clock.elapsed(), 250) << name.toStdString();
  }
  EXPECT_EQ(requests, 2);
}

TEST(UdpFrameChannel, AClosedOrDestroyedChannelEndsItsDiscoveryWithNothing) {
  UdpFrameChannelOptions options;
  options.stunTimeout = 100ms;
  Peer silent;
  auto channel = UdpFrameChannel::bind(options);
  QCoro::Task<std::optional<NetEndpoint>> asking = channel->discoverReflexive(QStringLiteral("127.0.0.1"), silent.port());
  QTest::qWait(10);
  channel.reset();
  EXPECT_EQ(test::await(std::move(asking)), std::nullopt);
}
