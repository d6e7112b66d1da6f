// Faults on purpose: cut hub sockets, refused upgrades, forgotten sessions, and what a console
// that comes back after them finds.
#include <gtest/gtest.h>

#include "codecs/frame_codec.h"
#include "codecs/input_codec.h"
#include "dev_server.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// The is_object() test comes first because value() throws on anything that is not an object; a
// record without a type counts as 0.
bool closeMessageAmong(const std::vector<Json>& records) {
  return std::any_of(records.begin(), records.end(),
                     [](const Json& r) { return r.is_object() && r.value("type", 0) == 7; });
}

// Keeps the event loop running while it waits, and returns false if the socket is still up after 5
// seconds.
bool waitUntilClosed(RawHubClient& client) {
  return QTest::qWaitFor([&] { return client.socket.state() == QAbstractSocket::UnconnectedState; },
                         5'000);
}

// Gives each test a fresh server with one simulated host and two signed-in operators. joinBoth()
// opens the session hub first, because the code it stores in _code is what joinRelay() and the
// frame helpers then send.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevServerOptions options;
    options.accounts = {Account{QStringLiteral("sara"), QStringLiteral("pw1"), QString(), 7},
                        Account{QStringLiteral("omid"), QStringLiteral("pw2"), QString(), 8}};
    options.hosts = demoHostSpecs(1);
    options.grantDelayMs = 10;
    options.chatReplyDelayMs = 10;
    options.screenSize = QSize(320, 180);
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    _sara = signIn(_server->baseUrl(), R"({"username":"sara","password":"pw1"})");
    _omid = signIn(_server->baseUrl(), R"({"username":"omid","password":"pw2"})");
    _host = _server->host(QStringLiteral("sim-host-1"));
  }

  QString url(const char* hub, const QString& token) const {
    return wsUrl(_server->baseUrl(), QStringLiteral("/hubs/") + QLatin1String(hub), token);
  }

  // Sara's session on the host, joined on both hubs, with its first frame acknowledged.
  void joinBoth(RawHubClient& session, RawHubClient& relay) {
    ASSERT_TRUE(session.connectHub(url("session", _sara)));
    _code = requestAndJoin(session, "sim-host-1");
    ASSERT_FALSE(_code.empty());
    ASSERT_TRUE(session.waitFor("JoinedSession").has_value());
    joinRelay(relay);
  }

  // Relies on _code, so a session must exist. It insists on a key frame, so it does not suit a
  // rejoin while key frames on join are turned off.
  void joinRelay(RawHubClient& relay) {
    ASSERT_TRUE(relay.connectHub(url("relay", _sara)));
    relay.invoke("JoinRelay", Json::array({_code}));
    ASSERT_TRUE(nextFrame(relay).keyFrame);
  }

  // Takes the next frame, acknowledges it and decodes the Base64 payload. On a timeout it records
  // a failure and returns a default frame, so the caller's own check runs on an empty value.
  qv::ScreenFrame nextFrame(RawHubClient& relay) {
    const auto frame = relay.waitFor("ReceiveFrame");
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    relay.invoke("SendFrameAck", Json::array({_code}));
    return qv::FrameCodecCodec::decode(
        QByteArray::fromBase64(QByteArray::fromStdString((*frame)[0].get<std::string>())));
  }

  // Moving the pointer changes the drawn picture, which is how these tests get the host to send
  // another frame. Calls in a row use different x values so that the picture differs.
  void moveThePointer(RawHubClient& relay, double x) {
    relay.invoke(
        "SendInput",
        Json::array(
            {_code,
             qv::InputCodec::encode({qv::InputType::mouseMove, x, 0.5}).toBase64().toStdString()}));
  }

  std::unique_ptr<DevServer> _server;
  QString _sara, _omid;
  SimulatedHost* _host = nullptr;
  std::string _code;
};

