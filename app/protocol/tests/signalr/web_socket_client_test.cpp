#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <vector>

#include "signalr/web_socket_client.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// What a client emitted, in order.
struct Watch {
  int connects = 0;
  int disconnects = 0;
  std::vector<QAbstractSocket::SocketError> errors;
  QByteArrayList texts;
  QByteArrayList binaries;

  void attach(WebSocketClient& client) {
    QObject::connect(&client, &WebSocketClient::connected, [this] { ++connects; });
    QObject::connect(&client, &WebSocketClient::disconnected, [this] { ++disconnects; });
    QObject::connect(&client, &WebSocketClient::errorOccurred,
                     [this](QAbstractSocket::SocketError e) { errors.push_back(e); });
    QObject::connect(&client, &WebSocketClient::textMessageReceived,
                     [this](const QByteArray& m) { texts.append(m); });
    QObject::connect(&client, &WebSocketClient::binaryMessageReceived,
                     [this](const QByteArray& m) { binaries.append(m); });
  }
};

// The real thing on the other end: echoes every message and keeps what the client closed with.
struct EchoServer {
  QWebSocketServer server{QStringLiteral("echo"), QWebSocketServer::NonSecureMode};
  QPointer<QWebSocket> peer;
  QUrl requestUrl;
  int closeCode = -1;
  QStringList texts;

  EchoServer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      peer = server.nextPendingConnection();
      peer->setParent(&server);
      requestUrl = peer->requestUrl();
      QObject::connect(peer, &QWebSocket::textMessageReceived, [this](const QString& t) {
        texts.append(t);
        peer->sendTextMessage(t);
      });
      QObject::connect(peer, &QWebSocket::binaryMessageReceived,
                       [this](const QByteArray& b) { peer->sendBinaryMessage(b); });
      QObject::connect(peer, &QWebSocket::disconnected, [this] { closeCode = peer->closeCode(); });
    });
  }
  QUrl url(const QString& pathAndQuery) const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery));
  }
};

struct ClientFrame {
  quint8 first;  // FIN, RSV and opcode
  bool masked;
  QByteArray mask;
  QByteArray payload;
};

// A TCP server that answers and frames by hand, and reads back what the client wrote.
struct RawServer {
  QTcpServer server;
  QPointer<QTcpSocket> peer;
  QByteArray received;
  bool peerGone = false;

  RawServer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      peer = server.nextPendingConnection();
      QObject::connect(peer, &QTcpSocket::readyRead, [this] { received += peer->readAll(); });
      QObject::connect(peer, &QTcpSocket::disconnected, [this] { peerGone = true; });
    });
  }
  QUrl url() const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/hubs/x?access_token=SECRET%2Ftoken").arg(server.serverPort()));
  }
  bool waitForRequest() {
    return QTest::qWaitFor([this] { return received.contains("\r\n\r\n"); }, 3000);
  }
  QByteArray head() const { return received.left(received.indexOf("\r\n\r\n") + 4); }
  QByteArray key() const {
    for (const QByteArray& line : head().split('\n')) {
      if (line.startsWith("Sec-WebSocket-Key:")) return line.mid(18).trimmed();
    }
    return {};
  }
  static QByteArray acceptFor(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
  }
  QByteArray goodAnswer() const {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + acceptFor(key()) + "\r\n\r\n";
  }
  void send(const QByteArray& bytes) {
    peer->write(bytes);
    peer->flush();
  }
  // The frames the client wrote after its request, unmasked.
  std::vector<ClientFrame> clientFrames() const {
    std::vector<ClientFrame> out;
    const QByteArray all = received.mid(head().size());
    qsizetype at = 0;
    while (all.size() - at >= 2) {
      const auto b = [&](qsizetype i) { return static_cast<unsigned char>(all[at + i]); };
      ClientFrame f{b(0), (b(1) & 0x80) != 0, {}, {}};
      quint64 length = b(1) & 0x7F;
      qsizetype pos = 2;
      if (length == 126) {
        length = (quint64{b(2)} << 8) | b(3);
        pos = 4;
      } else if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | b(i);
        pos = 10;
      }
      const qsizetype maskAt = pos;
      if (f.masked) {
        f.mask = all.mid(at + pos, 4);
        pos += 4;
      }
      if (all.size() - at < pos + static_cast<qsizetype>(length)) break;
      f.payload = all.mid(at + pos, static_cast<qsizetype>(length));
      if (f.masked) {
        for (qsizetype i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ all[at + maskAt + (i & 3)]);
      }
      out.push_back(f);
      at += pos + static_cast<qsizetype>(length);
    }
    return out;
  }
};

