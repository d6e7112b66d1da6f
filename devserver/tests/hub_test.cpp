/*
 * Runs a DevServer inside the test process and talks to it over loopback as its clients would: raw
 * HTTP, WebSocket hub connections, admin requests and STUN datagrams. A typical hub test signs in
 * for a token, connects to a hub with it, invokes methods and then waits for the pushed events.
 * What clients see is cross-checked against the server's own state, such as its session codes and
 * its simulated hosts. Client and server share one thread's event loop here, so results are
 * awaited with waitFor or qWaitFor instead of being read straight after a call.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "dev_server.h"
#include "p2p/stun_client.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// Gives each test a listening server with two accounts and two hosts, plus a token for the first
// account. Tests that need other options replace both _server and _token, since a token is
// obtained from the server instance it is used with.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { start(GrantMode::afterDelay); }

  // Can be called again inside a test to swap the server for one with another grant mode. It
  // returns void because the ASSERT macros leave the function with a plain return.
  void start(GrantMode mode) {
    // The old server is destroyed before the new one is built, so the two never exist side by
    // side.
    _server.reset();
    DevServerOptions options;
    // The ids matter later: 7 is what sara's chat messages must carry as operatorId. The second
    // account exists to play an operator who was not granted the session.
    options.accounts = {
        Account{QStringLiteral("sara"), QStringLiteral("pw1"), QStringLiteral("Sara"), 7},
        Account{QStringLiteral("omid"), QStringLiteral("pw2"), QString(), 8}};
    // The hosts differ on purpose. dev-a has two monitors, a company name and waits for access;
    // dev-b has no company name and does not wait, which lets the list tests check null and false
    // values. Tests index the pushed list in this order.
    options.hosts = {
        SimulatedHostSpec{QStringLiteral("dev-a"), QStringLiteral("C-1"),
                          QStringLiteral("شرکت الف"), QStringLiteral("Windows 11"), 2, true},
        SimulatedHostSpec{QStringLiteral("dev-b"), QStringLiteral("C-2"), std::nullopt,
                          std::nullopt, 1, false}};
    options.grantMode = mode;
    // Short delays keep the suite quick while the grant and the chat reply still arrive
    // asynchronously.
    options.grantDelayMs = 50;
    options.chatReplyDelayMs = 20;
    options.stunServer = QStringLiteral("stun:127.0.0.1:3478");
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    _token = signIn(_server->baseUrl(), R"({"username":"sara","password":"pw1"})");
    ASSERT_FALSE(_token.isEmpty());
  }

  QString url(const char* path, const QString& accessToken) const {
    return wsUrl(_server->baseUrl(), QString::fromLatin1(path), accessToken);
  }

  // Signs in, asks dev-a for access and joins the granted session; returns the session code.
  std::string joinSession(RawHubClient& session) {
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. A missing
    // grant is reported to the caller as an empty code instead.
    EXPECT_TRUE(session.connectHub(url("/hubs/session", _token)));
    session.invoke("RequestAccess", Json::array({"dev-a"}));
    const auto granted = session.waitFor("HostGrantedAccess");
    if (!granted) return {};
    EXPECT_EQ((*granted)[0]["deviceId"], "dev-a");
    const std::string code = (*granted)[0]["sessionCode"];
    // The join is only sent here. Callers wait for JoinedSession themselves, so that they can
    // inspect its contents.
    session.invoke("JoinSession", Json::array({code}));
    return code;
  }

  std::unique_ptr<DevServer> _server;
  QString _token;
};

TEST_F(HubTest, UpgradesNeedACurrentAccessTokenAndAKnownHub) {
  struct Case {
    QString target;
    QByteArray status;
  };
  // The unknown hub is tried with a valid token, so its 404 cannot be confused with the 401 for a
  // missing, wrong or empty token. The last case shows that the same request shape succeeds when
  // both parts are right.
  const Case cases[] = {
      {QStringLiteral("/hubs/presence"), "HTTP/1.1 401"},
      {QStringLiteral("/hubs/session?access_token=not-a-token"), "HTTP/1.1 401"},
      {QStringLiteral("/hubs/relay?access_token="), "HTTP/1.1 401"},
      {QStringLiteral("/hubs/other?access_token=") + _token, "HTTP/1.1 404"},
      {QStringLiteral("/hubs/presence?access_token=") + _token, "HTTP/1.1 101"},
  };
  for (const auto& c : cases) {
    // The upgrade request is written by hand so that the exact status line can be checked for each
    // target.
    const QByteArray request =
        "GET " + c.target.toUtf8() +
        " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const QByteArray answer = rawExchange(_server->port(), request, 500);
    EXPECT_TRUE(answer.startsWith(c.status))
        << c.target.toStdString() << " -> " << answer.left(40).toStdString();
  }
  RawHubClient refused;
  refused.socket.open(QUrl(url("/hubs/presence", QString())));
  // A negative check: qWaitFor returns false only after the full second has passed without a
  // connection.
  EXPECT_FALSE(QTest::qWaitFor(
      [&] { return refused.socket.state() == QAbstractSocket::ConnectedState; }, 1'000));
}

TEST_F(HubTest, HandshakeAndInvocationInOneMessageThenPingsAreIgnored) {
  RawHubClient presence;
  ASSERT_TRUE(presence.open(url("/hubs/presence", _token)));
  // Three records, each ended by the 0x1e separator, travel in one WebSocket message: the
  // handshake, a ping (type 6) and an invocation (type 1). The server has to split them and carry
  // on after the handshake. In these literals a hex digit right after \x1e would be read as part
  // of the escape; the brace that follows ends it.
  presence.sendRaw(
      QStringLiteral("{\"protocol\":\"json\",\"version\":1}\x1e{\"type\":6}\x1e"
                     "{\"type\":1,\"target\":\"RegisterOperator\",\"arguments\":[]}\x1e"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !presence.records.empty(); }, 5'000));
  // An empty object is the successful handshake answer; a refused one carries an error field.
  EXPECT_EQ(presence.records.front(), Json::object());
  const auto list = presence.waitFor("HostListUpdated");
  ASSERT_TRUE(list.has_value());
  // The event has one argument, the list itself, so [0] picks the argument and the next index
  // picks the host.
  ASSERT_EQ((*list)[0].size(), 2u);
  EXPECT_EQ((*list)[0][0],
            Json::parse(R"({"deviceId":"dev-a","customerCode":"C-1","companyName":"شرکت الف",
      "windowsVersion":"Windows 11","isWaitingForAccess":true,"activeSessionCode":null})"));
  EXPECT_EQ((*list)[0][1]["companyName"], nullptr);
  EXPECT_EQ((*list)[0][1]["isWaitingForAccess"], false);
}

TEST_F(HubTest, RefusedHandshakeAndMalformedRecordsCloseOnlyThatConnection) {
  RawHubClient wrongProtocol;
  ASSERT_TRUE(wrongProtocol.open(url("/hubs/session", _token)));
  wrongProtocol.sendRaw(QStringLiteral("{\"protocol\":\"messagepack\",\"version\":1}\x1e"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !wrongProtocol.records.empty(); }, 5'000));
  // The refusal has to be delivered as a record before the socket closes, so both are checked in
  // that order.
  EXPECT_TRUE(wrongProtocol.records.front().contains("error"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return wrongProtocol.socket.state() == QAbstractSocket::UnconnectedState; }, 5'000));

  RawHubClient broken;
  ASSERT_TRUE(broken.connectHub(url("/hubs/session", _token)));
  broken.sendRaw(QStringLiteral("{not json\x1e"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return broken.socket.state() == QAbstractSocket::UnconnectedState; }, 5'000));
  ASSERT_FALSE(broken.records.empty());
  // Type 7 is the protocol's close message. It is looked for at the back because the handshake
  // answer may come before it in the records.
  EXPECT_EQ(broken.records.back()["type"], 7);

  // A new connection to the same server still works after the two failures, which shows the damage
  // stayed with the connections that caused it.
  RawHubClient fine;
  ASSERT_TRUE(fine.connectHub(url("/hubs/presence", _token)));
  fine.invoke("RegisterOperator");
  EXPECT_TRUE(fine.waitFor("HostListUpdated").has_value());

  // Closed hub connections leave nothing behind on the server (the sign-in's keep-alive HTTP
  // connection may stay).
  fine.socket.close();
  // findChildren searches the whole object tree under the server. Sockets whose parent is an
  // HttpConnection are left out, so plain HTTP connections do not count.
  auto hubSockets = [&] {
    int n = 0;
    for (const QTcpSocket* socket : _server->findChildren<QTcpSocket*>()) {
      if (!qobject_cast<HttpConnection*>(socket->parent())) ++n;
    }
    return n;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return hubSockets() == 0; }, 5'000));
  EXPECT_EQ(_server->hubClientCount(HubKind::presence), 0);
}

TEST_F(HubTest, PresencePushesTheWholeListWhenHostsComeAndGo) {
  RawHubClient presence;
  ASSERT_TRUE(presence.connectHub(url("/hubs/presence", _token)));
  presence.invoke("RegisterOperator");
  presence.invoke("RegisterOperator");  // harmless when repeated
  // Each registration is answered with its own list. Both are taken here so that the next waitFor
  // can only return a list pushed by a host change.
  ASSERT_TRUE(presence.waitFor("HostListUpdated").has_value());
  ASSERT_TRUE(presence.waitFor("HostListUpdated").has_value());

  _server->addHost(SimulatedHostSpec{QStringLiteral("dev-c"), QStringLiteral("C-3"), std::nullopt,
                                    std::nullopt, 1, true});
  auto list = presence.waitFor("HostListUpdated");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].size(), 3u);
  // A new host goes to the end of the list, behind dev-a and dev-b, hence index 2. Removing dev-a
  // afterwards moves dev-b to index 0.
  EXPECT_EQ((*list)[0][2]["deviceId"], "dev-c");

  EXPECT_TRUE(_server->removeHost(QStringLiteral("dev-a")));
  list = presence.waitFor("HostListUpdated");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ((*list)[0].size(), 2u);
  EXPECT_EQ((*list)[0][0]["deviceId"], "dev-b");
}

// Follows one session from grant to leave, checking three views of it: the events the operator
// receives, the list on the presence hub and the state kept by the simulated host.
TEST_F(HubTest, AGrantedSessionCarriesEveryOperatorMessageToTheHost) {
  RawHubClient presence;
  ASSERT_TRUE(presence.connectHub(url("/hubs/presence", _token)));
  presence.invoke("RegisterOperator");
  // Takes the list sent on registration, so that the next one read is the push caused by the
  // grant.
  ASSERT_TRUE(presence.waitFor("HostListUpdated").has_value());

  RawHubClient session;
  const std::string code = joinSession(session);
  ASSERT_FALSE(code.empty());
  const auto joined = session.waitFor("JoinedSession");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ((*joined)[0]["sessionCode"], code);
  EXPECT_EQ((*joined)[0]["iceConfig"]["stunServers"], Json::array({"stun:127.0.0.1:3478"}));
  const auto monitors = session.waitFor("MonitorsAvailable");
  ASSERT_TRUE(monitors.has_value());
  EXPECT_EQ((*monitors)[0]["count"], 2);

  // The host list shows the host busy in this session.
  const auto list = presence.waitFor("HostListUpdated");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0][0]["activeSessionCode"], code);
  EXPECT_EQ((*list)[0][0]["isWaitingForAccess"], false);

  SimulatedHost* host = _server->host(QStringLiteral("dev-a"));
  session.invoke("SetQuality", Json::array({code, "Low"}));
  // The monitor index is sent as 1.0 to check that a whole number written as a floating-point
  // value is accepted.
  session.invoke("SetMonitor", Json::array({code, 1.0}));
  session.invoke("RequestControl", Json::array({code}));
  // ControlChanged doubles as a marker. Messages on one connection arrive in order, so once it
  // comes back the quality and monitor calls sent before it have been handled and the host can be
  // inspected.
  EXPECT_TRUE(session.waitFor("ControlChanged").has_value());
  EXPECT_EQ(host->quality(), QStringLiteral("Low"));
  EXPECT_EQ(host->monitor(), 1);
  EXPECT_EQ(host->controlRequests(), 1);
  // dev-a has two monitors, so index 5 is out of range, and Ultra is not an accepted quality. The
  // following RequestControl is again the marker, after which the earlier values 1 and Low must
  // still stand.
  session.invoke("SetMonitor", Json::array({code, 5}));  // no such monitor
  session.invoke("SetQuality", Json::array({code, "Ultra"}));
  session.invoke("RequestControl", Json::array({code}));
  ASSERT_TRUE(session.waitFor("ControlChanged").has_value());
  EXPECT_EQ(host->monitor(), 1);
  EXPECT_EQ(host->quality(), QStringLiteral("Low"));

  session.invoke("SendChatMessage", Json::array({code, "سلام، من اپراتور هستم"}));
  // The sender gets its own message back first, stamped with the account's id and username. The
  // customer's reply follows after the configured delay and is told apart by its null operatorId.
  const auto mine = session.waitFor("ChatMessageReceived");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ((*mine)[0]["operatorId"], 7);
  EXPECT_EQ((*mine)[0]["username"], "sara");
  EXPECT_EQ((*mine)[0]["message"], "سلام، من اپراتور هستم");
  const auto reply = session.waitFor("ChatMessageReceived");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE((*reply)[0]["operatorId"].is_null());
  EXPECT_FALSE((*reply)[0]["message"].get<std::string>().empty());
  EXPECT_EQ(host->chatReceived(), QStringList{QStringLiteral("سلام، من اپراتور هستم")});

  RawHubClient relay;
  ASSERT_TRUE(relay.connectHub(url("/hubs/relay", _token)));
  relay.invoke("JoinRelay", Json::array({code}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return _server->hubClientCount(HubKind::relay) == 1; }, 2'000));

  session.invoke("LeaveSession", Json::array({code}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return _server->sessionCodes().isEmpty(); }, 2'000));
  EXPECT_FALSE(host->sessionCode().has_value());
  // Updates are read in order, so this expects a single push between the grant and the leave. An
  // extra one would be read here and would still show the session code.
  const auto after = presence.waitFor("HostListUpdated");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)[0][0]["activeSessionCode"], nullptr);
}

TEST_F(HubTest, ServerEndsOrRevokesSessionsByHookAndByAdminEndpoint) {
  struct Case {
    const char* event;
    bool viaAdmin;
  };
  // Each round asks for dev-a again, so the rounds after the first also show that the previous
  // ending left the host free to grant a new session.
  for (const Case& c : {Case{"SessionEnded", false}, Case{"AccessRevoked", false},
                        Case{"SessionEnded", true}, Case{"AccessRevoked", true}}) {
    RawHubClient session;
    const std::string code = joinSession(session);
    // Waiting for the join first ensures that this connection is part of the session when it is
    // ended, and so receives the event.
    ASSERT_TRUE(session.waitFor("JoinedSession").has_value());
    const QString qcode = QString::fromStdString(code);
    const bool ended = std::string(c.event) == "SessionEnded";
    if (c.viaAdmin) {
      const QString path =
          QStringLiteral("/admin/sessions/%1/%2").arg(qcode, ended ? "end" : "revoke");
      EXPECT_EQ(httpPost(_server->baseUrl() + path, "{}").status, 204);
      EXPECT_EQ(httpPost(_server->baseUrl() + path, "{}").status, 404);  // already over
    } else {
      EXPECT_TRUE(ended ? _server->endSession(qcode) : _server->revokeAccess(qcode));
    }
    const auto event = session.waitFor(c.event);
    ASSERT_TRUE(event.has_value()) << c.event;
    EXPECT_EQ((*event)[0]["sessionCode"], code);
    EXPECT_TRUE(_server->sessionCodes().isEmpty());
  }
}

TEST_F(HubTest, SessionsAnswerOnlyTheOperatorTheyWereGrantedTo) {
  RawHubClient owner;
  const std::string code = joinSession(owner);
  ASSERT_TRUE(owner.waitFor("JoinedSession").has_value());

  const QString otherToken = signIn(_server->baseUrl(), R"({"username":"omid","password":"pw2"})");
  RawHubClient intruder;
  ASSERT_TRUE(intruder.connectHub(url("/hubs/session", otherToken)));
  // None of these calls is expected to have an effect. Refusal is shown by what stays unchanged:
  // no JoinedSession arrives, the session still exists despite the LeaveSession, and the quality
  // is still Auto, which the owner never changed.
  intruder.invoke("JoinSession", Json::array({code}));
  intruder.invoke("SetQuality", Json::array({code, "VeryLow"}));
  intruder.invoke("LeaveSession", Json::array({code}));
  RawHubClient intruderRelay;
  ASSERT_TRUE(intruderRelay.connectHub(url("/hubs/relay", otherToken)));
  intruderRelay.invoke("JoinRelay", Json::array({code}));
  EXPECT_FALSE(intruder.receivedWithin("JoinedSession", 300));
  EXPECT_EQ(_server->sessionCodes(), QStringList{QString::fromStdString(code)});
  EXPECT_EQ(_server->host(QStringLiteral("dev-a"))->quality(), QStringLiteral("Auto"));

  owner.invoke("SendChatMessage", Json::array({code, "hi"}));
  EXPECT_TRUE(owner.waitFor("ChatMessageReceived").has_value());
  // The owner has just received this message, so the session's chat works and the silence here is
  // specific to the other operator.
  EXPECT_FALSE(intruder.receivedWithin("ChatMessageReceived", 200));
}

TEST_F(HubTest, ASessionWhoseConsoleVanishesFreesItsHost) {
  _server.reset();
  DevServerOptions options = defaultDemoOptions(1);
  options.grantDelayMs = 10;
  // A session whose operator connection is gone is dropped after this time. 200 ms is far below
  // the 3 second limit of the wait further down.
  options.abandonedSessionMs = 200;
  _server = std::make_unique<DevServer>(options);
  ASSERT_TRUE(_server->listen());
  _token = signInAsDemo(_server->baseUrl());
  // Held by pointer so that the connection can be destroyed in the middle of the test.
  auto session = std::make_unique<RawHubClient>();
  ASSERT_TRUE(session->connectHub(url("/hubs/session", _token)));
  session->invoke("RequestAccess", Json::array({"sim-host-1"}));
  const auto granted = session->waitFor("HostGrantedAccess");
  ASSERT_TRUE(granted.has_value());
  session->invoke("JoinSession", Json::array({(*granted)[0]["sessionCode"]}));
  ASSERT_TRUE(session->waitFor("JoinedSession").has_value());
  session.reset();  // the console is gone, without LeaveSession
  EXPECT_TRUE(QTest::qWaitFor([&] { return _server->sessionCodes().isEmpty(); }, 3'000));
  EXPECT_FALSE(_server->host(QStringLiteral("sim-host-1"))->sessionCode().has_value());
}

TEST_F(HubTest, CustomersThatNeverAnswerOrRefuseGrantNothing) {
  for (const GrantMode mode : {GrantMode::never, GrantMode::refuse}) {
    start(mode);
    RawHubClient session;
    ASSERT_TRUE(session.connectHub(url("/hubs/session", _token)));
    session.invoke("RequestAccess", Json::array({"dev-a"}));
    // One comparison covers both modes: refuse must produce AccessDenied within 400 ms, while
    // never must stay silent for that long. Both windows are well above the 50 ms grant delay.
    EXPECT_EQ(session.receivedWithin("AccessDenied", 400), mode == GrantMode::refuse);
    EXPECT_FALSE(session.receivedWithin("HostGrantedAccess", 200));
    EXPECT_TRUE(_server->sessionCodes().isEmpty());
  }
}

TEST_F(HubTest, AdminEndpointManagesHostsAndShowsState) {
  const QString base = _server->baseUrl();
  EXPECT_EQ(httpPost(base + "/admin/hosts",
                     R"({"deviceId":"dev-z","customerCode":"C-9","monitorCount":3})")
                .status,
            201);
  // The same deviceId again is a conflict, and a body without a deviceId is a bad request. The
  // later count of three hosts, dev-a, dev-b and dev-z, confirms that neither attempt added
  // anything.
  EXPECT_EQ(httpPost(base + "/admin/hosts", R"({"deviceId":"dev-z","customerCode":"C-9"})").status,
            409);
  EXPECT_EQ(httpPost(base + "/admin/hosts", R"({"customerCode":"C-9"})").status, 400);
  ASSERT_NE(_server->host(QStringLiteral("dev-z")), nullptr);
  EXPECT_EQ(_server->host(QStringLiteral("dev-z"))->monitorCount(), 3);
  const HttpResult state = httpRequest("GET", base + "/admin/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(Json::parse(state.body.toStdString())["hosts"].size(), 3u);
  EXPECT_EQ(httpRequest("DELETE", base + "/admin/hosts/dev-z").status, 204);
  EXPECT_EQ(httpRequest("DELETE", base + "/admin/hosts/dev-z").status, 404);
}

TEST_F(HubTest, EndSessionAfterOptionEndsEverySessionOnItsOwn) {
  _server.reset();
  DevServerOptions options = defaultDemoOptions(1);
  options.grantDelayMs = 10;
  options.endSessionAfterSecs = 1;
  _server = std::make_unique<DevServer>(options);
  ASSERT_TRUE(_server->listen());
  _token = signInAsDemo(_server->baseUrl());
  RawHubClient session;
  ASSERT_TRUE(session.connectHub(url("/hubs/session", _token)));
  session.invoke("RequestAccess", Json::array({"sim-host-1"}));
  const auto granted = session.waitFor("HostGrantedAccess");
  ASSERT_TRUE(granted.has_value());
  session.invoke("JoinSession", Json::array({(*granted)[0]["sessionCode"]}));
  EXPECT_TRUE(session.waitFor("JoinedSession").has_value());
  // No client or hook ends the session here; the one-second option alone has to trigger the event
  // within the three seconds allowed.
  EXPECT_TRUE(session.waitFor("SessionEnded", 3'000).has_value());
}

}  // namespace

namespace {

TEST(StunResponderTest, AnswersBindingRequestsWithTheSendersAddress) {
  DevServerOptions options = defaultDemoOptions(0);
  // Port 0 lets the system choose a free port. The server then has to report the real number, both
  // from stunPort() and in the STUN address it puts in its options.
  options.stunPort = 0;
  DevServer server(options);
  ASSERT_TRUE(server.listen());
  ASSERT_NE(server.stunPort(), 0);
  EXPECT_EQ(server.options().stunServer,
            QStringLiteral("stun:127.0.0.1:%1").arg(server.stunPort()));

  QUdpSocket client;
  ASSERT_TRUE(client.bind(QHostAddress::LocalHost, 0));
  // The garbage goes out first, so a wrong answer to it would probably be the first datagram read
  // and fail the id check below.
  client.writeDatagram("not stun at all, just some bytes", QHostAddress::LocalHost,
                       server.stunPort());
  const QByteArray id("0123456789ab");
  client.writeDatagram(qv::StunClient::_buildBindingRequest(id), QHostAddress::LocalHost,
                       server.stunPort());
  ASSERT_TRUE(QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, 3'000));
  const QByteArray response = client.receiveDatagram().data();
  // A STUN header is 20 bytes: type, length and magic cookie take the first 8 and the 12-byte
  // transaction id fills the rest. The response must repeat the id of the request.
  EXPECT_EQ(response.mid(8, 12), id);
  const auto endpoint = qv::StunClient::parseBindingResponse(response);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->host, QStringLiteral("127.0.0.1"));
  // The reported endpoint must be the address the request came from, so the port is the one the
  // client socket was given by its bind to port 0.
  EXPECT_EQ(endpoint->port, client.localPort());
  QTest::qWait(100);
  EXPECT_FALSE(client.hasPendingDatagrams());  // the garbage got no answer
}

}  // namespace
