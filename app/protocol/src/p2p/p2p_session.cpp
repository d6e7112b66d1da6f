/*
 * Sets up a direct UDP path beside the hub connection. start() binds the channel, subscribes to
 * host signals, gathers local and STUN-found endpoints, then sends them in one signal.
 * Independently of that, _onSignal() may run as soon as the subscription stands and hands the
 * host's endpoints to the channel for punching. Frames go from the channel straight to the
 * callback, while changed() tells observers to read the state again. dispose() ends both paths,
 * and start() checks for it after its wait.
 */
#include "p2p/p2p_session.h"

#include <QDebug>
#include <QNetworkInterface>

#include "common/report_unhandled.h"
#include "signalr/hub_connection.h"

namespace qv {

namespace {

// Subscribing and unsubscribing must use the same name, so both take it from here.
const QString kSignalReceived = QStringLiteral("SignalReceived");

}  // namespace

P2PSession::P2PSession(HubConnection* hub, QString sessionCode, IceConfig iceConfig,
                       std::function<void(QByteArray)> onFrame, UdpFrameChannelOptions channelOptions,
                       QObject* parent)
    : QObject(parent), _hub(hub), _sessionCode(std::move(sessionCode)), _iceConfig(std::move(iceConfig)),
      _onFrame(std::move(onFrame)), _channelOptions(channelOptions) {}

P2PSession::~P2PSession() { dispose(); }

std::optional<StunServerAddress> P2PSession::firstUsableStunServer(const QStringList& stunServers) {
  // Each entry is a copy, because the prefix is cut off in place.
  for (QString entry : stunServers) {
    if (entry.startsWith(QLatin1String("stun:"))) {
      entry.remove(0, 5);
    }
    // The last colon splits host from port: "stun:abc:3478" gives "abc" and 3478. A plain "abc"
    // has no colon and ":3478" has no host, so both are skipped.
    const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
      continue;
    }
    bool ok = false;
    const uint port = entry.mid(colon + 1).toUInt(&ok, 10);
    if (!ok || port > 65535) {
      continue;  // a port no socket can reach is no port
    }
    return StunServerAddress{entry.left(colon), static_cast<quint16>(port)};
  }
  return std::nullopt;
}

QList<QString> P2PSession::localAddresses() {
  QList<QString> out;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      const QHostAddress address = entry.ip();
      if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() &&
          !address.isLinkLocal()) {
        out.append(address.toString());
      }
    }
  }
  return out;
}

QCoro::Task<> P2PSession::start() {
  if (_started || _disposed) {
    co_return;
  }
  // Set before the first suspension, so a second call during the STUN wait returns at once.
  _started = true;
  _channel = UdpFrameChannel::bind(_channelOptions);
  _channel->onFrame = [this](QByteArray frame) {
    if (_onFrame) {
      _onFrame(std::move(frame));
    }
  };
  QObject::connect(_channel.get(), &UdpFrameChannel::peerHeard, this, &P2PSession::changed);
  QObject::connect(_channel.get(), &UdpFrameChannel::roundTripMeasured, this, &P2PSession::changed);
  // Before gathering: host candidates that come meanwhile are used at once.
  if (_hub) {
    _hub->on(kSignalReceived, [this](const Json& arguments) { _onSignal(arguments); });
  }

  // Known only once the channel is bound; every local candidate pairs its address with this one
  // port.
  const quint16 port = _channel->localPort();
  for (const QString& address : localAddresses()) {
    _candidates.append(NetEndpoint(address, port));
  }
  // localAddresses() leaves loopback out, so it is added by hand, which lets a host on the same
  // machine be reached.
  _candidates.append(NetEndpoint(QStringLiteral("127.0.0.1"), port));

  _stunServer = firstUsableStunServer(_iceConfig.stunServers);
  if (_stunServer) {
    _stunOutcome = StunOutcome::asking;
    emit changed();
    // Lives in the coroutine frame and turns null when the session is destroyed. It must be tested
    // before _disposed, which is read through this.
    QPointer<P2PSession> self(this);
    const std::optional<NetEndpoint> reflexive = co_await _channel->discoverReflexive(_stunServer->host, _stunServer->port);
    // The wait can outlive the session: a disposed one sends nothing.
    if (!self || _disposed) {
      co_return;
    }
    _reflexive = reflexive;
    // No answer is not a failure: the local candidates are still sent below.
    _stunOutcome = reflexive ? StunOutcome::found : StunOutcome::noAnswer;
    if (reflexive) {
      _candidates.append(*reflexive);
    }
  }

  Json endpoints = Json::array();
  for (const NetEndpoint& endpoint : std::as_const(_candidates)) {
    endpoints.push_back(endpoint.toJson());
  }
  Json signal = Json::object();
  signal["type"] = "candidates";
  signal["endpoints"] = std::move(endpoints);
  if (_hub) {
    _signalSent = _hub->send(QStringLiteral("SendSignal"), Json::array({_sessionCode.toStdString(), signal}));
    if (!_signalSent) {
      qInfo() << "direct path: the session hub is down; the candidates were not sent";
    }
  }
  emit changed();
}

void P2PSession::_onSignal(const Json& arguments) {
  if (!arguments.is_array() || arguments.empty() || !arguments[0].is_object()) {
    return;
  }
  const Json& signal = arguments[0];
  const auto type = signal.find("type");
  if (type == signal.end() || !type->is_string() || type->get_ref<const std::string&>() != "candidates") {
    return;
  }
  QList<NetEndpoint> endpoints;
  try {
    if (const Json* list = json_read::member(signal, "endpoints")) {
      if (!list->is_array()) {
        json_read::wrongType("endpoints", "a list");
      }
      if (list->size() > static_cast<size_t>(kMaxSignalledEndpoints)) {
        qInfo() << "direct path: the host signalled" << list->size() << "endpoints; the first"
                << kMaxSignalledEndpoints << "are read";
      }
      for (const Json& element : *list) {
        // The limit counts endpoints collected, not elements seen, since elements that are no
        // objects are skipped.
        if (endpoints.size() == kMaxSignalledEndpoints) {
          break;
        }
        if (element.is_object()) {
          // An object without a host or port throws, and the catch below then drops the whole
          // signal, including endpoints already read.
          endpoints.append(NetEndpoint::fromJson(element));
        }
      }
    }
  } catch (const std::exception& e) {
    reportUnhandled("host candidates", e);
    return;
  }
  // An empty list stops here, so it does not replace the candidates of an earlier signal.
  if (endpoints.isEmpty() || !_channel || _disposed) {
    return;
  }
  if (!_channel->punch(endpoints)) {
    qInfo() << "direct path: none of the host's candidates can be pinged; the last ones stay";
    return;
  }
  // Taken from the channel rather than from the signal, as the channel may keep only some of them.
  _hostCandidates = _channel->candidates();
  emit changed();
}

void P2PSession::dispose() {
  if (_disposed) {
    return;
  }
  // Set first, so a repeated call, such as the destructor's after an explicit dispose(), does
  // nothing, and a resumed start() sees it.
  _disposed = true;
  if (_hub) {
    // The handler captures this, so it must be gone before the session is.
    _hub->off(kSignalReceived);
  }
  if (_channel) {
    _channel->close();
    _channel.reset();
  }
}

}  // namespace qv
