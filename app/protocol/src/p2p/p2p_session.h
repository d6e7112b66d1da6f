#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "models/ice_config.h"
#include "models/json_read.h"
#include "p2p/udp_frame_channel.h"

namespace qv {

class HubConnection;

// A STUN server's host and port as an ICE entry names it.
struct StunServerAddress {
  QString host;
  quint16 port = 0;
  bool operator==(const StunServerAddress&) const = default;
};

// What asking for the reflexive address came to, for the screens.
enum class StunOutcome { notConfigured, asking, found, noAnswer };

// The direct path of one joined session: gathers the console's candidates, sends them to the host
// over the session hub once, punches towards the host's candidates when they arrive, and hands
// every frame that comes over UDP to onFrame. The relay stays as it is. UI thread only.
class P2PSession : public QObject {
  Q_OBJECT

 public:
  P2PSession(HubConnection* hub, QString sessionCode, IceConfig iceConfig,
             std::function<void(QByteArray)> onFrame, UdpFrameChannelOptions channelOptions = {},
             QObject* parent = nullptr);
  ~P2PSession() override;

  // Once; later calls do nothing. Throws when no UDP socket can be bound.
  QCoro::Task<> start();
  // Stops listening for signals and closes the channel; the session is not started again.
  void dispose();
  bool disposed() const { return _disposed; }

  // Endpoints read from one host signal; the channel takes the first usable ones among them. A
  // real host has a few addresses, and a signal may be megabytes.
  static constexpr int kMaxSignalledEndpoints = 256;

  // The first entry of the list that names a host and a port ("stun:" optional).
  static std::optional<StunServerAddress> firstUsableStunServer(const QStringList& stunServers);
  // This machine's IPv4 addresses without loopback and link-local ones, in the system's order.
  static QList<QString> localAddresses();

  // --- what happened, for the screens ---
  UdpFrameChannel* channel() const { return _channel.get(); }
  const QList<NetEndpoint>& localCandidates() const { return _candidates; }
  // The host's candidates that the channel took.
  const QList<NetEndpoint>& hostCandidates() const { return _hostCandidates; }
  StunOutcome stunOutcome() const { return _stunOutcome; }
  const std::optional<StunServerAddress>& stunServer() const { return _stunServer; }
  const std::optional<NetEndpoint>& reflexive() const { return _reflexive; }
  bool signalSent() const { return _signalSent; }

 signals:
  // Candidates gathered or received, the STUN answer, the host heard, a round trip measured.
  void changed();

 private:
  void _onSignal(const Json& arguments);

  QPointer<HubConnection> _hub;
  QString _sessionCode;
  IceConfig _iceConfig;
  std::function<void(QByteArray)> _onFrame;
  UdpFrameChannelOptions _channelOptions;
  std::unique_ptr<UdpFrameChannel> _channel;
  bool _started = false;
  bool _disposed = false;
  bool _signalSent = false;
  QList<NetEndpoint> _candidates;
  QList<NetEndpoint> _hostCandidates;
  StunOutcome _stunOutcome = StunOutcome::notConfigured;
  std::optional<StunServerAddress> _stunServer;
  std::optional<NetEndpoint> _reflexive;
};

}  // namespace qv
