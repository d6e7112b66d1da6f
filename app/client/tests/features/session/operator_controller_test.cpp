#include <gtest/gtest.h>

#include <algorithm>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTemporaryDir>

#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"
#include "codecs/frame_codec.h"
#include "fake_hub_server.h"
#include "features/recording/recording_service.h"
#include "features/session/operator_controller.h"
#include "frame_bytes.h"
#include "picture_bytes.h"
#include "qcoro_wait.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

const QString kPresence = "/hubs/presence";
const QString kSession = "/hubs/session";
const QString kRelay = "/hubs/relay";

OperatorControllerOptions fastOptions() {
  OperatorControllerOptions o;
  o.hub.reconnectDelay = 50ms;
  o.hub.keepAliveInterval = 10s;
  o.hub.handshakeTimeout = 2s;
  o.h264Decoder = nullptr;  // no native library in these tests
  return o;
}

using test::frame;
using test::jpeg;
using test::Region;

int count(const test::FakeHubServer& server, const QString& path, const std::string& target) {
  int n = 0;
  for (const auto& [t, args] : server.invocations(path)) n += t == target;
  return n;
}

Json args(std::initializer_list<Json> values) { return Json(values); }

OperatorControllerOptions recordingInto(const QString& folder) {
  OperatorControllerOptions o = fastOptions();
  o.recordingsFolder = folder;
  return o;
}

// A controller connected to a fake server, with a joined session "S1" and its relay.
struct Fixture {
  test::FakeHubServer server;
  OperatorController controller;
  int changes = 0;

  explicit Fixture(OperatorControllerOptions options = fastOptions())
      : controller(AppConfig(server.baseUrl()), [] { return QString("tok"); }, options) {
    // Every state signal of the controller; the picture has its own.
    for (auto signal : {&OperatorController::connectionChanged, &OperatorController::hostsChanged,
                        &OperatorController::requestChanged, &OperatorController::sessionChanged,
                        &OperatorController::chatChanged, &OperatorController::recordingChanged}) {
      QObject::connect(&controller, signal, [this] { ++changes; });
    }
  }

  void connect() { test::await(controller.connect()); }

  void join(const char* code = "S1") {
    Json payload = Json::object();
    payload["sessionCode"] = code;
    server.invoke(kSession, "JoinedSession", args({payload}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "JoinRelay") >= 1 && OperatorControllerParts::link(controller).relayHub(); }, 3000));
  }

  void sendFrame(const QByteArray& bytes) {
    server.invoke(kRelay, "ReceiveFrame", args({bytes.toBase64().toStdString()}));
  }
};

}  // namespace

TEST(OperatorController, UnreachableServerLeavesItOfflineWithTheErrorText) {
  quint16 port;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    port = probe.serverPort();
  }
  OperatorController controller(AppConfig(QString("http://127.0.0.1:%1").arg(port)), [] { return QString(); },
                                fastOptions());
  test::await(controller.connect());
  EXPECT_EQ(controller.connState(), OperatorConnState::offline);
  EXPECT_EQ(controller.status(), OperatorStatus::connectFailed);
  // Nothing is left reconnecting behind the offline screen.
  EXPECT_EQ(OperatorControllerParts::link(controller).presenceHub(), nullptr);
  EXPECT_EQ(OperatorControllerParts::link(controller).sessionHub(), nullptr);
}

TEST(OperatorController, FailureHalfWayStopsTheHubsItCreated) {
  test::FakeHubServer server;
  OperatorControllerOptions options = fastOptions();
  options.hub.reconnectDelay = 10s;  // the next scheduled attempt is far off
  OperatorController controller(AppConfig(server.baseUrl()), [] { return QString(); }, options);
  // The presence hub answers; the session hub refuses its handshake.
  server.handshakeByPath[kSession] = "{\"error\":\"nope\"}\x1e";
  test::await(controller.connect());
  EXPECT_EQ(controller.connState(), OperatorConnState::offline);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.disconnects == int(server.clients.size()); }, 3000));
  QTest::qWait(200);
  EXPECT_EQ(server.clients.size(), 2u);  // the hubs of the failed attempt do not reconnect by themselves
}

