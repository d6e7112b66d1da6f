#pragma once
// A simulated customer machine: answers access requests through the server, applies what the
// operator sends in a session and talks back through the session and relay hubs. Everything runs
// on the server's thread. Its members are defined by job: simulated_host.cpp (identity, session,
// session hub requests), simulated_host_stream.cpp, simulated_host_relay.cpp and
// simulated_host_files.cpp.

#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "codecs/file_transfer_codec.h"
#include "codecs/frame_codec.h"
#include "codecs/input_codec.h"
#include "direct_path.h"
#include "display_source.h"
#include "frame_writer.h"
#include "host_spec.h"
#include "models/host_info.h"
#include "models/json_read.h"
#include "models/quality.h"
#include "synthetic_desktop.h"

namespace qv::devserver {

class SimulatedHost : public QObject {
  Q_OBJECT
 public:
  // How the host reaches the console: invocations on the session hub and on the relay hub of
  // its current session.
  using Sender = std::function<void(const QString& target, Json arguments)>;

  SimulatedHost(const SimulatedHostSpec& spec, QObject* parent);
  ~SimulatedHost() override;

  const QString& deviceId() const { return _deviceId; }
  HostInfo info() const;
  int monitorCount() const { return _monitorCount; }
  const std::optional<QString>& sessionCode() const { return _sessionCode; }

  void setSenders(Sender toSession, Sender toRelay);
  // The same ways out for arguments already written as JSON text: messages too large (or too
  // odd) to build as a JSON value first.
  using RawSender = std::function<void(const QString& target, const QByteArray& argumentsJson)>;
  void setRawSenders(RawSender toSession, RawSender toRelay);

  // Session life, driven by the server.
  void beginSession(const QString& code);
  void endSession();
  void relayJoined();
  void sessionJoined();  // the console joined the session hub (or came back to it)
  void sendMonitors();

  // What this host does wrong on purpose (simulated_host_misbehaviour.cpp): once in each session,
  // after the console's first JoinSession (many-keys, chat-flood) or after the key frame that
  // starts its first relay join (the others); huge-monitor-count in every MonitorsAvailable.
  Misbehaviour misbehaviour() const { return _misbehaviour; }
  void setMisbehaviour(Misbehaviour kind) { _misbehaviour = kind; }
  // How hard it pushes; tests scale the costly kinds down.
  struct MisbehaviourScale {
    QList<qint64> hugeMessageBytes{40'000'000, 300'000'000};  // whole hub messages
    int regions = 10'000;
    int keys = 100'000;
    int offers = 2'000;
    int chatMessages = 10'000;
    qint64 longChatBytes = 1'000'000;
  };
  MisbehaviourScale misbehaviourScale;
  static constexpr int kBombRegions = 64;
  static constexpr int kBombClaimedSide = 16384;
  static constexpr int kClaimedMonitors = 1'000'000;

  // False: only the session's first stream starts with a key frame; a console joining the relay
  // again gets changed tiles (or H.264 without a fresh IDR) until it asks for a key frame by
  // setting the quality again.
  bool keyFrameOnRelayJoin = true;

  // What the operator sends.
  void requestControl();
  void setQuality(const QString& quality);
  void setMonitor(int index);
  void chatFromOperator(const QString& text);
  void signalFromOperator(const Json& signal);
  // Relay messages of the session: SendFrameAck, SendInput, SendFileChunk, SendClipboard.
  void fromRelay(const QString& target, const Json& payload);

  // What the host received, for tests and logs.
  const QString& quality() const { return _quality; }
  int monitor() const { return _monitor; }
  int controlRequests() const { return _controlRequests; }
  const QStringList& chatReceived() const { return _chatReceived; }
  int chatReplyDelayMs = 600;

  // The screen stream.
  SyntheticDesktop& desktop() { return _desktop; }
  const QList<InputEvent>& inputReceived() const { return _inputReceived; }
  QString typedText() const { return _desktop.typedText(); }
  int framesSent() const { return _framesSent; }
  int keyFramesSent() const { return _keyFramesSent; }
  // "jpeg" or "h264" after the first frame, empty before.
  QString lastFrameCodec() const;
  int acksReceived() const { return _acks; }
  int framesInFlight() const { return _inFlight; }
  int maxFramesInFlightSeen() const { return _maxInFlightSeen; }
  int jpegQuality() const;
  bool streaming() const { return _streaming; }
  void setScreenSize(QSize primary);
  // Streams and drives a real display instead of the synthetic desktop; the source outlives
  // the host.
  void useDisplay(DisplaySource* source, DisplayCodec codec);
  bool streamsH264() const;
  int captureFailures() const { return _captureFailures; }

  // The host's clipboard: what the operator copied arrives here; the host can push its own.
  const QString& clipboardText() const { return _desktop.clipboard(); }
  const QStringList& clipboardReceived() const { return _clipboardReceived; }
  void pushClipboard(const QString& text);

  // Files the operator sends are stored in <root>/<deviceId>. Both folders must be the server
  // user's own (own_folder.h), checked at every offer; the host's folder is kept owner-only.
  void setFilesFolder(const QString& root);
  const QString& filesFolder() const { return _filesFolder; }
  struct ReceivedFile {
    QString name;  // as offered
    QString path;  // where it was stored; empty when it failed
    qint64 size = 0;
    bool ok = false;
  };
  const QList<ReceivedFile>& filesReceived() const { return _filesReceived; }
  int openIncomingTransfers() const { return static_cast<int>(_incoming.size()); }
  // Sends a local file to the console: offer, 64 KiB chunks, complete. With cancelAfterChunks
  // >= 0 it sends that many chunks and then a cancel. False when the file cannot be read or no
  // relay is joined.
  bool sendFile(const QString& path, int cancelAfterChunks = -1);
  int outgoingTransfers() const { return static_cast<int>(_outgoing.size()); }

