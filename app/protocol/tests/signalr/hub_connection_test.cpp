#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <vector>

#include "common/coroutines.h"
#include "fake_hub_server.h"
#include "qcoro_wait.h"
#include "signalr/hub_connection.h"
#include "signalr/hub_record_reader.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

using TestHub = test::FakeHubServer;

// Everything all clients wrote, in connection order.
QStringList received(const TestHub& server) {
  QStringList out;
  for (const auto& c : server.clients) out.append(c.received);
  return out;
}

QStringList queries(const TestHub& server) {
  QStringList out;
  for (const auto& c : server.clients) out.append(c.query);
  return out;
}

struct Recorder {
  std::vector<HubConnectionState> states;
  void attach(HubConnection& hub) {
    QObject::connect(&hub, &HubConnection::stateChanges, &hub,
                     [this](HubConnectionState s) { states.push_back(s); });
  }
};

HubConnectionOptions fast() {
  HubConnectionOptions o;
  o.keepAliveInterval = 40ms;
  o.reconnectDelay = 50ms;
  o.handshakeTimeout = 300ms;
  return o;
}

using S = HubConnectionState;

}  // namespace

TEST(HubConnection, HandshakeAndInvocationsInOneMessageAreDispatchedInOrder) {
  TestHub server;
  server.handshakeAnswer = QStringLiteral(
      "{}\x1e{\"type\":1,\"target\":\"First\",\"arguments\":[1,\"x\"]}\x1e"
      "{\"type\":1,\"target\":\"NoArgs\"}\x1e{\"type\":1,\"target\":\"Unknown\",\"arguments\":[]}\x1e"
      "{\"type\":6}\x1e{\"type\":3,\"invocationId\":\"1\"}\x1e");
  HubConnection hub(server.url(), [] { return QString(); });
  Recorder rec;
  rec.attach(hub);
  std::vector<std::string> calls;
  hub.on("First", [&](const Json&) { calls.push_back("replaced"); });
  hub.on("First", [&](const Json& args) { calls.push_back("First " + args.dump()); });
  hub.on("NoArgs", [&](const Json& args) { calls.push_back("NoArgs " + args.dump()); });

  test::await(hub.start());
  EXPECT_EQ(calls, (std::vector<std::string>{"First [1,\"x\"]", "NoArgs []"}));
  QTest::qWait(20);
  EXPECT_EQ(rec.states, (std::vector<S>{S::connecting, S::connected}));  // a server ping changes nothing
  EXPECT_EQ(received(server), QStringList{"{\"protocol\":\"json\",\"version\":1}\x1e"});  // no reply to pings
  EXPECT_EQ(queries(server).back(), "");  // empty token: the bare URL
  test::await(hub.stop());
}

TEST(HubConnection, RefusedHandshakeFailsStartWithTheErrorText) {
  struct Case {
    QString answer;
    std::string message;
  };
  const Case cases[] = {{"{\"error\":null}\x1e", "Handshake failed: null"},
                        {"{\"error\":\"Unsupported protocol\"}\x1e", "Handshake failed: Unsupported protocol"}};
  for (const Case& c : cases) {
    TestHub server;
    server.handshakeAnswer = c.answer;
    HubConnection hub(server.url(), [] { return QString("t"); }, fast());
    try {
      test::await(hub.start());
      ADD_FAILURE() << "start succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    test::await(hub.stop());
  }
}

TEST(HubConnection, CloseMessageReconnectsWithAFreshToken) {
  TestHub server;
  int tokenCalls = 0;
  HubConnection hub(server.url(), [&] { return QStringLiteral("token %1/é").arg(++tokenCalls); }, fast());
  Recorder rec;
  rec.attach(hub);
  test::await(hub.start());
  server.last()->socket->sendTextMessage(QStringLiteral("{\"type\":7,\"error\":\"bye\"}\x1e"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rec.states.size() >= 5; }, 3000));
  EXPECT_EQ(rec.states, (std::vector<S>{S::connecting, S::connected, S::reconnecting, S::connecting, S::connected}));
  EXPECT_EQ(tokenCalls, 2);
  ASSERT_EQ(queries(server).size(), 2);
  EXPECT_EQ(queries(server)[0], "access_token=token+1%2F%C3%A9");
  EXPECT_EQ(queries(server)[1], "access_token=token+2%2F%C3%A9");
  test::await(hub.stop());
}

