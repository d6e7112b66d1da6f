// A session against the in-process development server while the server cuts the console's
// sockets, refuses it for a while or forgets the session: the console recovers what can be
// recovered, and what cannot (a file half-way) fails loudly and leaves nothing half-written.
// Recovery times are printed; the reconnection delay is the console's default.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

#include "dev_server_session.h"
#include "dev_server.h"
#include "features/session/operator_controller.h"
#include "features/ui/session_page.h"
#include "qcoro_wait.h"
#include "simulated_host.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using devserver::HubKind;

void writeRandomFile(const QString& path, int megabytes, quint32 seed) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  QRandomGenerator random(seed);
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (int i = 0; i < megabytes; ++i) {
    random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    ASSERT_EQ(file.write(block), block.size());
  }
}

void report(const char* what, qint64 ms) {
  std::cout << "[ recovery ] " << what << ": " << ms << " ms" << std::endl;
}

class RecoveryEndToEnd : public ::testing::Test {
 public:
  QTemporaryDir folder;
  std::unique_ptr<devserver::DevServer> server;
  QNetworkAccessManager http;
  QString token;
  std::unique_ptr<OperatorController> controller;
  std::unique_ptr<SessionPage> page;
  devserver::SimulatedHost* host = nullptr;

  QString downloads() const { return folder.filePath(QStringLiteral("QuorvanDownloads")); }
  QString hostFiles() const { return folder.filePath(QStringLiteral("host")); }
  virtual int grantDelayMs() const { return 10; }
  virtual bool keyFrameOnRelayJoin() const { return true; }

  void SetUp() override {
    devserver::DevServerOptions options = devserver::defaultDemoOptions(1);
    options.grantDelayMs = grantDelayMs();
    options.keyFrameOnRelayJoin = keyFrameOnRelayJoin();
    options.chatReplyDelayMs = 10;
    options.screenSize = QSize(320, 200);
    options.filesFolder = hostFiles();
    options.directPath = false;  // every frame takes the relay these faults cut
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->listen());
    token = test::demoToken(*server, http);

    OperatorControllerOptions o = test::consoleOptions(folder);
    o.clipboard.readText = [] { return QString(); };
    o.clipboard.writeText = [](const QString&) {};
    controller = std::make_unique<OperatorController>(AppConfig(server->baseUrl()), [this] { return token; }, o);
  }

  void join() {
    ASSERT_NO_FATAL_FAILURE(test::joinFirstHost(*controller, *server, host));
    ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr && controller->transfers().hasFileSender(); }, 5000));
    page = std::make_unique<SessionPage>(controller.get());
    page->resize(1000, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  }

  QLabel* frozenNotice() const { return page->findChild<QLabel*>(QStringLiteral("frozenNotice")); }

  // Frames keep arriving: the count grows by a few within `ms`.
  bool framesFlow(int ms = 5000) {
    const int64_t before = OperatorControllerParts::pipeline(*controller).frameCount();
    return QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).frameCount() >= before + 3; }, ms);
  }

  void TearDown() override {
    page.reset();
    if (controller) test::await(controller->disconnect());
  }
};

TEST_F(RecoveryEndToEnd, RelayCutMidStreamResumesFramesAndChat) {
  ASSERT_NO_FATAL_FAILURE(join());
  ASSERT_TRUE(framesFlow());

  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(server->cutConsoleSockets(HubKind::relay), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::connecting; }, 2000));
  // The picture stays, marked as frozen, while the relay is away.
  ASSERT_TRUE(QTest::qWaitFor([&] { return frozenNotice()->isVisible(); }, 3000));
  EXPECT_NE(OperatorControllerParts::pipeline(*controller).picture(), nullptr);

  const int64_t before = OperatorControllerParts::pipeline(*controller).frameCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).frameCount() > before; }, 5000))
      << "no frame within 5 s of the cut";
  report("relay cut -> first frame", clock.elapsed());
  EXPECT_EQ(controller->connState(), OperatorConnState::online);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !frozenNotice()->isVisible(); }, 1000));
  EXPECT_TRUE(framesFlow());

  // The session hub was never cut, but the relay's rejoin must not disturb it: chat still crosses.
  controller->sendChat(QStringLiteral("هنوز اینجا هستید؟"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->chatReceived().contains(QStringLiteral("هنوز اینجا هستید؟")); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return controller->chat().size() >= 2; }, 5000));
}