TEST(OperatorController, AFailedConnectIsTriedAgainOnScheduleUntilDisconnect) {
  test::FakeHubServer server;
  server.handshakeByPath[kSession] = "{\"error\":\"restarting\"}\x1e";
  OperatorController controller(AppConfig(server.baseUrl()), [] { return QString(); }, fastOptions());
  test::await(controller.connect());
  EXPECT_EQ(controller.status(), OperatorStatus::connectFailed);
  // Attempts follow by themselves; the server comes back and the console is online, the notice gone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.clients.size() >= 6; }, 3000));
  server.handshakeByPath.remove(kSession);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.connState() == OperatorConnState::online; }, 3000));
  EXPECT_EQ(controller.status(), OperatorStatus::none);
  EXPECT_GE(count(server, kPresence, "RegisterOperator"), 1);

  // Failing again, a disconnect (sign-out) ends the attempts and the notice.
  test::await(controller.disconnect());
  server.handshakeByPath[kSession] = "{\"error\":\"down\"}\x1e";
  test::await(controller.connect());
  ASSERT_EQ(controller.status(), OperatorStatus::connectFailed);
  test::await(controller.disconnect());
  EXPECT_EQ(controller.status(), OperatorStatus::none);
  const size_t clients = server.clients.size();
  QTest::qWait(300);
  EXPECT_EQ(server.clients.size(), clients);
  EXPECT_EQ(controller.connState(), OperatorConnState::offline);

  // "Try again" while online or connecting starts nothing.
  server.handshakeByPath.remove(kSession);
  test::await(controller.connect());
  controller.retryConnect();
  QTest::qWait(150);
  EXPECT_EQ(server.clients.size(), clients + 2);
  test::await(controller.disconnect());
}

TEST(OperatorController, ConnectRegistersAndReRegistersAfterAReconnection) {
  Fixture f;
  f.connect();
  EXPECT_EQ(f.controller.connState(), OperatorConnState::online);
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kPresence, "RegisterOperator") == 2; }, 2000));
  EXPECT_EQ(f.server.last(kPresence)->query, "access_token=tok");
  f.server.last(kPresence)->socket->abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kPresence, "RegisterOperator") == 3; }, 3000));
  EXPECT_EQ(f.controller.connState(), OperatorConnState::online);
  test::await(f.controller.disconnect());
  EXPECT_EQ(f.controller.connState(), OperatorConnState::offline);
  EXPECT_EQ(OperatorControllerParts::link(f.controller).presenceHub(), nullptr);
}

TEST(OperatorController, HostListKeepsObjectsOnlyInOrder) {
  Fixture f;
  f.connect();
  const Json list = Json::parse(R"([{"deviceId":"a","customerCode":"1"},5,"x",null,
      {"deviceId":"b","customerCode":"2","companyName":"شرکت"},{"customerCode":"no id"}])");
  f.server.invoke(kPresence, "HostListUpdated", args({list}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.hosts().size() == 2; }, 2000));
  EXPECT_EQ(f.controller.hosts()[0].deviceId, "a");
  EXPECT_EQ(f.controller.hosts()[1].deviceId, "b");
  const int before = f.changes;
  f.server.invoke(kPresence, "HostListUpdated", args({"not a list"}));
  f.server.invoke(kPresence, "HostListUpdated", Json::array());
  f.server.invoke(kPresence, "HostOnline", args({1}));
  QTest::qWait(100);
  EXPECT_EQ(f.controller.hosts().size(), 2);
  EXPECT_EQ(f.changes, before);
}

TEST(OperatorController, GrantsJoinOnlyThePendingRequest) {
  Fixture f;
  EXPECT_THROW(f.controller.requestAccess("d1"), std::runtime_error);  // before connect
  f.connect();
  f.controller.requestAccess("d1");
  EXPECT_EQ(f.controller.pendingDeviceId(), QString("d1"));
  EXPECT_EQ(f.controller.status(), OperatorStatus::waitingForCustomer);

  const auto grant = [&](const char* device, const char* code) {
    Json g = Json::object();
    if (device) g["deviceId"] = device;
    g["sessionCode"] = code;
    f.server.invoke(kSession, "HostGrantedAccess", args({g}));
  };
  grant("d2", "OTHER");
  grant(nullptr, "NODEVICE");
  grant("d1", "S1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "JoinSession") == 1; }, 2000));
  auto invocations = f.server.invocations(kSession);
  EXPECT_EQ(invocations.back().second, Json::parse(R"(["S1"])"));

  f.controller.cancelRequest();
  EXPECT_FALSE(f.controller.pendingDeviceId());
  EXPECT_EQ(f.controller.status(), OperatorStatus::none);
  grant("d1", "S2");
  grant(nullptr, "S3");  // nothing pending: a grant without a device joins nothing either
  QTest::qWait(150);
  EXPECT_EQ(count(f.server, kSession, "JoinSession"), 1);
}

// The host list comes on the presence hub while the session hub is still shaking hands: a
// request then reaches no one, and says so instead of waiting for a grant that cannot come.
TEST(OperatorController, ARequestBeforeTheSessionHubIsUpIsLostAloud) {
  Fixture f;
  f.server.handshakeByPath[kSession] = QString();  // held until the test lets it through
  QCoro::Task<> connecting = f.controller.connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.server.last(kSession) != nullptr; }, 3000));
  f.server.invoke(kPresence, "HostListUpdated", args({Json::parse(R"([{"deviceId":"d1","customerCode":"C-1"}])")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.hosts().size() == 1; }, 2000));
  EXPECT_NE(f.controller.connState(), OperatorConnState::online);
  f.controller.requestAccess("d1");
  EXPECT_FALSE(f.controller.pendingDeviceId());
  EXPECT_EQ(f.controller.status(), OperatorStatus::requestLost);
  EXPECT_EQ(count(f.server, kSession, "RequestAccess"), 0);
  test::await(f.controller.disconnect());
  test::await(std::move(connecting));
}