TEST(HubConnection, ServerDropLeadsToReconnectionAndHandlersSurvive) {
  TestHub server;
  HubConnection hub(server.url(), [] { return QString("t"); }, fast());
  Recorder rec;
  rec.attach(hub);
  int hellos = 0;
  hub.on("Hello", [&](const Json&) { ++hellos; });
  test::await(hub.start());
  server.last()->socket->abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.clients.size() == 2 && rec.states.size() >= 5; }, 3000));
  server.last()->socket->sendTextMessage(QStringLiteral("{\"type\":1,\"target\":\"Hello\"}\x1e"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hellos == 1; }, 2000));
  test::await(hub.stop());
}

// A sender of bulk data waits until the socket has written what it holds; the wait ends with an
// error, never silently, when the connection goes meanwhile or is not there at all.
TEST(HubConnection, DrainedWaitsForTheSocketAndFailsWhenTheConnectionGoes) {
  TestHub server;
  HubConnection hub(server.url(), [] { return QString("t"); }, fast());
  EXPECT_THROW(test::await(hub.drained(1)), std::runtime_error);  // no socket yet
  test::await(hub.start());
  ASSERT_TRUE(hub.send("Bulk", Json::array({std::string(256 * 1024, 'x')})));
  test::await(hub.drained(1));
  EXPECT_EQ(hub.bytesToWrite(), 0);

  ASSERT_TRUE(hub.send("Bulk", Json::array({std::string(16 * 1024 * 1024, 'y')})));
  ASSERT_GT(hub.bytesToWrite(), 0);
  bool failed = false;
  bool done = false;
  auto wait = [&]() -> QCoro::Task<> {
    try {
      co_await hub.drained(1);
    } catch (const std::runtime_error&) {
      failed = true;
    }
    done = true;
  };
  QCoro::Task<> waiting = qv::held(std::move(wait));
  EXPECT_FALSE(done);
  QCoro::Task<> stopping = hub.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 3000));
  EXPECT_TRUE(failed);
  test::await(std::move(stopping));
}

TEST(HubConnection, BadRecordStopsTheRestOfItsMessageButNotTheConnection) {
  TestHub server;
  HubConnection hub(server.url(), [] { return QString(); }, fast());
  Recorder rec;
  rec.attach(hub);
  QStringList seen;
  hub.on("Note", [&](const Json& args) { seen.append(QString::fromStdString(args[0].get<std::string>())); });
  test::await(hub.start());
  const char* bad[] = {"{not json", "[1,2]", "{\"type\":\"1\"}", "{\"type\":1,\"target\":5}",
                       "{\"type\":1,\"target\":\"Note\",\"arguments\":{}}"};
  for (const char* record : bad) {
    server.last()->socket->sendTextMessage(QStringLiteral("{\"type\":1,\"target\":\"Note\",\"arguments\":[\"before\"]}\x1e") +
                                   record + QStringLiteral("\x1e{\"type\":1,\"target\":\"Note\",\"arguments\":[\"after\"]}\x1e"));
  }
  server.last()->socket->sendTextMessage(QStringLiteral("{\"type\":1,\"target\":\"Note\",\"arguments\":[\"end\"]}\x1e"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.contains("end"); }, 2000));
  EXPECT_EQ(seen.count("before"), 5);
  EXPECT_EQ(seen.count("after"), 0);
  EXPECT_EQ(rec.states, (std::vector<S>{S::connecting, S::connected}));
  test::await(hub.stop());
}

