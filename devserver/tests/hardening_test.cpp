// What a hostile peer can try against the server itself: oversized WebSocket frames, a web page
// calling the admin endpoint, files outside the send folder, a public address with the demo
// account.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include "dev_server.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// A TCP connection upgraded to a hub by hand, so frames can be written byte by byte.
bool upgradeByHand(QTcpSocket& socket, quint16 port, const QString& target) {
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(3'000)) return false;
  socket.write("GET " + target.toUtf8() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  QByteArray head;
  (void)QTest::qWaitFor(
      [&] {
        head += socket.read(1);  // byte by byte: nothing after the head is taken
        return head.endsWith("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
      },
      3'000);
  return head.startsWith("HTTP/1.1 101");
}

// The header of a masked text frame that announces `length` payload bytes.
QByteArray frameHeader(quint64 length) {
  QByteArray header(14, '\0');
  auto* p = reinterpret_cast<uchar*>(header.data());
  p[0] = 0x81;        // final fragment, text
  p[1] = 0x80 | 127;  // masked, 64-bit length follows
  qToBigEndian<quint64>(length, p + 2);
  return header;  // mask key: zeros
}

TEST(WebSocketLimitsTest, AnOversizedFrameIsRefusedFromItsHeaderBeforeThePayloadArrives) {
  DevServer server(defaultDemoOptions(0));
  ASSERT_TRUE(server.listen());
  const QString token = signInAsDemo(server.baseUrl());
  struct Case {
    quint64 announced;
    bool dropped;
  };
  for (const Case c : {Case{300'000'000, true}, Case{HubClient::kMaxMessageBytes + 1, true},
                       Case{HubClient::kMaxMessageBytes, false}}) {
    QTcpSocket socket;
    ASSERT_TRUE(upgradeByHand(socket, server.port(), "/hubs/presence?access_token=" + token));
    socket.write(frameHeader(c.announced));
    socket.write(QByteArray(64 * 1024, ' '));  // a small part of what was announced
    const bool closed =
        QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                        c.dropped ? 5'000 : 300);
    EXPECT_EQ(closed, c.dropped) << c.announced;
  }
}

TEST(AdminEndpointTest, RefusesWhatAWebPageCanSendAndServesLocalTools) {
  DevServer server(defaultDemoOptions(1));
  ASSERT_TRUE(server.listen());
  const QByteArray port = QByteArray::number(server.port());
  const QByteArray body = R"({"text":"pasted by a web page"})";
  auto clipboard = [&](const QByteArray& host, const QByteArray& extra) {
    return "POST /admin/hosts/sim-host-1/clipboard HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n" + extra +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  };
  auto state = [&](const QByteArray& host) {
    return "GET /admin/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const QByteArray local = "127.0.0.1:" + port;
  const QByteArray json = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    QByteArray request;
    QByteArray status;
  };
  const Case refused[] = {
      {"a cross-origin fetch", clipboard(local, json + "Origin: https://evil.example\r\n"), "403"},
      {"a sandboxed page", clipboard(local, json + "Origin: null\r\n"), "403"},
      {"a form", clipboard(local, "Content-Type: application/x-www-form-urlencoded\r\n"), "415"},
      {"a simple fetch", clipboard(local, "Content-Type: text/plain\r\n"), "415"},
      {"no content type", clipboard(local, ""), "415"},
      {"DNS rebinding, POST", clipboard("evil.example:" + port, json), "403"},
      {"DNS rebinding, GET", state("evil.example:" + port), "403"},
      {"a name ending in a loopback", state("127.0.0.1.evil.example"), "403"},
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(rawExchange(server.port(), c.request).startsWith("HTTP/1.1 " + c.status)) << c.what;
  }
  EXPECT_TRUE(server.host(QStringLiteral("sim-host-1"))->clipboardText().isEmpty());

  const Case served[] = {
      {"a local tool", clipboard(local, "Content-Type: application/json; charset=utf-8\r\n"),
       "204"},
      {"localhost", state("localhost:" + port), "200"},
      {"IPv6 loopback", state("[::1]:" + port), "200"},
      {"no port", state("127.0.0.1"), "200"},
  };
  for (const Case& c : served) {
    EXPECT_TRUE(rawExchange(server.port(), c.request).startsWith("HTTP/1.1 " + c.status)) << c.what;
  }
  EXPECT_EQ(server.host(QStringLiteral("sim-host-1"))->clipboardText(),
            QStringLiteral("pasted by a web page"));
}

TEST(AdminEndpointTest, SendFileSendsOnlyRegularFilesInsideTheSendFolder) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  QDir root(scratch.path());
  ASSERT_TRUE(root.mkpath("send/sub") && root.mkpath("outside"));
  auto write = [&](const QString& path) {
    QFile file(root.filePath(path));
    return file.open(QIODevice::WriteOnly) && file.write("content") == 7;
  };
  ASSERT_TRUE(write("send/report.txt") && write("send/sub/nested.txt") &&
              write("outside/secret.txt") && write("send-sibling.txt"));
  ASSERT_TRUE(QFile::link(root.filePath("outside/secret.txt"), root.filePath("send/link-out.txt")));
  ASSERT_TRUE(QFile::link(root.filePath("send/report.txt"), root.filePath("send/link-in.txt")));
  ASSERT_TRUE(QFile::link(root.filePath("outside"), root.filePath("send/folder-out")));

  DevServerOptions options = defaultDemoOptions(1);
  options.grantDelayMs = 10;
  options.screenSize = QSize(160, 90);
  options.sendFolder = root.filePath("send");
  DevServer server(options);
  ASSERT_TRUE(server.listen());
  const QString token = signInAsDemo(server.baseUrl());
  RawHubClient session, relay;
  ASSERT_TRUE(session.connectHub(wsUrl(server.baseUrl(), "/hubs/session", token)));
  const std::string code = requestAndJoin(session, "sim-host-1");
  ASSERT_TRUE(relay.connectHub(wsUrl(server.baseUrl(), "/hubs/relay", token)));
  relay.invoke("JoinRelay", Json::array({code}));
  ASSERT_TRUE(relay.waitFor("ReceiveFrame").has_value());

  struct Case {
    QString path;
    int status;
  };
  const Case cases[] = {
      {"report.txt", 202},
      {"sub/nested.txt", 202},
      {root.filePath("send/report.txt"), 202},
      {"link-in.txt", 202},
      {"../outside/secret.txt", 403},
      {"sub/../report.txt", 403},
      {root.filePath("outside/secret.txt"), 403},
      {root.filePath("send-sibling.txt"), 403},  // shares the folder's name as a prefix
      {"/etc/passwd", 403},
      {"link-out.txt", 403},
      {"folder-out/secret.txt", 403},
      {"sub", 403},
      {"missing.txt", 403},
  };
  const QString url = server.baseUrl() + "/admin/hosts/sim-host-1/send-file";
  for (const Case& c : cases) {
    Json request;
    request["path"] = c.path.toStdString();
    EXPECT_EQ(httpPost(url, QByteArray::fromStdString(request.dump())).status, c.status)
        << c.path.toStdString();
  }

  // A send folder that is itself a link (as one planted in a shared folder would be) sends nothing.
  const QString linkedRoot = root.filePath("linked-send");
  ASSERT_TRUE(QFile::link(root.filePath("send"), linkedRoot));
  EXPECT_FALSE(fileInsideFolder(linkedRoot, "report.txt").has_value());
  EXPECT_TRUE(fileInsideFolder(root.filePath("send"), "report.txt").has_value());
}

TEST(ListenTest, AnAddressBeyondLoopbackNeedsAnAccountOfOneOwn) {
  DevServer demo(defaultDemoOptions(0));
  EXPECT_FALSE(demo.listen(QHostAddress::AnyIPv4));
  EXPECT_TRUE(demo.errorString().contains("--account")) << demo.errorString().toStdString();
  EXPECT_TRUE(demo.listen(QHostAddress::LocalHost));

  DevServerOptions own;
  own.accounts = {Account{QStringLiteral("sara"), QStringLiteral("a long secret"), QString(), 0}};
  DevServer server(own);
  EXPECT_TRUE(server.listen(QHostAddress::AnyIPv4));

  // The executable says why and stops before listening.
  QProcess process;
  process.start(QStringLiteral(QV_DEVSERVER_EXECUTABLE),
                {QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"),
                 QStringLiteral("0"), QStringLiteral("--hosts"), QStringLiteral("0")});
  ASSERT_TRUE(process.waitForFinished(30'000));
  EXPECT_EQ(process.exitCode(), 2);
  const QByteArray why = process.readAllStandardError();
  EXPECT_TRUE(why.contains("demo account") && why.contains("--account")) << why.toStdString();
  EXPECT_FALSE(process.readAllStandardOutput().contains("listening"));
}

}  // namespace