TEST(OperatorController, JoinedSessionEventsAndOperations) {
  Fixture f;
  f.connect();
  f.controller.requestAccess("d1");
  f.join();
  EXPECT_EQ(f.controller.sessionCode(), QString("S1"));
  EXPECT_EQ(f.controller.role(), ControlRole::controller);
  EXPECT_FALSE(f.controller.pendingDeviceId());
  EXPECT_EQ(f.server.last(kRelay)->query, "access_token=tok");

  int before = f.changes;
  f.server.invoke(kSession, "ControlChanged", args({Json::object({{"role", "viewer"}})}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.changes == before + 1; }, 2000));
  EXPECT_EQ(f.controller.role(), ControlRole::controller);

  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":2.0})")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.monitorCount() == 2; }, 2000));
  before = f.changes;
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":2})")}));
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":null})")}));
  f.server.invoke(kSession, "ChatMessageReceived", args({Json::parse(R"({"message":"سلام","at":1})")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.chat().size() == 1; }, 2000));
  EXPECT_EQ(f.changes, before + 1);  // only the chat message notified

  f.controller.sendChat("   ");
  f.controller.sendChat("  hello world \n");
  f.controller.setQuality("Low");
  f.controller.setMonitor(1);
  f.controller.requestControl();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "RequestControl") == 1; }, 2000));
  const auto sent = f.server.invocations(kSession);
  std::vector<std::string> tail;
  for (auto it = sent.end() - 4; it != sent.end(); ++it) tail.push_back(it->first + it->second.dump());
  EXPECT_EQ(tail, (std::vector<std::string>{R"(SendChatMessage["S1","hello world"])", R"(SetQuality["S1","Low"])",
                                            R"(SetMonitor["S1",1])", R"(RequestControl["S1"])"}));

  f.controller.sendInput({InputType::keyChar, 0, 0, MouseButton::left, 0, 0x0628});
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendInput") == 1; }, 2000));
  EXPECT_EQ(f.server.invocations(kRelay).back().second[1], "BgAAAAAAAAAAACgGAAAAAA==");
}

TEST(OperatorController, SessionEndCleansUpAndStopsTheRelay) {
  for (const char* event : {"SessionEnded", "AccessRevoked"}) {
    SCOPED_TRACE(event);
    Fixture f;
    f.connect();
    f.join();
    f.sendFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::red)}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).picture() != nullptr; }, 3000));
    f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":3})")}));
    f.server.invoke(kSession, "ChatMessageReceived", args({Json::parse(R"({"message":"x"})")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.chat().size() == 1; }, 2000));
    f.controller.setQuality("High");
    f.controller.setMonitor(2);
    const int64_t frames = OperatorControllerParts::pipeline(f.controller).frameCount();

    f.server.invoke(kSession, event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.controller.sessionCode(); }, 2000));
    EXPECT_EQ(f.controller.role(), ControlRole::none);
    EXPECT_EQ(f.controller.quality(), "Auto");
    EXPECT_EQ(f.controller.monitor(), 0);
    EXPECT_EQ(f.controller.monitorCount(), 1);
    EXPECT_TRUE(f.controller.chat().isEmpty());
    EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).picture(), nullptr);
    EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).remoteWidth(), 0);
    EXPECT_TRUE(OperatorControllerParts::pipeline(f.controller).frameQueue().empty());
    EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).frameCount(), frames);  // kept until the next join
    EXPECT_EQ(OperatorControllerParts::link(f.controller).relayHub(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.server.disconnects >= 1; }, 2000));  // the relay socket closed
  }
}

