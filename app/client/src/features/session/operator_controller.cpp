#include "features/session/operator_controller.h"

#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "codecs/clipboard_codec.h"
#include "codecs/codec_errors.h"
#include "codecs/file_transfer_codec.h"
#include "common/base64.h"
#include "common/detached.h"
#include "common/report_unhandled.h"
#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"

namespace qv {

namespace {

const QString kWaitingText = QStringLiteral("در انتظار تأیید مشتری...");
const QString kConnectFailedText = QStringLiteral("اتصال به سرور ناموفق بود");

std::optional<QString> textMember(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) {
    return std::nullopt;
  }
  return QString::fromStdString(it->get<std::string>());
}

Json texts(std::initializer_list<QString> values) {
  Json out = Json::array();
  for (const QString& v : values) {
    out.push_back(v.toStdString());
  }
  return out;
}

}  // namespace

OperatorController::OperatorController(AppConfig config, TokenSource tokenSource,
                                       OperatorControllerOptions options, QObject* parent)
    : QObject(parent), config_(std::move(config)), tokenSource_(std::move(tokenSource)),
      options_(options), fileReceiver_(options_.downloadsFolder),
      clipboard_(new ClipboardSync(options_.clipboard, this)),
      recording_(new RecordingService(options_.recordingsFolder, this)) {
  h264Decoder_ = options_.h264Decoder ? *options_.h264Decoder : NativeH264Decoder::load();
}

OperatorController::~OperatorController() = default;

// ---------------------------------------------------------------- connection

HubConnection* OperatorController::newHub(const QString& path) {
  return new HubConnection(config_.hubUrl(path), tokenSource_, options_.hub, this);
}

QCoro::Task<> OperatorController::stopAndDispose(QPointer<HubConnection> hub) {
  if (!hub) {
    co_return;
  }
  co_await hub->stop();
  if (hub) {
    hub->deleteLater();
  }
}

HubConnection* OperatorController::requireSessionHub() const {
  if (!sessionHub_) {
    throw std::runtime_error("Not connected to the session hub");
  }
  return sessionHub_;
}

QCoro::Task<> OperatorController::connect() {
  QPointer<OperatorController> self(this);
  const quint64 epoch = ++connectEpoch_;
  connState_ = OperatorConnState::connecting;
  notify();
  bool failed = false;
  try {
    co_await connectHubs(epoch);
  } catch (const std::exception& e) {
    qWarning("Could not connect to the support server: %s", e.what());
    failed = true;
  }
  if (!self || epoch != connectEpoch_) {
    co_return;  // a disconnect took over; it has stopped the hubs and set the state
  }
  if (failed) {
    // Hubs of a half-done connect would otherwise keep reconnecting behind an offline screen.
    QPointer<HubConnection> presence = presenceHub_;
    QPointer<HubConnection> session = sessionHub_;
    presenceHub_ = nullptr;
    sessionHub_ = nullptr;
    co_await stopAndDispose(presence);
    co_await stopAndDispose(session);
    if (!self) {
      co_return;
    }
    connState_ = OperatorConnState::offline;
    statusText_ = kConnectFailedText;
    notify();
    co_return;
  }
  if (!self) {
    co_return;
  }
  connState_ = OperatorConnState::online;
  // An earlier failure's text would otherwise stay on screen while online.
  if (statusText_ == kConnectFailedText) {
    statusText_.reset();
  }
  notify();
}

