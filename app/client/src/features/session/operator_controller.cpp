#include "features/session/operator_controller.h"

#include <QTimer>

#include <cmath>
#include <stdexcept>

#include "common/base64.h"
#include "common/detached.h"
#include "common/payload_bytes.h"
#include "common/report_unhandled.h"
#include "features/recording/recording_service.h"
#include "features/session/native_decoder.h"

namespace qv {

namespace {

Json texts(std::initializer_list<QString> values) {
  Json out = Json::array();
  for (const QString& v : values) {
    out.push_back(v.toStdString());
  }
  return out;
}

}  // namespace

OperatorController::OperatorController(AppConfig config, TokenSource tokenSource,
                                       OperatorControllerOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)),
      _link(new ServerLink(std::move(config), std::move(tokenSource), _options.hub, this)),
      _pipeline(new FramePipeline(_options.h264Decoder ? *_options.h264Decoder : NativeH264Decoder::load(), this)),
      _transfers(new SessionTransfers({_options.downloadsFolder, _options.clipboard}, this)),
      _recording(new RecordingService(_options.recordingsFolder, this)),
      _recordingKeyFrames(new QTimer(this)),
      _path(new PathMonitor(this)) {
  _link->setHandlers(Hub::presence, {
      {QStringLiteral("HostListUpdated"), [this](const Json& a) { _onHostList(a); }},
      {QStringLiteral("HostOnline"), [](const Json&) {}},
      {QStringLiteral("HostOffline"), [](const Json&) {}},
  });
  _link->setOnConnected(Hub::presence, [this] { _link->send(Hub::presence, QStringLiteral("RegisterOperator")); });
  _link->setHandlers(Hub::session, {
      {QStringLiteral("HostGrantedAccess"), [this](const Json& a) { _onHostGranted(a); }},
      {QStringLiteral("JoinedSession"), [this](const Json& a) { _onJoined(a); }},
      {QStringLiteral("ControlChanged"), [this](const Json& a) { _onControlChanged(a); }},
      {QStringLiteral("OperatorJoined"), [](const Json&) {}},
      {QStringLiteral("MonitorsAvailable"), [this](const Json& a) { _onMonitors(a); }},
      {QStringLiteral("ChatMessageReceived"), [this](const Json& a) { _onChat(a); }},
      {QStringLiteral("SessionEnded"), [this](const Json&) { _endSession(OperatorStatus::sessionEnded); }},
      {QStringLiteral("AccessRevoked"), [this](const Json&) { _endSession(OperatorStatus::accessRevoked); }},
  });
  _link->setHandlers(Hub::relay, {
      {QStringLiteral("ReceiveFrame"), [this](const Json& a) { _onFrame(a); }},
      {QStringLiteral("ReceiveClipboard"), [this](const Json& a) { _onClipboard(a); }},
      {QStringLiteral("ReceiveFileChunk"), [this](const Json& a) { _onFileChunk(a); }},
  });
  // Frames come as Base64 text of half a megabyte and more: decoded where they lie in the message.
  _link->setTextHandlers(Hub::relay, {
      {QStringLiteral("ReceiveFrame"), [this](std::string_view text) { _onFrameText(text); }},
  });
  _link->setOnReconnected(Hub::session, [this] { _onSessionHubBack(); });
  _link->setOnReconnected(Hub::relay, [this] { _onRelayBack(); });
  QObject::connect(_link, &ServerLink::stateChanged, this, &OperatorController::connectionChanged);
  QObject::connect(_path, &PathMonitor::pathChanged, this, &OperatorController::pathChanged);
  QObject::connect(_link, &ServerLink::hubStateChanged, this, [this](Hub hub, HubConnectionState state) {
    if (hub == Hub::relay && state == HubConnectionState::reconnecting && _sessionCode) {
      _transfers->relayLost();
    }
  });

  // A composition that had to let tiles go, or an H.264 stream cut back, wants a whole picture:
  // the quality sent again makes the host start over with one.
  QObject::connect(_pipeline, &FramePipeline::keyFrameRequested, this, [this] {
    if (_sessionCode) {
      _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, _quality}));
    }
  });
  // A recording that fails on its way (a write error, a disk too slow) has stopped already.
  QObject::connect(_recording, &RecordingService::failed, this, &OperatorController::recordingChanged);

  // Every arriving frame is recorded, also those the queue's bound drops.
  _pipeline->setArrivalTap([this](const QByteArray& bytes) {
    _recording->write(bytes);
    if (_recordingKeyFrames->isActive() && frameBytesAreKeyFrame(bytes)) {
      _recordingKeyFrames->start();  // the interval counts from the last key frame
    }
  });
  _recordingKeyFrames->setInterval(_options.recordingKeyFrameInterval);
  QObject::connect(_recordingKeyFrames, &QTimer::timeout, this, [this] {
    if (!_sessionCode || !_recording->isRecording()) {
      _recordingKeyFrames->stop();
    } else if (_pipeline->lastCodec() == FrameCodec::h264) {
      _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, _quality}));
    }
  });
  _pipeline->setAcknowledge([this] {
    if (_sessionCode) {
      _link->send(Hub::relay, QStringLiteral("SendFrameAck"), texts({*_sessionCode}));
    }
  });
}