TEST(OperatorController, ARelayThatDoesNotOpenIsTriedAgainThenTheSessionIsLeft) {
  const QString refused = "{\"error\":\"busy\"}\x1e";
  const auto relayAttempts = [](const test::FakeHubServer& server) {
    return std::count_if(server.clients.begin(), server.clients.end(), [](const auto& c) { return c.path == kRelay; });
  };
  {
    // It opens at a later attempt: meanwhile the console shows itself reconnecting; then the
    // session runs as usual.
    Fixture f;
    f.connect();
    f.server.handshakeByPath[kRelay] = refused;
    f.server.invoke(kSession, "JoinedSession", args({Json{{"sessionCode", "S1"}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.connState() == OperatorConnState::connecting; }, 3000));
    EXPECT_TRUE(OperatorControllerParts::link(f.controller).downSince());
    ASSERT_TRUE(QTest::qWaitFor([&] { return relayAttempts(f.server) >= 3; }, 3000));
    EXPECT_EQ(f.controller.sessionCode(), QString("S1"));
    f.server.handshakeByPath.remove(kRelay);
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "JoinRelay") == 1; }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.connState() == OperatorConnState::online; }, 3000));
    EXPECT_TRUE(f.controller.transfers().hasFileSender());
    EXPECT_EQ(f.controller.status(), OperatorStatus::none);
  }
  {
    // It never opens within the limit: the session is left with its reason, and the server's
    // next JoinedSession for the same code is a new start, not "the session goes on".
    OperatorControllerOptions options = fastOptions();
    options.relayOpenLimit = 300ms;
    Fixture f(options);
    f.connect();
    f.server.handshakeByPath[kRelay] = refused;
    f.server.invoke(kSession, "JoinedSession", args({Json{{"sessionCode", "S1"}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.status() == OperatorStatus::relayFailed; }, 3000));
    EXPECT_FALSE(f.controller.sessionCode());
    EXPECT_EQ(OperatorControllerParts::link(f.controller).relayHub(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "LeaveSession") == 1; }, 2000));
    EXPECT_EQ(f.server.invocations(kSession).back().second, Json::parse(R"(["S1"])"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.connState() == OperatorConnState::online; }, 2000));
    const auto attempts = relayAttempts(f.server);
    QTest::qWait(200);
    EXPECT_EQ(relayAttempts(f.server), attempts);  // given up

    f.server.handshakeByPath.remove(kRelay);
    f.join();
    EXPECT_EQ(f.controller.sessionCode(), QString("S1"));
    EXPECT_EQ(f.controller.status(), OperatorStatus::none);
  }
}

TEST(OperatorController, LeaveSessionTellsTheServerAndCleansUp) {
  Fixture f;
  f.connect();
  f.join();
  test::await(f.controller.leaveSession());
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "LeaveSession") == 1; }, 2000));
  EXPECT_EQ(f.server.invocations(kSession).back().second, Json::parse(R"(["S1"])"));
  EXPECT_FALSE(f.controller.sessionCode());
  EXPECT_EQ(OperatorControllerParts::link(f.controller).relayHub(), nullptr);
}

TEST(OperatorController, FramesAreAcknowledgedAndComposed) {
  Fixture f;
  f.connect();
  f.join();
  const QByteArray key = frame(3, true, 200, 100, {{0, 0, 200, 100, jpeg(200, 100, Qt::blue)}});
  f.sendFrame(key);
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 1; }, 3000));
  ASSERT_NE(OperatorControllerParts::pipeline(f.controller).picture(), nullptr);
  EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).picture()->size(), QSize(200, 100));
  EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).remoteWidth(), 200);

  // Three changed-region frames of two regions each, painted where they belong.
  for (int i = 0; i < 3; ++i) {
    f.sendFrame(frame(3, false, 200, 100,
                      {{i * 10, 0, 8, 8, jpeg(8, 8, Qt::green)}, {i * 10, 50, 8, 8, jpeg(8, 8, Qt::white)}}));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 4; }, 3000));
  const auto near = [&](int x, int y, QColor want) {
    const QColor got = OperatorControllerParts::pipeline(f.controller).picture()->pixelColor(x, y);  // JPEG: near
    return std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
               std::abs(got.blue() - want.blue()) < 60;
  };
  EXPECT_TRUE(near(14, 4, Qt::green));
  EXPECT_TRUE(near(24, 54, Qt::white));
  EXPECT_TRUE(near(100, 30, Qt::blue));

  // A frame with a wrong magic is acknowledged once and changes nothing; the number-list form
  // of a payload is the same as its Base64 form; invalid Base64 is ignored.
  QByteArray broken = key;
  broken[0] = 0x50;
  f.sendFrame(broken);
  Json numbers = Json::array();
  for (char c : key) numbers.push_back(static_cast<uint8_t>(c));
  f.server.invoke(kRelay, "ReceiveFrame", args({numbers}));
  f.server.invoke(kRelay, "ReceiveFrame", args({"@@not base64@@"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 5; }, 3000));
  QTest::qWait(100);
  EXPECT_EQ(count(f.server, kRelay, "SendFrameAck"), 6);
  EXPECT_TRUE(near(14, 4, Qt::blue));  // the key frame painted over them

  // An undecodable key frame keeps the picture but still counts; H.264 without a decoder shows
  // nothing and does not count.
  const int64_t version = OperatorControllerParts::pipeline(f.controller).frameVersion();
  f.sendFrame(frame(3, true, 200, 100, {{0, 0, 200, 100, "not a picture"}}));
  f.sendFrame(frame(2, true, 1920, 1080, {{0, 0, 0, 0, QByteArray("\0\0\0\1\x67", 5)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendFrameAck") == 8; }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !OperatorControllerParts::pipeline(f.controller).draining(); }, 3000));
  EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).frameVersion(), version + 1);
  EXPECT_EQ(OperatorControllerParts::pipeline(f.controller).picture()->size(), QSize(200, 100));
}

TEST(OperatorController, FramesOutsideASessionAreShownButNotAcknowledged) {
  Fixture f;
  f.connect();
  f.controller._onP2PFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 1; }, 3000));
  EXPECT_NE(OperatorControllerParts::pipeline(f.controller).picture(), nullptr);
  EXPECT_EQ(f.server.invocations(kRelay).size(), 0u);
}

