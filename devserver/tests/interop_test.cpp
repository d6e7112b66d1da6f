// The console's own hub client against the development server: what the console will meet.
#include <gtest/gtest.h>

#include "codecs/input_codec.h"
#include "dev_server.h"
#include "qcoro_wait.h"
#include "signalr/hub_connection.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// Walks the console's path in order: presence lists the hosts, session asks for access and joins,
// relay carries frames one way and input the other. The last part repeats the presence connection
// with an empty token and expects it to fail.
TEST(InteropTest, ConsoleHubClientRegistersJoinsAndIsRefusedWithoutAToken) {
  DevServerOptions options = defaultDemoOptions(2);
  options.grantDelayMs = 10;
  options.screenSize = QSize(256, 144);
  DevServer server(options);
  ASSERT_TRUE(server.listen());
  const QString token = signInAsDemo(server.baseUrl());
  ASSERT_FALSE(token.isEmpty());
  const QString wsBase =
      QString(server.baseUrl()).replace(QStringLiteral("http://"), QStringLiteral("ws://"));

  qv::HubConnection presence(wsBase + QStringLiteral("/hubs/presence"), [token] { return token; });
  // No list can have -1 entries, so reaching 2 proves that a HostListUpdated arrived.
  int hostCount = -1;
  presence.on(QStringLiteral("HostListUpdated"),
              [&](const Json& args) { hostCount = static_cast<int>(args[0].size()); });
  qv::test::await(presence.start());
  presence.send(QStringLiteral("RegisterOperator"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hostCount == 2; }, 5'000));

  qv::HubConnection session(wsBase + QStringLiteral("/hubs/session"), [token] { return token; });
  qv::HubConnection relay(wsBase + QStringLiteral("/hubs/relay"), [token] { return token; });
  QString code;
  int monitors = 0;
  int frames = 0;
  // Handlers are set before start(), as the grant may follow the request after only 10 ms. Joining
  // happens inside the grant's handler, while the code is kept from JoinedSession.
  session.on(QStringLiteral("HostGrantedAccess"), [&](const Json& args) {
    session.send(QStringLiteral("JoinSession"), Json::array({args[0]["sessionCode"]}));
  });
  session.on(QStringLiteral("JoinedSession"),
             [&](const Json& args) { code = QString::fromStdString(args[0]["sessionCode"]); });
  session.on(QStringLiteral("MonitorsAvailable"),
             [&](const Json& args) { monitors = args[0]["count"]; });
  relay.on(QStringLiteral("ReceiveFrame"), [&](const Json&) {
    ++frames;
    relay.send(QStringLiteral("SendFrameAck"), Json::array({code.toStdString()}));
  });
  qv::test::await(session.start());
  session.send(QStringLiteral("RequestAccess"), Json::array({"sim-host-1"}));
  // The relay handler and the calls below use the code, so the relay starts after it is known.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !code.isEmpty() && monitors == 2; }, 5'000));
  qv::test::await(relay.start());
  relay.send(QStringLiteral("JoinRelay"), Json::array({code.toStdString()}));
  relay.send(QStringLiteral("SendInput"),
             Json::array({code.toStdString(),
                          qv::hubBytes(qv::InputCodec::encode(
                              {qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, 'q'}))}));
  // A single frame could be just the picture that opens the stream.
  ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 2; }, 5'000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return server.host(QStringLiteral("sim-host-1"))->typedText() == "q"; }, 5'000));

  // The handlers write to code, monitors and frames, which are declared after the connections and
  // so destroyed before them; stopping here comes first.
  qv::test::await(relay.stop());
  qv::test::await(session.stop());
  qv::test::await(presence.stop());

  qv::HubConnection anonymous(wsBase + QStringLiteral("/hubs/presence"), [] { return QString(); });
  EXPECT_ANY_THROW(qv::test::await(anonymous.start()));
  qv::test::await(anonymous.stop());
}

}  // namespace
