/*
 * Turns the controller's signals into one JSON-lines file per session, holding last seen values so
 * that a repeated signal with no change in them writes nothing. A request or a join opens the file
 * through _open(), the handlers pass events to _write(), and _close() ends the file and emits
 * finished(). After a join, the normal end needs both the session gone and no recording running;
 * _maybeFinish() is called from both sides, so whichever comes last closes the file. With no file
 * open _write() drops the event, so handlers need no check of their own.
 */
#include "features/journal/session_journal.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

#include "codecs/frame_codec.h"
#include "core/storage/app_folders.h"
#include "features/file_transfer/session_transfers.h"
#include "features/recording/recording_service.h"

namespace qv {

namespace {

std::string text(const QString& value) { return value.toStdString(); }

// An absent value becomes JSON null, so its key still appears in the line.
Json optionalText(const std::optional<QString>& value) { return value ? Json(text(*value)) : Json(nullptr); }

const char* connName(OperatorConnState state) {
  switch (state) {
    case OperatorConnState::offline:
      return "offline";
    case OperatorConnState::connecting:
      return "connecting";
    case OperatorConnState::online:
      return "online";
  }
  return "offline";
}

const char* hubName(Hub hub) {
  switch (hub) {
    case Hub::presence:
      return "presence";
    case Hub::session:
      return "session";
    case Hub::relay:
      return "relay";
  }
  return "relay";
}

}  // namespace

// The controller's quality is taken as already seen, so the first sessionChanged does not report
// it as a change. Each connection has `this` as its context: Qt removes them with the journal, and
// no lambda runs on a destroyed object.
SessionJournal::SessionJournal(OperatorController& controller, QString folder, QObject* parent)
    : QObject(parent), _controller(controller),
      _folder(folder.isEmpty() ? AppFolders::current().sessionsFolder() : std::move(folder)),
      _quality(controller.quality()) {
  connect(&controller, &OperatorController::requestChanged, this, &SessionJournal::_onRequestChanged);
  connect(&controller, &OperatorController::sessionChanged, this, &SessionJournal::_onSessionChanged);
  connect(&controller, &OperatorController::chatChanged, this, &SessionJournal::_onChatChanged);
  connect(&controller, &OperatorController::connectionChanged, this, &SessionJournal::_onConnection);
  connect(&controller, &OperatorController::hubStateChanged, this, &SessionJournal::_onHub);
  connect(&controller, &OperatorController::pathChanged, this, [this](FramePath path) {
    // FramePath::none writes no line; the journal names just the two real routes.
    if (path != FramePath::none) {
      _write("pathChanged", {{"path", path == FramePath::direct ? "direct" : "relay"}});
    }
  });
  connect(&controller, &OperatorController::accessGranted, this,
          [this](const QString& code) { _write("accessGranted", {{"sessionCode", text(code)}}); });
  connect(&controller, &OperatorController::controlChanged, this, [this](const QString& payload) {
    // Exceptions are off in this parse: a payload that is not JSON comes back as a discarded value
    // and is journaled as a plain string instead of throwing inside a slot.
    Json parsed = Json::parse(payload.toStdString(), nullptr, false);
    _write("controlChanged", {{"payload", parsed.is_discarded() ? Json(text(payload)) : parsed}});
  });

  SessionTransfers& transfers = controller.transfers();
  connect(&transfers, &SessionTransfers::fileSent, this,
          [this](const QString& name, qint64 size, const QByteArray& sha256, bool success) {
            // A failed send keeps its "sha256" key, with an empty string as the value.
            _write("fileSent", {{"name", text(name)},
                                {"size", size},
                                {"sha256", success ? sha256.toHex().toStdString() : std::string()},
                                {"result", success ? "ok" : "failed"}});
          });
  connect(&transfers, &SessionTransfers::fileReceived, this,
          [this](const QString& name, qint64 size, const QByteArray& sha256) {
            _write("fileReceived",
                   {{"name", text(name)}, {"size", size}, {"sha256", sha256.toHex().toStdString()}, {"result", "ok"}});
          });
  connect(&transfers, &SessionTransfers::fileReceiveFailed, this, [this](const QString& name, const QString& reason) {
    _write("fileReceived", {{"name", text(name)}, {"result", "failed"}, {"reason", text(reason)}});
  });
  // The clipboard's text itself never goes into the journal.
  connect(&transfers, &SessionTransfers::clipboardMoved, this, [this](bool toHost, qint64 size) {
    _write("clipboard", {{"direction", toHost ? "toHost" : "fromHost"}, {"size", size}});
  });

  RecordingService& recording = controller.recording();
  connect(&recording, &RecordingService::started, this, &SessionJournal::_onRecordingStarted);
  connect(&recording, &RecordingService::stopped, this, &SessionJournal::_onRecordingStopped);
  // A write error ends the recording at once; its index ends with it.
  connect(&recording, &RecordingService::failed, this, [this](const QString& reason) {
    // The flag is cleared before _maybeFinish(), which would otherwise still see a running
    // recording, and the line is written before it, since it may close the file.
    _recording = false;
    _index.close();
    _write("recordingFailed", {{"reason", text(reason)}});
    _maybeFinish();
  });
  connect(&recording, &RecordingService::frameWritten, this,
          [this](qint64 offset, const QByteArray& frame) { _index.frame(offset, frameBytesAreKeyFrame(frame)); });
}

// Also ends a journal whose session is still going: that file has no "sessionEnded" line, but
// finished() is emitted for it.
SessionJournal::~SessionJournal() { _close(); }

// Does nothing while a file is open, so a join after a request continues the request's journal. If
// the request could not create one, the join tries again.
void SessionJournal::_open() {
  if (_file.isOpen()) {
    return;
  }
  _clock.start();
  // Messages counted before this moment are taken as seen, so they do not enter the new journal.
  _chatSeen = _controller.chatReceived();
  if (!AppFolders::createPrivateFolder(_folder)) {
    return;  // no journal, the session goes on
  }
  // Dashes stand where a time has colons, which Windows does not allow in file names.
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss-zzz"));
  const QDir dir(_folder);
  // A name that cannot be opened gives way to a numbered one: session_<stamp>.jsonl, then
  // session_<stamp>-2.jsonl, up to -100. If all fail the file stays closed and the session runs
  // without a journal.
  for (int n = 1; n <= 100; ++n) {
    const QString name = n == 1 ? QStringLiteral("session_%1%2").arg(stamp, QLatin1String(extension))
                                : QStringLiteral("session_%1-%2%3").arg(stamp).arg(n).arg(QLatin1String(extension));
    if (_file.open(dir.filePath(name))) {
      _path = _file.path();
      return;
    }
  }
}

// Writes one event, or counts it as lost. Say lines fail at 5000 and 6000 ms: the first sets
// _gapFromMs to 5000, and _lost reaches 2. An event at 9000 ms first tries a "journalGap" line
// with fromMs 5000 and lost 2. If that works, the gap is cleared and the event follows; if not,
// the event is not tried and _lost becomes 3.
void SessionJournal::_write(const char* event, Json members) {
  if (!_file.isOpen()) {
    return;
  }
  const QDateTime now = QDateTime::currentDateTime();
  // A QDateTime in plain local time prints without its offset in ISO format; converting it to a
  // fixed offset makes the text end in one, such as +03:30.
  const QString time = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
  const qint64 ms = _clock.elapsed();
  // A disk that was full may have room again: the gap is told first, then the event.
  if (_gapFromMs &&
      _writeLine(ms, time, "journalGap", {{"fromMs", *_gapFromMs}, {"fromTime", text(_gapFromTime)}, {"lost", _lost}})) {
    _gapFromMs.reset();
    _lost = 0;
  }
  // While a gap is open the left side stops the test, so no event can land in the file ahead of
  // the line that explains the hole. If the gap line succeeds and the event then fails, a new gap
  // starts here with a count of 1.
  if (_gapFromMs || !_writeLine(ms, time, event, members)) {
    // The warning is logged once per gap, not once per lost line.
    if (!_gapFromMs) {
      _gapFromMs = ms;
      _gapFromTime = time;
      qWarning().noquote() << "Journal" << _path << "could not be written:" << _file.errorString();
    }
    ++_lost;
  }
}

// Adds the three common keys, then the event's members. A member named "time", "ms" or "event"
// would overwrite the common one, so new events must avoid those names.
bool SessionJournal::_writeLine(qint64 ms, const QString& time, const char* event, const Json& members) {
  Json line = Json::object();
  line["time"] = text(time);
  line["ms"] = ms;
  line["event"] = event;
  for (const auto& [key, value] : members.items()) {
    line[key] = value;
  }
  return _file.append(line);
}

// Ends the index and the file and resets the gap and ending state for the next session. _path is
// kept, as path() still names the last journal. finished() is emitted only if a file was open, so
// a second call is silent.
void SessionJournal::_close() {
  _index.close();
  if (_file.isOpen() && _gapFromMs) {
    // A last try, so the journal ends saying where it is not whole.
    const QDateTime now = QDateTime::currentDateTime();
    _writeLine(_clock.elapsed(), now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs), "journalGap",
               {{"fromMs", *_gapFromMs}, {"fromTime", text(_gapFromTime)}, {"lost", _lost}});
  }
  _gapFromMs.reset();
  _lost = 0;
  if (_file.isOpen()) {
    _file.close();
    emit finished(_path);
  }
  _ending = false;
}