TEST(OperatorController, AFrameTouchesNoStateSignal) {
  Fixture f;
  f.connect();
  f.join();
  QSignalSpy pictures(&OperatorControllerParts::pipeline(f.controller), &FramePipeline::pictureChanged);
  const int before = f.changes;
  for (int i = 0; i < 3; ++i) {
    f.sendFrame(frame(3, i == 0, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::red)}}));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 3; }, 3000));
  EXPECT_EQ(pictures.count(), 3);
  EXPECT_EQ(f.changes, before);
}

TEST(OperatorController, ARelayCutRejoinsAndRestartsThePictureAtAKeyFrame) {
  Fixture f;
  f.connect();
  f.join();
  f.sendFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 1; }, 3000));
  HubConnection* relay = OperatorControllerParts::link(f.controller).relayHub();

  f.server.last(kRelay)->socket->abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.connState() == OperatorConnState::connecting; }, 3000));
  EXPECT_TRUE(OperatorControllerParts::link(f.controller).downSince());
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "JoinRelay") == 2; }, 3000));
  EXPECT_EQ(f.server.invocations(kRelay).back().second, Json::parse(R"(["S1"])"));
  // This server's host starts no key frame on a re-join: the console asks for one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "SetQuality") == 1; }, 3000));
  EXPECT_EQ(f.server.invocations(kSession).back().second, Json::parse(R"(["S1","Auto"])"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.connState() == OperatorConnState::online; }, 3000));
  EXPECT_FALSE(OperatorControllerParts::link(f.controller).downSince());
  EXPECT_EQ(OperatorControllerParts::link(f.controller).relayHub(), relay);  // the same connection, reconnected

  // Changed regions before the next key frame are taken (and acknowledged) but not painted over
  // the stale picture; the key frame and what follows it are.
  const int acks = count(f.server, kRelay, "SendFrameAck");
  f.sendFrame(frame(3, false, 64, 48, {{0, 0, 8, 8, jpeg(8, 8, Qt::green)}}));
  f.sendFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::blue)}}));
  f.sendFrame(frame(3, false, 64, 48, {{8, 8, 8, 8, jpeg(8, 8, Qt::white)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendFrameAck") == acks + 3; }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).frameCount() == 3; }, 3000));
  const auto pixel = [&](int x, int y) { return OperatorControllerParts::pipeline(f.controller).picture()->pixelColor(x, y); };
  EXPECT_GT(pixel(32, 32).blue(), 200);  // JPEG: near blue
  EXPECT_LT(pixel(32, 32).red() + pixel(32, 32).green(), 40);
  EXPECT_GT(pixel(4, 4).blue(), 200);  // the key frame covers the region that came before it
  EXPECT_GT(pixel(12, 12).red() + pixel(12, 12).green(), 400);  // the one after it was (white)
  EXPECT_EQ(f.controller.sessionCode(), QString("S1"));
}

// These abort the session socket while the server has not read all the console wrote, so the
// peer sends a reset. Wine never reports a reset to a socket that only waits to read (the same
// test passes under Wine once the server has read everything first); Windows itself does.
#ifdef Q_OS_WIN
#define QV_SKIP_SESSION_HUB_ABORT_UNDER_WINE() GTEST_SKIP() << "Wine does not report a TCP reset to a reading socket"
#else
#define QV_SKIP_SESSION_HUB_ABORT_UNDER_WINE() static_cast<void>(0)
#endif

TEST(OperatorController, ASessionHubCutRejoinsAndKeepsWhatRuns) {
  QV_SKIP_SESSION_HUB_ABORT_UNDER_WINE();
  QTemporaryDir dir;
  Fixture f(recordingInto(dir.path()));
  f.connect();
  f.join();
  test::await(f.controller.toggleRecording());
  HubConnection* relay = OperatorControllerParts::link(f.controller).relayHub();

  f.server.last(kSession)->socket->abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "JoinSession") == 1; }, 3000));
  EXPECT_EQ(f.server.invocations(kSession).back().second, Json::parse(R"(["S1"])"));
  // The server's answer to the re-join starts nothing again.
  f.server.invoke(kSession, "JoinedSession", args({Json{{"sessionCode", "S1"}}}));
  QTest::qWait(150);
  EXPECT_EQ(count(f.server, kRelay, "JoinRelay"), 1);
  EXPECT_EQ(OperatorControllerParts::link(f.controller).relayHub(), relay);
  EXPECT_TRUE(f.controller.isRecording());
  EXPECT_TRUE(f.controller.transfers().clipboard()->isRunning());

  // Later session events arrive on the new socket.
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.controller.sessionCode(); }, 3000));
  EXPECT_EQ(f.controller.status(), OperatorStatus::sessionEnded);
}