// Runs the same cut on each hub kind, first for one operator, then for everybody. Each round
// watches three clients, to show that the cut takes the chosen socket but spares the other
// operator and the same operator's socket on another hub.
TEST_F(FaultsTest, ACutDropsTheChosenHubSocketsWithoutACloseMessage) {
  const struct {
    HubKind kind;
    const char* path;
  } hubs[] = {
      {HubKind::presence, "presence"}, {HubKind::session, "session"}, {HubKind::relay, "relay"}};
  for (const auto& hub : hubs) {
    SCOPED_TRACE(hub.path);
    // The round before left a client on another hub, whose closing may still be under way; the cut
    // counts of 1 below hold only from an empty hub.
    ASSERT_TRUE(QTest::qWaitFor([&] { return _server->hubClientCount(hub.kind) == 0; }, 5'000));
    RawHubClient saras, omids, sarasOtherHub;
    ASSERT_TRUE(saras.connectHub(url(hub.path, _sara)));
    ASSERT_TRUE(omids.connectHub(url(hub.path, _omid)));
    // A hub other than the one being cut: relay for the first two rounds, session for the last.
    ASSERT_TRUE(
        sarasOtherHub.connectHub(url(hub.kind == HubKind::relay ? "session" : "relay", _sara)));

    EXPECT_EQ(_server->cutConsoleSockets(hub.kind, QStringLiteral("sara")), 1);
    EXPECT_TRUE(waitUntilClosed(saras));
    EXPECT_FALSE(closeMessageAmong(saras.records));
    EXPECT_EQ(omids.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(sarasOtherHub.socket.state(), QAbstractSocket::ConnectedState);

    EXPECT_EQ(_server->cutConsoleSockets(hub.kind), 1);  // everyone's: Omid's is left
    EXPECT_TRUE(waitUntilClosed(omids));
    EXPECT_FALSE(closeMessageAmong(omids.records));
    EXPECT_EQ(sarasOtherHub.socket.state(), QAbstractSocket::ConnectedState);
  }
}

// Cuts only the relay and joins it again while the session hub stays up. The count taken before
// the cut must grow by exactly one, for the key frame that opens the new stream, and the next
// frame is a change again.
TEST_F(FaultsTest, ARelayThatComesBackAfterACutGetsFramesAgainFromAKeyFrame) {
  RawHubClient session, relay;
  joinBoth(session, relay);
  const int keyFrames = _host->keyFramesSent();
  _server->cutConsoleSockets(HubKind::relay);
  ASSERT_TRUE(waitUntilClosed(relay));

  RawHubClient again;
  joinRelay(again);  // its first frame is a key frame
  EXPECT_EQ(_host->keyFramesSent(), keyFrames + 1);
  moveThePointer(again, 0.8);
  EXPECT_FALSE(nextFrame(again).keyFrame);
  EXPECT_EQ(_server->sessionCodes(), QStringList{QString::fromStdString(_code)});
  session.invoke("SendChatMessage", Json::array({_code, "still there?"}));
  EXPECT_TRUE(session.waitFor("ChatMessageReceived").has_value());
}

// A host that does not restart on JoinRelay: the console that comes back gets only changes
// until it sets the quality again, which brings a key frame (the same quality too).
TEST_F(FaultsTest, WithoutAKeyFrameOnJoinARejoinedRelayGetsOneOnlyForARepeatedQuality) {
  RawHubClient session, relay;
  joinBoth(session, relay);  // the session's first stream still starts with a key frame
  const QString admin = _server->baseUrl() + QStringLiteral("/admin/relay/key-frame-on-join");
  EXPECT_EQ(httpPost(admin, R"({"enabled":"no"})").status, 400);
  ASSERT_EQ(httpPost(admin, R"({"enabled":false})").status, 204);
  EXPECT_FALSE(_host->keyFrameOnRelayJoin);
  // Read after the first stream has had its key frame, so a later one shows as a difference.
  const int keyFrames = _host->keyFramesSent();
  _server->cutConsoleSockets(HubKind::relay);
  ASSERT_TRUE(waitUntilClosed(relay));

  RawHubClient again;
  // joinRelay() would insist on a key frame here, so the join is done by hand.
  ASSERT_TRUE(again.connectHub(url("relay", _sara)));
  again.invoke("JoinRelay", Json::array({_code}));
  moveThePointer(again, 0.7);
  EXPECT_FALSE(nextFrame(again).keyFrame);
  moveThePointer(again, 0.2);
  EXPECT_FALSE(nextFrame(again).keyFrame);
  EXPECT_EQ(_host->keyFramesSent(), keyFrames);

  // Sends the quality already in force, so that a change of quality cannot account for the key
  // frame.
  session.invoke("SetQuality", Json::array({_code, _host->quality().toStdString()}));
  EXPECT_TRUE(nextFrame(again).keyFrame);
  EXPECT_EQ(_host->keyFramesSent(), keyFrames + 1);

  // Lifted, a join starts with a key frame again; a host added later follows the server.
  ASSERT_EQ(httpPost(admin, R"({"enabled":true})").status, 204);
  _server->cutConsoleSockets(HubKind::relay);
  ASSERT_TRUE(waitUntilClosed(again));
  RawHubClient third;
  joinRelay(third);
  // Set before the host is added: addHost() has to pass the server's present setting on to it.
  _server->setKeyFrameOnRelayJoin(false);
  SimulatedHostSpec later;
  later.deviceId = QStringLiteral("sim-host-9");
  _server->addHost(later);
  EXPECT_FALSE(_server->host(QStringLiteral("sim-host-9"))->keyFrameOnRelayJoin);
}

// Replaces the session hub's socket while the relay stays connected. Joining with the old code
// must bring back the same session and a monitor list, leave the host on the same code, and cause
// no key frame on the stream.
TEST_F(FaultsTest, ASessionHubThatComesBackRejoinsTheSameSessionAndStream) {
  RawHubClient session, relay;
  joinBoth(session, relay);
  const int keyFrames = _host->keyFramesSent();
  _server->cutConsoleSockets(HubKind::session);
  ASSERT_TRUE(waitUntilClosed(session));

  RawHubClient again;
  ASSERT_TRUE(again.connectHub(url("session", _sara)));
  again.invoke("JoinSession", Json::array({_code}));
  const auto joined = again.waitFor("JoinedSession");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ((*joined)[0]["sessionCode"], _code);
  EXPECT_TRUE(again.waitFor("MonitorsAvailable").has_value());
  EXPECT_EQ(_server->sessionCodes(), QStringList{QString::fromStdString(_code)});
  EXPECT_EQ(_host->sessionCode(), QString::fromStdString(_code));

  // The stream went on untouched: changes, no new key frame.
  moveThePointer(relay, 0.3);
  EXPECT_FALSE(nextFrame(relay).keyFrame);
  EXPECT_EQ(_host->keyFramesSent(), keyFrames);

  // What the session later says reaches the console that came back.
  ASSERT_TRUE(_server->endSession(QString::fromStdString(_code)));
  EXPECT_TRUE(again.waitFor("SessionEnded").has_value());
}

// Runs twice, with the sockets cut and with them kept, since a console can meet a lost session
// either way. In both cases the server and the host drop the code at once and stay silent; only a
// later JoinSession is answered.
TEST_F(FaultsTest, AForgottenSessionIsGoneAndJoiningItAgainIsAnsweredWithSessionEnded) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "sockets cut" : "sockets kept");
    RawHubClient session, relay;
    joinBoth(session, relay);
    ASSERT_TRUE(_server->forgetSession(QString::fromStdString(_code), cut));
    EXPECT_FALSE(_server->forgetSession(QString::fromStdString(_code), cut));
    EXPECT_TRUE(_server->sessionCodes().isEmpty());
    EXPECT_FALSE(_host->sessionCode().has_value());
    EXPECT_FALSE(_host->streaming());
    if (cut) {
      EXPECT_TRUE(waitUntilClosed(session));
      EXPECT_TRUE(waitUntilClosed(relay));
    }
    EXPECT_FALSE(session.receivedWithin("SessionEnded", 200));  // a lost session says nothing

    RawHubClient newSession, newRelay;
    // With the sockets cut the old clients are dead, so the rejoin goes through new ones;
    // otherwise it uses the same sockets.
    RawHubClient& sessionHub = cut ? newSession : session;
    RawHubClient& relayHub = cut ? newRelay : relay;
    if (cut) {
      ASSERT_TRUE(newSession.connectHub(url("session", _sara)));
      ASSERT_TRUE(newRelay.connectHub(url("relay", _sara)));
    }
    // Drops what was recorded before the session was forgotten, so that no earlier frame passes
    // for an answer to the JoinRelay below.
    relayHub.records.clear();
    sessionHub.invoke("JoinSession", Json::array({_code}));
    relayHub.invoke("JoinRelay", Json::array({_code}));
    const auto ended = sessionHub.waitFor("SessionEnded");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)[0]["sessionCode"], _code);
    EXPECT_FALSE(relayHub.receivedWithin("ReceiveFrame", 300));  // an unknown relay join: nothing
  }
}