// A self-signed certificate for 127.0.0.1 and localhost (valid for a century), for tests only.
constexpr char kTestKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgDE/Dg2RZsxUC0wxf\n"
    "YDfK+6dHBlL8dYEI2XeUySQL8iWhRANCAASBCCXhbv4tyHAfeD+7lXWrj3yrD/am\n"
    "Dxw4m/5SUWdgOR3vi82kF6xP8qkxzqNvlP4fUH8Gz9+XvzyL3bX2rCG3\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kTestCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBnDCCAUGgAwIBAgIUV6S6oYI2rpTAVtJy+nYPcdzLq2EwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNzEzNTA1MFoYDzIxMjYxMTIz\n"
    "MTM1MDUwWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAASBCCXhbv4tyHAfeD+7lXWrj3yrD/amDxw4m/5SUWdgOR3vi82kF6xP\n"
    "8qkxzqNvlP4fUH8Gz9+XvzyL3bX2rCG3o28wbTAdBgNVHQ4EFgQULMo+LHEAi0Az\n"
    "3zTUlcbSGav77rYwHwYDVR0jBBgwFoAULMo+LHEAi0Az3zTUlcbSGav77rYwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI\n"
    "zj0EAwIDSQAwRgIhAO5w381CLDUNVSXWKqc+D+rOF3hTzBI99WKjB15BK/kZAiEA\n"
    "lRHtlD+9iPqNkClL3xWsxFTaQJJnDGKCR98XP8QlRAA=\n"
    "-----END CERTIFICATE-----\n";

// A server frame, unmasked, with the shortest length form.
QByteArray frame(quint8 first, const QByteArray& payload) {
  QByteArray out;
  out.append(static_cast<char>(first));
  const qsizetype n = payload.size();
  if (n <= 125) {
    out.append(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.append(char(126)).append(static_cast<char>(n >> 8)).append(static_cast<char>(n & 0xFF));
  } else {
    out.append(char(127));
    for (int i = 7; i >= 0; --i) out.append(static_cast<char>(static_cast<quint64>(n) >> (8 * i)));
  }
  return out + payload;
}

QByteArray closeBody(quint16 code, const QByteArray& reason = {}) {
  QByteArray out;
  out.append(static_cast<char>(code >> 8)).append(static_cast<char>(code & 0xFF));
  return out + reason;
}

// Opens the client against the raw server and completes the upgrade, with `extra` bytes written
// in the same write as the answer's head.
void upgrade(WebSocketClient& client, RawServer& server, Watch& watch, const QByteArray& extra = {}) {
  client.open(server.url());
  ASSERT_TRUE(server.waitForRequest());
  server.send(server.goodAnswer() + extra);
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.connects == 1; }, 3000));
}

}  // namespace

TEST(WebSocketClient, EchoesTextAndBinaryMessagesOfEverySizeAsUtf8Bytes) {
  EchoServer server;
  WebSocketClient client;
  Watch watch;
  watch.attach(client);
  client.open(server.url("/hubs/echo?access_token=a%2Fb+c"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.connects == 1; }, 3000));
  EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
  EXPECT_EQ(server.requestUrl.path(), "/hubs/echo");
  EXPECT_EQ(server.requestUrl.query(QUrl::FullyEncoded), "access_token=a%2Fb+c");

  // 7-, 16- and 64-bit lengths; the largest goes out in several frames and comes back likewise.
  const QByteArray small = QStringLiteral("سلام \U0001F600").toUtf8();
  const QByteArray medium(300, 'm');
  const QByteArray large = QString(400000, QChar(0x0641)).toUtf8() + "end";
  for (const QByteArray& text : {small, QByteArray(), medium, large}) {
    EXPECT_EQ(client.sendTextMessage(text), text.size());
  }
  const QByteArray binary("\x00\xff\x80 binary", 10);
  client.sendBinaryMessage(binary);
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.texts.size() == 4 && watch.binaries.size() == 1; }, 5000));
  EXPECT_EQ(watch.texts, (QByteArrayList{small, QByteArray(), medium, large}));
  EXPECT_EQ(watch.binaries.front(), binary);
  EXPECT_EQ(server.texts.front(), QStringLiteral("سلام \U0001F600"));

  client.close();
  EXPECT_EQ(client.sendTextMessage(QByteArray("late")), -1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.closeCode != -1; }, 3000));
  EXPECT_EQ(server.closeCode, 1000);
  EXPECT_TRUE(watch.errors.empty());
  EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
  QTest::qWait(50);
  EXPECT_EQ(watch.disconnects, 1);
}