TEST_F(RecoveryEndToEnd, SessionHubCutKeepsTheSessionAndItsEnd) {
  ASSERT_NO_FATAL_FAILURE(join());
  const QString code = *controller->sessionCode();
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(server->cutConsoleSockets(HubKind::session), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::connecting; }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 10000));
  report("session hub cut -> online", clock.elapsed());
  EXPECT_EQ(controller->sessionCode(), code);
  EXPECT_TRUE(framesFlow());

  // The rejoined session hub carries the server's later end of the session.
  ASSERT_TRUE(server->endSession(code));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->sessionCode().has_value(); }, 5000));
  EXPECT_EQ(controller->status(), OperatorStatus::sessionEnded);
}

// The customer takes a while to answer, so the request is still pending when a hub is cut.
// Hosts that carry on after a relay re-join with changed regions only, as the protocol allows.
class NoKeyFrameOnRejoin : public RecoveryEndToEnd {
 public:
  bool keyFrameOnRelayJoin() const override { return false; }
};

TEST_F(NoKeyFrameOnRejoin, RelayCutAsksForAWholePictureSoThePictureThaws) {
  ASSERT_NO_FATAL_FAILURE(join());
  ASSERT_TRUE(framesFlow());
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(server->cutConsoleSockets(HubKind::relay), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return frozenNotice()->isVisible(); }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 6000));
  // Frames after the gap wait for a whole picture; the console asked for one, so it comes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !OperatorControllerParts::pipeline(*controller).awaitingKeyFrame(); }, 5000))
      << "still waiting for a key frame 5 s after the relay came back";
  report("relay cut, no key frame on re-join -> picture thawed", clock.elapsed());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !frozenNotice()->isVisible(); }, 2000));
  EXPECT_TRUE(framesFlow());
}

class SlowGrantRecovery : public RecoveryEndToEnd {
 public:
  int grantDelayMs() const override { return 1500; }
};

TEST_F(SlowGrantRecovery, PendingRequestSurvivesAPresenceCutAndClearsOnASessionHubCut) {
  test::await(controller->connect());
  ASSERT_EQ(controller->connState(), OperatorConnState::online);
  const QString deviceId = server->hostList().value(0).deviceId;

  // The request and its grant travel on the session hub: a presence cut does not lose them.
  controller->requestAccess(deviceId);
  ASSERT_TRUE(controller->pendingDeviceId().has_value());
  ASSERT_EQ(server->cutConsoleSockets(HubKind::presence), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->sessionCode().has_value(); }, 10000));
  EXPECT_EQ(controller->status(), OperatorStatus::none);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 10000));
  // The re-registered presence hub still lists the hosts.
  EXPECT_FALSE(controller->hosts().isEmpty());
  test::await(controller->leaveSession());
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->sessionCodes().isEmpty(); }, 5000));

  // A grant sent while the session hub is down is lost: the banner does not wait for it forever.
  controller->requestAccess(deviceId);
  ASSERT_TRUE(controller->pendingDeviceId().has_value());
  ASSERT_EQ(server->cutConsoleSockets(HubKind::session), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->pendingDeviceId().has_value(); }, 10000));
  EXPECT_EQ(controller->status(), OperatorStatus::requestLost);
}

TEST_F(RecoveryEndToEnd, RefusedUpgradesShowReconnectingUntilTheServerIsBack) {
  ASSERT_NO_FATAL_FAILURE(join());
  const QString code = *controller->sessionCode();
  server->refuseUpgradesFor(10s);
  QElapsedTimer clock;
  clock.start();
  for (HubKind kind : {HubKind::presence, HubKind::session, HubKind::relay}) {
    server->cutConsoleSockets(kind);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::connecting; }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return frozenNotice()->isVisible(); }, 3000));
  // Still reconnecting while the server refuses, with attempts made.
  QTest::qWait(6000);
  EXPECT_EQ(controller->connState(), OperatorConnState::connecting);
  EXPECT_GT(server->refusedUpgrades(), 0);
  EXPECT_EQ(controller->sessionCode(), code);

  const int64_t before = OperatorControllerParts::pipeline(*controller).frameCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).frameCount() > before; }, 5000));
  report("10 s of refused upgrades -> first frame", clock.elapsed());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !frozenNotice()->isVisible(); }, 1000));
}