QCoro::Task<> OperatorController::connectHubs(quint64 epoch) {
  QPointer<OperatorController> self(this);
  HubConnection* presence = newHub(QStringLiteral("/hubs/presence"));
  presenceHub_ = presence;
  presence->on(QStringLiteral("HostListUpdated"), [this](const Json& a) { _onHostList(a); });
  presence->on(QStringLiteral("HostOnline"), [](const Json&) {});
  presence->on(QStringLiteral("HostOffline"), [](const Json&) {});
  // Registrations do not survive a reconnection; the server must hear it again each time.
  QObject::connect(presence, &HubConnection::stateChanges, this,
                   [presence](HubConnectionState state) {
                     if (state == HubConnectionState::connected) {
                       presence->send(QStringLiteral("RegisterOperator"));
                     }
                   });
  co_await presence->start();
  if (!self || epoch != connectEpoch_ || presenceHub_ != presence) {
    throw std::runtime_error("Connection abandoned");
  }
  presence->send(QStringLiteral("RegisterOperator"));

  HubConnection* session = newHub(QStringLiteral("/hubs/session"));
  sessionHub_ = session;
  session->on(QStringLiteral("HostGrantedAccess"), [this](const Json& a) { _onHostGranted(a); });
  session->on(QStringLiteral("JoinedSession"), [this](const Json& a) { _onJoined(a); });
  session->on(QStringLiteral("ControlChanged"), [this](const Json& a) { _onControlChanged(a); });
  session->on(QStringLiteral("OperatorJoined"), [](const Json&) {});
  session->on(QStringLiteral("MonitorsAvailable"), [this](const Json& a) { _onMonitors(a); });
  session->on(QStringLiteral("ChatMessageReceived"), [this](const Json& a) { _onChat(a); });
  session->on(QStringLiteral("SessionEnded"), [this](const Json&) { _onSessionEnded(); });
  session->on(QStringLiteral("AccessRevoked"), [this](const Json&) { _onSessionEnded(); });
  co_await session->start();
  if (!self || epoch != connectEpoch_ || sessionHub_ != session) {
    throw std::runtime_error("Connection abandoned");
  }
}

QCoro::Task<> OperatorController::disconnect() {
  QPointer<OperatorController> self(this);
  ++connectEpoch_;
  QPointer<HubConnection> relay = relayHub_;
  QPointer<HubConnection> session = sessionHub_;
  QPointer<HubConnection> presence = presenceHub_;
  co_await stopAndDispose(relay);
  co_await stopAndDispose(session);
  co_await stopAndDispose(presence);
  if (!self) {
    co_return;
  }
  relayHub_ = nullptr;
  sessionHub_ = nullptr;
  presenceHub_ = nullptr;
  hosts_.clear();
  sessionCode_.reset();
  role_ = ControlRole::none;
  connState_ = OperatorConnState::offline;
  notify();
}

// ---------------------------------------------------------------- operations

QCoro::Task<> OperatorController::requestAccess(QString deviceId) {
  pendingDeviceId_ = deviceId;
  statusText_ = kWaitingText;
  notify();
  requireSessionHub()->send(QStringLiteral("RequestAccess"), texts({deviceId}));
  co_return;
}

void OperatorController::cancelRequest() {
  pendingDeviceId_.reset();
  statusText_.reset();
  notify();
}

QCoro::Task<> OperatorController::joinSession(QString sessionCode) {
  requireSessionHub()->send(QStringLiteral("JoinSession"), texts({sessionCode}));
  co_return;
}

QCoro::Task<> OperatorController::leaveSession() {
  QPointer<OperatorController> self(this);
  if (sessionCode_ && sessionHub_) {
    sessionHub_->send(QStringLiteral("LeaveSession"), texts({*sessionCode_}));
  }
  if (relayHub_) {
    QPointer<HubConnection> relay = relayHub_;
    relayHub_ = nullptr;
    co_await stopAndDispose(relay);
    if (!self) {
      co_return;
    }
  }
  _onSessionEnded();
}

QCoro::Task<> OperatorController::requestControl() {
  if (sessionCode_) {
    requireSessionHub()->send(QStringLiteral("RequestControl"), texts({*sessionCode_}));
  }
  co_return;
}

QCoro::Task<> OperatorController::setQuality(QString quality) {
  quality_ = quality;
  notify();
  if (sessionCode_ && sessionHub_) {
    sessionHub_->send(QStringLiteral("SetQuality"), texts({*sessionCode_, quality}));
  }
  co_return;
}

QCoro::Task<> OperatorController::setMonitor(int64_t index) {
  monitor_ = index;
  notify();
  if (sessionCode_ && sessionHub_) {
    sessionHub_->send(QStringLiteral("SetMonitor"), Json::array({sessionCode_->toStdString(), index}));
  }
  co_return;
}

