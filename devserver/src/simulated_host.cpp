#include "simulated_host.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTime>
#include <QUuid>

#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"
#include "codecs/flow_control.h"
#include "common/payload_bytes.h"
#include "dev_server.h"

namespace qv::devserver {

namespace {

// The JPEG quality of each wire quality, in the order of kQualities.
constexpr std::array<int, kQualities.size()> kJpegQualities = {80, 90, 70, 50, 30};

QString customerReply(const QString& text) {
  if (text.contains(QStringLiteral("سلام")) ||
      text.contains(QStringLiteral("hello"), Qt::CaseInsensitive)) {
    return QStringLiteral(
        "سلام، ممنون که وصل شدید. برنامه حسابداری باز "
        "نمی‌شود.");
  }
  const QString quoted = text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
  return QStringLiteral("پیام شما رسید: «%1»").arg(quoted);
}

}  // namespace

// A name from outside becomes a plain file name inside our folder: no separators, no control
// characters, no "." or "..", nothing that only looks empty.
QString safeFileName(const QString& offered) {
  QString name = offered.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
  QString clean;
  for (const QChar c : std::as_const(name)) {
    if (c.unicode() < 0x20 || c == QChar(0x7f) || QStringLiteral("<>:\"|?*").contains(c)) {
      clean.append(QLatin1Char('_'));
    } else {
      clean.append(c);
    }
  }
  clean = clean.trimmed();
  while (clean.endsWith(QLatin1Char('.'))) clean.chop(1);
  if (clean.isEmpty() || clean.startsWith(QLatin1Char('.'))) clean.prepend(QStringLiteral("file"));
  if (clean.size() > 200) clean = clean.right(200);
  return clean;
}

namespace {

// "name (1).ext" and so on, so an earlier file is never replaced.
QString unusedPath(const QDir& folder, const QString& name) {
  if (!folder.exists(name)) return folder.filePath(name);
  const QFileInfo info(name);
  const QString base = info.completeBaseName();
  const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  for (int i = 1;; ++i) {
    const QString candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(i).arg(suffix);
    if (!folder.exists(candidate)) return folder.filePath(candidate);
  }
}

}  // namespace

SimulatedHost::SimulatedHost(const SimulatedHostSpec& spec, QObject* parent)
    : QObject(parent),
      _deviceId(spec.deviceId),
      _customerCode(spec.customerCode),
      _companyName(spec.companyName),
      _windowsVersion(spec.windowsVersion),
      _monitorCount(std::max(1, spec.monitorCount)),
      _waitingForAccess(spec.waitingForAccess),
      _desktop(spec.companyName.value_or(spec.customerCode), std::max(1, spec.monitorCount),
               QSize(1920, 1080)) {
  _ticker.setInterval(kTickMs);
  connect(&_ticker, &QTimer::timeout, this, &SimulatedHost::_tick);
  // One chunk per turn of the event loop, so a large file never holds the server up.
  _outgoingPump.setInterval(0);
  connect(&_outgoingPump, &QTimer::timeout, this, &SimulatedHost::_pumpOutgoing);
  _filesFolder =
      QDir(QDir::tempPath())
          .filePath(QStringLiteral("quorvan-devserver-files/") + safeFileName(_deviceId));
}

void SimulatedHost::setScreenSize(QSize primary) {
  _desktop = SyntheticDesktop(_companyName.value_or(_customerCode), _monitorCount, primary);
}

void SimulatedHost::useDisplay(DisplaySource* source, DisplayCodec codec) {
  _display = source;
  _displayCodec = codec;
  if (_display) _monitorCount = std::max(1, _display->monitorCount());
}

bool SimulatedHost::streamsH264() const {
  switch (_displayCodec) {
    case DisplayCodec::h264:
      return true;
    case DisplayCodec::jpeg:
      return false;
    case DisplayCodec::byQuality:
      // Auto leaves the choice to the host, which takes H.264; a chosen quality means JPEG tiles.
      return _quality == defaultQuality();
  }
  return false;
}

SimulatedHost::~SimulatedHost() {
  if (_display) _display->forget(this);
  _closeTransfers();
}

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

// A (re)joined relay starts the stream afresh with a key frame and full credit.
void SimulatedHost::relayJoined() {
  _streaming = true;
  _needKeyFrame = true;
  _dirty = true;
  _inFlight = 0;
  _nextCaptureAt = 0;
  _lastCreditAt = QDateTime::currentMSecsSinceEpoch();
  _ticker.start();
  _tick();
}

void SimulatedHost::_stopStreaming() {
  _streaming = false;
  _direct.reset();
  _ticker.stop();
  _previous = QImage();
  _inFlight = 0;
}

int SimulatedHost::jpegQuality() const {
  for (size_t i = 0; i < kQualities.size(); ++i) {
    if (_quality == QLatin1String(kQualities[i].data(), static_cast<qsizetype>(kQualities[i].size())))
      return kJpegQualities[i];
  }
  return kJpegQualities.front();
}

void SimulatedHost::_tick() {
  if (!_streaming || !_sessionCode) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (_inFlight >= kMaxFramesInFlight) {
    if (now - _lastCreditAt < kAckStallMs) return;
    // The acknowledgements are not coming: start again from a key frame.
    _inFlight = 0;
    _needKeyFrame = true;
    _lastCreditAt = now;
  }
  const int second = QTime::currentTime().second();
  if (second != _lastSecond) {
    _lastSecond = second;
    _dirty = true;
  }
  if (_display) {
    _sendDisplayFrame(now);
    return;
  }
  if (!_dirty && !_needKeyFrame) return;
  _sendFrame();
}

// One poll of the real display: a frame when something changed (or a key frame is owed),
// nothing otherwise; the ticker polls again.
void SimulatedHost::_sendDisplayFrame(qint64 now) {
  if (now < _nextCaptureAt) return;
  const bool h264 = streamsH264();
  const DisplaySource::Capture capture =
      h264 ? _display->captureH264(this, _monitor, _needKeyFrame)
           : _display->captureTiles(this, _monitor, jpegQuality(), _needKeyFrame);
  if (capture.status == DisplaySource::Capture::Status::failed) {
    ++_captureFailures;
    if (!_captureFailing) {
      qWarning().noquote() << "devserver:" << _deviceId << "cannot capture display"
                           << _display->name() << (h264 ? "as H.264" : "as JPEG tiles")
                           << QStringLiteral("(library result %1); retrying").arg(capture.code);
    }
    _captureFailing = true;
    _nextCaptureAt = now + _retryMs;
    _retryMs = std::min(_retryMs * 2, kCaptureRetryMaxMs);
    return;
  }
  if (_captureFailing) {
    qInfo().noquote() << "devserver:" << _deviceId << "captures display" << _display->name()
                      << "again";
    _captureFailing = false;
  }
  _retryMs = kCaptureRetryFirstMs;
  if (h264) _nextCaptureAt = now + kH264IntervalMs;
  if (capture.status == DisplaySource::Capture::Status::unchanged) return;
  if (capture.keyFrame) _needKeyFrame = false;
  _deliver(capture.frame, capture.keyFrame);
}

void SimulatedHost::_sendFrame() {
  const QImage picture = _desktop.render(_monitor, QDateTime::currentDateTime());
  _dirty = false;
  const int quality = jpegQuality();
  const bool key = _needKeyFrame || picture.size() != _previous.size();
  QList<FrameRegion> regions;
  if (key) {
    const auto jpeg = _jpeg.encode(picture, picture.rect(), quality);
    if (!jpeg) return;
    regions.append(FrameRegion{picture.rect(), *jpeg});
  } else {
    for (const QRect& tile : changedTiles(_previous, picture)) {
      if (const auto jpeg = _jpeg.encode(picture, tile, quality))
        regions.append(FrameRegion{tile, *jpeg});
    }
    if (regions.isEmpty()) return;  // nothing changed: no frame
  }
  const QByteArray frame = writeFrame(picture.width(), picture.height(), FrameCodec::jpeg, key, regions);
  _previous = picture;
  _needKeyFrame = false;
  _deliver(frame, key);
}

QString SimulatedHost::lastFrameCodec() const {
  if (_lastFrameCodec == FrameCodec::h264) return QStringLiteral("h264");
  if (_lastFrameCodec == FrameCodec::jpeg) return QStringLiteral("jpeg");
  return {};
}

void SimulatedHost::_deliver(const QByteArray& frame, bool key) {
  _lastFrameCodec = frameBytesCodec(frame);
  ++_framesSent;
  if (key) ++_keyFramesSent;
  if (_inFlight == 0) _lastCreditAt = QDateTime::currentMSecsSinceEpoch();
  ++_inFlight;
  _maxInFlightSeen = std::max(_maxInFlightSeen, _inFlight);
  // Once the console is heard on the direct path, frames go there instead of through the relay.
  if (_direct && _direct->isOpen()) {
    _direct->sendFrame(frame);
  } else if (_toRelay) {
    _toRelay(QStringLiteral("ReceiveFrame"), Json::array({frame.toBase64().toStdString()}));
  }
}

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
  if (!isQuality(quality)) return;
  _quality = quality;
  _needKeyFrame = true;  // the whole picture at the new quality
  emit changed();
}