// A request starts when a device id appears or changes. It counts as cancelled or lost when the id
// goes away with no session code now and none seen before; an id that clears because the join
// succeeded takes neither branch.
void SessionJournal::_onRequestChanged() {
  const std::optional<QString>& pending = _controller.pendingDeviceId();
  if (pending && pending != _pending) {
    _open();
    _host.reset();
    for (const HostInfo& host : _controller.hosts()) {
      if (host.deviceId == *pending) {
        // A copy, because the "joined" line needs these facts later, when the controller's host
        // list may have changed.
        _host = host;
      }
    }
    _write("requestSent", {{"deviceId", text(*pending)},
                           {"customerCode", _host ? Json(text(_host->customerCode)) : Json(nullptr)},
                           {"companyName", _host ? optionalText(_host->companyName) : Json(nullptr)}});
  } else if (!pending && _pending && !_controller.sessionCode() && !_session) {
    // The status tells a request lost from one that was withdrawn. No session followed, so the
    // journal closes here without _maybeFinish().
    const bool lost = _controller.status() == OperatorStatus::requestLost;
    _write(lost ? "requestLost" : "requestCancelled");
    _close();
  }
  _pending = pending;
}

// One signal covers joining, role, monitors, quality and leaving, so each is compared with its
// last seen value. _session is updated last because the tests above need the previous code.
void SessionJournal::_onSessionChanged() {
  const std::optional<QString>& code = _controller.sessionCode();
  if (code && code != _session) {
    _open();
    // Cancels a pending end: a join while the last recording is still closing keeps the open file
    // from being closed under the new session.
    _ending = false;
    const HostInfo* host = _host ? &*_host : nullptr;
    _write("joined", {{"sessionCode", text(*code)},
                      {"deviceId", host ? Json(text(host->deviceId)) : Json(nullptr)},
                      {"customerCode", host ? Json(text(host->customerCode)) : Json(nullptr)},
                      {"companyName", host ? optionalText(host->companyName) : Json(nullptr)},
                      {"device", host ? optionalText(host->windowsVersion) : Json(nullptr)}});
    // The monitor values at the join are the baseline, so just later changes become events.
    _monitor = _controller.monitor();
    _monitorCount = _controller.monitorCount();
  }
  // Compared even without a code, so control given up as the session is torn down is still
  // written, ahead of "sessionEnded".
  if (_controller.role() != _role) {
    _role = _controller.role();
    _write("roleChanged", {{"role", _role == ControlRole::controller ? "controller" : "none"}});
  }
  if (code) {
    if (_controller.monitorCount() != _monitorCount) {
      _monitorCount = _controller.monitorCount();
      _write("monitorsAvailable", {{"count", _monitorCount}});
    }
    if (_controller.monitor() != _monitor) {
      _monitor = _controller.monitor();
      _write("monitorChanged", {{"monitor", _monitor}});
    }
  }
  // Quality is followed outside a session too, but written only inside one; a choice made
  // beforehand does not appear as a change after the join.
  if (_controller.quality() != _quality) {
    _quality = _controller.quality();
    if (code) {
      _write("qualityChanged", {{"quality", text(_quality)}});
    }
  }
  // _ending guards against a second "sessionEnded" if the signal repeats before the timer runs.
  if (!code && _session && !_ending) {
    _ending = true;
    // The reason is set right after the session is torn down, in the same turn.
    QTimer::singleShot(0, this, [this] {
      const char* reason = "left";
      switch (_controller.status()) {
        case OperatorStatus::sessionEnded:
          reason = "endedByServer";
          break;
        case OperatorStatus::accessRevoked:
          reason = "accessRevoked";
          break;
        case OperatorStatus::relayFailed:
          reason = "relayFailed";  // the picture's channel never opened; the console left
          break;
        default:
          // Looked at only when no specific status applies, so a revoked session that is also
          // offline still reads "accessRevoked".
          if (_controller.connState() == OperatorConnState::offline) {
            reason = "disconnected";
          }
      }
      _write("sessionEnded", {{"reason", reason}});
      _maybeFinish();
    });
  }
  _session = code;
}