TEST_F(RecoveryEndToEnd, AForgottenSessionReturnsToTheHostListWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(join());
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(server->forgetSession(*controller->sessionCode()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->sessionCode().has_value(); }, 10000));
  report("forgotten session -> host list", clock.elapsed());
  EXPECT_EQ(controller->status(), OperatorStatus::sessionEnded);
  EXPECT_EQ(OperatorControllerParts::pipeline(*controller).picture(), nullptr);
  // Nothing of the old session is left running against the server.
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->hubClientCount(HubKind::relay) == 0; }, 5000));
  // And the host can be asked again, and streams.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 10000));
  controller->requestAccess(host->deviceId());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->sessionCode().has_value(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr; }, 5000));
}

// 20 MB each way at once: unbroken, both arrive whole; with the relay cut half-way, both fail
// and neither end keeps a partial file.
TEST_F(RecoveryEndToEnd, TwentyMegabytesEachWayArriveWholeOrFailWithNothingLeft) {
  ASSERT_NO_FATAL_FAILURE(join());
  const QString toHost = folder.filePath(QStringLiteral("to-host.bin"));
  const QString toConsole = folder.filePath(QStringLiteral("to-console.bin"));
  ASSERT_NO_FATAL_FAILURE(writeRandomFile(toHost, 20, 11));
  ASSERT_NO_FATAL_FAILURE(writeRandomFile(toConsole, 20, 12));

  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "relay cut half-way" : "unbroken");
    const qsizetype hostFilesBefore = host->filesReceived().size();
    ASSERT_TRUE(host->sendFile(toConsole));
    auto sending = controller->sendFile(toHost);
    if (cut) {
      ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& incoming = controller->transfers().fileReceiver().incoming();
        return controller->transfers().sendProgress().value_or(0) > 0.1 && !incoming.empty() &&
               incoming.begin()->second.received > (1 << 20);
      }, 30000));
      ASSERT_EQ(server->cutConsoleSockets(HubKind::relay), 1);
    }
    test::await(std::move(sending));

    // Both ends settle: the host's outgoing transfer is done and its incoming one is decided.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return host->outgoingTransfers() == 0 && host->openIncomingTransfers() == 0 &&
             host->filesReceived().size() == hostFilesBefore + 1 &&
             controller->transfers().fileReceiver().incoming().empty();
    }, 60000));
    const auto& stored = host->filesReceived().last();
    if (!cut) {
      EXPECT_EQ(controller->transfers().sendState(), SendState::sent);
      EXPECT_TRUE(stored.ok);
      EXPECT_EQ(test::sha256Of(stored.path), test::sha256Of(toHost));
      ASSERT_TRUE(QTest::qWaitFor([&] { return controller->transfers().lastReceived() == QStringLiteral("to-console.bin"); }, 5000));
      EXPECT_EQ(test::sha256Of(QDir(downloads()).filePath(QStringLiteral("to-console.bin"))), test::sha256Of(toConsole));
      ASSERT_TRUE(QFile::remove(QDir(downloads()).filePath(QStringLiteral("to-console.bin"))));
      ASSERT_TRUE(QFile::remove(stored.path));
    } else {
      EXPECT_EQ(controller->transfers().sendState(), SendState::failed);
      EXPECT_FALSE(stored.ok);
      EXPECT_EQ(controller->transfers().lastReceiveFailure(), QStringLiteral("to-console.bin"));
      EXPECT_TRUE(QDir(downloads()).entryList(QDir::Files).isEmpty());
      EXPECT_TRUE(QDir(hostFiles()).entryList(QDir::Files).isEmpty()) << QDir(hostFiles()).entryList(QDir::Files).join(u',').toStdString();
      // The session carries on.
      EXPECT_TRUE(framesFlow());
    }
  }
}

}  // namespace
}  // namespace qv