void SimulatedHost::setMonitor(int index) {
  if (index < 0 || index >= _monitorCount) return;
  _monitor = index;
  _needKeyFrame = true;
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

// The console's candidates: the host answers with its own and starts punching towards them.
void SimulatedHost::signalFromOperator(const Json& signal) {
  if (!directPathEnabled || !_sessionCode || !signal.is_object()) return;
  if (signal.value("type", Json()) != "candidates") return;
  QList<NetEndpoint> candidates;
  const Json endpoints = signal.value("endpoints", Json::array());
  if (!endpoints.is_array()) return;
  for (const Json& entry : endpoints) {
    if (!entry.is_object() || candidates.size() >= 32) continue;
    try {
      candidates.append(NetEndpoint::fromJson(entry));
    } catch (const std::exception&) {
      continue;
    }
  }
  if (candidates.isEmpty()) return;
  if (!_direct) {
    auto direct = std::make_unique<DirectPath>();
    if (!direct->bind()) {
      qInfo().noquote() << "devserver:" << _deviceId
                        << "cannot bind a UDP socket; staying on the relay";
      return;
    }
    _direct = std::move(direct);
    Json answer;
    answer["type"] = "candidates";
    answer["endpoints"] = Json::array();
    for (const NetEndpoint& endpoint : _direct->localCandidates())
      answer["endpoints"].push_back(endpoint.toJson());
    if (_toSession) _toSession(QStringLiteral("SignalReceived"), Json::array({answer}));
  }
  _direct->punch(candidates);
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
  if (_sessionCode && _toRelay) {
    const QByteArray message =
        ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, text});
    _toRelay(QStringLiteral("ReceiveClipboard"), Json::array({message.toBase64().toStdString()}));
  }
  emit changed();
}

