/*
 * Runs the direct UDP connection of a session beside the relay and feeds its measurements to a
 * PathMonitor. begin() closes any earlier connection and restarts the monitor, open() starts the
 * peer-to-peer session, and end() closes it and stops the monitor. At most one session is held at
 * a time.
 */
#include "features/direct_path/direct_path.h"

#include <exception>
#include <utility>

#include "models/ice_config.h"

namespace qv {

DirectPath::DirectPath(std::function<void(QByteArray)> onFrame, UdpFrameChannelOptions channel,
                       QObject* parent)
    : QObject(parent), _onFrame(std::move(onFrame)), _channel(channel), _monitor(new PathMonitor(this)) {
  connect(_monitor, &PathMonitor::pathChanged, this, &DirectPath::pathChanged);
}

DirectPath::~DirectPath() = default;

void DirectPath::begin() {
  _close();
  _monitor->start();
}

void DirectPath::end() {
  _close();
  _monitor->stop();
}

void DirectPath::_close() {
  if (_session) {
    _session->dispose();
    // Deletion is left to the event loop, while clearing the pointer makes session() return null
    // at once.
    _session->deleteLater();
    _session = nullptr;
  }
  _monitor->setLossSource(nullptr);
}

QCoro::Task<> DirectPath::open(HubConnection* sessionHub, QString sessionCode, Json iceConfig) {
  if (!sessionHub) {
    co_return;
  }
  _close();
  IceConfig ice;
  try {
    if (!iceConfig.is_null()) {
      ice = IceConfig::fromJson(iceConfig);
    }
  } catch (const std::exception& e) {
    qWarning("An unreadable ICE configuration; frames stay on the relay: %s", e.what());
    co_return;
  }
  auto* session = new P2PSession(sessionHub, std::move(sessionCode), ice,
                                 [this](QByteArray bytes) { _onFrame(std::move(bytes)); }, _channel, this);
  _session = session;
  connect(session, &P2PSession::changed, _monitor, [this, session] {
    if (UdpFrameChannel* channel = session->channel(); channel && channel->roundTripMs()) {
      _monitor->noteRoundTrip(*channel->roundTripMs());
    }
  });
  // The monitor may ask at any later time, so the guarded pointer yields 0 once the session is
  // gone.
  _monitor->setLossSource([guarded = QPointer<P2PSession>(session)] {
    return guarded && guarded->channel() ? guarded->channel()->framesLost() : 0;
  });
  QPointer<DirectPath> self(this);
  QPointer<P2PSession> started(session);
  try {
    // A session closed while this waits (the STUN wait is up to 3 s) is not touched again.
    co_await session->start();
  } catch (const std::exception& e) {
    // No UDP here (no socket could be bound): the relay carries the frames as before.
    qWarning("The direct path could not open; frames stay on the relay: %s", e.what());
    // During the wait this object may have been destroyed, or the session closed or replaced by
    // another open(). Only the session started here is closed, and self is tested first because
    // _session is a member.
    if (self && started && _session == started) {
      _close();
    }
  }
}

}  // namespace qv