TEST(HubConnection, WritesInvocationsWithKeysInOrderAndBytesAsBase64) {
  EXPECT_EQ(HubConnection::invocationMessage("RegisterOperator", Json::array()),
            QByteArray("{\"type\":1,\"target\":\"RegisterOperator\",\"arguments\":[]}\x1e"));
  Json nested = Json::object();
  nested["data"] = hubBytes(QByteArray("\x00\x01\xff", 3));
  nested["list"] = Json::array({hubBytes("hi"), 3});
  EXPECT_EQ(HubConnection::invocationMessage("SendFileChunk", Json::array({"S1", nested})),
            QByteArray("{\"type\":1,\"target\":\"SendFileChunk\",\"arguments\":[\"S1\",{\"data\":\"AAH/\",\"list\":[\"aGk=\",3]}]}\x1e"));

  TestHub server;
  HubConnection hub(server.url(), [] { return QString(); }, fast());
  hub.send("Dropped");  // no socket yet: silently dropped
  test::await(hub.start());
  hub.send("SendInput", Json::array({"S1", hubBytes("abc")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return received(server).size() == 2; }, 2000));
  EXPECT_EQ(received(server)[1], "{\"type\":1,\"target\":\"SendInput\",\"arguments\":[\"S1\",\"YWJj\"]}\x1e");
  test::await(hub.stop());
}

TEST(HubConnection, StopPublishesDisconnectedOnceAndNothingFollows) {
  TestHub server;
  HubConnection hub(server.url(), [] { return QString(); }, fast());
  Recorder rec;
  rec.attach(hub);
  test::await(hub.start());
  ASSERT_TRUE(QTest::qWaitFor([&] { return received(server).contains("{\"type\":6}\x1e"); }, 2000));  // keep-alive runs
  test::await(hub.stop());
  // A keep-alive written just before the stop may still be on its way; the close comes after it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.disconnects == 1; }, 2000));
  const qsizetype writtenAtStop = received(server).size();
  QTest::qWait(250);
  EXPECT_EQ(received(server).size(), writtenAtStop);  // no ping after stop
  EXPECT_EQ(server.clients.size(), 1u);              // no reconnection
  EXPECT_EQ(server.disconnects, 1);
  EXPECT_EQ(rec.states, (std::vector<S>{S::connecting, S::connected, S::disconnected}));
}

TEST(HubConnection, UnansweredOrCutHandshakeFailsTheAttempt) {
  {
    TestHub server;
    server.handshakeAnswer = QString();  // silent server
    HubConnection hub(server.url(), [] { return QString(); }, fast());
    EXPECT_THROW(test::await(hub.start()), std::runtime_error);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.disconnects == 1; }, 2000));  // socket not left open
    test::await(hub.stop());
  }
  {
    TestHub server;
    server.handshakeAnswer = QString();
    HubConnection hub(server.url(), [] { return QString(); }, fast());
    QTimer::singleShot(50, &server, [&] { server.last()->socket->abort(); });
    EXPECT_THROW(test::await(hub.start()), std::runtime_error);
    test::await(hub.stop());
  }
}

TEST(HubConnection, StopDuringAnAttemptAbandonsIt) {
  TestHub server;
  server.handshakeAnswer = QString();
  HubConnectionOptions options = fast();
  options.handshakeTimeout = 10s;
  HubConnection hub(server.url(), [] { return QString(); }, options);
  Recorder rec;
  rec.attach(hub);
  bool failed = false;
  bool done = false;
  auto run = [](HubConnection* h, bool* f, bool* d) -> QCoro::Task<> {
    try {
      co_await h->start();
    } catch (const std::exception&) {
      *f = true;
    }
    *d = true;
  };
  run(&hub, &failed, &done);
  ASSERT_TRUE(QTest::qWaitFor([&] { return received(server).size() == 1; }, 2000));
  test::await(hub.stop());
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 2000));
  EXPECT_TRUE(failed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.disconnects == 1; }, 2000));
  QTest::qWait(150);
  EXPECT_EQ(received(server).size(), 1);
  EXPECT_EQ(rec.states.back(), S::disconnected);
  EXPECT_EQ(server.clients.size(), 1u);
}