QCoro::Task<> OperatorController::sendChat(QString text) {
  const QString trimmed = text.trimmed();
  if (sessionCode_ && !trimmed.isEmpty() && sessionHub_) {
    sessionHub_->send(QStringLiteral("SendChatMessage"), texts({*sessionCode_, trimmed}));
  }
  co_return;
}

void OperatorController::sendInput(const InputEvent& event) {
  // Before the relay exists (just after joining) the event is lost, as the caller never waits.
  if (role_ == ControlRole::controller && sessionCode_ && relayHub_) {
    relayHub_->send(QStringLiteral("SendInput"),
                    Json::array({sessionCode_->toStdString(), hubBytes(InputCodec::encode(event))}));
  }
}

// ---------------------------------------------------------------- hub events

const Json* OperatorController::payloadOf(const Json& arguments) {
  return arguments.is_array() && !arguments.empty() ? &arguments[0] : nullptr;
}

const Json* OperatorController::_asMap(const Json* payload) {
  return payload && payload->is_object() ? payload : nullptr;
}

void OperatorController::_onHostList(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload || !payload->is_array()) {
    return;
  }
  QList<HostInfo> hosts;
  for (const Json& element : *payload) {
    if (!element.is_object()) {
      continue;
    }
    // One malformed host must not hide the others.
    try {
      hosts.append(HostInfo::fromJson(element));
    } catch (const TypeError& e) {
      reportUnhandled("host list entry", e);
    }
  }
  hosts_ = std::move(hosts);
  notify();
}

void OperatorController::_onHostGranted(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  const std::optional<QString> deviceId = textMember(*map, "deviceId");
  const std::optional<QString> sessionCode = textMember(*map, "sessionCode");
  // Only a grant for the request that is pending now; nothing pending accepts nothing.
  if (sessionCode && pendingDeviceId_ && deviceId == pendingDeviceId_) {
    startDetached(joinSession(*sessionCode), "join session");
  }
}

void OperatorController::_onJoined(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  startDetached(_joined(*map), "joined session");
}

QCoro::Task<> OperatorController::_joined(Json payload) {
  QPointer<OperatorController> self(this);
  sessionCode_ = textMember(payload, "sessionCode");
  pendingDeviceId_.reset();
  role_ = ControlRole::controller;
  statusText_.reset();
  frameCount_ = 0;
  notify();
  co_await _connectRelay();
  if (!self) {
    co_return;
  }
}

void OperatorController::_onControlChanged(const Json& arguments) {
  if (_asMap(payloadOf(arguments))) {
    notify();
  }
}

void OperatorController::_onMonitors(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  const auto count = map->find("count");
  if (count == map->end() || !count->is_number()) {
    return;
  }
  const double value = std::trunc(count->get<double>());
  if (!std::isfinite(value) || value < 0 || value > 1e6) {
    return;  // no machine has that many monitors
  }
  const auto monitors = static_cast<int64_t>(value);
  if (monitors != monitorCount_) {
    monitorCount_ = monitors;
    notify();
  }
}

void OperatorController::_onChat(const Json& arguments) {
  const Json* map = _asMap(payloadOf(arguments));
  if (!map) {
    return;
  }
  chat_.append(ChatMessage::fromJson(*map));
  notify();
}

void OperatorController::_onSessionEnded() {
  ++sessionEpoch_;
  if (recording_->isRecording()) {
    startDetached([](RecordingService* r) -> QCoro::Task<> { co_await r->stop(); }(recording_),
                  "stopping the recording");
  }
  if (h264Decoder_) {
    try {
      h264Decoder_->dispose();
    } catch (const std::exception& e) {
      reportUnhandled("closing the H.264 decoder", e);
    }
  }
  // A session the server ended still has its relay; frames must stop arriving.
  if (relayHub_) {
    QPointer<HubConnection> relay = relayHub_;
    relayHub_ = nullptr;
    startDetached(stopAndDispose(relay), "stopping the relay");
  }
  clipboard_->stop();
  // Files still arriving when the session ends would stay open and half-written.
  fileReceiver_.cancelAll();
  fileSender_.reset();
  sendProgress_.reset();
  sessionCode_.reset();
  role_ = ControlRole::none;
  frameQueue_.clear();
  baseImage_.reset();
  tiles_.clear();
  releaseSparePictureBuffers();
  remoteWidth_ = 0;
  remoteHeight_ = 0;
  chat_.clear();
  monitorCount_ = 1;
  monitor_ = 0;
  quality_ = QStringLiteral("Auto");
  statusText_.reset();
  notify();
}

