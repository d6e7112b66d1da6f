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
      _chat(new SessionChat(
          [this](const QString& text) {
            if (_sessionCode) {
              _link->send(Hub::session, QStringLiteral("SendChatMessage"), texts({*_sessionCode, text}));
            }
          },
          this)),
      _direct(new DirectPath([this](QByteArray bytes) { _onP2PFrame(std::move(bytes)); }, _options.channel, this)),
      _keyFrames(new KeyFrameRequests(
          [this] {
            if (_sessionCode) {
              _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, _quality}));
            }
          },
          _options.keyFrameRequestInterval, this)),
      _recordingKeyFrames(new QTimer(this)),
      _connectRetry(new QTimer(this)) {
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
  QObject::connect(_link, &ServerLink::hubStateChanged, this, &OperatorController::hubStateChanged);
  QObject::connect(_direct, &DirectPath::pathChanged, this, &OperatorController::pathChanged);
  QObject::connect(_chat, &SessionChat::changed, this, &OperatorController::chatChanged);
  QObject::connect(_link, &ServerLink::hubStateChanged, this, [this](Hub hub, HubConnectionState state) {
    if (hub == Hub::relay && state == HubConnectionState::reconnecting && _sessionCode) {
      _transfers->relayLost();
    }
  });

  // A composition that had to let pictures go, or an H.264 stream cut back, wants a whole one.
  QObject::connect(_pipeline, &FramePipeline::keyFrameRequested, this, &OperatorController::requestKeyFrame);
  // A recording that fails on its way (a write error, a disk too slow) has stopped already.
  QObject::connect(_recording, &RecordingService::failed, this, &OperatorController::recordingChanged);

  _recordingKeyFrames->setInterval(_options.recordingKeyFrameInterval);
  QObject::connect(_recordingKeyFrames, &QTimer::timeout, this, [this] {
    if (!_sessionCode || !_recording->isRecording()) {
      _recordingKeyFrames->stop();
    } else if (_pipeline->lastCodec() == FrameCodec::h264) {
      requestKeyFrame();
    }
  });
  _pipeline->setAcknowledge([link = _link] { link->acknowledgeFrame(); });

  _connectRetry->setSingleShot(true);
  _connectRetry->setInterval(_options.hub.reconnectDelay);
  QObject::connect(_connectRetry, &QTimer::timeout, this, [this] {
    if (_status == OperatorStatus::connectFailed) {
      retryConnect();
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
  _connectRetry->stop();
  QCoro::Task<ServerLink::ConnectResult> connecting = _link->connect();
  const ServerLink::ConnectResult result = co_await std::move(connecting);
  if (!self) {
    co_return;
  }
  if (result == ServerLink::ConnectResult::failed) {
    _setStatus(OperatorStatus::connectFailed);
    // The server may be restarting: tried again as a dropped hub would be.
    _connectRetry->start();
  } else if (result == ServerLink::ConnectResult::online && _status == OperatorStatus::connectFailed) {
    // An earlier failure's text would otherwise stay on screen while online.
    _setStatus(OperatorStatus::none);
  }
}

void OperatorController::retryConnect() {
  _connectRetry->stop();
  if (_link->state() == OperatorConnState::offline) {
    startDetached(connect(), "retrying the connection");
  }
}

QCoro::Task<> OperatorController::disconnect() {
  QPointer<OperatorController> self(this);
  _connectRetry->stop();
  _direct->end();
  ++_sessionEpoch;
  _keyFrames->reset();
  co_await _link->disconnect();
  if (!self) {
    co_return;
  }
  _hosts.clear();
  _sessionCode.reset();
  _role = ControlRole::none;
  // A request or notice of this sign-in means nothing to the next one.
  const bool hadRequest = _pendingDeviceId || _status != OperatorStatus::none;
  _pendingDeviceId.reset();
  _status = OperatorStatus::none;
  emit hostsChanged();
  emit sessionChanged();
  if (hadRequest) {
    emit requestChanged();
  }
}

// ---------------------------------------------------------------- operations

QCoro::Task<> OperatorController::requestAccess(QString deviceId) {
  HubConnection& session = _link->require(Hub::session);  // before anything shows as pending
  _pendingDeviceId = deviceId;
  _setStatus(OperatorStatus::waitingForCustomer);
  if (!session.send(QStringLiteral("RequestAccess"), texts({deviceId}))) {
    // The hub is still starting or coming back: the server never heard it, so no grant comes.
    _pendingDeviceId.reset();
    _setStatus(OperatorStatus::requestLost);
  }
  co_return;
}

void OperatorController::cancelRequest() {
  _pendingDeviceId.reset();
  _setStatus(OperatorStatus::none);
}

void OperatorController::joinSession(const QString& sessionCode) {
  _link->require(Hub::session).send(QStringLiteral("JoinSession"), texts({sessionCode}));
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
    _keyFrames->noteSent();  // the host starts over with a key frame at the new quality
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
  _chat->send(text);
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
  // A folder that cannot be written or a full disk: the service keeps the reason (lastError)
  // and reports it as it reports a recording that stops on its own.
  try {
    if (_recording->isRecording()) {
      _recordingKeyFrames->stop();
      co_await _recording->stop();
    } else if (_sessionCode) {
      co_await _recording->start(*_sessionCode);
      // A recording begun mid-session would hold only changed regions until the host's next
      // key frame, and a player could show nothing.
      if (self && _sessionCode && _recording->isRecording()) {
        requestKeyFrame();
        _recordingKeyFrames->start();
      }
    }
  } catch (const std::exception& e) {
    qWarning("Recording: %s", e.what());
  }
  if (self) {
    emit recordingChanged();
  }
}

void OperatorController::requestKeyFrame() {
  if (_sessionCode) {
    _keyFrames->request();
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
    joinSession(*sessionCode);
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
  if (code && code == _sessionCode && _link->hasRelay()) {
    // The answer to a re-join after a reconnection: the session goes on as it is (its relay is
    // open, reconnecting or still being opened).
    emit sessionChanged();
    co_return;
  }
  _sessionCode = code;
  _pendingDeviceId.reset();
  _role = ControlRole::controller;
  _status = OperatorStatus::none;
  _pipeline->restartCount();
  _keyFrames->reset();
  const quint64 epoch = ++_sessionEpoch;
  _direct->begin();
  emit requestChanged();
  emit sessionChanged();
  QPointer<OperatorController> self(this);
  QCoro::Task<bool> connecting = _connectRelay();
  const bool relayOpen = co_await std::move(connecting);
  // The direct path comes after the relay, and only for the session that is still joined.
  if (!self || !relayOpen || epoch != _sessionEpoch || !_sessionCode || !_options.directPath) {
    co_return;
  }
  const auto ice = payload.find("iceConfig");
  QCoro::Task<> opening = _direct->open(_link->sessionHub(), *_sessionCode, ice == payload.end() ? Json() : *ice);
  co_await std::move(opening);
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
  if (const Json* map = _asMap(payloadOf(arguments))) {
    _chat->receive(*map);
  }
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
    // Frames were lost with the socket: nothing is painted until a whole picture comes, and a
    // host need not send one on a re-join by itself.
    _pipeline->awaitKeyFrame();
    requestKeyFrame();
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
  _direct->end();
  ++_sessionEpoch;
  _keyFrames->reset();
  _recordingKeyFrames->stop();
  _sessionCode.reset();
  _role = ControlRole::none;
  _pipeline->clear();
  _monitorCount = 1;
  _monitor = 0;
  _quality = defaultQuality();
  _status = OperatorStatus::none;
  emit requestChanged();
  emit sessionChanged();
  _chat->clear();
  if (wasRecording) {
    emit recordingChanged();
  }
}

// ---------------------------------------------------------------- relay

QCoro::Task<bool> OperatorController::_connectRelay() {
  if (!_sessionCode) {
    co_return false;
  }
  QPointer<OperatorController> self(this);
  const QString code = *_sessionCode;
  const quint64 epoch = _sessionEpoch;
  QCoro::Task<ServerLink::RelayOpen> opening = _link->openRelay(code, _options.relayOpenLimit);
  const ServerLink::RelayOpen opened = co_await std::move(opening);
  if (!self || epoch != _sessionEpoch) {
    co_return false;
  }
  if (opened == ServerLink::RelayOpen::failed) {
    // No picture, input or files without it: the session is left, and the host stops sending.
    qWarning("The relay of session %s did not open in time; leaving the session", qUtf8Printable(code));
    _link->send(Hub::session, QStringLiteral("LeaveSession"), texts({code}));
    _endSession(OperatorStatus::relayFailed);
    co_return false;
  }
  if (opened != ServerLink::RelayOpen::opened) {
    co_return false;
  }
  _link->send(Hub::relay, QStringLiteral("JoinRelay"), texts({code}));
  ServerLink* link = _link;
  // With the relay's connection, a file send waits for its socket to drain between chunks.
  _transfers->start(
      code, [link](const QString& target, Json arguments) { return link->send(Hub::relay, target, std::move(arguments)); },
      [link] { return link->relayHub(); });
  co_return true;
}

void OperatorController::_takeFrame(QByteArray bytes, FramePath path) {
  _direct->monitor().noteFrame(path);
  if (_recording->isRecording()) {
    _recording->write(bytes);
    if (_recordingKeyFrames->isActive() && frameBytesAreKeyFrame(bytes)) {
      _recordingKeyFrames->start();  // the interval counts from the last key frame
    }
  }
  _pipeline->_enqueueFrame(std::move(bytes));
}

void OperatorController::_onFrame(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = payloadToBytes(*payload)) {
    _takeFrame(std::move(*bytes), FramePath::relay);
  }
}

void OperatorController::_onFrameText(std::string_view base64) {
  if (std::optional<QByteArray> bytes = decodeBase64(base64)) {
    _takeFrame(std::move(*bytes), FramePath::relay);
  }
}

void OperatorController::_onP2PFrame(QByteArray bytes) { _takeFrame(std::move(bytes), FramePath::direct); }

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
