/*
 * Runs the operator's side of a remote session: presence events give the host list, the session
 * hub carries requests and commands, and the relay hub carries input. A request for access becomes
 * a session in steps driven by hub events: the grant triggers a join, the answer to the join opens
 * the relay, and the direct path is tried only after that. A set _sessionCode means "in a
 * session", and the helpers read it through callbacks at the moment they need it. Several methods
 * are coroutines that can resume after the session or the whole object has gone, so they check a
 * QPointer and, where a session matters, compare _sessionEpoch before going on.
 */
#include "features/session/operator_controller.h"

#include <QTimer>

#include "common/detached.h"
#include "features/session/hub_messages.h"
#include "features/session/native_decoder.h"

namespace qv {

namespace {

// Hub arguments go by position, so the order of the values matters: a code "A1" and a text "hi"
// become ["A1","hi"]. Each string is converted to UTF-8.
Json texts(std::initializer_list<QString> values) {
  Json out = Json::array();
  for (const QString& v : values) {
    out.push_back(v.toStdString());
  }
  return out;
}

}  // namespace

// The callbacks capture this and look up the session code, quality and codec when they run, so
// they follow later changes. _intake is built from the dereferenced _direct, _recording and
// _pipeline, and _relay from _link, _pipeline, _files and the address of _intake, so those must be
// initialised first. The native library is loaded only when the options bring no decoder.
OperatorController::OperatorController(AppConfig config, TokenSource tokenSource,
                                       OperatorControllerOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)),
      _link(new ServerLink(std::move(config), std::move(tokenSource), _options.hub, this)),
      _pipeline(new FramePipeline(_options.h264Decoder ? *_options.h264Decoder : NativeH264Decoder::load(), this)),
      _files(new RelayTransfers(_link, {_options.downloadsFolder, _options.clipboard},
                                [this] { return _sessionCode.has_value(); }, this)),
      _recording(new SessionRecording(_options.recordingsFolder,
                                      {[this] { return _sessionCode; }, [this] { requestKeyFrame(); },
                                       [this] { return _pipeline->lastCodec() == FrameCodec::h264; }},
                                      _options.recordingKeyFrameInterval, this)),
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
            // A key frame is asked for by sending the current quality again, because the host
            // starts over with a key frame on SetQuality. The session is checked here as well as
            // in requestKeyFrame(), since this may run at the end of the interval.
            if (_sessionCode) {
              _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, _quality}));
            }
          },
          _options.keyFrameRequestInterval, this)),
      _intake(*_direct, *_recording, *_pipeline),
      _relay(new SessionRelay({_link, _pipeline, &_intake, _files, [this] { return _sessionCode; },
                               [this] { requestKeyFrame(); }},
                              _options.relayOpenLimit, this)),
      _connectRetry(new QTimer(this)) {
  // The online and offline notices are accepted but change nothing: the list is replaced as a
  // whole by HostListUpdated.
  _link->addHandlers(Hub::presence, {
      {QStringLiteral("HostListUpdated"), [this](const Json& a) { _onHostList(a); }},
      {QStringLiteral("HostOnline"), [](const Json&) {}},
      {QStringLiteral("HostOffline"), [](const Json&) {}},
  });
  _link->setOnConnected(Hub::presence, [this] { _link->send(Hub::presence, QStringLiteral("RegisterOperator")); });
  _link->addHandlers(Hub::session, {
      {QStringLiteral("HostGrantedAccess"), [this](const Json& a) { _onHostGranted(a); }},
      {QStringLiteral("JoinedSession"), [this](const Json& a) { _onJoined(a); }},
      {QStringLiteral("ControlChanged"), [this](const Json& a) { _onControlChanged(a); }},
      {QStringLiteral("OperatorJoined"), [](const Json&) {}},
      {QStringLiteral("MonitorsAvailable"), [this](const Json& a) { _onMonitors(a); }},
      {QStringLiteral("ChatMessageReceived"), [this](const Json& a) { _onChat(a); }},
      {QStringLiteral("SessionEnded"), [this](const Json&) { _endSession(OperatorStatus::sessionEnded); }},
      {QStringLiteral("AccessRevoked"), [this](const Json&) { _endSession(OperatorStatus::accessRevoked); }},
  });
  _link->setOnReconnected(Hub::session, [this] { _onSessionHubBack(); });
  QObject::connect(_link, &ServerLink::stateChanged, this, &OperatorController::connectionChanged);
  QObject::connect(_link, &ServerLink::hubStateChanged, this, &OperatorController::hubStateChanged);
  QObject::connect(_direct, &DirectPath::pathChanged, this, &OperatorController::pathChanged);
  QObject::connect(_chat, &SessionChat::changed, this, &OperatorController::chatChanged);

  // A composition that had to let pictures go, or an H.264 stream cut back, wants a whole one.
  QObject::connect(_pipeline, &FramePipeline::keyFrameRequested, this, &OperatorController::requestKeyFrame);
  QObject::connect(_recording, &SessionRecording::changed, this, &OperatorController::recordingChanged);

  // Single shot, because connect() arms it again after each failure; the delay is thus counted
  // from the end of a failed attempt and attempts do not pile up. The status is checked when it
  // fires, so a notice that has since replaced connectFailed calls the retry off.
  _connectRetry->setSingleShot(true);
  _connectRetry->setInterval(_options.hub.reconnectDelay);
  QObject::connect(_connectRetry, &QTimer::timeout, this, [this] {
    if (_status == OperatorStatus::connectFailed) {
      retryConnect();
    }
  });
}