// ---------------------------------------------------------------- frame path

QCoro::Task<> OperatorController::_connectRelay() {
  if (!sessionCode_) {
    co_return;
  }
  QPointer<OperatorController> self(this);
  const QString code = *sessionCode_;
  if (relayHub_) {
    // A new join replaces the session; the old relay must not keep feeding frames.
    QPointer<HubConnection> old = relayHub_;
    relayHub_ = nullptr;
    startDetached(stopAndDispose(old), "stopping the previous relay");
  }
  HubConnection* relay = newHub(QStringLiteral("/hubs/relay"));
  relayHub_ = relay;
  relay->on(QStringLiteral("ReceiveFrame"), [this](const Json& a) { _onFrame(a); });
  relay->on(QStringLiteral("ReceiveClipboard"), [this](const Json& a) { _onClipboard(a); });
  relay->on(QStringLiteral("ReceiveFileChunk"), [this](const Json& a) { _onFileChunk(a); });
  fileReceiver_.onReceived = [this](const QString&, const QString& fileName, int64_t) {
    lastReceived_ = fileName;
    notify();
  };
  co_await relay->start();
  if (!self || relayHub_ != relay) {
    co_return;
  }
  relay->send(QStringLiteral("JoinRelay"), texts({code}));

  clipboard_->onLocalChange = [this, code](const ClipboardData& data) {
    if (relayHub_) {
      relayHub_->send(QStringLiteral("SendClipboard"),
                      Json::array({code.toStdString(), hubBytes(ClipboardCodec::encode(data))}));
    }
  };
  clipboard_->start();
  fileSender_ = std::make_unique<FileSender>(
      [this, code](QByteArray message) { return sendFileMessage(code, std::move(message)); });
}

QCoro::Task<> OperatorController::sendFileMessage(QString sessionCode, QByteArray message) {
  if (relayHub_) {
    relayHub_->send(QStringLiteral("SendFileChunk"),
                    Json::array({sessionCode.toStdString(), hubBytes(message)}));
  }
  co_return;
}

void OperatorController::_onClipboard(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = _toBytes(*payload)) {
    clipboard_->applyRemote(ClipboardCodec::decode(*bytes));
  }
}

void OperatorController::_onFileChunk(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = _toBytes(*payload)) {
    fileReceiver_.handle(FileTransferCodec::decode(*bytes));
  }
}

QCoro::Task<> OperatorController::sendFile(QString path) {
  if (!fileSender_ || !sessionCode_) {
    co_return;
  }
  QPointer<OperatorController> self(this);
  const QString code = *sessionCode_;
  sendProgress_ = 0.0;
  sendStatus_ = QStringLiteral("در حال ارسال...");
  notify();
  // Named before the await: gcc 12 destroys a lambda written inside a co_await twice.
  FileProgress onProgress = [self](double fraction) {
    if (self) {
      self->sendProgress_ = fraction;
      self->notify();
    }
  };
  QCoro::Task<FileTransferResult> sending = fileSender_->send(path, std::move(onProgress));
  const FileTransferResult result = co_await std::move(sending);
  if (!self) {
    co_return;
  }
  sendProgress_.reset();
  sendStatus_ = result.success ? QStringLiteral("ارسال شد: ") + result.fileName
                               : QStringLiteral("ارسال ناموفق");
  notify();
  if (sessionHub_) {
    sessionHub_->send(QStringLiteral("LogFileTransfer"),
                      Json::array({code.toStdString(), result.fileName.toStdString(), result.size,
                                   "ToHost", result.success}));
  }
}

QCoro::Task<> OperatorController::toggleRecording() {
  QPointer<OperatorController> self(this);
  if (recording_->isRecording()) {
    co_await recording_->stop();
  } else if (sessionCode_) {
    co_await recording_->start(*sessionCode_);
  }
  if (self) {
    notify();
  }
}

