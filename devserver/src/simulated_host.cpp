#include "simulated_host.h"

#include <QDateTime>
#include <QDebug>

#include "dev_server.h"

namespace qv::devserver {

namespace {

const QStringList kQualities = {QStringLiteral("Auto"), QStringLiteral("High"), QStringLiteral("Medium"),
                                QStringLiteral("Low"), QStringLiteral("VeryLow")};

QString customerReply(const QString& text) {
  if (text.contains(QStringLiteral("سلام")) || text.contains(QStringLiteral("hello"), Qt::CaseInsensitive)) {
    return QStringLiteral("سلام، ممنون که وصل شدید. برنامه حسابداری باز نمی‌شود.");
  }
  const QString quoted = text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
  return QStringLiteral("پیام شما رسید: «%1»").arg(quoted);
}

}  // namespace

SimulatedHost::SimulatedHost(const SimulatedHostSpec& spec, QObject* parent)
    : QObject(parent),
      _deviceId(spec.deviceId),
      _customerCode(spec.customerCode),
      _companyName(spec.companyName),
      _windowsVersion(spec.windowsVersion),
      _monitorCount(std::max(1, spec.monitorCount)),
      _waitingForAccess(spec.waitingForAccess) {}

SimulatedHost::~SimulatedHost() = default;

HostInfo SimulatedHost::info() const {
  HostInfo host;
  host.deviceId = _deviceId;
  host.customerCode = _customerCode;
  host.companyName = _companyName;
  host.windowsVersion = _windowsVersion;
  host.isWaitingForAccess = _waitingForAccess && !_sessionCode;
  host.activeSessionCode = _sessionCode;
  return host;
}

void SimulatedHost::setSenders(Sender toSession, Sender toRelay) {
  _toSession = std::move(toSession);
  _toRelay = std::move(toRelay);
}

void SimulatedHost::beginSession(const QString& code) {
  _sessionCode = code;
  _quality = QStringLiteral("Auto");
  _monitor = 0;
  emit changed();
}

void SimulatedHost::endSession() {
  _sessionCode.reset();
  emit changed();
}

void SimulatedHost::relayJoined() {}

void SimulatedHost::sendMonitors() {
  if (!_sessionCode || !_toSession) return;
  Json monitors;
  monitors["sessionCode"] = _sessionCode->toStdString();
  monitors["count"] = _monitorCount;
  _toSession(QStringLiteral("MonitorsAvailable"), Json::array({monitors}));
}

void SimulatedHost::requestControl() {
  ++_controlRequests;
  emit changed();
}

void SimulatedHost::setQuality(const QString& quality) {
  if (!kQualities.contains(quality)) return;
  _quality = quality;
  emit changed();
}

void SimulatedHost::setMonitor(int index) {
  if (index < 0 || index >= _monitorCount) return;
  _monitor = index;
  emit changed();
}

void SimulatedHost::chatFromOperator(const QString& text) {
  _chatReceived.append(text);
  emit changed();
  const QString code = _sessionCode.value_or(QString());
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

namespace qv::devserver {

void SimulatedHost::signalFromOperator(const Json&) {}

void SimulatedHost::fromRelay(const QString&, const Json&) {}

}  // namespace qv::devserver
