#pragma once
// A simulated customer machine: answers access requests through the server, applies what the
// operator sends in a session and talks back through the session and relay hubs.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

#include "models/host_info.h"
#include "models/json_read.h"

namespace qv::devserver {

struct SimulatedHostSpec;

class SimulatedHost : public QObject {
  Q_OBJECT
 public:
  // How the host reaches the console: invocations on the session hub and on the relay hub of
  // its current session.
  using Sender = std::function<void(const QString& target, Json arguments)>;

  SimulatedHost(const SimulatedHostSpec& spec, QObject* parent);
  ~SimulatedHost() override;

  const QString& deviceId() const { return _deviceId; }
  HostInfo info() const;
  int monitorCount() const { return _monitorCount; }
  const std::optional<QString>& sessionCode() const { return _sessionCode; }

  void setSenders(Sender toSession, Sender toRelay);

  // Session life, driven by the server.
  void beginSession(const QString& code);
  void endSession();
  void relayJoined();
  void sendMonitors();

  // What the operator sends.
  void requestControl();
  void setQuality(const QString& quality);
  void setMonitor(int index);
  void chatFromOperator(const QString& text);
  void signalFromOperator(const Json& signal);
  // Relay messages of the session: SendFrameAck, SendInput, SendFileChunk, SendClipboard.
  void fromRelay(const QString& target, const Json& payload);

  // What the host received, for tests and logs.
  const QString& quality() const { return _quality; }
  int monitor() const { return _monitor; }
  int controlRequests() const { return _controlRequests; }
  const QStringList& chatReceived() const { return _chatReceived; }
  int chatReplyDelayMs = 600;

 signals:
  void changed();

 private:

  QString _deviceId;
  QString _customerCode;
  std::optional<QString> _companyName;
  std::optional<QString> _windowsVersion;
  int _monitorCount = 1;
  bool _waitingForAccess = true;

  std::optional<QString> _sessionCode;
  QString _quality = QStringLiteral("Auto");
  int _monitor = 0;
  int _controlRequests = 0;
  QStringList _chatReceived;
  Sender _toSession;
  Sender _toRelay;
};

}  // namespace qv::devserver
