#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "codecs/frame_codec.h"
#include "codecs/input_codec.h"
#include "core/config/app_config.h"
#include "features/file_transfer/clipboard_sync.h"
#include "features/file_transfer/file_receiver.h"
#include "features/file_transfer/file_sender.h"
#include "features/recording/recording_service.h"
#include "features/session/remote_tile.h"
#include "models/chat_message.h"
#include "models/host_info.h"
#include "signalr/hub_connection.h"

namespace qv {

class NativeH264Decoder;

enum class OperatorConnState { offline = 0, connecting = 1, online = 2 };
enum class ControlRole { none, controller };

struct OperatorControllerOptions {
  HubConnectionOptions hub;
  // Null: NativeH264Decoder::load(). Tests pass their own (or none at all).
  std::optional<NativeH264Decoder*> h264Decoder;
  // Empty: the folders next to the executable.
  QString downloadsFolder;
  QString recordingsFolder;
  ClipboardSyncOptions clipboard;
};

// The console's live state: server connection, host list, access request, joined session and its
// picture, chat and collaborators. Screens read the accessors and rebuild on changed().
class OperatorController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxQueuedFrames = 4;
  static constexpr int kMaxTiles = 4000;

  OperatorController(AppConfig config, TokenSource tokenSource,
                     OperatorControllerOptions options = {}, QObject* parent = nullptr);
  ~OperatorController() override;

  // --- state, read by the screens ---
  OperatorConnState connState() const { return connState_; }
  QList<HostInfo> hosts() const { return hosts_; }
  const std::optional<QString>& pendingDeviceId() const { return pendingDeviceId_; }
  const std::optional<QString>& sessionCode() const { return sessionCode_; }
  ControlRole role() const { return role_; }
  const std::optional<QString>& statusText() const { return statusText_; }
  int64_t frameCount() const { return frameCount_; }
  int64_t frameVersion() const { return frameVersion_; }
  const QImage* baseImage() const { return baseImage_ ? &*baseImage_ : nullptr; }
  const QList<RemoteTile>& tiles() const { return tiles_; }
  int64_t remoteWidth() const { return remoteWidth_; }
  int64_t remoteHeight() const { return remoteHeight_; }
  const QList<ChatMessage>& chat() const { return chat_; }
  const std::optional<QString>& lastReceived() const { return lastReceived_; }
  const std::optional<double>& sendProgress() const { return sendProgress_; }
  const std::optional<QString>& sendStatus() const { return sendStatus_; }
  int64_t monitorCount() const { return monitorCount_; }
  int64_t monitor() const { return monitor_; }
  const QString& quality() const { return quality_; }
  NativeH264Decoder* h264Decoder() const { return h264Decoder_; }
  bool isRecording() const { return recording_->isRecording(); }
  int64_t recordedFrames() const { return recording_->recordedFrames(); }
  const FileReceiver& fileReceiver() const { return fileReceiver_; }
  bool hasFileSender() const { return fileSender_ != nullptr; }
  ClipboardSync* clipboard() const { return clipboard_; }
  RecordingService* recording() const { return recording_; }

  HubConnection* presenceHub() const { return presenceHub_; }
  HubConnection* sessionHub() const { return sessionHub_; }
  HubConnection* relayHub() const { return relayHub_; }
  const std::deque<QByteArray>& frameQueue() const { return frameQueue_; }
  bool draining() const { return draining_; }

  // --- operations, called by the screens ---
  QCoro::Task<> connect();
  QCoro::Task<> disconnect();
  QCoro::Task<> requestAccess(QString deviceId);
  void cancelRequest();
  QCoro::Task<> joinSession(QString sessionCode);
  QCoro::Task<> leaveSession();
  QCoro::Task<> requestControl();
  QCoro::Task<> setQuality(QString quality);
  QCoro::Task<> setMonitor(int64_t index);
  QCoro::Task<> sendChat(QString text);
  void sendInput(const InputEvent& event);
  QCoro::Task<> sendFile(QString path);
  QCoro::Task<> toggleRecording();
  // Frames from the direct UDP path join the same intake as relay frames.
  void _onP2PFrame(QByteArray bytes);

  // Payload to bytes: a byte string as is, a list of integers by their low 8 bits, a text as
  // Base64; anything else gives nothing.
  static std::optional<QByteArray> _toBytes(const Json& payload);

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  static const Json* payloadOf(const Json& arguments);
  static const Json* _asMap(const Json* payload);

  // hub events
  void _onHostList(const Json& arguments);
  void _onHostGranted(const Json& arguments);
  void _onJoined(const Json& arguments);
  QCoro::Task<> _joined(Json payload);
  void _onControlChanged(const Json& arguments);
  void _onMonitors(const Json& arguments);
  void _onChat(const Json& arguments);
  void _onSessionEnded();

  // frame path
  QCoro::Task<> _connectRelay();
  void _onFrame(const Json& arguments);
  void _onClipboard(const Json& arguments);
  void _onFileChunk(const Json& arguments);
  QCoro::Task<> sendFileMessage(QString sessionCode, QByteArray message);
  void _enqueueFrame(QByteArray bytes);
  QCoro::Task<> _drainFrames();
  QCoro::Task<> _processH264(ScreenFrame frame, NativeH264Decoder* decoder, quint64 epoch);
  void _showPictures(const ScreenFrame& frame, const QList<QImage>& pictures);
  void shown();

  HubConnection* newHub(const QString& path);
  QCoro::Task<> connectHubs(quint64 epoch);
  static QCoro::Task<> stopAndDispose(QPointer<HubConnection> hub);
  HubConnection* requireSessionHub() const;

  AppConfig config_;
  TokenSource tokenSource_;
  OperatorControllerOptions options_;

  QPointer<HubConnection> presenceHub_;
  QPointer<HubConnection> sessionHub_;
  QPointer<HubConnection> relayHub_;

  OperatorConnState connState_ = OperatorConnState::offline;
  QList<HostInfo> hosts_;
  std::optional<QString> pendingDeviceId_;
  std::optional<QString> sessionCode_;
  ControlRole role_ = ControlRole::none;
  std::optional<QString> statusText_;
  int64_t frameCount_ = 0;
  int64_t frameVersion_ = 0;
  std::optional<QImage> baseImage_;
  QList<RemoteTile> tiles_;
  int64_t remoteWidth_ = 0;
  int64_t remoteHeight_ = 0;
  NativeH264Decoder* h264Decoder_ = nullptr;
  std::deque<QByteArray> frameQueue_;
  bool draining_ = false;
  // Bumped when a session ends, so a picture decoded for an earlier session is discarded.
  quint64 sessionEpoch_ = 0;
  // Bumped by connect and disconnect, so a connect overtaken by a disconnect stops where it is.
  quint64 connectEpoch_ = 0;
  std::optional<QString> lastReceived_;
  FileReceiver fileReceiver_;
  std::unique_ptr<FileSender> fileSender_;
  ClipboardSync* clipboard_ = nullptr;
  RecordingService* recording_ = nullptr;
  QList<ChatMessage> chat_;
  std::optional<double> sendProgress_;
  std::optional<QString> sendStatus_;
  int64_t monitorCount_ = 1;
  int64_t monitor_ = 0;
  QString quality_ = QStringLiteral("Auto");
};

}  // namespace qv