std::optional<QByteArray> OperatorController::_toBytes(const Json& payload) {
  if (payload.is_binary()) {
    const auto& bin = payload.get_binary();
    return QByteArray(reinterpret_cast<const char*>(bin.data()), static_cast<qsizetype>(bin.size()));
  }
  if (payload.is_string()) {
    return decodeBase64(payload.get_ref<const std::string&>());
  }
  if (payload.is_array()) {
    QByteArray out(static_cast<qsizetype>(payload.size()), Qt::Uninitialized);
    qsizetype i = 0;
    for (const Json& v : payload) {
      if (!v.is_number_integer()) {
        return std::nullopt;
      }
      out[i++] = static_cast<char>(v.get<int64_t>() & 0xFF);
    }
    return out;
  }
  return std::nullopt;
}

void OperatorController::_onFrame(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload) {
    return;
  }
  if (std::optional<QByteArray> bytes = _toBytes(*payload)) {
    _enqueueFrame(std::move(*bytes));
  }
}

void OperatorController::_onP2PFrame(QByteArray bytes) { _enqueueFrame(std::move(bytes)); }

void OperatorController::_enqueueFrame(QByteArray bytes) {
  // Every frame that arrives is recorded, also those the bound drops below.
  recording_->write(bytes);
  const bool h264 = frameBytesAreH264(bytes);
  frameQueue_.push_back(std::move(bytes));
  if (!h264) {
    // Stale changed-region frames go first; key frames and H.264 are what later frames build on.
    while (frameQueue_.size() > static_cast<size_t>(kMaxQueuedFrames)) {
      auto victim = std::find_if(frameQueue_.begin(), frameQueue_.end(), [](const QByteArray& f) {
        return !frameBytesAreKeyFrame(f) && !frameBytesAreH264(f);
      });
      frameQueue_.erase(victim != frameQueue_.end() ? victim : frameQueue_.begin());
    }
  }
  if (!draining_) {
    startDetached(_drainFrames(), "frame drain");
  }
}

namespace {

// A frame whose pictures are being decoded on the pool.
struct DecodingFrame {
  ScreenFrame frame;
  std::vector<QFuture<QList<QImage>>> jobs;
  quint64 epoch = 0;
};

// A key frame needs only its first region; a changed-region frame needs all of them.
QList<DirtyRegion> picturesOf(const ScreenFrame& frame) {
  if (frame.keyFrame && !frame.regions.isEmpty()) {
    return {frame.regions.first()};
  }
  return frame.regions;
}

// The regions are split into contiguous runs of about equal compressed size, one job per pool
// thread, awaited in order.
std::vector<QFuture<QList<QImage>>> startDecoding(const QList<DirtyRegion>& regions) {
  std::vector<QFuture<QList<QImage>>> jobs;
  if (regions.isEmpty()) {
    return jobs;
  }
  QThreadPool* pool = pictureDecodingPool();
  const qsizetype count = std::min<qsizetype>(regions.size(), pool->maxThreadCount());
  qsizetype totalBytes = 0;
  for (const DirtyRegion& r : regions) {
    totalBytes += r.data().size();
  }
  qsizetype begin = 0;
  qsizetype bytesSoFar = 0;
  for (qsizetype job = 1; job <= count; ++job) {
    qsizetype end = begin;
    const qsizetype goal = totalBytes * job / count;
    // Every run takes at least one region and leaves at least one for each run after it.
    while (end < regions.size() - (count - job) && (end == begin || bytesSoFar < goal)) {
      bytesSoFar += regions[end].data().size();
      ++end;
    }
    if (job == count) {
      end = regions.size();
    }
    jobs.push_back(QtConcurrent::run(pool, [run = regions.mid(begin, end - begin)] {
      QList<QImage> out;
      out.reserve(run.size());
      for (const DirtyRegion& r : run) {
        out.append(decodePicture(r.data()));
      }
      return out;
    }));
    begin = end;
  }
  return jobs;
}

}  // namespace