TEST(WebSocketClient, ServerCloseIsAnsweredAndEndsTheConnection) {
  EchoServer server;
  WebSocketClient client;
  Watch watch;
  watch.attach(client);
  client.open(server.url("/"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.connects == 1; }, 3000));
  server.peer->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restart"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
  EXPECT_EQ(client.closeCode(), 1001);
  EXPECT_TRUE(client.errorString().contains("restart"));
  EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
}

TEST(WebSocketClient, SendsAMaskedUpgradeRequestAndReadsFramesThatFollowTheAnswer) {
  RawServer server;
  WebSocketClient client;
  Watch watch;
  watch.attach(client);
  // A fragmented text with a ping between its pieces, sent along with the answer's head.
  const QByteArray text = QStringLiteral("پیام تکه‌تکه").toUtf8();
  const QByteArray first = text.left(3);  // splits a two-byte character
  upgrade(client, server, watch,
          frame(0x01, first) + frame(0x89, "are you there") + frame(0x00, text.mid(3, 7)) + frame(0x8A, "pong") +
              frame(0x80, text.mid(10)) + frame(0x82, QByteArray(70000, 'b')));

  const QByteArray head = server.head();
  EXPECT_TRUE(head.startsWith("GET /hubs/x?access_token=SECRET%2Ftoken HTTP/1.1\r\n")) << head.constData();
  EXPECT_TRUE(head.contains(QByteArray("\r\nHost: 127.0.0.1:") + QByteArray::number(server.server.serverPort()) + "\r\n"));
  EXPECT_TRUE(head.contains("\r\nUpgrade: websocket\r\n"));
  EXPECT_TRUE(head.contains("\r\nConnection: Upgrade\r\n"));
  EXPECT_TRUE(head.contains("\r\nSec-WebSocket-Version: 13\r\n"));
  EXPECT_EQ(QByteArray::fromBase64(server.key()).size(), 16);

  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.texts.size() == 1 && watch.binaries.size() == 1; }, 3000));
  EXPECT_EQ(watch.texts.front(), text);
  EXPECT_EQ(watch.binaries.front(), QByteArray(70000, 'b'));

  client.sendTextMessage(QByteArray("one"));
  client.sendTextMessage(QByteArray(200, 'x'));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.clientFrames().size() == 3; }, 3000));
  const auto frames = server.clientFrames();
  EXPECT_EQ(frames[0].first, 0x8A);  // the pong, with the ping's payload
  EXPECT_EQ(frames[0].payload, "are you there");
  EXPECT_EQ(frames[1].first, 0x81);
  EXPECT_EQ(frames[1].payload, "one");
  EXPECT_EQ(frames[2].payload, QByteArray(200, 'x'));
  for (const auto& f : frames) EXPECT_TRUE(f.masked);
  EXPECT_NE(frames[1].mask, frames[2].mask);  // a fresh mask per frame

  // A close from the server is answered with the same code, then the connection ends cleanly.
  server.send(frame(0x88, closeBody(1000)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.clientFrames().size() == 4; }, 3000));
  EXPECT_EQ(server.clientFrames()[3].first, 0x88);
  EXPECT_EQ(server.clientFrames()[3].payload, closeBody(1000));
  EXPECT_TRUE(watch.errors.empty());
}