  // The direct UDP path, offered when the operator sends its candidates. Frames go there while
  // the console is heard on it and through the relay otherwise (from a key frame).
  bool directPathEnabled = true;
  qsizetype fragmentPayload = DirectPath::kMaxFragmentPayload;
  double fragmentDropShare = 0;
  const DirectPath* directPath() const { return _direct.get(); }
  // Drops UDP both ways from now on (or lets it through again), as a firewall would.
  void setUdpBlocked(bool blocked);
  bool udpBlocked() const { return _udpBlocked; }
  // "direct" or "relay": where the last frame went; empty before the first.
  QString lastFramePath() const;
  // Stretches of frames that went one way, the current one included.
  int pathStretches() const { return _pathStretches; }
  int filesSent() const { return _filesSent; }
  static constexpr qsizetype kChunkSize = 64 * 1024;
  static constexpr qint64 kMaxIncomingFile = 4LL * 1024 * 1024 * 1024;

  // At most kMaxFramesInFlight (codecs/flow_control.h) frames wait for their acknowledgement.
  static constexpr int kTickMs = 33;
  // Credits lost anyway (a dropped socket) come back after this long without an acknowledgement.
  static constexpr int kAckStallMs = 3'000;
  // On the direct path a lost frame is never acknowledged: its credit comes back sooner.
  static constexpr int kDirectAckStallMs = 1'000;
  // A real display's H.264 stream runs at the encoder's frame rate; a failing capture waits
  // between tries, longer each time up to the bound.
  static constexpr int kH264IntervalMs = 66;
  static constexpr int kCaptureRetryFirstMs = 250;
  static constexpr int kCaptureRetryMaxMs = 2'000;

 signals:
  void changed();

 private:
  // The stream (simulated_host_stream.cpp).
  void _tick();
  void _sendFrame();
  void _sendDisplayFrame(qint64 now);
  void _deliver(const QByteArray& frame, bool key);
  void _stopStreaming();
  // The relay exchange (simulated_host_relay.cpp).
  void _sendOnRelay(const QString& target, const QByteArray& bytes);
  void _applyInput(const QByteArray& bytes);
  void _applyClipboard(const QByteArray& bytes);
  void _onCopyShortcut();
  // Misbehaviour (simulated_host_misbehaviour.cpp).
  bool _misbehavesOnSessionHub() const;
  bool _misbehavesOnRelay() const;
  QSize _misbehaviourScreen();  // the current monitor's size
  void _misbehaveOnRelay();
  void _misbehaveOnSessionHub();
  void _sendPictureBomb();
  void _sendTooManyRegions();
  void _sendHugeMessages();
  void _sendManyKeys();
  void _sendOutOfOrderChunks();
  void _sendEndlessOffers();
  void _floodChat();
  // Files (simulated_host_files.cpp).
  void _applyFileMessage(const QByteArray& bytes);
  void _sendFileMessage(const FileMessage& message);
  void _finishIncoming(const QString& transferId, bool ok, const QString& why);
  std::optional<QString> _filesFolderProblem() const;
  void _pumpOutgoing();
  void _closeTransfers();

  QString _deviceId;
  QString _customerCode;
  std::optional<QString> _companyName;
  std::optional<QString> _windowsVersion;
  int _monitorCount = 1;
  bool _waitingForAccess = true;

  std::optional<QString> _sessionCode;
  QString _quality = defaultQuality();
  int _monitor = 0;
  int _controlRequests = 0;
  QStringList _chatReceived;
  Sender _toSession;
  Sender _toRelay;
  RawSender _rawToSession;
  RawSender _rawToRelay;
  Misbehaviour _misbehaviour = Misbehaviour::none;
  bool _misbehavedThisSession = false;

  SyntheticDesktop _desktop;
  JpegEncoder _jpeg;
  QTimer _ticker;
  bool _streaming = false;
  bool _dirty = true;
  bool _needKeyFrame = true;
  bool _keyFrameThisSession = false;  // a key frame went to the console in this session
  int _lastSecond = -1;
  QImage _previous;  // the picture the console has, for tile differencing
  int _inFlight = 0;
  int _maxInFlightSeen = 0;
  qint64 _lastCreditAt = 0;
  int _framesSent = 0;
  int _keyFramesSent = 0;
  std::optional<FrameCodec> _lastFrameCodec;
  int _acks = 0;
  QList<InputEvent> _inputReceived;

  DisplaySource* _display = nullptr;
  DisplayCodec _displayCodec = DisplayCodec::byQuality;
  qint64 _nextCaptureAt = 0;
  int _retryMs = kCaptureRetryFirstMs;
  bool _captureFailing = false;
  int _captureFailures = 0;
  QStringList _clipboardReceived;

  struct Incoming {
    std::unique_ptr<QFile> file;
    QString name;
    qint64 expected = 0;
    qint64 received = 0;
    quint32 nextSeq = 0;
  };
  struct Outgoing {
    QString transferId;
    std::unique_ptr<QFile> file;
    quint32 seq = 0;
    int cancelAfterChunks = -1;
  };
  QString _filesRoot;
  QString _filesFolder;
  std::map<QString, Incoming> _incoming;
  QList<ReceivedFile> _filesReceived;
  std::list<Outgoing> _outgoing;
  QTimer _outgoingPump;
  std::unique_ptr<DirectPath> _direct;
  void _notePath(bool direct);
  bool _udpBlocked = false;
  std::optional<bool> _framesDirect;  // the way of the current stretch
  int _stretchFrames = 0;
  int _pathStretches = 0;
  int _filesSent = 0;
};

}  // namespace qv::devserver
