/*
 * Runs a peer-to-peer session against a fake hub and real UDP sockets on the loopback interface. A
 * session gathers its own addresses, asks a STUN server if one is configured, and sends the result
 * as one signal through the hub. Candidates that come back from the host set off the pings, and
 * frames from the host's socket then reach the callback. The tests follow that path in order and
 * end with sessions that are disposed of or destroyed halfway. The waits keep the event loop
 * running, without which no datagram or hub message would be handled.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QUdpSocket>

#include <vector>

#include "fake_hub_server.h"
#include "fixtures.h"
#include "p2p/p2p_session.h"
#include "qcoro_wait.h"
#include "signalr/hub_connection.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

const QString kPath = QStringLiteral("/hubs/session");

// Holds what a session needs to live. The hub takes its address from the server, so the server is
// declared first and destroyed last, and the hub is stopped before either goes. Sessions keep a
// pointer to the hub and a callback into this object, so a test must declare them after the
// fixture.
struct Fixture {
  test::FakeHubServer server;
  HubConnection hub{server.url(kPath), [] { return QString(); }};
  std::vector<QByteArray> frames;

  Fixture() { test::await(hub.start()); }
  ~Fixture() { test::await(hub.stop()); }

  std::unique_ptr<P2PSession> session(QStringList stun = {}, UdpFrameChannelOptions options = {}) {
    IceConfig ice;
    ice.stunServers = std::move(stun);
    return std::make_unique<P2PSession>(&hub, QStringLiteral("S-1"), ice,
                                        [this](QByteArray f) { frames.push_back(std::move(f)); }, options);
  }
  // The list is rebuilt from the server's record on each call and covers the fixture's whole life,
  // so counts add up over the sessions of one test.
  std::vector<Json> signalsSent() {
    std::vector<Json> out;
    for (const auto& [target, arguments] : server.invocations(kPath)) {
      if (target == "SendSignal") out.push_back(arguments);
    }
    return out;
  }
  bool waitForSignals(size_t n) {
    return QTest::qWaitFor([&] { return signalsSent().size() >= n; }, 3000);
  }
  // The signal is the first argument; the second shows that the handler copes with more arguments
  // than it uses.
  void hostSignal(const Json& signal) { server.invoke(kPath, "SignalReceived", Json::array({signal, "extra"})); }
};

Json candidates(const std::vector<NetEndpoint>& endpoints) {
  Json list = Json::array();
  for (const NetEndpoint& e : endpoints) list.push_back(e.toJson());
  return Json{{"type", "candidates"}, {"endpoints", list}};
}

// A STUN server that answers every Binding request with the sender's own address.
struct StunEcho {
  QUdpSocket socket;
  int requests = 0;
  bool answer = true;
  StunEcho() {
    // Port 0 lets the system choose a free port, which the tests read back with localPort().
    socket.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
      // One readyRead can stand for several datagrams, so the queue is emptied here; datagrams
      // left in it could wait without a further signal.
      while (socket.hasPendingDatagrams()) {
        QByteArray request(static_cast<qsizetype>(socket.pendingDatagramSize()), '\0');
        QHostAddress from;
        quint16 port = 0;
        socket.readDatagram(request.data(), request.size(), &from, &port);
        // Counted before the check below, so that a silent server still shows how many requests
        // reached it.
        ++requests;
        if (!answer) continue;
        // MAPPED-ADDRESS of the sender.
        QByteArray reply = fixtures::bytes({0x01, 0x01, 0x00, 0x0C}) + request.mid(4, 16);
        // The reply has taken over bytes 4 to 19 of the request, the magic cookie and the
        // transaction id, by which a client matches an answer to its question. Address and port
        // follow with the high byte first: port 3478 is 0x0D96, written as 0x0D, 0x96.
        const quint32 ip = from.toIPv4Address();
        reply += fixtures::bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, port >> 8, port & 0xFF,
                                  static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
                                  static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF)});
        socket.writeDatagram(reply, from, port);
      }
    });
  }
};

}  // namespace

TEST(P2PSession, FirstUsableStunServerTable) {
  using A = StunServerAddress;
  struct Case {
    QStringList entries;
    std::optional<A> expected;
  };
  // An entry is split at its last colon, so "turn:relay:3478" gives the host "turn:relay". In the
  // third case the entries before "second:5" fail in turn for no port, no host, a port that is not
  // a number and a port above 65535.
  const Case cases[] = {
      {{"stun:stun.example.org:3478"}, A{"stun.example.org", 3478}},
      {{"10.1.2.3:19302"}, A{"10.1.2.3", 19302}},
      {{"stun:noport", ":3478", "stun:host:port", "host:99999", "second:5"}, A{"second", 5}},
      {{"STUN:upper:1"}, A{"STUN:upper", 1}},  // only the exact lower-case prefix is stripped
      {{"turn:relay:3478"}, A{"turn:relay", 3478}},
      {{}, std::nullopt},
      {{"stun:", "nothing"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P2PSession::firstUsableStunServer(c.entries), c.expected) << c.entries.join(' ').toStdString();
  }
}

TEST(P2PSession, WithoutStunTheSignalCarriesLocalAddressesThenLoopbackOnOnePort) {
  Fixture f;
  auto session = f.session();
  test::await(session->start());
  test::await(session->start());  // a second start does nothing
  ASSERT_TRUE(f.waitForSignals(1));
  // Leaves time for a second signal to arrive, since waitForSignals returns as soon as the first
  // is there.
  QTest::qWait(50);
  const std::vector<Json> sent = f.signalsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], "S-1");
  const Json& signal = sent[0][1];
  // Looking for the prefix at position 0 checks the order of the keys, which access by name would
  // not show.
  EXPECT_EQ(signal.dump().rfind("{\"type\":\"candidates\",\"endpoints\":", 0), 0u) << signal.dump();
  QStringList hosts;
  for (const Json& e : signal["endpoints"]) {
    EXPECT_EQ(e["port"], session->channel()->localPort());
    EXPECT_EQ(e.dump().rfind("{\"host\":", 0), 0u);
    hosts.append(QString::fromStdString(e["host"].get<std::string>()));
  }
  QStringList expected = P2PSession::localAddresses();
  expected.append(QStringLiteral("127.0.0.1"));
  EXPECT_EQ(hosts, expected);
  for (const QString& h : P2PSession::localAddresses()) {
    EXPECT_FALSE(h.startsWith(QLatin1String("127.")) || h.startsWith(QLatin1String("169.254.")));
  }
  EXPECT_EQ(session->stunOutcome(), StunOutcome::notConfigured);
}

TEST(P2PSession, ReflexiveCandidateComesLastFromTheFirstUsableServerOnly) {
  Fixture f;
  StunEcho stun;
  StunEcho never;
  // The first entry has no port and is passed over, the second answers, and the third must not be
  // asked although it is usable.
  auto session = f.session({QStringLiteral("stun:noport"), QStringLiteral("stun:127.0.0.1:%1").arg(stun.socket.localPort()),
                            QStringLiteral("127.0.0.1:%1").arg(never.socket.localPort())});
  test::await(session->start());
  ASSERT_TRUE(f.waitForSignals(1));
  const Json endpoints = f.signalsSent()[0][1]["endpoints"];
  // The STUN server is on the same machine and sees the loopback address, so the reflexive
  // candidate equals the loopback one. The endpoint is therefore expected twice, with no removal
  // of duplicates.
  const NetEndpoint own(QStringLiteral("127.0.0.1"), session->channel()->localPort());
  EXPECT_EQ(NetEndpoint::fromJson(endpoints.back()), own);
  EXPECT_EQ(NetEndpoint::fromJson(endpoints[endpoints.size() - 2]), own);  // the loopback candidate
  EXPECT_EQ(session->stunOutcome(), StunOutcome::found);
  EXPECT_EQ(session->reflexive(), own);
  EXPECT_EQ(stun.requests, 1);
  EXPECT_EQ(never.requests, 0);
}

TEST(P2PSession, SilentStunServerDelaysTheSignalByTheWaitAndAddsNothing) {
  Fixture f;
  StunEcho stun;
  stun.answer = false;
  UdpFrameChannelOptions options;
  options.stunTimeout = 300ms;
  auto session = f.session({QStringLiteral("127.0.0.1:%1").arg(stun.socket.localPort())}, options);
  QElapsedTimer clock;
  clock.start();
  test::await(session->start());
  // The limit is 20 ms below the configured wait because a timer may fire slightly early.
  EXPECT_GE(clock.elapsed(), 280);
  ASSERT_TRUE(f.waitForSignals(1));
  const Json endpoints = f.signalsSent()[0][1]["endpoints"];
  EXPECT_EQ(endpoints.back()["host"], "127.0.0.1");
  // Local addresses plus loopback and nothing more: a server that stays silent leaves no entry
  // behind.
  EXPECT_EQ(endpoints.size(), static_cast<size_t>(P2PSession::localAddresses().size() + 1));
  EXPECT_EQ(session->stunOutcome(), StunOutcome::noAnswer);
  EXPECT_EQ(stun.requests, 1);  // no retransmission
}

TEST(P2PSession, HostCandidatesStartPunchingAndOnlyTheHostsFramesReachTheCallback) {
  Fixture f;
  auto session = f.session();
  test::await(session->start());
  const quint16 console = session->channel()->localPort();
  QUdpSocket host;
  host.bind(QHostAddress::LocalHost, 0);
  const NetEndpoint hostEndpoint(QStringLiteral("127.0.0.1"), host.localPort());
  // Another program on this machine that found the console's port first.
  QUdpSocket stranger;
  stranger.bind(QHostAddress::LocalHost, 0);
  auto strangerSends = [&](quint32 id) {
    stranger.writeDatagram(QByteArray(1, UdpFrameChannel::kPing), QHostAddress::LocalHost, console);
    stranger.writeDatagram(UdpFrameChannel::fragment(id, 0, 1, "EVIL-PICTURE"), QHostAddress::LocalHost, console);
  };
  // First of three rounds, sent before the session knows any candidate. Each round is a ping and a
  // complete one-part frame.
  strangerSends(1);

  // Nothing to punch towards: another type, an empty list, or a list of no maps.
  f.hostSignal(Json{{"type", "offer"}, {"endpoints", candidates({hostEndpoint})["endpoints"]}});
  f.hostSignal(candidates({}));
  f.hostSignal(Json{{"type", "candidates"}, {"endpoints", Json::array({1, "x"})}});
  // This one is a map, but its host is a number, so it cannot be read as an endpoint; it must be
  // skipped without upsetting the session.
  f.hostSignal(Json{{"type", "candidates"}, {"endpoints", Json::array({Json{{"host", 5}, {"port", 1}}})}});
  // Nothing is expected to happen, so there is no condition to wait for, just a time in which a
  // wrong ping would show up.
  QTest::qWait(100);
  EXPECT_TRUE(session->channel()->candidates().isEmpty());
  EXPECT_FALSE(host.hasPendingDatagrams());

  f.hostSignal(candidates({hostEndpoint}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host.hasPendingDatagrams(); }, 2000));
  EXPECT_EQ(session->hostCandidates(), QList<NetEndpoint>{hostEndpoint});
  // Second round, now that punching has begun but before the host has sent anything; the stranger
  // must not be taken for the remote side.
  strangerSends(2);
  QTest::qWait(50);
  // The host uses frame id 1, as the stranger did in its first round; the stranger's fragment must
  // not block or replace it.
  host.writeDatagram(UdpFrameChannel::fragment(1, 0, 1, "frame"), QHostAddress::LocalHost, console);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.frames.empty(); }, 2000));
  strangerSends(3);
  QTest::qWait(50);
  EXPECT_EQ(f.frames, std::vector<QByteArray>{"frame"});
  EXPECT_EQ(session->channel()->remote(), hostEndpoint);
  EXPECT_FALSE(stranger.hasPendingDatagrams());  // never answered
  // Three rounds of two datagrams each.
  EXPECT_EQ(session->channel()->strangersIgnored(), 6);
}

// A host may signal any number of endpoints; the console takes a handful of usable ones and keeps
// them when a later signal brings none.
TEST(P2PSession, AHugeCandidateListIsCutToTheFirstUsableOnes) {
  Fixture f;
  UdpFrameChannelOptions options;
  // With an hour between pings no repeats come in during the test. The host still gets its ping
  // within seconds, so the first one does not wait for the interval.
  options.pingInterval = 1h;
  auto session = f.session({}, options);
  test::await(session->start());
  QUdpSocket host;
  host.bind(QHostAddress::LocalHost, 0);
  const NetEndpoint hostEndpoint(QStringLiteral("127.0.0.1"), host.localPort());
  // Multicast, broadcast and the unspecified address stand in front of the real host. If the list
  // were cut before the unusable entries are dropped, they would take up places; the host must
  // come out first.
  std::vector<NetEndpoint> endpoints = {NetEndpoint(QStringLiteral("224.0.0.251"), 5353),
                                        NetEndpoint(QStringLiteral("255.255.255.255"), 9),
                                        NetEndpoint(QStringLiteral("0.0.0.0"), 9), hostEndpoint};
  for (int i = 0; i < 20000; ++i) endpoints.emplace_back(QStringLiteral("127.0.0.1"), 20000 + i % 40000);
  f.hostSignal(candidates(endpoints));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host.hasPendingDatagrams(); }, 5000));
  const QList<NetEndpoint> taken = session->hostCandidates();
  ASSERT_EQ(taken.size(), UdpFrameChannel::kMaxCandidates);
  EXPECT_EQ(taken.front(), hostEndpoint);
  EXPECT_EQ(session->channel()->candidates(), taken);

  // A multicast address and a host name: neither is usable, so the earlier list stays in force in
  // both the session and its channel.
  f.hostSignal(candidates({NetEndpoint(QStringLiteral("239.1.1.1"), 9), NetEndpoint(QStringLiteral("host.example"), 9)}));
  QTest::qWait(100);
  EXPECT_EQ(session->hostCandidates(), taken);
  EXPECT_EQ(session->channel()->candidates(), taken);
}

TEST(P2PSession, DisposedSessionHearsNothingAndAWaitingStartSendsNothing) {
  Fixture f;
  StunEcho stun;
  stun.answer = false;
  UdpFrameChannelOptions options;
  options.stunTimeout = 200ms;
  auto session = f.session({QStringLiteral("127.0.0.1:%1").arg(stun.socket.localPort())}, options);
  // The task is kept and not awaited, so that the test can act while start() is held up by the
  // STUN wait of 200 ms.
  QCoro::Task<> starting = session->start();
  QTest::qWait(30);
  // Disposing 30 ms into the wait removes the channel at once, so channel() is null from here on.
  session->dispose();
  EXPECT_EQ(session->channel(), nullptr);
  // The interrupted start must still come to an end, without sending its signal; a task left
  // hanging would block here.
  test::await(std::move(starting));
  QTest::qWait(50);
  EXPECT_TRUE(f.signalsSent().empty());
  f.hostSignal(candidates({NetEndpoint(QStringLiteral("127.0.0.1"), 9)}));  // reaches no handler
  QTest::qWait(50);

  // Destroyed while the STUN wait runs: the late resume touches nothing.
  auto gone = f.session({QStringLiteral("127.0.0.1:%1").arg(stun.socket.localPort())}, options);
  QCoro::Task<> late = gone->start();
  QTest::qWait(30);
  // Stronger than dispose(): the session object itself is gone while its coroutine is still
  // suspended, and the task has to finish without it.
  gone.reset();
  test::await(std::move(late));
  EXPECT_TRUE(f.signalsSent().empty());
}
