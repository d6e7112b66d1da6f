#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>

#include "codecs/input_codec.h"
#include "core/config/app_config.h"
#include "features/chat/session_chat.h"
#include "features/direct_path/direct_path.h"
#include "features/direct_path/path_monitor.h"
#include "features/file_transfer/session_transfers.h"
#include "features/session/frame_pipeline.h"
#include "features/session/frame_intake.h"
#include "features/session/key_frame_requests.h"
#include "features/session/relay_transfers.h"
#include "features/session/server_link.h"
#include "features/session/session_relay.h"
#include "features/session/session_recording.h"
#include "models/chat_message.h"
#include "models/host_info.h"
#include "models/quality.h"
#include "p2p/p2p_session.h"

class QTimer;

namespace qv {

class NativeH264Decoder;

enum class ControlRole { none, controller };

// What the host list tells the operator under its connection bar: a pending request, a failed
// connect, or why the last session or request ended without the operator.
enum class OperatorStatus {
  none,
  waitingForCustomer,
  connectFailed,
  sessionEnded,     // the server ended the session (or no longer knows it)
  accessRevoked,    // the customer took the access back
  requestLost,      // the connection dropped while the request waited
  relayFailed,      // the session's relay could not be opened, so the session was left
};

struct OperatorControllerOptions {
  HubConnectionOptions hub;
  // Null: NativeH264Decoder::load(). Tests pass their own (or none at all).
  std::optional<NativeH264Decoder*> h264Decoder;
  // Empty: the folders next to the executable.
  QString downloadsFolder;
  QString recordingsFolder;
  ClipboardSyncOptions clipboard;
  // The direct UDP path of each session; off, frames come through the relay only.
  bool directPath = true;
  UdpFrameChannelOptions channel;
  // While an H.264 session is recorded, a key frame is asked for when none came for this long:
  // the encoder sends one only at a start, a request or a change of scene, and a player seeks by
  // decoding forward from the last one.
  std::chrono::milliseconds recordingKeyFrameInterval{5000};
  // Key frames are asked for at most this often; asks in between become one at its end.
  std::chrono::milliseconds keyFrameRequestInterval = KeyFrameRequests::kDefaultInterval;
  // A session whose relay has not opened within this time (tried again on the hubs' schedule)
  // is left: it would show nothing.
  std::chrono::milliseconds relayOpenLimit{60000};
};

// The console's session state: the host list, the access request, the joined session's life with
// its role, monitors and quality, and the operations the screens call. It hands the server
// connection to its ServerLink, the relay to its SessionRelay, frames to its FrameIntake and
// FramePipeline, files and clipboard to its RelayTransfers, the recording to its
// SessionRecording, the chat to its SessionChat and the UDP path to its DirectPath, and tells the
// screens what changed through one narrow signal per concern. UI thread only.
class OperatorController : public QObject {
  Q_OBJECT

 public:
  static constexpr qsizetype kMaxChatMessages = SessionChat::kMaxMessages;
  static constexpr qsizetype kMaxChatMessageLength = SessionChat::kMaxMessageLength;
  // Monitors a host may report: each is an entry of the monitor menu.
  static constexpr int kMaxMonitors = 64;

  OperatorController(AppConfig config, TokenSource tokenSource,
                     OperatorControllerOptions options = {}, QObject* parent = nullptr);
  ~OperatorController() override;

  // --- state, read by the screens ---
  OperatorConnState connState() const { return _link->state(); }
  QList<HostInfo> hosts() const { return _hosts; }
  const std::optional<QString>& pendingDeviceId() const { return _pendingDeviceId; }
  OperatorStatus status() const { return _status; }
  const std::optional<QString>& sessionCode() const { return _sessionCode; }
  ControlRole role() const { return _role; }
  // The newest kMaxChatMessages messages, each cut to kMaxChatMessageLength characters.
  const QList<ChatMessage>& chat() const { return _chat->messages(); }
  // Messages received in this session, also those no longer kept.
  int64_t chatReceived() const { return _chat->received(); }
  int64_t monitorCount() const { return _monitorCount; }
  int64_t monitor() const { return _monitor; }
  const QString& quality() const { return _quality; }
  bool isRecording() const { return _recording->isRecording(); }
  int64_t recordedFrames() const { return _recording->recordedFrames(); }

  // --- what the session page shows ---
  // The remote picture; a viewer subscribes to it itself.
  RemoteScreenSource& screen() const { return *_pipeline; }
  // The codec of the newest frame this session, once one came.
  std::optional<FrameCodec> lastCodec() const { return _pipeline->lastCodec(); }
  // When the link to the server went down, while it is down (milliseconds since the epoch).
  std::optional<qint64> linkDownSince() const { return _link->downSince(); }
  // The live pictures' H.264 decoder; a player opens its own handle from the same library.
  NativeH264Decoder* h264Decoder() const { return _pipeline->h264Decoder(); }

