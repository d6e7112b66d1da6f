// The direct UDP path against the in-process development server: frames come over UDP despite
// lost fragments, fall back to the relay when UDP goes and come back when it returns.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

#include "dev_server.h"
#include "dev_server_session.h"
#include "features/session/operator_controller.h"
#include "p2p/p2p_session.h"
#include "qcoro_wait.h"
#include "simulated_host.h"

namespace qv {
namespace {

// Joins one controller to a simulated host, with loss, fragment size and the direct path chosen by
// each test through start(). The host pointer is borrowed from the server, and the controller is
// declared last of the owners so that it is destroyed before the token, network manager and server
// it uses.
class DirectPathEndToEnd : public ::testing::Test {
 public:
  std::unique_ptr<devserver::DevServer> server;
  QNetworkAccessManager http;
  QString token;
  std::unique_ptr<OperatorController> controller;
  devserver::SimulatedHost* host = nullptr;

  // An ASSERT in here leaves only this function, so tests call it through ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void start(double dropShare, bool directPath = true, qsizetype fragmentPayload = 600) {
    devserver::DevServerOptions options = devserver::defaultDemoOptions(1);
    options.grantDelayMs = 10;
    options.screenSize = QSize(320, 200);
    options.fragmentPayload = fragmentPayload;
    options.fragmentDropShare = dropShare;
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->listen());
    token = test::demoToken(*server, http);
    OperatorControllerOptions o;
    o.h264Decoder = nullptr;
    o.directPath = directPath;
    controller = std::make_unique<OperatorController>(AppConfig(server->baseUrl()), [this] { return token; }, o);
    ASSERT_NO_FATAL_FAILURE(test::joinFirstHost(*controller, *server, host));
  }

  // Frames taken by the pipeline from now until the condition holds.
  bool framesFlowOn(FramePath path, int frames, int timeoutMs) {
    // The path and the count must hold at the same poll. With 10 frames taken so far and 2 asked
    // for, it succeeds once the count is 12 or more while the path is the wanted one.
    const int64_t before = OperatorControllerParts::pipeline(*controller).frameCount();
    return QTest::qWaitFor(
        [&] {
          return controller->pathMonitor().path() == path && OperatorControllerParts::pipeline(*controller).frameCount() >= before + frames;
        },
        timeoutMs);
  }

  void TearDown() override {
    // The controller is still null when start() failed before creating it.
    if (controller) test::await(controller->disconnect());
  }
};

TEST_F(DirectPathEndToEnd, FramesArriveOverUdpDespiteLostFragments) {
  // Smaller fragments give loss more chances: a 6000-byte frame makes 20 fragments at 300 bytes
  // but 10 at 600, so a share of 0.05 costs it about one.
  ASSERT_NO_FATAL_FAILURE(start(0.05, true, 300));
  // Attached before the next wait runs the event loop, because a spy records only what is emitted
  // after its creation.
  QSignalSpy paths(controller.get(), &OperatorController::pathChanged);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->p2p() != nullptr; }, 5000));
  // Borrowed from the controller, so it must not be used after leaveSession() below.
  P2PSession* p2p = controller->p2p();
  // Frames whole despite the loss, and a loss that really happened.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return p2p->channel() && p2p->channel()->framesDelivered() >= 4 && host->directPath() &&
               host->directPath()->fragmentsDropped() > 0;
      },
      20000));
  EXPECT_TRUE(framesFlowOn(FramePath::direct, 1, 5000));
  EXPECT_TRUE(p2p->signalSent());
  EXPECT_TRUE(p2p->channel()->remote());
  EXPECT_EQ(host->lastFramePath(), QStringLiteral("direct"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return controller->pathMonitor().roundTripMs().has_value(); }, 3000));
  ASSERT_FALSE(paths.isEmpty());
  EXPECT_EQ(paths.last().at(0).value<FramePath>(), FramePath::direct);

  // Leaving disposes the direct path.
  test::await(controller->leaveSession());
  EXPECT_EQ(controller->p2p(), nullptr);
  EXPECT_EQ(controller->pathMonitor().path(), FramePath::none);
}

TEST_F(DirectPathEndToEnd, FallsBackToTheRelayWhenUdpGoesAndReturnsWithIt) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_TRUE(framesFlowOn(FramePath::direct, 2, 15000));

  host->setUdpBlocked(true);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->pathMonitor().path() == FramePath::relay; }, 5000));
  // Stricter than the 5000 ms wait, which only keeps a slow fallback from hanging the test.
  EXPECT_LT(clock.elapsed(), 3500);
  EXPECT_TRUE(framesFlowOn(FramePath::relay, 2, 5000));  // the picture stays live
  EXPECT_EQ(host->lastFramePath(), QStringLiteral("relay"));

  host->setUdpBlocked(false);
  EXPECT_TRUE(framesFlowOn(FramePath::direct, 2, 5000));
  // Direct, relay and direct again make three stretches; an initial spell on the relay would add
  // one more.
  EXPECT_GE(host->pathStretches(), 3);
}

TEST_F(DirectPathEndToEnd, WithoutTheDirectPathTheRelayCarriesEverything) {
  ASSERT_NO_FATAL_FAILURE(start(0, false));
  EXPECT_TRUE(framesFlowOn(FramePath::relay, 2, 5000));
  EXPECT_EQ(controller->p2p(), nullptr);
  EXPECT_EQ(host->directPath(), nullptr);
}

}  // namespace
}  // namespace qv