TEST(WebSocketClient, RefusesABadUpgradeAnswer) {
  struct Case {
    const char* name;
    std::function<QByteArray(const RawServer&)> answer;
    const char* error;
  };
  const Case cases[] = {
      {"not 101", [](const RawServer&) { return QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "refused the WebSocket upgrade: HTTP/1.1 403 Forbidden"},
      {"wrong accept key",
       [](const RawServer& s) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + RawServer::acceptFor(s.key() + "x") + "\r\n\r\n";
       },
       "Sec-WebSocket-Accept"},
      {"no upgrade header",
       [](const RawServer& s) {
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + RawServer::acceptFor(s.key()) + "\r\n\r\n";
       },
       "Upgrade"},
      {"unoffered extension",
       [](const RawServer& s) {
         return s.goodAnswer().chopped(2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
       },
       "extension"},
      {"endless head of lines",
       [](const RawServer&) {
         QByteArray out = "HTTP/1.1 101 Switching Protocols\r\n";
         for (int i = 0; i < 2000; ++i) out += "X-Filler: 0123456789\r\n";
         return out;
       },
       "longer than 16384 bytes"},
      {"endless line", [](const RawServer&) { return "HTTP/1.1 101 " + QByteArray(40000, 'a'); },
       "longer than 16384 bytes"},
      {"closed before answering", [](const RawServer&) { return QByteArray(); },
       "closed the connection during the WebSocket upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    WebSocketClient client;
    Watch watch;
    watch.attach(client);
    client.open(server.url());
    ASSERT_TRUE(server.waitForRequest());
    const QByteArray answer = c.answer(server);
    if (answer.isEmpty()) {
      server.peer->disconnectFromHost();
    } else {
      server.send(answer);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
    EXPECT_EQ(watch.connects, 0);
    EXPECT_EQ(watch.errors.size(), 1u);
    EXPECT_TRUE(client.errorString().contains(c.error)) << client.errorString().toStdString();
    EXPECT_FALSE(client.errorString().contains("SECRET"));
    EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.peerGone; }, 3000));
  }
}

TEST(WebSocketClient, ProtocolFaultsCloseWithTheirCodeAndDropTheConnection) {
  const auto bytes = [](std::initializer_list<int> list) {
    QByteArray out;
    for (int b : list) out.append(static_cast<char>(b));
    return out;
  };
  struct Case {
    const char* name;
    QByteArray frames;
    quint16 closeCode;
  };
  const Case cases[] = {
      {"masked server frame", bytes({0x81, 0x82, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2}), 1002},
      {"reserved bit", bytes({0xC1, 0x01, 'a'}), 1002},
      {"unknown opcode", bytes({0x83, 0x00}), 1002},
      {"continuation without a start", frame(0x80, "a"), 1002},
      {"new message inside a message", frame(0x01, "a") + frame(0x81, "b"), 1002},
      {"fragmented ping", frame(0x09, "p"), 1002},
      {"ping longer than 125 bytes", frame(0x89, QByteArray(126, 'p')), 1002},
      {"close of one byte", frame(0x88, "x"), 1002},
      {"length with its top bit set", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), 1002},
      // Declared far beyond memory: refused from the header, never allocated.
      {"declared length over the limit", bytes({0x82, 127, 0, 0, 0x10, 0, 0, 0, 0, 0}) + "abc", 1009},
      {"frame just over the limit", frame(0x82, QByteArray(64 * 1024 + 1, 'z')), 1009},
      {"fragments over the limit together", frame(0x01, QByteArray(40000, 'a')) + frame(0x80, QByteArray(40000, 'a')),
       1009},
      // The first piece of a cut message takes room ahead for the rest, never past the limit.
      {"first fragment at the limit, then one byte more", frame(0x02, QByteArray(64 * 1024, 'a')) + frame(0x80, "z"),
       1009},
      {"invalid UTF-8 text", frame(0x81, bytes({'o', 'k', 0xC3, 0x28})), 1007},
      {"UTF-16 surrogate in UTF-8 text", frame(0x81, bytes({0xED, 0xA0, 0x80})), 1007},
      {"invalid UTF-8 across fragments", frame(0x01, bytes({0xE2, 0x82})) + frame(0x80, bytes({'x'})), 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    WebSocketClient client;
    client.setMaxAllowedIncomingMessageSize(64 * 1024);
    client.setMaxAllowedIncomingFrameSize(64 * 1024);
    Watch watch;
    watch.attach(client);
    upgrade(client, server, watch);
    server.send(c.frames);
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
    EXPECT_EQ(watch.errors.size(), 1u);
    EXPECT_TRUE(watch.texts.empty() && watch.binaries.empty());
    EXPECT_FALSE(client.errorString().isEmpty());
    EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.peerGone; }, 3000));
    const auto frames = server.clientFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x88);
    EXPECT_EQ(frames[0].payload, closeBody(c.closeCode));
  }
}

TEST(WebSocketClient, ServerDroppingMidFrameIsAnErrorAndDeliversNothing) {
  // Inside a frame, and between the pieces of a message cut into frames.
  for (const QByteArray& sent : {frame(0x81, QByteArray(1000, 'a')).left(500), frame(0x01, QByteArray(1000, 'a'))}) {
    RawServer server;
    WebSocketClient client;
    Watch watch;
    watch.attach(client);
    upgrade(client, server, watch);
    server.send(sent);
    server.peer->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
    ASSERT_EQ(watch.errors.size(), 1u);
    EXPECT_EQ(watch.errors.front(), QAbstractSocket::RemoteHostClosedError);
    EXPECT_TRUE(watch.texts.empty());
  }
}

