// What a hostile peer can try against the server itself: oversized WebSocket frames.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QtEndian>

#include "dev_server.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;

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
    const bool closed = QTest::qWaitFor(
        [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, c.dropped ? 5'000 : 300);
    EXPECT_EQ(closed, c.dropped) << c.announced;
  }
}

}  // namespace