void SessionJournal::_maybeFinish() {
  // A recording still being closed adds its last line first.
  if (_ending && !_recording && !_session) {
    _close();
  }
}

void SessionJournal::_onChatChanged() {
  const QList<ChatMessage>& chat = _controller.chat();
  const int64_t received = _controller.chatReceived();
  if (received < _chatSeen) {
    _chatSeen = 0;  // cleared at the session's end
  }
  // The newest messages are the list's last ones; one the list no longer keeps is lost to the
  // journal too (the controller tells of each one as it comes, so that takes a burst of more
  // than its whole list between two of its signals).
  const int64_t fresh = received - _chatSeen;
  if (fresh > chat.size()) {
    _write("chatLost", {{"count", fresh - chat.size()}});
  }
  for (qsizetype i = chat.size() - std::min<int64_t>(fresh, chat.size()); i < chat.size(); ++i) {
    const ChatMessage& m = chat[i];
    _write("chat", {{"sender", text(m.senderLabel())},
                    {"fromOperator", m.operatorId.has_value()},
                    {"text", text(m.text)}});
  }
  _chatSeen = received;
}

void SessionJournal::_onConnection() {
  const OperatorConnState state = _controller.connState();
  if (state != _conn) {
    _conn = state;
    _write("connection", {{"state", connName(state)}});
  }
}

