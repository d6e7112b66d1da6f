#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

#include "features/session/server_link.h"

namespace qv {

class FrameIntake;
class FramePipeline;
class RelayTransfers;

// The joined session's relay on the server: opened for a session (tried again until `openLimit`
// has passed), joined, and joined again whenever its hub comes back, asking then for a whole
// picture since frames were lost with the socket. Its frames go to the intake, each taken frame
// is acknowledged on it, and files and clipboard follow it. UI thread only.
class SessionRelay : public QObject {
  Q_OBJECT

 public:
  struct Parts {
    ServerLink* link;
    FramePipeline* pipeline;
    FrameIntake* intake;
    RelayTransfers* files;
    // The joined session's code; nothing between sessions.
    std::function<std::optional<QString>()> sessionCode;
    std::function<void()> requestKeyFrame;
  };

  SessionRelay(Parts parts, std::chrono::milliseconds openLimit, QObject* parent = nullptr);

  // A relay connection for `sessionCode`, started (see ServerLink::openRelay).
  QCoro::Task<ServerLink::RelayOpen> open(QString sessionCode);
  // The opened relay serves `sessionCode`: the server is told, and files may go.
  void join(const QString& sessionCode);

 private:
  void _onBack();

  Parts _parts;
  std::chrono::milliseconds _openLimit;
};

}  // namespace qv