TEST(HubConnection, UnreachableServerFailsStartWithoutRetrying) {
  quint16 port;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    port = probe.serverPort();
  }
  HubConnection hub(QStringLiteral("ws://127.0.0.1:%1/hubs/x").arg(port), [] { return QString(); }, fast());
  Recorder rec;
  rec.attach(hub);
  EXPECT_THROW(test::await(hub.start()), std::runtime_error);
  QTest::qWait(200);
  EXPECT_EQ(rec.states, (std::vector<S>{S::connecting}));
}

TEST(HubConnection, TokenIsAFormEncodedQueryComponent) {
  EXPECT_EQ(HubConnection::addressFor("ws://h/hubs/a", ""), "ws://h/hubs/a");
  EXPECT_EQ(HubConnection::addressFor("ws://h/hubs/a", "aZ09-._~ +/=é"),
            "ws://h/hubs/a?access_token=aZ09-._~+%2B%2F%3D%C3%A9");
}

TEST(HubConnection, LargeSingleTextInvocationsTakeTheQuickPathWithTheSameResult) {
  TestHub server;
  HubConnection hub(server.url(), [] { return QString(); }, fast());
  std::vector<std::string> seen;
  hub.on("ReceiveFrame", [&](const Json& args) { seen.push_back(args.dump()); });
  hub.on("ReceiveText", [&](const Json& args) { seen.push_back("json " + args.dump()); });
  hub.onText("ReceiveText", [&](std::string_view text) { seen.push_back("text " + std::string(text)); });
  test::await(hub.start());
  const QString big = QString(300000, 'A');
  // The quick shape, one with an escape, one with a second argument, and one sharing a message.
  server.last()->socket->sendTextMessage("{\"type\":1,\"target\":\"ReceiveFrame\",\"arguments\":[\"" + big + "\"]}\x1e");
  server.last()->socket->sendTextMessage(R"({"type":1,"target":"ReceiveFrame","arguments":["a\/b"]})" "\x1e");
  server.last()->socket->sendTextMessage(R"({"type":1,"target":"ReceiveFrame","arguments":["x",1]})" "\x1e"
                                         R"({"type":1,"target":"ReceiveFrame","arguments":["y"]})" "\x1e");
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 4; }, 3000));
  EXPECT_EQ(seen[0], "[\"" + big.toStdString() + "\"]");
  EXPECT_EQ(seen[1], R"(["a/b"])");
  EXPECT_EQ(seen[2], R"(["x",1])");
  EXPECT_EQ(seen[3], R"(["y"])");

  // A target with a text handler takes the quick shape as text in place; every other shape still
  // reaches its JSON handler, and off() takes both away.
  seen.clear();
  server.last()->socket->sendTextMessage("{\"type\":1,\"target\":\"ReceiveText\",\"arguments\":[\"" + big + "\"]}\x1e" +
                                         R"({"type":1,"target":"ReceiveText","arguments":["a\/b"]})" "\x1e"
                                         R"({"type":1,"target":"ReceiveText","arguments":["x",1]})" "\x1e");
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 3000));
  EXPECT_EQ(seen[0], "text " + big.toStdString());
  EXPECT_EQ(seen[1], R"(json ["a/b"])");
  EXPECT_EQ(seen[2], R"(json ["x",1])");
  hub.off("ReceiveText");
  server.last()->socket->sendTextMessage(R"({"type":1,"target":"ReceiveText","arguments":["z"]})" "\x1e"
                                         R"({"type":1,"target":"ReceiveFrame","arguments":["end"]})" "\x1e");
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 4; }, 3000));
  EXPECT_EQ(seen[3], R"(["end"])");
  test::await(hub.stop());
}

