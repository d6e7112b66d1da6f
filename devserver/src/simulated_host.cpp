// A simulated host's identity, session life and session-hub requests. Server's thread.
#include "simulated_host.h"

#include <QDateTime>

#include "host_spec.h"
#include "own_folder.h"

namespace qv::devserver {

namespace {

// The greeting test comes first and matches anywhere in the text, so "Hello, are you there?" gets
// the fixed answer and is not quoted back.
QString customerReply(const QString& text) {
  if (text.contains(QStringLiteral("سلام")) ||
      text.contains(QStringLiteral("hello"), Qt::CaseInsensitive)) {
    return QStringLiteral(
        "سلام، ممنون که وصل شدید. برنامه حسابداری باز "
        "نمی‌شود.");
  }
  // Exactly 200 UTF-16 units are quoted whole; 201 become the first 200 plus an ellipsis, which
  // bounds the reply however long the operator's message is.
  const QString quoted = text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
  return QStringLiteral("پیام شما رسید: «%1»").arg(quoted);
}

}  // namespace

// The monitor count is raised to at least 1 both here and for the desktop, so the two agree and
// index 0, which beginSession selects, is always valid.
SimulatedHost::SimulatedHost(const SimulatedHostSpec& spec, QObject* parent)
    : QObject(parent),
      _deviceId(spec.deviceId),
      _customerCode(spec.customerCode),
      _companyName(spec.companyName),
      _windowsVersion(spec.windowsVersion),
      _monitorCount(std::max(1, spec.monitorCount)),
      _waitingForAccess(spec.waitingForAccess),
      _misbehaviour(spec.misbehaviour),
      _desktop(spec.companyName.value_or(spec.customerCode), std::max(1, spec.monitorCount),
               QSize(1920, 1080)) {
  _ticker.setInterval(kTickMs);
  connect(&_ticker, &QTimer::timeout, this, &SimulatedHost::_tick);
  // One chunk per turn of the event loop, so a large file never holds the server up.
  _outgoingPump.setInterval(0);
  connect(&_outgoingPump, &QTimer::timeout, this, &SimulatedHost::_pumpOutgoing);
  setFilesFolder(perUserTempFolder(QStringLiteral("quorvan-devserver-files")));
}

SimulatedHost::~SimulatedHost() {
  // The display source outlives this host, so it has to drop its reference before the host is
  // gone.
  if (_display) _display->forget(this);
  _closeTransfers();
}

HostInfo SimulatedHost::info() const {
  HostInfo host;
  host.deviceId = _deviceId;
  host.customerCode = _customerCode;
  host.companyName = _companyName;
  host.windowsVersion = _windowsVersion;
  // A host in a session does not report itself as waiting; the stored flag is untouched, so the
  // waiting state shows again after endSession.
  host.isWaitingForAccess = _waitingForAccess && !_sessionCode;
  host.activeSessionCode = _sessionCode;
  return host;
}

void SimulatedHost::setSenders(Sender toSession, Sender toRelay) {
  _toSession = std::move(toSession);
  _toRelay = std::move(toRelay);
}

void SimulatedHost::setRawSenders(RawSender toSession, RawSender toRelay) {
  _rawToSession = std::move(toSession);
  _rawToRelay = std::move(toRelay);
}

// Resets what belongs to one session, while the control request count and received chat carry over
// from earlier ones.
void SimulatedHost::beginSession(const QString& code) {
  _sessionCode = code;
  _misbehavedThisSession = false;
  _keyFrameThisSession = false;
  _quality = defaultQuality();
  _monitor = 0;
  emit changed();
}

void SimulatedHost::endSession() {
  _sessionCode.reset();
  _stopStreaming();
  _closeTransfers();
  emit changed();
}

void SimulatedHost::sendMonitors() {
  if (!_sessionCode || !_toSession) return;
  Json monitors;
  monitors["sessionCode"] = _sessionCode->toStdString();
  // Only the announced number is inflated: setMonitor still checks against the real count.
  monitors["count"] =
      _misbehaviour == Misbehaviour::hugeMonitorCount ? kClaimedMonitors : _monitorCount;
  _toSession(QStringLiteral("MonitorsAvailable"), Json::array({monitors}));
}

void SimulatedHost::sessionJoined() {
  sendMonitors();
  if (_misbehavesOnSessionHub() && !_misbehavedThisSession) {
    // Set before misbehaving and cleared by beginSession, so a console that rejoins within the
    // same session does not trigger it again.
    _misbehavedThisSession = true;
    _misbehaveOnSessionHub();
  }
}

void SimulatedHost::requestControl() {
  ++_controlRequests;
  emit changed();
}

void SimulatedHost::setQuality(const QString& quality) {
  if (!isQuality(quality)) return;
  _quality = quality;
  // The whole picture at the new quality; the same quality again is how a console asks for a
  // key frame.
  _needKeyFrame = true;
  emit changed();
}

void SimulatedHost::setMonitor(int index) {
  // With two monitors, 0 and 1 are accepted; anything else leaves the selection and the stream as
  // they were.
  if (index < 0 || index >= _monitorCount) return;
  _monitor = index;
  _needKeyFrame = true;
  emit changed();
}

void SimulatedHost::chatFromOperator(const QString& text) {
  _chatReceived.append(text);
  emit changed();
  const QString code = _sessionCode.value_or(QString());
  // The session code is captured by value and compared when the timer fires, so a reply due after
  // the session ended or another began is dropped. Passing this as the context cancels the reply
  // if the host is destroyed first.
  QTimer::singleShot(chatReplyDelayMs, this, [this, code, text] {
    if (!_sessionCode || *_sessionCode != code || !_toSession) return;
    Json message;
    message["sessionCode"] = code.toStdString();
    message["operatorId"] = nullptr;
    message["username"] = nullptr;
    message["message"] = customerReply(text).toStdString();
    message["at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    _toSession(QStringLiteral("ChatMessageReceived"), Json::array({message}));
  });
}

}  // namespace qv::devserver