TEST(OperatorController, WhyASessionOrRequestEndedIsKept) {
  QV_SKIP_SESSION_HUB_ABORT_UNDER_WINE();
  {
    Fixture f;
    f.connect();
    f.join();
    f.server.invoke(kSession, "AccessRevoked");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.controller.sessionCode(); }, 3000));
    EXPECT_EQ(f.controller.status(), OperatorStatus::accessRevoked);
    f.controller.requestAccess("d1");  // a new request replaces the notice
    EXPECT_EQ(f.controller.status(), OperatorStatus::waitingForCustomer);

    // The session hub drops while the request waits: its grant could be lost, so it is cleared.
    f.server.last(kSession)->socket->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.status() == OperatorStatus::requestLost; }, 3000));
    EXPECT_FALSE(f.controller.pendingDeviceId());
  }
  {
    Fixture f;
    f.connect();
    f.join();
    test::await(f.controller.leaveSession());
    EXPECT_EQ(f.controller.status(), OperatorStatus::none);  // the operator's own leave needs no notice
  }
}

TEST(OperatorController, AFileWhoseChunksCannotBeSentFails) {
  QTemporaryDir dir;
  Fixture f;
  f.connect();
  f.join();
  QFile file(dir.filePath("big.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(8 * FileSender::kChunkSize, 'x'));
  file.close();
  // The relay's socket is gone before the chunks go out, and does not come back.
  f.server.handshakeByPath[kRelay] = QString();
  f.server.last(kRelay)->socket->abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.connState() == OperatorConnState::connecting; }, 3000));
  test::await(f.controller.sendFile(file.fileName()));
  EXPECT_EQ(f.controller.transfers().sendState(), SendState::failed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "LogFileTransfer") == 1; }, 2000));
  EXPECT_EQ(f.server.invocations(kSession).back().second[4], false);
}