TEST(WebSocketClient, AbortOrCloseEndsAPendingOpenAndCloseNeedsNoAnswer) {
  for (const bool useClose : {false, true}) {
    RawServer server;  // never answers
    WebSocketClient client;
    Watch watch;
    watch.attach(client);
    client.open(server.url());
    ASSERT_TRUE(server.waitForRequest());
    if (useClose) {
      client.close();
    } else {
      client.abort();
    }
    EXPECT_EQ(client.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(watch.disconnects, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.peerGone; }, 3000));
    EXPECT_EQ(watch.connects, 0);
    EXPECT_EQ(watch.disconnects, 1);
  }
  {
    RawServer server;  // answers the upgrade, then ignores the close
    WebSocketClient client;
    Watch watch;
    watch.attach(client);
    upgrade(client, server, watch);
    client.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
    EXPECT_TRUE(watch.errors.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.peerGone; }, 3000));
    ASSERT_EQ(server.clientFrames().size(), 1u);
    EXPECT_EQ(server.clientFrames()[0].payload, closeBody(1000));
  }
  {
    RawServer server;  // accepts TCP, never answers: the client's own bound ends the open
    WebSocketClient client;
    client.setOpenTimeout(100ms);
    Watch watch;
    watch.attach(client);
    client.open(server.url());
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
    ASSERT_EQ(watch.errors.size(), 1u);
    EXPECT_EQ(watch.errors.front(), QAbstractSocket::SocketTimeoutError);
  }
}

TEST(WebSocketClient, RefusesOtherSchemesAndUnreachableServers) {
  quint16 port;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    port = probe.serverPort();
  }
  for (const QString& url : {QStringLiteral("http://127.0.0.1:%1/x?access_token=SECRET").arg(port),
                             QStringLiteral("ws://127.0.0.1:%1/x?access_token=SECRET").arg(port)}) {
    SCOPED_TRACE(url.toStdString());
    WebSocketClient client;
    Watch watch;
    watch.attach(client);
    client.open(QUrl(url));
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 3000));
    EXPECT_EQ(watch.errors.size(), 1u);
    EXPECT_EQ(watch.connects, 0);
    EXPECT_FALSE(client.errorString().isEmpty());
    EXPECT_FALSE(client.errorString().contains("SECRET"));
  }
}

TEST(WebSocketClient, WssVerifiesTheServerCertificate) {
  if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  const QSslCertificate certificate{QByteArray(kTestCertificate)};
  QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
  serverTls.setLocalCertificate(certificate);
  serverTls.setPrivateKey(QSslKey(QByteArray(kTestKey), QSsl::Ec));
  QWebSocketServer server(QStringLiteral("tls"), QWebSocketServer::SecureMode);
  server.setSslConfiguration(serverTls);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    QWebSocket* peer = server.nextPendingConnection();
    peer->setParent(&server);
    QObject::connect(peer, &QWebSocket::textMessageReceived, peer, [peer](const QString& t) { peer->sendTextMessage(t); });
  });
  const QUrl url(QStringLiteral("wss://127.0.0.1:%1/hubs/x?access_token=SECRET").arg(server.serverPort()));

  {  // the system's trust: a self-signed server is refused
    WebSocketClient client;
    Watch watch;
    watch.attach(client);
    client.open(url);
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 5000));
    EXPECT_EQ(watch.connects, 0);
    ASSERT_EQ(watch.errors.size(), 1u);
    EXPECT_EQ(watch.errors.front(), QAbstractSocket::SslHandshakeFailedError);
    EXPECT_FALSE(client.errorString().contains("SECRET"));
  }
  {  // trusting it: the same exchange as over ws://
    WebSocketClient client;
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.setCaCertificates({certificate});
    client.setSslConfiguration(trust);
    Watch watch;
    watch.attach(client);
    client.open(url);
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.connects == 1; }, 5000));
    const QByteArray text = QString(100000, QChar(0x06CC)).toUtf8();
    client.sendTextMessage(text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.texts.size() == 1; }, 5000));
    EXPECT_EQ(watch.texts.front(), text);
    client.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.disconnects == 1; }, 5000));
    EXPECT_TRUE(watch.errors.empty());
  }
}