// Control+C in the host's text box copies it, and the host's clipboard goes to the console.
void SimulatedHost::_onCopyShortcut() {
  pushClipboard(_desktop.typedText());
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

}  // namespace qv::devserver

namespace qv::devserver {

void SimulatedHost::_applyFileMessage(const QByteArray& bytes) {
  FileMessage message = FileMessage::cancel(QString());
  try {
    message = FileTransferCodec::decode(bytes);
  } catch (const std::exception& error) {
    qInfo().noquote() << "devserver:" << _deviceId << "ignored a file message:" << error.what();
    return;
  }
  const QString& id = message.transferId();
  switch (message.type()) {
    case FileMessageType::offer: {
      if (message.direction() != FileDirection::toHost || _incoming.count(id) ||
          _incoming.size() >= 16)
        return;
      if (message.fileSize() < 0 || message.fileSize() > kMaxIncomingFile) {
        _filesReceived.append(
            ReceivedFile{message.fileName(), QString(), message.fileSize(), false});
        return;
      }
      QDir folder(_filesFolder);
      if (!folder.mkpath(QStringLiteral("."))) return;
      Incoming incoming;
      incoming.name = message.fileName();
      incoming.expected = message.fileSize();
      incoming.file = std::make_unique<QFile>(unusedPath(folder, safeFileName(message.fileName())));
      if (!incoming.file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qInfo().noquote() << "devserver:" << _deviceId << "cannot store"
                          << incoming.file->fileName();
        _filesReceived.append(ReceivedFile{incoming.name, QString(), incoming.expected, false});
        return;
      }
      _incoming.emplace(id, std::move(incoming));
      return;
    }
    case FileMessageType::chunk: {
      const auto it = _incoming.find(id);
      if (it == _incoming.end()) return;
      Incoming& incoming = it->second;
      if (message.seq() != incoming.nextSeq) {
        _finishIncoming(id, false,
                        QStringLiteral("chunk %1 arrived where %2 was due")
                            .arg(message.seq())
                            .arg(incoming.nextSeq));
        return;
      }
      if (incoming.received + message.data().size() > incoming.expected) {
        _finishIncoming(id, false, QStringLiteral("more bytes than offered"));
        return;
      }
      if (incoming.file->write(message.data()) != message.data().size()) {
        _finishIncoming(id, false, QStringLiteral("write failed: ") + incoming.file->errorString());
        return;
      }
      incoming.received += message.data().size();
      ++incoming.nextSeq;
      return;
    }
    case FileMessageType::complete: {
      const auto it = _incoming.find(id);
      if (it == _incoming.end()) return;
      const bool whole = it->second.received == it->second.expected;
      _finishIncoming(
          id, whole,
          whole
              ? QString()
              : QStringLiteral("%1 of %2 bytes").arg(it->second.received).arg(it->second.expected));
      return;
    }
    case FileMessageType::cancel:
      if (_incoming.count(id)) _finishIncoming(id, false, QStringLiteral("cancelled"));
      return;
  }
}

// Ends an incoming transfer: a whole file stays, anything else is deleted.
void SimulatedHost::_finishIncoming(const QString& transferId, bool ok, const QString& why) {
  const auto it = _incoming.find(transferId);
  if (it == _incoming.end()) return;
  Incoming incoming = std::move(it->second);
  _incoming.erase(it);
  const QString path = incoming.file->fileName();
  bool stored = ok && incoming.file->flush();
  incoming.file->close();
  if (stored && QFileInfo(path).size() != incoming.expected) stored = false;
  if (!stored) {
    incoming.file->remove();
    qInfo().noquote() << "devserver:" << _deviceId << "dropped incoming file" << incoming.name
                      << ":" << why;
  } else {
    qInfo().noquote() << "devserver:" << _deviceId << "stored" << path << "(" << incoming.expected
                      << "bytes)";
  }
  _filesReceived.append(
      ReceivedFile{incoming.name, stored ? path : QString(), incoming.received, stored});
  QStringList names;
  for (const auto& file : std::as_const(_filesReceived)) {
    if (file.ok) names.append(QFileInfo(file.path).fileName());
  }
  _desktop.setFiles(names.mid(std::max<qsizetype>(0, names.size() - 12)));
  _dirty = true;
  emit changed();
}

bool SimulatedHost::sendFile(const QString& path, int cancelAfterChunks) {
  if (!_sessionCode || !_streaming || !_toRelay) return false;
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) return false;
  Outgoing outgoing;
  outgoing.transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  outgoing.cancelAfterChunks = cancelAfterChunks;
  const QString name = QFileInfo(path).fileName();
  const FileMessage offer =
      FileMessage::offer(FileDirection::toClient, name, file->size(), outgoing.transferId);
  outgoing.file = std::move(file);
  _toRelay(QStringLiteral("ReceiveFileChunk"),
           Json::array({FileTransferCodec::encode(offer).toBase64().toStdString()}));
  _outgoing.push_back(std::move(outgoing));
  _outgoingPump.start();
  return true;
}