TEST(OperatorController, RelayCarriesFilesAndClipboardBothWays) {
  QTemporaryDir dir;
  QString clipboardText;
  OperatorControllerOptions options = fastOptions();
  options.downloadsFolder = dir.filePath("downloads");
  options.recordingsFolder = dir.filePath("recordings");
  options.clipboard.pollInterval = 20ms;
  options.clipboard.readText = [&] { return clipboardText; };
  options.clipboard.writeText = [&](const QString& t) { clipboardText = t; };
  Fixture f(options);
  f.connect();
  f.join();

  // Clipboard: a local copy goes out once; the host's text lands locally and is not echoed.
  clipboardText = "از اپراتور";
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendClipboard") == 1; }, 2000));
  const auto sentClip = QByteArray::fromBase64(QByteArray::fromStdString(f.server.invocations(kRelay).back().second[1].get<std::string>()));
  EXPECT_EQ(ClipboardCodec::decode(sentClip).text, "از اپراتور");
  f.server.invoke(kRelay, "ReceiveClipboard",
                  args({ClipboardCodec::encode({ClipboardContentType::text, "from host"}).toBase64().toStdString()}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboardText == "from host"; }, 2000));
  QTest::qWait(100);
  EXPECT_EQ(count(f.server, kRelay, "SendClipboard"), 1);

  // Sending a file: offer, chunks, complete, then the log entry and the status text.
  QFile file(dir.filePath("report.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(65537, 'x'));
  file.close();
  test::await(f.controller.sendFile(file.fileName()));
  EXPECT_EQ(f.controller.transfers().sendState(), SendState::sent);
  EXPECT_EQ(f.controller.transfers().sentFileName(), QString("report.bin"));
  EXPECT_FALSE(f.controller.transfers().sendProgress());
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kSession, "LogFileTransfer") == 1; }, 2000));
  EXPECT_EQ(f.server.invocations(kSession).back().second, Json::parse(R"(["S1","report.bin",65537,"ToHost",true])"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendFileChunk") == 4; }, 2000));

  // Receiving: the file lands in the downloads folder; a transfer left open at the session's end
  // is deleted.
  const auto deliver = [&](const FileMessage& m) {
    f.server.invoke(kRelay, "ReceiveFileChunk", args({FileTransferCodec::encode(m).toBase64().toStdString()}));
  };
  deliver(FileMessage::offer(FileDirection::toClient, "a:b?.txt", 5, "t1"));
  deliver(FileMessage::chunk("t1", 0, "hello"));
  deliver(FileMessage::complete("t1"));
  deliver(FileMessage::offer(FileDirection::toClient, "partial.txt", 10, "t2"));
  deliver(FileMessage::chunk("t2", 0, "half"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.transfers().lastReceived() == QString("a_b_.txt"); }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.transfers().fileReceiver().incoming().size() == 1; }, 2000));
  QFile received(dir.filePath("downloads/a_b_.txt"));
  ASSERT_TRUE(received.open(QIODevice::ReadOnly));
  EXPECT_EQ(received.readAll(), "hello");
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.controller.sessionCode(); }, 2000));
  EXPECT_FALSE(QFile::exists(dir.filePath("downloads/partial.txt")));
  EXPECT_FALSE(f.controller.transfers().clipboard()->isRunning());
  EXPECT_FALSE(f.controller.transfers().hasFileSender());
}

TEST(OperatorController, RecordingKeepsEveryArrivingFrame) {
  QTemporaryDir dir;
  Fixture f(recordingInto(dir.path()));
  f.connect();
  f.join();
  test::await(f.controller.toggleRecording());
  ASSERT_TRUE(f.controller.isRecording());
  const QByteArray bad("not a frame");
  f.sendFrame(bad);
  f.sendFrame(frame(3, false, 10, 10, {}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.recordedFrames() == 2; }, 2000));
  test::await(f.controller.toggleRecording());
  EXPECT_FALSE(f.controller.isRecording());
  const QStringList files = QDir(dir.path()).entryList({"*.qvrec"});
  ASSERT_EQ(files.size(), 1);
  QFile file(dir.filePath(files.first()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray content = file.readAll();
  EXPECT_TRUE(content.startsWith("QVR1"));
  EXPECT_EQ(content.mid(4, 4), QByteArray("\x0b\0\0\0", 4));
  EXPECT_EQ(content.mid(8, bad.size()), bad);
}

// The host's H.264 encoder sends key frames only when asked (or at a change of scene), and a
// player seeks from the last one: while such a session records, one is asked for now and then.
TEST(OperatorController, RecordingAnH264SessionAsksForKeyFramesNowAndThen) {
  QTemporaryDir dir;
  OperatorControllerOptions options = recordingInto(dir.path());
  options.recordingKeyFrameInterval = 100ms;
  options.keyFrameRequestInterval = 20ms;
  Fixture f(options);
  f.connect();
  f.join();
  const auto asks = [&] { return count(f.server, kSession, "SetQuality"); };
  f.sendFrame(frame(3, false, 10, 10, {}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(f.controller).lastCodec() == FrameCodec::jpeg; }, 2000));
  test::await(f.controller.toggleRecording());
  ASSERT_TRUE(QTest::qWaitFor([&] { return asks() == 1; }, 2000));  // the whole picture a recording starts on
  // Picture frames: the player needs no more of them.
  QTest::qWait(400);
  EXPECT_EQ(asks(), 1);

  f.sendFrame(frame(2, false, 10, 10, {{0, 0, 10, 10, QByteArray("\0\0\0\1\x41", 5)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return asks() >= 3; }, 3000));
  EXPECT_EQ(f.server.invocations(kSession).back().second.dump(), R"(["S1","Auto"])");  // the quality as it was

  test::await(f.controller.toggleRecording());
  QTest::qWait(100);  // an ask coalesced before the stop may still go
  const int stopped = asks();
  QTest::qWait(400);
  EXPECT_EQ(asks(), stopped);
}

// The host is asked for a whole picture from many places (a relay back, a recording's start, an
// overfull queue): however many ask, it hears at most one a second, and the last ask is not lost.
TEST(OperatorController, KeyFrameRequestsAreOneASecondAndCoalesced) {
  Fixture f;
  f.connect();
  f.controller.requestKeyFrame();  // outside a session: nothing to ask
  f.join();
  const auto asks = [&] { return count(f.server, kSession, "SetQuality"); };
  for (int i = 0; i < 5; ++i) f.controller.requestKeyFrame();
  ASSERT_TRUE(QTest::qWaitFor([&] { return asks() == 1; }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return asks() == 2; }, 3000));  // the four others, as one
  QTest::qWait(1200);
  EXPECT_EQ(asks(), 2);
  EXPECT_EQ(f.server.invocations(kSession).back().second, Json::parse(R"(["S1","Auto"])"));
}