OperatorController::~OperatorController() = default;

// Signals even when the status is the same as before. Code that changes several fields at once
// writes _status directly and emits after the last of them, so listeners do not see a half-changed
// state.
void OperatorController::_setStatus(OperatorStatus status) {
  _status = status;
  emit requestChanged();
}

// ---------------------------------------------------------------- connection

QCoro::Task<> OperatorController::connect() {
  QPointer<OperatorController> self(this);
  // An attempt started by hand replaces the waiting retry; otherwise the timer could fire while
  // this one is still running.
  _connectRetry->stop();
  const ServerLink::ConnectResult result = co_await _link->connect();
  if (!self) {
    co_return;
  }
  // Any result other than failed or online leaves the status as it is. Online clears only
  // connectFailed, so a notice such as sessionEnded survives a successful connection.
  if (result == ServerLink::ConnectResult::failed) {
    _setStatus(OperatorStatus::connectFailed);
    // The server may be restarting: tried again as a dropped hub would be.
    _connectRetry->start();
  } else if (result == ServerLink::ConnectResult::online && _status == OperatorStatus::connectFailed) {
    // An earlier failure's text would otherwise stay on screen while online.
    _setStatus(OperatorStatus::none);
  }
}

// Called by the timer and from outside. Any link state but offline makes it do nothing, so it does
// not start a second attempt beside one in progress.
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
  // Raised before the wait, so a join or relay opening that is suspended now finds its epoch
  // outdated when it resumes and stops, although _sessionCode is cleared only afterwards.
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

void OperatorController::requestAccess(const QString& deviceId) {
  HubConnection& session = _link->require(Hub::session);  // before anything shows as pending
  _pendingDeviceId = deviceId;
  _setStatus(OperatorStatus::waitingForCustomer);
  if (!session.send(QStringLiteral("RequestAccess"), texts({deviceId}))) {
    // The hub is still starting or coming back: the server never heard it, so no grant comes.
    _pendingDeviceId.reset();
    _setStatus(OperatorStatus::requestLost);
  }
}

// Purely local: the server is not told. A grant that still arrives is dropped in _onHostGranted(),
// because nothing is pending any more.
void OperatorController::cancelRequest() {
  _pendingDeviceId.reset();
  _setStatus(OperatorStatus::none);
}

// Only sends. The session state changes when JoinedSession comes back and _joined() runs.
void OperatorController::joinSession(const QString& sessionCode) {
  _link->require(Hub::session).send(QStringLiteral("JoinSession"), texts({sessionCode}));
}

