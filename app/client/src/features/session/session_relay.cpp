#include "features/session/session_relay.h"

#include <string_view>

#include "features/session/frame_intake.h"
#include "features/session/frame_pipeline.h"
#include "features/session/relay_transfers.h"

namespace qv {

namespace {

Json joinArguments(const QString& sessionCode) { return Json::array({sessionCode.toStdString()}); }

}  // namespace

SessionRelay::SessionRelay(Parts parts, std::chrono::milliseconds openLimit, QObject* parent)
    : QObject(parent), _parts(std::move(parts)), _openLimit(openLimit) {
  FrameIntake* intake = _parts.intake;
  _parts.link->addHandlers(Hub::relay,
                           {{QStringLiteral("ReceiveFrame"), [intake](const Json& a) { intake->takeRelayed(a); }}});
  // Frames come as Base64 text of half a megabyte and more: decoded where they lie in the message.
  _parts.link->setTextHandlers(
      Hub::relay, {{QStringLiteral("ReceiveFrame"), [intake](std::string_view text) { intake->takeRelayedText(text); }}});
  _parts.link->setOnReconnected(Hub::relay, [this] { _onBack(); });
  _parts.pipeline->setAcknowledge([link = _parts.link] { link->acknowledgeFrame(); });
}

QCoro::Task<ServerLink::RelayOpen> SessionRelay::open(QString sessionCode) {
  return _parts.link->openRelay(std::move(sessionCode), _openLimit);
}

void SessionRelay::join(const QString& sessionCode) {
  _parts.link->send(Hub::relay, QStringLiteral("JoinRelay"), joinArguments(sessionCode));
  _parts.files->relayOpened(sessionCode);
}

void SessionRelay::_onBack() {
  const std::optional<QString> code = _parts.sessionCode();
  if (!code) {
    return;
  }
  _parts.link->send(Hub::relay, QStringLiteral("JoinRelay"), joinArguments(*code));
  // Frames were lost with the socket: nothing is painted until a whole picture comes, and a host
  // need not send one on a re-join by itself.
  _parts.pipeline->awaitKeyFrame();
  _parts.requestKeyFrame();
  _parts.files->relayBack();
}

}  // namespace qv
