#include <gtest/gtest.h>

#include <QElapsedTimer>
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

const QHostAddress kHost(QStringLiteral("10.0.0.2"));
const QHostAddress kStranger(QStringLiteral("10.0.0.66"));
constexpr quint16 kHostPort = 5000;

QByteArray frag(quint32 id, quint16 index, quint16 count, const QByteArray& payload) {
  return UdpFrameChannel::fragment(id, index, count, payload);
}

struct Fixture {
  std::unique_ptr<UdpFrameChannel> channel;
  std::vector<QByteArray> frames;

  explicit Fixture(UdpFrameChannelOptions options = {}) : channel(UdpFrameChannel::bind(options)) {
    channel->onFrame = [this](QByteArray f) { frames.push_back(std::move(f)); };
  }
  void fromHost(const QByteArray& datagram) { channel->_onDatagram(datagram, kHost, kHostPort); }
};

// A UDP socket standing in for the host or a STUN server.
struct Peer {
  QUdpSocket socket;
  Peer() { socket.bind(QHostAddress::LocalHost, 0); }
  quint16 port() const { return socket.localPort(); }
  NetEndpoint endpoint() const { return NetEndpoint(QStringLiteral("127.0.0.1"), port()); }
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

TEST(UdpFrameChannel, OnceTheHostIsKnownStrangersAreIgnored) {
  Fixture f;
  Peer stranger;
  // A ping from outside the candidates is answered where it came from and teaches the host.
  f.channel->_onDatagram(QByteArray(1, UdpFrameChannel::kPing) + "junk", QHostAddress::LocalHost, stranger.port());
  ASSERT_TRUE(f.channel->remote());
  EXPECT_EQ(*f.channel->remote(), stranger.endpoint());
  EXPECT_TRUE(f.channel->peerSeen());
  const auto answers = stranger.drain(50);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, QByteArray(1, UdpFrameChannel::kPong));

  // Another source can neither paint frames nor be answered.
  f.channel->_onDatagram(frag(1, 0, 1, "painted"), kStranger, 9);
  Peer other;
  f.channel->_onDatagram(QByteArray(1, UdpFrameChannel::kPing), QHostAddress::LocalHost, other.port());
  EXPECT_TRUE(other.drain(50).empty());
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(f.channel->strangersIgnored(), 2);
  f.channel->_onDatagram(frag(1, 0, 1, "real"), QHostAddress::LocalHost, stranger.port());
  EXPECT_EQ(f.frames, std::vector<QByteArray>{"real"});
}

TEST(UdpFrameChannel, PingsEveryCandidateUntilThePeerAnswersThenOnlyIt) {
  UdpFrameChannelOptions options;
  options.pingInterval = 40ms;
  Fixture f(options);
  Peer host;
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
  Peer host;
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
