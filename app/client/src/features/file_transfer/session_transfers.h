#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "features/file_transfer/clipboard_sync.h"
#include "features/file_transfer/file_receiver.h"
#include "features/file_transfer/file_sender.h"
#include "models/json_read.h"

namespace qv {

class AppStorage;
class HubConnection;

struct SessionTransfersOptions {
  // Empty: "QuorvanDownloads" next to the executable.
  QString downloadsFolder;
  ClipboardSyncOptions clipboard;
};

// The outgoing file's state, as the statistics bar shows it.
enum class SendState { none, sending, sent, failed };

// What a session moves besides pictures: clipboard text both ways, files to the host and files
// from it. Wired to the relay when a session joins it, unwired when the session ends. UI thread
// only; file reads and writes happen inside the sender and receiver.
class SessionTransfers : public QObject {
  Q_OBJECT

 public:
  // One invocation on the relay hub; false when there is no relay to take it.
  using RelaySend = std::function<bool(const QString& target, Json arguments)>;
  // The relay hub's connection now, or none.
  using RelayHub = std::function<HubConnection*()>;
  // What a file send may leave unsent in the relay's socket before it reads on: about three
  // chunks as Base64 text, so input and acknowledgements queue behind no more than that.
  static constexpr qint64 kMaxUnsentFileBytes = 4 * FileSender::kChunkSize;

  explicit SessionTransfers(SessionTransfersOptions options = {}, QObject* parent = nullptr);
  ~SessionTransfers() override;

  // The relay of session `sessionCode` is joined: clipboard sync starts, files may be sent.
  // With `relayHub`, each file message waits until the relay's socket has drained below
  // kMaxUnsentFileBytes; without it a send goes as fast as the file is read.
  void start(QString sessionCode, RelaySend relay, RelayHub relayHub = {});
  // The session ended: the clipboard sync stops, files still arriving are deleted, a file being
  // sent is let go.
  void stop();
  // The relay lost its socket: what it carried meanwhile is gone, so files arriving fail (their
  // partial files deleted) and a file being sent fails, even if the relay comes back before its
  // next chunk.
  void relayLost();
  // The relay is joined again: the host is told about sends that failed while it was down, so it
  // drops their partial files too.
  void relayBack();

  // Payloads of the relay's ReceiveClipboard and ReceiveFileChunk, as bytes.
  void _onClipboard(const QByteArray& bytes);  // NOLINT(readability-identifier-naming): the protocol's name
  void _onFileChunk(const QByteArray& bytes);  // NOLINT(readability-identifier-naming): the protocol's name

  // Sends one file to the host; nothing happens outside a joined relay (the result then has no
  // name). The progress and the final state are published on the way.
  QCoro::Task<std::optional<FileTransferResult>> sendFile(QString path);

  // The choices the operator makes here are kept in `storage` (which outlives this object) for
  // the operator `currentOperator` names, and read back at each session's start. Without them,
  // or while no one is signed in, every session starts with the defaults and nothing is kept.
  void keepChoicesIn(AppStorage* storage, std::function<std::optional<int64_t>()> currentOperator);
  static constexpr const char* clipboardSyncSetting = "clipboardSync";
  // Another choice of the signed-in operator kept the same way (the session screen's view mode):
  // none without a storage, an operator or a stored value; setting it without them keeps nothing.
  std::optional<QString> operatorChoice(const char* setting) const;
  void setOperatorChoice(const char* setting, const QString& value);

  // The clipboard sync: on unless the operator switched it off. Switching takes effect at once
  // and is remembered for the operator's next sessions.
  bool clipboardSyncOn() const { return _clipboard->isEnabled(); }
  void setClipboardSync(bool on);

  const std::optional<QString>& lastReceived() const { return _lastReceived; }
  // The name of the last incoming file that failed, until the next one completes.
  const std::optional<QString>& lastReceiveFailure() const { return _lastReceiveFailure; }
  const std::optional<double>& sendProgress() const { return _sendProgress; }
  SendState sendState() const { return _sendState; }
  const QString& sentFileName() const { return _sentFileName; }

  const FileReceiver& fileReceiver() const { return _fileReceiver; }
  bool hasFileSender() const { return _fileSender != nullptr; }
  ClipboardSync* clipboard() const { return _clipboard; }

 signals:
  // Send progress or state, the last received file, or a failed download changed.
  void statusChanged();
  // What crossed, for the session's journal: a file's end with its SHA-256 (of the bytes read or
  // written), a clipboard text's direction and size in UTF-8 bytes.
  void fileSent(const QString& fileName, qint64 size, const QByteArray& sha256, bool success);
  void fileReceived(const QString& fileName, qint64 size, const QByteArray& sha256);
  void fileReceiveFailed(const QString& fileName, const QString& reason);
  void clipboardMoved(bool toHost, qint64 size);
  void clipboardSyncChanged(bool on);

 private:
  void _makeSender(const QString& sessionCode);
  // Where the signed-in operator's `setting` is kept; none without a storage or an operator.
  std::optional<QString> _choiceKey(const char* setting) const;
  static QCoro::Task<> _sendChunk(QPointer<SessionTransfers> self, QString sessionCode,
                                  quint64 generation, QByteArray message);

  FileReceiver _fileReceiver;
  std::unique_ptr<FileSender> _fileSender;
  ClipboardSync* _clipboard;
  RelaySend _relay;
  RelayHub _relayHub;
  AppStorage* _storage = nullptr;
  std::function<std::optional<int64_t>()> _currentOperator;
  QString _sessionCode;
  // Bumped when the relay loses its socket; a send begun on an earlier relay fails.
  quint64 _relayGeneration = 0;
  // Cancels of failed sends that found no relay; sent when it is back.
  QList<QByteArray> _pendingCancels;
  std::optional<QString> _lastReceived;
  std::optional<QString> _lastReceiveFailure;
  std::optional<double> _sendProgress;
  SendState _sendState = SendState::none;
  QString _sentFileName;
};

}  // namespace qv
