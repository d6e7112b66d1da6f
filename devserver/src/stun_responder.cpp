/*
 * Answers STUN Binding requests on a UDP socket: each readyRead drains the queue, and each
 * datagram passes through the static answer(), which builds a 32-byte response holding the
 * sender's own address and port or returns an empty array. An empty result is skipped without a
 * reply or a count.
 */
#include "stun_responder.h"

#include <QNetworkDatagram>
#include <QtEndian>

namespace qv::devserver {

namespace {

constexpr quint32 kMagicCookie = 0x2112A442;

}  // namespace

StunResponder::StunResponder(QObject* parent) : QObject(parent) {
  connect(&_socket, &QUdpSocket::readyRead, this, &StunResponder::_onReadyRead);
}

bool StunResponder::bind(const QHostAddress& address, quint16 port) {
  return _socket.bind(address, port);
}

QByteArray StunResponder::answer(QByteArrayView request, const QHostAddress& from,
                                 quint16 fromPort) {
  // The reads below reach offset 19, so a shorter datagram is dropped first.
  if (request.size() < 20) return {};
  const auto* p = reinterpret_cast<const uchar*>(request.data());
  if (qFromBigEndian<quint16>(p) != 0x0001 || qFromBigEndian<quint32>(p + 4) != kMagicCookie)
    return {};
  bool isIPv4 = false;
  const quint32 address = from.toIPv4Address(&isIPv4);
  if (!isIPv4) return {};  // IPv4 results only, as the console reads them
  QByteArray response(32, '\0');
  auto* out = reinterpret_cast<uchar*>(response.data());
  qToBigEndian<quint16>(0x0101, out);
  // The length leaves out the 20-byte header: 4 bytes of attribute header plus 8 of value.
  qToBigEndian<quint16>(12, out + 2);
  std::copy(p + 4, p + 20, out + 4);        // cookie and transaction ID
  qToBigEndian<quint16>(0x0020, out + 20);  // XOR-MAPPED-ADDRESS
  qToBigEndian<quint16>(8, out + 22);
  out[25] = 1;  // IPv4
  // The port is masked with the cookie's upper half, 0x2112: port 0x1234 is sent as 0x3326.
  qToBigEndian<quint16>(static_cast<quint16>(fromPort ^ (kMagicCookie >> 16)), out + 26);
  qToBigEndian<quint32>(address ^ kMagicCookie, out + 28);
  return response;
}

void StunResponder::_onReadyRead() {
  while (_socket.hasPendingDatagrams()) {
    const QNetworkDatagram datagram = _socket.receiveDatagram(2048);
    const QByteArray response = answer(datagram.data(), datagram.senderAddress(),
                                       static_cast<quint16>(datagram.senderPort()));
    if (response.isEmpty()) continue;
    _socket.writeDatagram(response, datagram.senderAddress(),
                          static_cast<quint16>(datagram.senderPort()));
    ++_answered;
  }
}

}  // namespace qv::devserver