// LeaveSession goes out while the code is still known; the cleanup waits until the relay has
// stopped. Unlike _endSession() this leaves no notice, as the operator chose to leave.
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

void OperatorController::requestControl() {
  if (_sessionCode) {
    _link->require(Hub::session).send(QStringLiteral("RequestControl"), texts({*_sessionCode}));
  }
}

void OperatorController::setQuality(const QString& quality) {
  // Kept outside a session too, but sent only within one. Later key frame requests repeat this
  // value, so it must be stored before any of them runs.
  _quality = quality;
  emit sessionChanged();
  if (_sessionCode) {
    _link->send(Hub::session, QStringLiteral("SetQuality"), texts({*_sessionCode, quality}));
    _keyFrames->noteSent();  // the host starts over with a key frame at the new quality
  }
}

void OperatorController::setMonitor(int64_t index) {
  _monitor = index;
  emit sessionChanged();
  if (_sessionCode) {
    // The index travels as a JSON number, which texts() cannot produce, so the array is built
    // here.
    _link->send(Hub::session, QStringLiteral("SetMonitor"), Json::array({_sessionCode->toStdString(), index}));
  }
}

void OperatorController::sendChat(const QString& text) { _chat->send(text); }

void OperatorController::sendInput(const InputEvent& event) {
  // Before the relay exists (just after joining) the event is lost, as the caller never waits.
  if (_role == ControlRole::controller && _sessionCode) {
    _link->send(Hub::relay, QStringLiteral("SendInput"),
                Json::array({_sessionCode->toStdString(), hubBytes(InputCodec::encode(event))}));
  }
}

// The path is taken by value because the coroutine may outlive the caller's string.
QCoro::Task<> OperatorController::sendFile(QString path) {
  if (_sessionCode) {
    co_await _files->sendFile(*_sessionCode, std::move(path));
  }
}

QCoro::Task<> OperatorController::toggleRecording() { return _recording->toggle(); }

void OperatorController::requestKeyFrame() {
  if (_sessionCode) {
    _keyFrames->request();
  }
}

// ---------------------------------------------------------------- hub events

void OperatorController::_onHostList(const Json& arguments) {
  // A payload that cannot be read keeps the list already shown.
  if (std::optional<QList<HostInfo>> hosts = hostListOf(arguments)) {
    _hosts = std::move(*hosts);
    emit hostsChanged();
  }
}

void OperatorController::_onHostGranted(const Json& arguments) {
  const Json* map = payloadMap(arguments);
  if (!map) {
    return;
  }
  const std::optional<QString> deviceId = json_read::textIfString(*map, "deviceId");
  const std::optional<QString> sessionCode = json_read::textIfString(*map, "sessionCode");
  // Only a grant for the request that is pending now; nothing pending accepts nothing.
  if (sessionCode && _pendingDeviceId && deviceId == _pendingDeviceId) {
    // The request stays pending until _joined() clears it. If the socket drops between grant and
    // join, _onSessionHubBack() therefore reports the request as lost instead of leaving the
    // operator waiting.
    emit accessGranted(*sessionCode);
    joinSession(*sessionCode);
  }
}

void OperatorController::_onJoined(const Json& arguments) {
  const Json* map = payloadMap(arguments);
  if (!map) {
    return;
  }
  // _joined() takes its own copy of the payload, since map points into arguments, which need not
  // live beyond this call.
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
  // Names this join for the rest of the coroutine. If it takes 4 and the session ends while the
  // relay opens, the counter moves to 5, and the check after the wait stops here, even if the same
  // code has been joined again.
  const quint64 epoch = ++_sessionEpoch;
  _direct->begin();
  // Emitted before the wait, so listeners see the session while its relay is still opening.
  emit requestChanged();
  emit sessionChanged();
  QPointer<OperatorController> self(this);
  const bool relayOpen = co_await _connectRelay();
  // The direct path comes after the relay, and only for the session that is still joined.
  if (!self || !relayOpen || epoch != _sessionEpoch || !_sessionCode || !_options.directPath) {
    co_return;
  }
  const auto ice = payload.find("iceConfig");
  // Chosen in its own statement: gcc 12 read past the object's end with this conditional inside
  // the co_await.
  Json iceConfig = ice == payload.end() ? Json() : *ice;
  co_await _direct->open(_link->sessionHub(), *_sessionCode, std::move(iceConfig));
}

