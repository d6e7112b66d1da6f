#include "relay_throttle.h"

#include <algorithm>

namespace qv::devserver {

RelayThrottle::RelayThrottle(QTcpSocket* console, const QHostAddress& server, quint16 port,
                             int kbps, QObject* parent)
    : QObject(parent), _console(console), _bytesPerMs(kbps * 1000.0 / 8.0 / 1000.0) {
  console->setParent(this);
  console->setReadBufferSize(kReadBufferBytes);
  // A slow line holds little in flight: the console's bytes wait in its own socket, not here.
  console->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, static_cast<int>(kReceiveWindowBytes));
  _tick.setInterval(kTickMs);
  _tick.setTimerType(Qt::PreciseTimer);
  connect(&_tick, &QTimer::timeout, this, &RelayThrottle::_pump);

  connect(&_inner, &QTcpSocket::connected, this, [this] {
    emit innerReady(_inner.localPort());
    _clock.start();
    _tick.start();
    _pump();
  });
  // The server's side goes to the console at once.
  connect(&_inner, &QTcpSocket::readyRead, this, [this] {
    if (_console) _console->write(_inner.readAll());
  });
  connect(&_inner, &QTcpSocket::disconnected, this, &RelayThrottle::_end);
  connect(&_inner, &QTcpSocket::errorOccurred, this, &RelayThrottle::_end);
  connect(console, &QTcpSocket::disconnected, this, &RelayThrottle::_end);
  connect(console, &QTcpSocket::errorOccurred, this, &RelayThrottle::_end);
  _inner.connectToHost(server, port);
}

RelayThrottle::~RelayThrottle() {
  _inner.disconnect(this);
  if (_console) _console->disconnect(this);
}

void RelayThrottle::_pump() {
  if (_ended || !_console) return;
  const qint64 elapsed = _clock.restart();
  // A short burst at most, so a quiet spell does not let a large backlog through at once.
  const double burst = std::max(_bytesPerMs * 4 * kTickMs, 1.0);
  _budget = std::min(_budget + _bytesPerMs * static_cast<double>(elapsed), burst);
  const qint64 take = std::min(static_cast<qint64>(_budget), _console->bytesAvailable());
  if (take <= 0) return;
  _inner.write(_console->read(take));
  _budget -= static_cast<double>(take);
}

void RelayThrottle::_end() {
  if (_ended) return;
  _ended = true;
  _tick.stop();
  // Either side's end is the other's: what the server said last still reaches the console.
  if (_console && _inner.bytesAvailable() > 0) _console->write(_inner.readAll());
  _inner.abort();
  if (_console && _console->state() != QAbstractSocket::UnconnectedState) {
    _console->disconnectFromHost();
    if (_console->state() != QAbstractSocket::UnconnectedState) {
      // Gone once the console's socket has written what it holds, or after a while regardless.
      connect(_console, &QTcpSocket::disconnected, this, &QObject::deleteLater);
      QTimer::singleShot(2000, this, &QObject::deleteLater);
      return;
    }
  }
  deleteLater();
}

}  // namespace qv::devserver