TEST(HubConnection, MessageOverTheLimitDropsTheConnectionWhichReconnects) {
  TestHub server;
  HubConnectionOptions options = fast();
  options.maxIncomingMessageBytes = 64 * 1024;
  HubConnection hub(server.url(), [] { return QString(); }, options);
  Recorder rec;
  rec.attach(hub);
  int hellos = 0;
  hub.on("Hello", [&](const Json&) { ++hellos; });
  test::await(hub.start());
  const QString big = QStringLiteral("{\"type\":1,\"target\":\"Hello\",\"arguments\":[\"") +
                      QString(70 * 1024, QLatin1Char('A')) + QStringLiteral("\"]}\x1e");
  server.last()->socket->sendTextMessage(big);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.clients.size() == 2 && rec.states.size() >= 5; }, 3000));
  EXPECT_EQ(hellos, 0);
  EXPECT_EQ(rec.states[2], S::reconnecting);
  // Below the limit the new connection delivers as usual.
  server.last()->socket->sendTextMessage(QStringLiteral("{\"type\":1,\"target\":\"Hello\",\"arguments\":[\"A\"]}\x1e"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hellos == 1; }, 2000));
  test::await(hub.stop());
}

TEST(HubRecordReader, KeepsOrderTakesTheLastOfARepeatedKeyAndBoundsTheNesting) {
  const Json record = parseHubRecord(R"({"b":1,"a":[true,null,2.5,"x",{"c":{}}],"b":3,"z":-4})");
  EXPECT_EQ(record.dump(), R"({"b":3,"a":[true,null,2.5,"x",{"c":{}}],"z":-4})");
  EXPECT_EQ(parseHubRecord("[]").dump(), "[]");
  EXPECT_EQ(parseHubRecord("7").dump(), "7");

  std::string deep(kMaxHubRecordDepth, '[');
  deep += std::string(kMaxHubRecordDepth, ']');
  EXPECT_NO_THROW(parseHubRecord(deep));
  EXPECT_THROW(parseHubRecord("[" + deep + "]"), std::runtime_error);
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x"}) {
    EXPECT_THROW(parseHubRecord(bad), std::exception) << bad;
  }

  // Many keys, each repeated once: one of each is left, in first-seen order.
  std::string many = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(round) + ",";
  }
  many.back() = '}';
  const Json keys = parseHubRecord(many);
  ASSERT_EQ(keys.size(), 20000u);
  EXPECT_EQ(keys.begin().key(), "k0");
  EXPECT_EQ(keys["k19999"], 1);
}

TEST(HubRecordReader, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
  // Same value as the JSON library's own parser, to the last bit of each number.
  for (const char* text : {
           R"( {"a" : [ 1 , -2 , 0 , -0 , 3.25 , -1e-3 , 1E+2 , 12e0 ] } )",
           "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
           "123456789012345678901234567890", "1e-400", "0.1", "2.2250738585072014e-308",
           R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000")", "\"plain ascii\"",
           "\"\xd9\xbe\xdb\x8c\xd8\xa7\xd9\x85 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\xef\xbb\xbf{\"bom\":true}",
           R"({"x":{"y":{"x":1,"x":2}},"x":null})", "[[],{},[[{}]],\"\",false]"}) {
    EXPECT_EQ(parseHubRecord(text).dump(), Json::parse(text).dump()) << text;
  }
  // Refused by both: bad numbers, escapes, surrogates, UTF-8 and literals, and numbers beyond a
  // double; the reader also refuses anything after a zero byte, which the library ignores.
  for (const char* text :
       {"01", "-", "1.", ".5", "1e", "+1", "1e400", "-1e400", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"",
        "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"a\nb\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\xe2\x82\"", "\"\x80\"", "tru", "nul", "[1 2]", "{\"a\" 1}", "{1:2}", "\xef\xbb{}", "\"unterminated"}) {
    EXPECT_THROW(parseHubRecord(text), std::exception) << text;
    Json parsed;
    EXPECT_THROW(parsed = Json::parse(text), std::exception) << text;
  }
  EXPECT_THROW(parseHubRecord(std::string_view("{}\0{}", 5)), std::exception);
  // Lists wait for their elements on a stack kept between records: one refused halfway through
  // leaves nothing behind for the next.
  EXPECT_THROW(parseHubRecord("[1,2,[3,4,[5,6"), std::exception);
  EXPECT_EQ(parseHubRecord("[[1,2],[3,[4,5]],[],[7],8]").dump(), "[[1,2],[3,[4,5]],[],[7],8]");
}