// The second operator gets the same reply as for an unknown code, so the answer does not reveal
// that the session exists. The owner must hear nothing and keep the session.
TEST_F(FaultsTest, AnotherOperatorsCodeIsAnsweredLikeAnUnknownOneAndTheSessionGoesOn) {
  RawHubClient session, relay;
  joinBoth(session, relay);
  RawHubClient intruder;
  ASSERT_TRUE(intruder.connectHub(url("session", _omid)));
  intruder.invoke("JoinSession", Json::array({_code}));
  EXPECT_TRUE(intruder.waitFor("SessionEnded").has_value());
  EXPECT_FALSE(session.receivedWithin("SessionEnded", 200));
  EXPECT_EQ(_server->sessionCodes(), QStringList{QString::fromStdString(_code)});
}

// Goes through a refusal period three ways: in force, lifted early by a zero duration, and run out
// by itself. Sign-in over plain HTTP has to work during the first.
TEST_F(FaultsTest, RefusedUpgradesLoseTheirConnectionWhileRestAnswers) {
  _server->refuseUpgradesFor(std::chrono::minutes(1));
  RawHubClient refused;
  refused.socket.open(QUrl(url("presence", _sara)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return _server->refusedUpgrades() == 1; }, 5'000));
  EXPECT_TRUE(waitUntilClosed(refused));
  EXPECT_FALSE(signIn(_server->baseUrl(), R"({"username":"omid","password":"pw2"})").isEmpty());

  _server->refuseUpgradesFor(std::chrono::milliseconds(0));  // lifted
  RawHubClient served;
  EXPECT_TRUE(served.connectHub(url("presence", _sara)));

  _server->refuseUpgradesFor(std::chrono::milliseconds(200));  // lapses on its own
  EXPECT_TRUE(_server->refusingUpgrades());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_server->refusingUpgrades(); }, 2'000));
  RawHubClient later;
  EXPECT_TRUE(later.connectHub(url("presence", _sara)));
  // Neither of the two later connections was refused, so the count stays where the first one left
  // it.
  EXPECT_EQ(_server->refusedUpgrades(), 1);
}

