// The relay exchange: acknowledgements, input and clipboard both ways. Server's thread.
#include "simulated_host.h"

#include <QDateTime>
#include <QDebug>

#include "codecs/clipboard_codec.h"
#include "common/payload_bytes.h"

namespace qv::devserver {

// Bytes travel as Base64 text in the JSON hub protocol.
void SimulatedHost::_sendOnRelay(const QString& target, const QByteArray& bytes) {
  if (_toRelay) _toRelay(target, Json::array({bytes.toBase64().toStdString()}));
}

void SimulatedHost::fromRelay(const QString& target, const Json& payload) {
  if (target == QLatin1String("SendFrameAck")) {
    ++_acks;
    if (_inFlight > 0) --_inFlight;
    _lastCreditAt = QDateTime::currentMSecsSinceEpoch();
    return;
  }
  const std::optional<QByteArray> bytes = payloadToBytes(payload);
  if (!bytes) return;
  if (target == QLatin1String("SendInput")) {
    _applyInput(*bytes);
  } else if (target == QLatin1String("SendClipboard")) {
    _applyClipboard(*bytes);
  } else if (target == QLatin1String("SendFileChunk")) {
    _applyFileMessage(*bytes);
  }
}

void SimulatedHost::_applyInput(const QByteArray& bytes) {
  const std::optional<InputEvent> event = decodeInput(bytes);
  if (!event) return;
  _inputReceived.append(*event);
  if (_inputReceived.size() > 10'000) _inputReceived.remove(0, 5'000);
  if (_display) {
    _display->inject(*event);
    emit changed();
    return;
  }
  if (_desktop.apply(*event)) _dirty = true;
  if (_desktop.takeCopyRequest()) _onCopyShortcut();
  emit changed();
}

// The operator copied text: it becomes the host's clipboard and shows in the text box. It is not
// sent back, so the two clipboards never ping-pong.
void SimulatedHost::_applyClipboard(const QByteArray& bytes) {
  ClipboardData data;
  try {
    data = ClipboardCodec::decode(bytes);
  } catch (const std::exception& error) {
    qInfo().noquote() << "devserver:" << _deviceId
                      << "ignored a clipboard message:" << error.what();
    return;
  }
  _clipboardReceived.append(data.text);
  if (_clipboardReceived.size() > 100) _clipboardReceived.removeFirst();
  _desktop.setClipboard(data.text);
  if (!data.text.isEmpty()) _desktop.appendText(data.text);
  _dirty = true;
  emit changed();
}

void SimulatedHost::pushClipboard(const QString& text) {
  _desktop.setClipboard(text);
  _dirty = true;
  if (_sessionCode) {
    _sendOnRelay(QStringLiteral("ReceiveClipboard"),
                 ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, text}));
  }
  emit changed();
}

// Control+C in the host's text box copies it, and the host's clipboard goes to the console.
void SimulatedHost::_onCopyShortcut() {
  pushClipboard(_desktop.typedText());
}

}  // namespace qv::devserver