OperatorController::~OperatorController() = default;

bool OperatorController::isRecording() const { return _recording->isRecording(); }
int64_t OperatorController::recordedFrames() const { return _recording->recordedFrames(); }

void OperatorController::_setStatus(OperatorStatus status) {
  _status = status;
  emit requestChanged();
}

// ---------------------------------------------------------------- connection

QCoro::Task<> OperatorController::connect() {
  QPointer<OperatorController> self(this);
  QCoro::Task<ServerLink::ConnectResult> connecting = _link->connect();
  const ServerLink::ConnectResult result = co_await std::move(connecting);
  if (!self) {
    co_return;
  }
  if (result == ServerLink::ConnectResult::failed) {
    _setStatus(OperatorStatus::connectFailed);
  } else if (result == ServerLink::ConnectResult::online && _status == OperatorStatus::connectFailed) {
    // An earlier failure's text would otherwise stay on screen while online.
    _setStatus(OperatorStatus::none);
  }
}

QCoro::Task<> OperatorController::disconnect() {
  QPointer<OperatorController> self(this);
  _disposeDirectPath();
  ++_sessionEpoch;
  _path->stop();
  co_await _link->disconnect();
  if (!self) {
    co_return;
  }
  _hosts.clear();
  _sessionCode.reset();
  _role = ControlRole::none;
  emit hostsChanged();
  emit sessionChanged();
}

// ---------------------------------------------------------------- operations

QCoro::Task<> OperatorController::requestAccess(QString deviceId) {
  _pendingDeviceId = deviceId;
  _setStatus(OperatorStatus::waitingForCustomer);
  _link->require(Hub::session).send(QStringLiteral("RequestAccess"), texts({deviceId}));
  co_return;
}

void OperatorController::cancelRequest() {
  _pendingDeviceId.reset();
  _setStatus(OperatorStatus::none);
}

QCoro::Task<> OperatorController::joinSession(QString sessionCode) {
  _link->require(Hub::session).send(QStringLiteral("JoinSession"), texts({sessionCode}));
  co_return;
}

QCoro::Task<> OperatorController::leaveSession() {
  QPointer<OperatorController> self(this);
  if (_sessionCode) {
    _link->send(Hub::session, QStringLiteral("LeaveSession"), texts({*_sessionCode}));
  }
  co_await _link->stopRelay();
  if (self) {
    _onSessionEnded();
  }
}

QCoro::Task<> OperatorController::requestControl() {
  if (_sessionCode) {
    _link->require(Hub::session).send(QStringLiteral("RequestControl"), texts({*_sessionCode}));
  }
  co_return;
}

QCoro::Task<> OperatorController::setQuality(QString quality) {
  _quality = quality;
  emit sessionChanged();
  if (_sessionCode) {
    _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, quality}));
  }
  co_return;
}

QCoro::Task<> OperatorController::setMonitor(int64_t index) {
  _monitor = index;
  emit sessionChanged();
  if (_sessionCode) {
    _link->send(Hub::session, QStringLiteral("SetMonitor"), Json::array({_sessionCode->toStdString(), index}));
  }
  co_return;
}

QCoro::Task<> OperatorController::sendChat(QString text) {
  const QString trimmed = text.trimmed();
  if (_sessionCode && !trimmed.isEmpty()) {
    _link->send(Hub::session, QStringLiteral("SendChatMessage"), texts({*_sessionCode, trimmed}));
  }
  co_return;
}

void OperatorController::sendInput(const InputEvent& event) {
  // Before the relay exists (just after joining) the event is lost, as the caller never waits.
  if (_role == ControlRole::controller && _sessionCode) {
    _link->send(Hub::relay, QStringLiteral("SendInput"),
                Json::array({_sessionCode->toStdString(), hubBytes(InputCodec::encode(event))}));
  }
}

QCoro::Task<> OperatorController::sendFile(QString path) {
  if (!_sessionCode) {
    co_return;
  }
  QPointer<OperatorController> self(this);
  const QString code = *_sessionCode;
  QCoro::Task<std::optional<FileTransferResult>> sending = _transfers->sendFile(path);
  const std::optional<FileTransferResult> result = co_await std::move(sending);
  if (self && result) {
    _link->send(Hub::session, QStringLiteral("LogFileTransfer"),
                Json::array({code.toStdString(), result->fileName.toStdString(), result->size, "ToHost",
                             result->success}));
  }
}