  // --- the services the screens and the journal follow ---
  SessionTransfers& transfers() const { return _files->transfers(); }
  RecordingService& recording() const { return _recording->service(); }
  SessionChat& sessionChat() const { return *_chat; }
  DirectPath& directPath() const { return *_direct; }
  PathMonitor& pathMonitor() const { return _direct->monitor(); }
  // The direct path of the joined session, while there is one.
  P2PSession* p2p() const { return _direct->session(); }

  // --- operations, called by the screens ---
  // A failed connect is tried again on the hubs' reconnection schedule until it succeeds or
  // disconnect() is called.
  QCoro::Task<> connect();
  // After a failed connect: try now rather than at the next scheduled attempt.
  void retryConnect();
  // The operator changed the server's address (on the login screen, while signed out).
  void setConfig(AppConfig config) { _link->setConfig(std::move(config)); }
  QCoro::Task<> disconnect();
  // Throws when the session hub does not exist (not connected); a hub that cannot send it now
  // ends the request as requestLost.
  void requestAccess(const QString& deviceId);
  void cancelRequest();
  void joinSession(const QString& sessionCode);
  QCoro::Task<> leaveSession();
  // Throws when the session hub does not exist.
  void requestControl();
  void setQuality(const QString& quality);
  void setMonitor(int64_t index);
  void sendChat(const QString& text);
  void sendInput(const InputEvent& event);
  QCoro::Task<> sendFile(QString path);
  QCoro::Task<> toggleRecording();
  // Asks the host for a whole picture: on the wire, the session's current quality sent again
  // with SetQuality. At most once per keyFrameRequestInterval; asks in between become one.
  void requestKeyFrame();
  // Frames from the direct UDP path join the same intake as relay frames.
  void _onP2PFrame(QByteArray bytes);  // NOLINT(readability-identifier-naming): the protocol's name
  // A relayed frame as the Base64 text of its hub message.
  void receiveFrameText(std::string_view base64) { _intake.takeRelayedText(base64); }

 signals:
  void connectionChanged();
  void hostsChanged();
  // The pending request or the status text changed.
  void requestChanged();
  // Joined or left, or the role, monitors or quality changed.
  void sessionChanged();
  void chatChanged();
  // The recording started or stopped.
  void recordingChanged();
  // The frames now come through the relay or straight from the host (none: the session ended).
  void pathChanged(qv::FramePath path);
  // For the session's journal: the customer granted the pending request; the host reported a
  // change of control (its payload as compact JSON).
  void accessGranted(const QString& sessionCode);
  void controlChanged(const QString& payload);
  // A hub's connection changed state (the journal notes the relay's drops).
  void hubStateChanged(qv::Hub hub, qv::HubConnectionState state);

 private:
  friend struct OperatorControllerParts;

  // hub events
  void _onHostList(const Json& arguments);
  void _onHostGranted(const Json& arguments);
  void _onJoined(const Json& arguments);
  QCoro::Task<> _joined(Json payload);
  void _onControlChanged(const Json& arguments);
  void _onMonitors(const Json& arguments);
  void _onChat(const Json& arguments);
  void _onSessionEnded();
  void _endSession(OperatorStatus why);
  void _onSessionHubBack();

  // False when the relay did not open (the session is then left, or was replaced meanwhile).
  QCoro::Task<bool> _connectRelay();

  void _setStatus(OperatorStatus status);

  OperatorControllerOptions _options;
  ServerLink* _link;
  FramePipeline* _pipeline;
  RelayTransfers* _files;
  SessionRecording* _recording;
  SessionChat* _chat;
  DirectPath* _direct;
  KeyFrameRequests* _keyFrames;
  FrameIntake _intake;
  SessionRelay* _relay;
  QTimer* _connectRetry;
  // Bumped when a session is joined or left, so a start overtaken by either stops where it is.
  quint64 _sessionEpoch = 0;

  QList<HostInfo> _hosts;
  std::optional<QString> _pendingDeviceId;
  OperatorStatus _status = OperatorStatus::none;
  std::optional<QString> _sessionCode;
  ControlRole _role = ControlRole::none;
  int64_t _monitorCount = 1;
  int64_t _monitor = 0;
  QString _quality = defaultQuality();
};

// The controller's inner parts, for tests and benchmarks that drive or watch one directly.
struct OperatorControllerParts {
  static ServerLink& link(const OperatorController& controller) { return *controller._link; }
  static FramePipeline& pipeline(const OperatorController& controller) { return *controller._pipeline; }
};

}  // namespace qv