QCoro::Task<> OperatorController::_drainFrames() {
  QPointer<OperatorController> self(this);
  draining_ = true;
  NativeH264Decoder* decoder = h264Decoder_;
  // The next frame's pictures decode while this one is shown, so the decoder never waits for
  // the UI thread; that frame is taken (and acknowledged) one step earlier.
  constexpr size_t kDecodeAhead = 2;
  std::deque<DecodingFrame> decoding;
  try {
    for (;;) {
      while (decoding.size() < kDecodeAhead && !frameQueue_.empty()) {
        // H.264 pictures depend on each other: one waits until the pictures before it are shown.
        if (!decoding.empty() && frameBytesAreH264(frameQueue_.front())) {
          break;
        }
        QByteArray bytes = std::move(frameQueue_.front());
        frameQueue_.pop_front();
        // One credit per frame taken, before parsing: malformed frames are acknowledged too.
        if (sessionCode_ && relayHub_) {
          relayHub_->send(QStringLiteral("SendFrameAck"), texts({*sessionCode_}));
        }
        ScreenFrame frame;
        try {
          frame = FrameCodecCodec::decode(bytes);
        } catch (const std::runtime_error&) {
          continue;
        }
        if (frame.codec == FrameCodec::h264) {
          remoteWidth_ = frame.width;
          remoteHeight_ = frame.height;
          auto step = _processH264(std::move(frame), decoder, sessionEpoch_);
          co_await std::move(step);
          if (!self) {
            co_return;
          }
          continue;
        }
        std::vector<QFuture<QList<QImage>>> jobs = startDecoding(picturesOf(frame));
        decoding.push_back(DecodingFrame{std::move(frame), std::move(jobs), sessionEpoch_});
      }
      if (decoding.empty()) {
        break;
      }
      DecodingFrame current = std::move(decoding.front());
      decoding.pop_front();
      QList<QImage> pictures;
      for (QFuture<QList<QImage>>& job : current.jobs) {
        const QList<QImage> part = co_await job;
        if (!self) {
          co_return;
        }
        pictures.append(part);
      }
      // A picture that arrives after its session ended is discarded.
      if (current.epoch == sessionEpoch_) {
        _showPictures(current.frame, pictures);
      }
    }
  } catch (...) {
    if (self) {
      draining_ = false;
    }
    throw;
  }
  draining_ = false;
}

void OperatorController::shown() {
  ++frameCount_;
  ++frameVersion_;
  notify();
}

QCoro::Task<> OperatorController::_processH264(ScreenFrame frame, NativeH264Decoder* decoder,
                                               quint64 epoch) {
  QPointer<OperatorController> self(this);
  if (frame.regions.isEmpty() || !decoder) {
    co_return;
  }
  const QByteArrayView unit = frame.regions.first().data();
  auto decoding = decoder->decode(QByteArray::fromRawData(unit.data(), unit.size()));
  std::optional<QImage> picture = co_await std::move(decoding);
  if (!picture || !self || epoch != sessionEpoch_) {
    co_return;
  }
  baseImage_ = std::move(*picture);
  remoteWidth_ = baseImage_->width();
  remoteHeight_ = baseImage_->height();
  tiles_.clear();
  shown();
}

void OperatorController::_showPictures(const ScreenFrame& frame, const QList<QImage>& pictures) {
  remoteWidth_ = frame.width;
  remoteHeight_ = frame.height;
  if (frame.keyFrame && !frame.regions.isEmpty()) {
    // An undecodable key frame keeps the picture there is, and still counts.
    if (!pictures.isEmpty() && !pictures.first().isNull()) {
      baseImage_ = pictures.first();
      tiles_.clear();
    }
  } else {
    for (qsizetype i = 0; i < frame.regions.size() && i < pictures.size(); ++i) {
      if (!pictures[i].isNull()) {
        const DirtyRegion& r = frame.regions[i];
        tiles_.append(RemoteTile{r.x, r.y, r.width, r.height, pictures[i]});
      }
    }
    while (tiles_.size() > kMaxTiles) {
      tiles_.removeFirst();
    }
  }
  shown();
}

}  // namespace qv