// Writes drops and recoveries in pairs, per hub. A first connect is no "reconnected", as `down` is
// not set, and repeated reconnecting signals give one line. A full disconnect clears the flag
// silently, so the next connect counts as a first one. The hub's value indexes _hubDown, which has
// three places.
void SessionJournal::_onHub(Hub hub, HubConnectionState state) {
  bool& down = _hubDown[static_cast<int>(hub)];
  if (state == HubConnectionState::reconnecting && !down) {
    down = true;
    _write("reconnecting", {{"hub", hubName(hub)}});
  } else if (state == HubConnectionState::connected && down) {
    down = false;
    _write("reconnected", {{"hub", hubName(hub)}});
  } else if (state == HubConnectionState::disconnected) {
    down = false;
  }
}

void SessionJournal::_onRecordingStarted(const QString& path) {
  _recording = true;
  // The index gets the journal's path and its clock at this moment, which ties the recording to
  // the journal's "ms"; with no journal open it gets an empty path and 0.
  _index.open(path, _file.isOpen() ? _path : QString(), _file.isOpen() ? _clock.elapsed() : 0);
  _write("recordingStarted", {{"file", text(QFileInfo(path).fileName())}, {"path", text(path)}});
}

void SessionJournal::_onRecordingStopped(const QString& path, qint64 frames) {
  _recording = false;
  _index.close();
  // Written before _maybeFinish(), which closes the file if the session has already ended.
  _write("recordingStopped", {{"file", text(QFileInfo(path).fileName())}, {"frames", frames}});
  _maybeFinish();
}

}  // namespace qv