void OperatorController::_onControlChanged(const Json& arguments) {
  if (const Json* map = payloadMap(arguments)) {
    emit controlChanged(QString::fromStdString(map->dump()));
    emit sessionChanged();
  }
}

void OperatorController::_onMonitors(const Json& arguments) {
  const std::optional<int64_t> monitors = monitorCountOf(arguments, kMaxMonitors);
  // An unreadable count is ignored, and an unchanged one causes no signal.
  if (monitors && *monitors != _monitorCount) {
    _monitorCount = *monitors;
    emit sessionChanged();
  }
}

void OperatorController::_onChat(const Json& arguments) {
  if (const Json* map = payloadMap(arguments)) {
    _chat->receive(*map);
  }
}

void OperatorController::_endSession(OperatorStatus why) {
  // Read first, because _onSessionEnded() clears the code; the reason is set afterwards, because
  // the cleanup resets the status to none. Without a session the cleanup still runs, but no reason
  // is shown.
  const bool inSession = _sessionCode.has_value();
  _onSessionEnded();
  if (inSession) {
    _setStatus(why);
  }
}

void OperatorController::_onSessionHubBack() {
  // The server forgot this console's joins with its socket.
  if (_sessionCode) {
    // The answer comes in as JoinedSession; with the same code and a relay still there, _joined()
    // returns early and the running session is not reset.
    _link->send(Hub::session, QStringLiteral("JoinSession"), texts({*_sessionCode}));
  }
  // A grant sent while the socket was down is lost; waiting on would wait forever.
  if (_pendingDeviceId) {
    _pendingDeviceId.reset();
    _setStatus(OperatorStatus::requestLost);
  }
}

// The common cleanup for leaving and for every ending through _endSession(). The recording stops
// first, while its callback can still supply the session code. Signals wait until the fields have
// their resting values, and recordingChanged follows only if a recording was cut off.
void OperatorController::_onSessionEnded() {
  const bool wasRecording = _recording->stopForSessionEnd();
  // A session the server ended still has its relay; frames must stop arriving.
  _link->dropRelay();
  _files->stop();
  _direct->end();
  ++_sessionEpoch;
  _keyFrames->reset();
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

// ---------------------------------------------------------------- the session's relay

QCoro::Task<bool> OperatorController::_connectRelay() {
  if (!_sessionCode) {
    co_return false;
  }
  QPointer<OperatorController> self(this);
  // Copied, because _sessionCode may be cleared or replaced during the wait, and the messages
  // below must name the session this relay was opened for.
  const QString code = *_sessionCode;
  const quint64 epoch = _sessionEpoch;
  const ServerLink::RelayOpen opened = co_await _relay->open(code);
  // Comes before the result is looked at: a late failure of an old session must not end the one
  // joined since.
  if (!self || epoch != _sessionEpoch) {
    co_return false;
  }
  if (opened == ServerLink::RelayOpen::failed) {
    // No picture, input or files without it: the session is left, and the host stops sending.
    qWarning("The relay of session %s did not open in time; leaving the session", qUtf8Printable(code));
    _link->send(Hub::session, QStringLiteral("LeaveSession"), texts({code}));
    // Raises the epoch and clears the code, so the notice is set last and _joined() gets false and
    // skips the direct path.
    _endSession(OperatorStatus::relayFailed);
    co_return false;
  }
  // Neither opened nor failed: the attempt is given up without a notice and without leaving the
  // session.
  if (opened != ServerLink::RelayOpen::opened) {
    co_return false;
  }
  _relay->join(code);
  co_return true;
}

// Direct frames enter the same intake that the relay was given, marked with the path they came by.
void OperatorController::_onP2PFrame(QByteArray bytes) { _intake.take(std::move(bytes), FramePath::direct); }

}  // namespace qv
