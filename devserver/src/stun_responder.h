#pragma once
// A minimal STUN server (Binding requests over UDP only), so a session's "iceConfig" can name a
// server that answers on this machine.

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

namespace qv::devserver {

class StunResponder : public QObject {
  Q_OBJECT
 public:
  explicit StunResponder(QObject* parent = nullptr);
  bool bind(const QHostAddress& address, quint16 port);
  quint16 port() const { return _socket.localPort(); }
  int answered() const { return _answered; }

  // The Binding success response for a request, or nothing when the datagram is not a request.
  static QByteArray answer(QByteArrayView request, const QHostAddress& from, quint16 fromPort);

 private:
  void _onReadyRead();

  QUdpSocket _socket;
  int _answered = 0;
};

}  // namespace qv::devserver