TEST(OperatorController, ARecordingThatCannotStartSaysWhy) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("not a folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Fixture f(recordingInto(blocker.fileName()));  // the recordings folder is a file
  f.connect();
  f.join();
  QSignalSpy changed(&f.controller, &OperatorController::recordingChanged);
  QSignalSpy failed(&f.controller.recording(), &RecordingService::failed);
  test::await(f.controller.toggleRecording());  // does not throw
  EXPECT_FALSE(f.controller.isRecording());
  EXPECT_EQ(failed.count(), 1);
  EXPECT_GE(changed.count(), 1);
  ASSERT_TRUE(f.controller.recording().lastError());
  EXPECT_FALSE(f.controller.recording().lastError()->isEmpty());
  QTest::qWait(100);
  EXPECT_EQ(count(f.server, kSession, "SetQuality"), 0);  // no key frame for a recording that is not
}

TEST(OperatorController, SignOutForgetsThePendingRequest) {
  Fixture f;
  f.connect();
  f.controller.requestAccess("d1");
  QSignalSpy requests(&f.controller, &OperatorController::requestChanged);
  test::await(f.controller.disconnect());
  EXPECT_FALSE(f.controller.pendingDeviceId());
  EXPECT_EQ(f.controller.status(), OperatorStatus::none);
  EXPECT_EQ(requests.count(), 1);
  // The next sign-in starts with no request: a grant for the old device joins nothing.
  f.connect();
  f.server.invoke(kSession, "HostGrantedAccess", args({Json{{"deviceId", "d1"}, {"sessionCode", "S1"}}}));
  QTest::qWait(150);
  EXPECT_EQ(count(f.server, kSession, "JoinSession"), 0);
}

TEST(OperatorController, DisconnectDuringConnectStopsEverything) {
  test::FakeHubServer server;
  server.handshakeByPath[kSession] = QString();  // the session hub never answers
  OperatorController controller(AppConfig(server.baseUrl()), [] { return QString(); }, fastOptions());
  bool done = false;
  auto run = [](OperatorController* c, bool* d) -> QCoro::Task<> {
    co_await c->connect();
    *d = true;
  };
  run(&controller, &done);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.last(kSession) != nullptr; }, 3000));
  test::await(controller.disconnect());
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 3000));
  EXPECT_EQ(controller.connState(), OperatorConnState::offline);
  EXPECT_EQ(controller.status(), OperatorStatus::none);  // a deliberate disconnect is no connection failure
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.disconnects == int(server.clients.size()); }, 3000));
  QTest::qWait(150);
  EXPECT_EQ(server.clients.size(), 2u);
  EXPECT_EQ(OperatorControllerParts::link(controller).presenceHub(), nullptr);
  EXPECT_EQ(OperatorControllerParts::link(controller).sessionHub(), nullptr);
}

TEST(OperatorController, MonitorCountIsBoundedAndChatReachesTheScreens) {
  Fixture f;
  f.connect();
  f.controller.requestAccess("d1");
  f.join();
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":1000000})")}));
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":64})")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.monitorCount() == 64; }, 2000));
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":65})")}));

  // The bounds of the kept chat are the chat's own (session_parts_test); here: it arrives, cut.
  QSignalSpy chat(&f.controller, &OperatorController::chatChanged);
  f.server.invoke(kSession, "ChatMessageReceived",
                  args({Json{{"message", std::string(OperatorController::kMaxChatMessageLength + 10, 'w')}}}));
  f.server.invoke(kSession, "ChatMessageReceived", args({"not an object"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller.chatReceived() == 1; }, 2000));
  EXPECT_EQ(f.controller.monitorCount(), 64);
  EXPECT_EQ(f.controller.chat().first().text.size(), OperatorController::kMaxChatMessageLength + 1);
  QTest::qWait(100);
  EXPECT_EQ(chat.count(), 1);
}