// Reaches the faults over HTTP and checks the status codes too: 200 comes with a count, 204 means
// done, 400 a bad body and 404 an unknown hub or session.
TEST_F(FaultsTest, EachFaultCanBeCalledThroughTheAdminEndpoint) {
  RawHubClient session, relay;
  joinBoth(session, relay);
  const QString base = _server->baseUrl() + QStringLiteral("/admin/");

  HttpResult result = httpPost(base + "hubs/relay/cut", R"({"username":"sara"})");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(Json::parse(result.body.toStdString())["cut"], 1);
  EXPECT_TRUE(waitUntilClosed(relay));
  EXPECT_EQ(Json::parse(httpPost(base + "hubs/presence/cut", "{}").body.toStdString())["cut"], 0);
  EXPECT_EQ(httpPost(base + "hubs/other/cut", "{}").status, 404);
  EXPECT_EQ(httpPost(base + "hubs/session/cut", R"({"username":7})").status, 400);

  EXPECT_EQ(httpPost(base + "upgrades/refuse", R"({"seconds":30})").status, 204);
  EXPECT_TRUE(_server->refusingUpgrades());
  EXPECT_EQ(httpPost(base + "upgrades/refuse", R"({"seconds":0})").status, 204);
  EXPECT_FALSE(_server->refusingUpgrades());
  // The duration must be present, a number and not negative, inside an object; each body breaks
  // one of these.
  for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"seconds":-1})"),
                                 QByteArray(R"({"seconds":"10"})"), QByteArray("[10]")}) {
    EXPECT_EQ(httpPost(base + "upgrades/refuse", body).status, 400) << body.toStdString();
  }

  const QString forget = QStringLiteral("sessions/%1/forget").arg(QString::fromStdString(_code));
  // The order matters: the refused request must leave the session for the second one to forget,
  // and the third then finds nothing.
  EXPECT_EQ(httpPost(base + forget, R"({"cut":"yes"})").status, 400);
  EXPECT_EQ(httpPost(base + forget, R"({"cut":false})").status, 204);
  EXPECT_EQ(httpPost(base + forget, "{}").status, 404);
  EXPECT_TRUE(_server->sessionCodes().isEmpty());
  EXPECT_EQ(session.socket.state(), QAbstractSocket::ConnectedState);
}

}  // namespace
