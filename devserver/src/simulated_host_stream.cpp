// The screen stream, paced by acknowledgements, on the relay or direct path. Server's thread.
#include "simulated_host.h"

#include <QDateTime>
#include <QDebug>
#include <QTime>
#include <QTimer>

#include "codecs/flow_control.h"

namespace qv::devserver {

namespace {

// The JPEG quality of each wire quality, in the order of kQualities.
constexpr std::array<int, kQualities.size()> kJpegQualities = {80, 90, 70, 50, 30};

}  // namespace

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

// A (re)joined relay starts the stream afresh with a key frame and full credit.
void SimulatedHost::relayJoined() {
  _streaming = true;
  if (keyFrameOnRelayJoin || !_keyFrameThisSession) _needKeyFrame = true;
  _dirty = true;
  _inFlight = 0;
  _nextCaptureAt = 0;
  _lastCreditAt = QDateTime::currentMSecsSinceEpoch();
  _ticker.start();
  _tick();
  if (_misbehavesOnRelay() && !_misbehavedThisSession) {
    _misbehavedThisSession = true;
    // After the key frame just sent, so the console has a picture to keep.
    QTimer::singleShot(0, this, &SimulatedHost::_misbehaveOnRelay);
  }
}

void SimulatedHost::_stopStreaming() {
  _streaming = false;
  _direct.reset();
  if (_framesDirect) {
    qInfo().noquote() << "devserver:" << _deviceId << _stretchFrames << "frame(s) went"
                      << (*_framesDirect ? "direct over UDP" : "through the relay");
  }
  _framesDirect.reset();
  _stretchFrames = 0;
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
  // A console no longer heard on the direct path gets the stream through the relay again, from a
  // key frame: what went over UDP meanwhile may be lost.
  if (_framesDirect.value_or(false) && !(_direct && _direct->isOpen())) _needKeyFrame = true;
  if (_inFlight >= kMaxFramesInFlight) {
    const int stall = _framesDirect.value_or(false) ? kDirectAckStallMs : kAckStallMs;
    if (now - _lastCreditAt < stall) return;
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

// One tick of the real display: a frame when something changed (or a key frame is owed),
// nothing otherwise; the ticker comes back.
void SimulatedHost::_sendDisplayFrame(qint64 now) {
  if (now < _nextCaptureAt) return;
  // Nothing drawn since this host's last capture: no grab at all.
  if (!_needKeyFrame && !_display->changedFor(this)) return;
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
  if (key) {
    ++_keyFramesSent;
    _keyFrameThisSession = true;
  }
  if (_inFlight == 0) _lastCreditAt = QDateTime::currentMSecsSinceEpoch();
  ++_inFlight;
  _maxInFlightSeen = std::max(_maxInFlightSeen, _inFlight);
  // While the console is heard on the direct path, frames go there instead of through the relay.
  const bool direct = _direct && _direct->isOpen();
  _notePath(direct);
  if (direct) {
    _direct->sendFrame(frame);
  } else {
    _sendOnRelay(QStringLiteral("ReceiveFrame"), frame);
  }
}

// The log says which way each stretch of frames went.
void SimulatedHost::_notePath(bool direct) {
  if (_framesDirect != direct) {
    if (_framesDirect) {
      qInfo().noquote() << "devserver:" << _deviceId << _stretchFrames << "frame(s) went"
                        << (*_framesDirect ? "direct over UDP" : "through the relay");
    }
    qInfo().noquote() << "devserver:" << _deviceId << "frames now go"
                      << (direct ? "direct over UDP" : "through the relay")
                      << (_framesDirect && !direct ? "(the console is not heard on UDP)" : "");
    _framesDirect = direct;
    _stretchFrames = 0;
    ++_pathStretches;
  }
  ++_stretchFrames;
}

QString SimulatedHost::lastFramePath() const {
  if (!_framesDirect) return {};
  return *_framesDirect ? QStringLiteral("direct") : QStringLiteral("relay");
}

void SimulatedHost::setUdpBlocked(bool blocked) {
  _udpBlocked = blocked;
  if (_direct) _direct->setBlocked(blocked);
  qInfo().noquote() << "devserver:" << _deviceId << (blocked ? "drops UDP" : "lets UDP through again");
}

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
    direct->setFragmentPayload(fragmentPayload);
    direct->setDropShare(fragmentDropShare);
    direct->setBlocked(_udpBlocked);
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

}  // namespace qv::devserver