QCoro::Task<> OperatorController::toggleRecording() {
  QPointer<OperatorController> self(this);
  if (_recording->isRecording()) {
    _recordingKeyFrames->stop();
    co_await _recording->stop();
  } else if (_sessionCode) {
    co_await _recording->start(*_sessionCode);
    // A recording begun mid-session would hold only changed regions until the host's next key
    // frame, and a player could show nothing: the quality sent again brings one at once.
    if (self && _sessionCode && _recording->isRecording()) {
      _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, _quality}));
      _recordingKeyFrames->start();
    }
  }
  if (self) {
    emit recordingChanged();
  }
}

// ---------------------------------------------------------------- hub events

const Json* OperatorController::payloadOf(const Json& arguments) {
  return arguments.is_array() && !arguments.empty() ? &arguments[0] : nullptr;
}

const Json* OperatorController::_asMap(const Json* payload) {
  return payload && payload->is_object() ? payload : nullptr;
}

void OperatorController::_onHostList(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload || !payload->is_array()) {
    return;
  }
  QList<HostInfo> hosts;
  for (const Json& element : *payload) {
    if (!element.is_object()) {
      continue;
    }
    // One malformed host must not hide the others.
    try {
      hosts.append(HostInfo::fromJson(element));
    } catch (const TypeError& e) {
      reportUnhandled("host list entry", e);
    }
  }
  _hosts = std::move(hosts);
  emit hostsChanged();
}

void OperatorController::_onHostGranted(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  const std::optional<QString> deviceId = json_read::textIfString(*map, "deviceId");
  const std::optional<QString> sessionCode = json_read::textIfString(*map, "sessionCode");
  // Only a grant for the request that is pending now; nothing pending accepts nothing.
  if (sessionCode && _pendingDeviceId && deviceId == _pendingDeviceId) {
    emit accessGranted(*sessionCode);
    startDetached(joinSession(*sessionCode), "join session");
  }
}

void OperatorController::_onJoined(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  startDetached(_joined(*map), "joined session");
}

QCoro::Task<> OperatorController::_joined(Json payload) {
  const std::optional<QString> code = json_read::textIfString(payload, "sessionCode");
  if (code && code == _sessionCode && _link->relayHub()) {
    // The answer to a re-join after a reconnection: the session goes on as it is.
    emit sessionChanged();
    co_return;
  }
  _sessionCode = code;
  _pendingDeviceId.reset();
  _role = ControlRole::controller;
  _status = OperatorStatus::none;
  _pipeline->restartCount();
  _disposeDirectPath();
  const quint64 epoch = ++_sessionEpoch;
  _path->start();
  emit requestChanged();
  emit sessionChanged();
  QPointer<OperatorController> self(this);
  co_await _connectRelay();
  // The direct path comes after the relay, and only for the session that is still joined.
  if (!self || epoch != _sessionEpoch || !_sessionCode || !_options.directPath) {
    co_return;
  }
  const auto ice = payload.find("iceConfig");
  QCoro::Task<> starting = _startDirectPath(ice == payload.end() ? Json() : *ice);
  co_await std::move(starting);
}

QCoro::Task<> OperatorController::_startDirectPath(Json iceConfig) {
  HubConnection* hub = _link->sessionHub();
  if (!hub) {
    co_return;
  }
  const IceConfig ice = iceConfig.is_null() ? IceConfig{} : IceConfig::fromJson(iceConfig);
  auto* session = new P2PSession(hub, *_sessionCode, ice, [this](QByteArray bytes) { _onP2PFrame(std::move(bytes)); },
                                 _options.channel, this);
  _p2p = session;
  QObject::connect(session, &P2PSession::changed, _path, [this, session] {
    if (UdpFrameChannel* channel = session->channel(); channel && channel->roundTripMs()) {
      _path->noteRoundTrip(*channel->roundTripMs());
    }
  });
  _path->setLossSource([session = QPointer<P2PSession>(session)] {
    return session && session->channel() ? session->channel()->framesLost() : 0;
  });
  // A session disposed while this waits (the STUN wait is up to 3 s) is not touched again.
  QCoro::Task<> starting = session->start();
  co_await std::move(starting);
}

void OperatorController::_disposeDirectPath() {
  if (_p2p) {
    _p2p->dispose();
    _p2p->deleteLater();
    _p2p = nullptr;
  }
}

void OperatorController::_onControlChanged(const Json& arguments) {
  if (const Json* map = _asMap(payloadOf(arguments))) {
    emit controlChanged(QString::fromStdString(map->dump()));
    emit sessionChanged();
  }
}

