/*
 * Connects the relay hub's messages and connection state to one SessionTransfers object. Incoming
 * clipboard and file payloads are turned into bytes and handed over; outgoing ones leave through
 * the send function given in relayOpened. A file send that yields a result is reported on the
 * session hub.
 */
#include "features/session/relay_transfers.h"

#include <QPointer>

#include <optional>

#include "common/payload_bytes.h"
#include "features/session/server_link.h"

namespace qv {

namespace {

// The bytes of a relay message's first argument, when it holds any.
std::optional<QByteArray> bytesOf(const Json& arguments) {
  // Without a first argument there are no bytes, and the handlers then drop the message.
  if (!arguments.is_array() || arguments.empty()) {
    return std::nullopt;
  }
  return payloadToBytes(arguments[0]);
}

}  // namespace

RelayTransfers::RelayTransfers(ServerLink* link, SessionTransfersOptions options, std::function<bool()> inSession,
                               QObject* parent)
    : QObject(parent), _link(link), _transfers(new SessionTransfers(std::move(options), this)) {
  _link->addHandlers(Hub::relay, {
      {QStringLiteral("ReceiveClipboard"),
       [this](const Json& a) {
         if (std::optional<QByteArray> bytes = bytesOf(a)) {
           _transfers->_onClipboard(*bytes);
         }
       }},
      {QStringLiteral("ReceiveFileChunk"),
       [this](const Json& a) {
         if (std::optional<QByteArray> bytes = bytesOf(a)) {
           _transfers->_onFileChunk(*bytes);
         }
       }},
  });
  connect(_link, &ServerLink::hubStateChanged, this,
          [this, inSession = std::move(inSession)](Hub hub, HubConnectionState state) {
            // inSession is asked when the relay starts reconnecting, not when the signal is
            // connected.
            if (hub == Hub::relay && state == HubConnectionState::reconnecting && inSession()) {
              _transfers->relayLost();
            }
          });
}

void RelayTransfers::relayOpened(const QString& sessionCode) {
  ServerLink* link = _link;
  _transfers->start(
      sessionCode,
      [link](const QString& target, Json arguments) { return link->send(Hub::relay, target, std::move(arguments)); },
      [link] { return link->relayHub(); });
}

QCoro::Task<> RelayTransfers::sendFile(QString sessionCode, QString path) {
  // This object may be destroyed while the send is suspended, so members are touched afterwards
  // only if self is still set; sessionCode is a by-value parameter and lives in the coroutine
  // frame.
  QPointer<RelayTransfers> self(this);
  const std::optional<FileTransferResult> result = co_await _transfers->sendFile(std::move(path));
  if (self && result) {
    _link->send(Hub::session, QStringLiteral("LogFileTransfer"),
                Json::array({sessionCode.toStdString(), result->fileName.toStdString(), result->size, "ToHost",
                             result->success}));
  }
}

}  // namespace qv
