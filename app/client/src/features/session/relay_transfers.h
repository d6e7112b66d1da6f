#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>

#include "features/file_transfer/session_transfers.h"

namespace qv {

class ServerLink;

// A session's files and clipboard on the relay: hands the relay's clipboard and file messages to
// SessionTransfers, starts it once the relay is open, tells it when the relay drops and comes
// back, and logs each file sent with the session hub. UI thread only.
class RelayTransfers : public QObject {
  Q_OBJECT

 public:
  // `inSession`: whether a session is joined (a relay drop between sessions means nothing).
  RelayTransfers(ServerLink* link, SessionTransfersOptions options, std::function<bool()> inSession,
                 QObject* parent = nullptr);

  SessionTransfers& transfers() const { return *_transfers; }

  // The relay of `sessionCode` is open: a file send waits for its socket to drain between chunks.
  void relayOpened(const QString& sessionCode);
  void relayBack() { _transfers->relayBack(); }
  void stop() { _transfers->stop(); }
  // Sends the file at `path` to the host of `sessionCode`, then logs it with the server.
  QCoro::Task<> sendFile(QString sessionCode, QString path);

 private:
  ServerLink* _link;
  SessionTransfers* _transfers;
};

}  // namespace qv