void OperatorController::_onMonitors(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  const auto count = map->find("count");
  if (count == map->end() || !count->is_number()) {
    return;
  }
  const double value = std::trunc(count->get<double>());
  if (!std::isfinite(value) || value < 0 || value > kMaxMonitors) {
    qWarning("MonitorsAvailable with %g monitors ignored: at most %d", value, kMaxMonitors);
    return;  // no machine has that many monitors, and each is an entry of the monitor menu
  }
  const auto monitors = static_cast<int64_t>(value);
  if (monitors != _monitorCount) {
    _monitorCount = monitors;
    emit sessionChanged();
  }
}

void OperatorController::_onChat(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  ChatMessage message = ChatMessage::fromJson(*map);
  if (message.text.size() > kMaxChatMessageLength) {
    // Laying out a megabyte of text takes the UI thread for a second; nobody types that much.
    message.text = message.text.left(kMaxChatMessageLength) + QChar(0x2026);
  }
  _chat.append(std::move(message));
  ++_chatReceived;
  if (_chat.size() > kMaxChatMessages) {
    _chat.remove(0, _chat.size() - kMaxChatMessages);
  }
  emit chatChanged();
}

void OperatorController::_endSession(OperatorStatus why) {
  const bool inSession = _sessionCode.has_value();
  _onSessionEnded();
  if (inSession) {
    _setStatus(why);
  }
}

void OperatorController::_onSessionHubBack() {
  // The server forgot this console's joins with its socket.
  if (_sessionCode) {
    _link->send(Hub::session, QStringLiteral("JoinSession"), texts({*_sessionCode}));
  }
  // A grant sent while the socket was down is lost; waiting on would wait forever.
  if (_pendingDeviceId) {
    _pendingDeviceId.reset();
    _setStatus(OperatorStatus::requestLost);
  }
}

void OperatorController::_onRelayBack() {
  if (_sessionCode) {
    _link->send(Hub::relay, QStringLiteral("JoinRelay"), texts({*_sessionCode}));
    _pipeline->awaitKeyFrame();
    _transfers->relayBack();
  }
}

void OperatorController::_onSessionEnded() {
  const bool wasRecording = _recording->isRecording();
  if (wasRecording) {
    startDetached([](RecordingService* r) -> QCoro::Task<> { co_await r->stop(); }(_recording),
                  "stopping the recording");
  }
  // A session the server ended still has its relay; frames must stop arriving.
  _link->dropRelay();
  _transfers->stop();
  _disposeDirectPath();
  ++_sessionEpoch;
  _path->stop();
  _sessionCode.reset();
  _role = ControlRole::none;
  _pipeline->clear();
  const bool hadChat = !_chat.isEmpty();
  _chat.clear();
  _chatReceived = 0;
  _monitorCount = 1;
  _monitor = 0;
  _quality = defaultQuality();
  _status = OperatorStatus::none;
  emit requestChanged();
  emit sessionChanged();
  if (hadChat) {
    emit chatChanged();
  }
  if (wasRecording) {
    emit recordingChanged();
  }
}

// ---------------------------------------------------------------- relay

QCoro::Task<> OperatorController::_connectRelay() {
  if (!_sessionCode) {
    co_return;
  }
  QPointer<OperatorController> self(this);
  const QString code = *_sessionCode;
  QCoro::Task<bool> opening = _link->openRelay();
  const bool opened = co_await std::move(opening);
  if (!self || !opened) {
    co_return;
  }
  _link->send(Hub::relay, QStringLiteral("JoinRelay"), texts({code}));
  ServerLink* link = _link;
  _transfers->start(code, [link](const QString& target, Json arguments) {
    return link->send(Hub::relay, target, std::move(arguments));
  });
}

void OperatorController::_onFrame(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = payloadToBytes(*payload)) {
    _path->noteFrame(FramePath::relay);
    _pipeline->_enqueueFrame(std::move(*bytes));
  }
}

void OperatorController::_onFrameText(std::string_view base64) {
  if (std::optional<QByteArray> bytes = decodeBase64(base64)) {
    _path->noteFrame(FramePath::relay);
    _pipeline->_enqueueFrame(std::move(*bytes));
  }
}

void OperatorController::_onP2PFrame(QByteArray bytes) {
  _path->noteFrame(FramePath::direct);
  _pipeline->_enqueueFrame(std::move(bytes));
}

void OperatorController::_onClipboard(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = payloadToBytes(*payload)) {
    _transfers->_onClipboard(*bytes);
  }
}

void OperatorController::_onFileChunk(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = payloadToBytes(*payload)) {
    _transfers->_onFileChunk(*bytes);
  }
}

}  // namespace qv