void SimulatedHost::_pumpOutgoing() {
  if (_outgoing.empty() || !_toRelay) {
    _outgoingPump.stop();
    return;
  }
  Outgoing& outgoing = _outgoing.front();
  auto send = [this](const FileMessage& message) {
    _toRelay(QStringLiteral("ReceiveFileChunk"),
             Json::array({FileTransferCodec::encode(message).toBase64().toStdString()}));
  };
  if (outgoing.cancelAfterChunks >= 0 &&
      static_cast<int>(outgoing.seq) >= outgoing.cancelAfterChunks) {
    send(FileMessage::cancel(outgoing.transferId));
    _outgoing.pop_front();
    return;
  }
  if (outgoing.file->atEnd()) {
    send(FileMessage::complete(outgoing.transferId));
    ++_filesSent;
    _outgoing.pop_front();
    emit changed();
    return;
  }
  const QByteArray data = outgoing.file->read(kChunkSize);
  if (data.isEmpty()) {  // a read error: the console must not keep a half file
    send(FileMessage::cancel(outgoing.transferId));
    _outgoing.pop_front();
    return;
  }
  send(FileMessage::chunk(outgoing.transferId, outgoing.seq++, data));
}

void SimulatedHost::_closeTransfers() {
  while (!_incoming.empty())
    _finishIncoming(_incoming.begin()->first, false, QStringLiteral("session ended"));
  _outgoing.clear();
  _outgoingPump.stop();
}

}  // namespace qv::devserver
