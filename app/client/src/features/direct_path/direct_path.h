#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>

#include "features/direct_path/path_monitor.h"
#include "models/json_read.h"
#include "p2p/p2p_session.h"
#include "p2p/udp_frame_channel.h"

namespace qv {

class HubConnection;

// The direct UDP path of the joined session: opened beside the relay once the relay runs, closed
// when the session ends or is replaced, and watched by its PathMonitor. When it cannot open the
// frames simply keep taking the relay. UI thread only.
class DirectPath : public QObject {
  Q_OBJECT

 public:
  // `onFrame` takes every frame that came over UDP.
  DirectPath(std::function<void(QByteArray)> onFrame, UdpFrameChannelOptions channel = {},
             QObject* parent = nullptr);
  ~DirectPath() override;

  PathMonitor& monitor() const { return *_monitor; }
  // The peer-to-peer session while one is open.
  P2PSession* session() const { return _session; }

  // A session was joined: any earlier path closes and the monitor counts from nothing.
  void begin();
  // Opens UDP for `sessionCode` over the session hub. Returns once the path has started (or given
  // up: no UDP socket, or closed meanwhile); frames keep coming over the relay either way.
  QCoro::Task<> open(HubConnection* sessionHub, QString sessionCode, Json iceConfig);
  // The session ended: UDP closes and the monitor's clock stops.
  void end();

 signals:
  // The frames now come through the relay or straight from the host (none: the session ended).
  void pathChanged(qv::FramePath path);

 private:
  void _close();

  std::function<void(QByteArray)> _onFrame;
  UdpFrameChannelOptions _channel;
  PathMonitor* _monitor;
  QPointer<P2PSession> _session;
};

}  // namespace qv
