// The direct path against a real STUN server: coturn, started here on loopback as STUN only.
// Without coturn these tests fail: scripts/install-deps installs it.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include "fake_hub_server.h"
#include "p2p/p2p_session.h"
#include "p2p/udp_frame_channel.h"
#include "qcoro_wait.h"
#include "signalr/hub_connection.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// Port 0 lets the system pick a free port. The probe socket closes on return, which frees the
// number for turnserver to bind.
quint16 freeUdpPort() {
  QUdpSocket probe;
  probe.bind(QHostAddress::LocalHost, 0);
  return probe.localPort();
}

class RealStunServer : public ::testing::Test {
 protected:
  // Declared before the process, so it is destroyed after it: the folder with the log, pid file
  // and database is removed only once turnserver is gone.
  QTemporaryDir _folder;
  QProcess _turnserver;
  quint16 _port = 0;

  // Runs before each test, so each gets its own server and port. A failed assertion or a skip here
  // leaves the test body out, but TearDown still runs, even with no process started.
  void SetUp() override {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
#ifdef Q_OS_WIN
    // coturn has no Windows build here: the Windows tests run under Wine on the build machine,
    // whose Windows PATH holds no turnserver.exe. The direct path is covered by the Linux run.
    if (program.isEmpty()) GTEST_SKIP() << "no turnserver.exe on this Windows PATH (Wine: coturn is Linux-only)";
#endif
    ASSERT_FALSE(program.isEmpty()) << "coturn's turnserver is not installed: run scripts/install-deps";
    _port = freeUdpPort();
    // Puts stderr into the same stream as stdout, so the readAll in the failure message below
    // shows both.
    _turnserver.setProcessChannelMode(QProcess::MergedChannels);
    _turnserver.start(program, {QStringLiteral("--stun-only"), QStringLiteral("--listening-ip"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--listening-port"), QString::number(_port), QStringLiteral("--no-cli"),
                               QStringLiteral("--no-tls"), QStringLiteral("--no-dtls"), QStringLiteral("--no-stdout-log"),
                               QStringLiteral("--log-file"), _folder.filePath(QStringLiteral("turn.log")),
                               QStringLiteral("--pidfile"), _folder.filePath(QStringLiteral("turn.pid")),
                               QStringLiteral("--userdb"), _folder.filePath(QStringLiteral("turn.db"))});
    // This proves only that the process was launched; its socket may not be open yet, hence the
    // probing that follows.
    ASSERT_TRUE(_turnserver.waitForStarted(5000)) << _turnserver.errorString().toStdString();
    // Ready once it answers a Binding request.
    UdpFrameChannelOptions quick;
    quick.stunTimeout = 200ms;
    auto probe = UdpFrameChannel::bind(quick);
    bool ready = false;
    // Each unanswered try lasts up to the 200 ms timeout, so 25 tries give the server about 5
    // seconds. If turnserver exits early, for example on a bad option, the loop ends without using
    // them up.
    for (int i = 0; i < 25 && !ready && _turnserver.state() == QProcess::Running; ++i) {
      ready = test::await(probe->discoverReflexive(QStringLiteral("127.0.0.1"), _port)).has_value();
    }
    ASSERT_TRUE(ready) << "coturn did not answer on port " << _port << ": "
                       << _turnserver.readAll().toStdString();
  }

  // Asks turnserver to stop and kills it if it is still running after 3 seconds. The last wait
  // collects the killed process, and returns at once if it had already finished.
  void TearDown() override {
    _turnserver.terminate();
    if (!_turnserver.waitForFinished(3000)) _turnserver.kill();
    _turnserver.waitForFinished(1000);
  }
};

}  // namespace

TEST_F(RealStunServer, DiscoversTheChannelsOwnAddressAndPort) {
  auto channel = UdpFrameChannel::bind();
  const auto reflexive = test::await(channel->discoverReflexive(QStringLiteral("127.0.0.1"), _port));
  ASSERT_TRUE(reflexive.has_value());
  // There is no NAT on loopback, so the address the server sees is the channel's own socket.
  EXPECT_EQ(*reflexive, NetEndpoint(QStringLiteral("127.0.0.1"), channel->localPort()));
  EXPECT_FALSE(channel->remote());  // the server's answer teaches nothing about the host
}

TEST_F(RealStunServer, TheSessionsSignalCarriesTheReflexiveCandidate) {
  test::FakeHubServer server;
  HubConnection hub(server.url(QStringLiteral("/hubs/session")), [] { return QString(); });
  test::await(hub.start());
  IceConfig ice;
  // The server is given by name here, not as an address as in the other test, so the session has
  // to resolve it first.
  ice.stunServers = {QStringLiteral("stun:localhost:%1").arg(_port)};
  P2PSession session(&hub, QStringLiteral("S-9"), ice, nullptr);
  test::await(session.start());
  // The signal reaches the fake hub through the event loop, which qWaitFor keeps running; front()
  // below needs at least one invocation.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !server.invocations(QStringLiteral("/hubs/session")).empty(); }, 3000));
  const auto [target, arguments] = server.invocations(QStringLiteral("/hubs/session")).front();
  EXPECT_EQ(target, "SendSignal");
  const Json& endpoints = arguments[1]["endpoints"];
  // Stops the test here, since back() must not be called on an empty array.
  ASSERT_FALSE(endpoints.empty());
  const NetEndpoint own(QStringLiteral("127.0.0.1"), session.channel()->localPort());
  // Only the last endpoint is compared, so the reflexive candidate must come after any others in
  // the signal.
  EXPECT_EQ(NetEndpoint::fromJson(endpoints.back()), own);
  EXPECT_EQ(session.stunOutcome(), StunOutcome::found);
  // The session holds a pointer to the hub, so it is disposed of while the hub is still connected.
  session.dispose();
  test::await(hub.stop());
}
