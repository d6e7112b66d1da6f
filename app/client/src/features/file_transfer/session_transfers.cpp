#include "features/file_transfer/session_transfers.h"

#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"
#include "common/detached.h"
#include "core/storage/app_storage.h"
#include "signalr/hub_connection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qv {

SessionTransfers::SessionTransfers(SessionTransfersOptions options, QObject* parent)
    : QObject(parent), _fileReceiver(options.downloadsFolder),
      _clipboard(new ClipboardSync(options.clipboard, this)) {
  _fileReceiver.onReceived = [this](const QString&, const QString& fileName, int64_t size) {
    _lastReceived = fileName;
    _lastReceiveFailure.reset();
    emit statusChanged();
    emit fileReceived(fileName, size, _fileReceiver.lastDigest());
  };
  _fileReceiver.onFailed = [this](const QString& fileName, const QString& reason) {
    _lastReceiveFailure = fileName;
    emit statusChanged();
    emit fileReceiveFailed(fileName, reason);
  };
}

SessionTransfers::~SessionTransfers() = default;

void SessionTransfers::keepChoicesIn(AppStorage* storage, std::function<std::optional<int64_t>()> currentOperator) {
  _storage = storage;
  _currentOperator = std::move(currentOperator);
}

void SessionTransfers::setClipboardSync(bool on) {
  if (on == _clipboard->isEnabled()) {
    return;
  }
  _clipboard->setEnabled(on);
  emit clipboardSyncChanged(on);
  if (const std::optional<QString> key = _choiceKey(clipboardSyncSetting)) {
    _storage->setString(*key, on ? QStringLiteral("on") : QStringLiteral("off"));
  }
}

std::optional<QString> SessionTransfers::_choiceKey(const char* setting) const {
  const std::optional<int64_t> signedIn = _storage && _currentOperator ? _currentOperator() : std::nullopt;
  if (!signedIn) {
    return std::nullopt;
  }
  return AppStorage::operatorKey(QLatin1String(setting), *signedIn);
}

std::optional<QString> SessionTransfers::operatorChoice(const char* setting) const {
  const std::optional<QString> key = _choiceKey(setting);
  return key ? _storage->getString(*key) : std::nullopt;
}

void SessionTransfers::setOperatorChoice(const char* setting, const QString& value) {
  if (const std::optional<QString> key = _choiceKey(setting)) {
    _storage->setString(*key, value);
  }
}

void SessionTransfers::start(QString sessionCode, RelaySend relay, RelayHub relayHub) {
  _relay = std::move(relay);
  _relayHub = std::move(relayHub);
  // Each session starts with the signed-in operator's own choice.
  const std::optional<QString> key = _choiceKey(clipboardSyncSetting);
  const bool clipboardOn = !key || _storage->getString(*key) != QStringLiteral("off");
  if (clipboardOn != _clipboard->isEnabled()) {
    _clipboard->setEnabled(clipboardOn);
    emit clipboardSyncChanged(clipboardOn);
  }
  _clipboard->onLocalChange = [this, sessionCode](const ClipboardData& data) {
    if (_relay &&
        _relay(QStringLiteral("SendClipboard"),
               Json::array({sessionCode.toStdString(), hubBytes(ClipboardCodec::encode(data))}))) {
      emit clipboardMoved(true, data.text.toUtf8().size());
    }
  };
  _clipboard->start();
  _sessionCode = sessionCode;
  _makeSender(sessionCode);
}

void SessionTransfers::_makeSender(const QString& sessionCode) {
  // The sink holds no raw pointer: a send may outlive the session and this object.
  QPointer<SessionTransfers> self(this);
  const quint64 generation = _relayGeneration;
  _fileSender = std::make_unique<FileSender>([self, sessionCode, generation](QByteArray message) {
    return _sendChunk(self, sessionCode, generation, std::move(message));
  });
}

void SessionTransfers::relayLost() {
  ++_relayGeneration;
  _fileReceiver.dropAll(QStringLiteral("the relay connection dropped"));
  if (_fileSender) {
    _makeSender(_sessionCode);
  }
}

void SessionTransfers::relayBack() {
  const QList<QByteArray> cancels = std::exchange(_pendingCancels, {});
  for (const QByteArray& cancel : cancels) {
    if (_relay) {
      _relay(QStringLiteral("SendFileChunk"), Json::array({_sessionCode.toStdString(), hubBytes(cancel)}));
    }
  }
}

void SessionTransfers::stop() {
  _clipboard->stop();
  _clipboard->onLocalChange = nullptr;
  // Files still arriving when the session ends would stay open and half-written.
  _fileReceiver.cancelAll();
  _fileSender.reset();
  _relay = nullptr;
  _relayHub = nullptr;
  _pendingCancels.clear();
  _sendProgress.reset();
  emit statusChanged();
}

QCoro::Task<> SessionTransfers::_sendChunk(QPointer<SessionTransfers> self, QString sessionCode,
                                           quint64 generation, QByteArray message) {
  auto relay = [&] {
    return self && self->_relay &&
           self->_relay(QStringLiteral("SendFileChunk"), Json::array({sessionCode.toStdString(), hubBytes(message)}));
  };
  // A cancel goes on any relay, now or once one is back, so the host drops its partial file.
  const bool cancel = !message.isEmpty() && message[0] == static_cast<char>(FileMessageType::cancel);
  if (cancel) {
    if (!relay() && self && self->_relay) {
      self->_pendingCancels.append(message);
    }
    co_return;
  }
  // A chunk the relay did not take is lost, and so are those a relay took before it dropped: the
  // send fails rather than report a file the host never got whole.
  if (!self || generation != self->_relayGeneration || !relay()) {
    throw std::runtime_error("the relay did not take the file message");
  }
  // The next chunk is read once the socket has sent most of this one: a file never piles up in
  // the socket ahead of the input and acknowledgements sent after it.
  if (HubConnection* hub = self->_relayHub ? self->_relayHub() : nullptr) {
    co_await hub->drained(kMaxUnsentFileBytes);  // fails when the relay drops meanwhile
    if (!self || generation != self->_relayGeneration) {
      throw std::runtime_error("the relay dropped while the file message went out");
    }
  }
  co_return;
}

void SessionTransfers::_onClipboard(const QByteArray& bytes) {
  if (_clipboard->applyRemoteMessage(bytes)) {
    emit clipboardMoved(false, std::max<qint64>(0, bytes.size() - 1));  // the text's UTF-8 after the type byte
  }
}

void SessionTransfers::_onFileChunk(const QByteArray& bytes) {
  _fileReceiver.handle(FileTransferCodec::decode(bytes));
}

QCoro::Task<std::optional<FileTransferResult>> SessionTransfers::sendFile(QString path) {
  if (!_fileSender) {
    co_return std::nullopt;
  }
  QPointer<SessionTransfers> self(this);
  _sendProgress = 0.0;
  _sendState = SendState::sending;
  emit statusChanged();
  // Named before the await: a lambda capturing by value inside a co_await is destroyed twice.
  FileProgress onProgress = [self](double fraction) {
    if (self) {
      self->_sendProgress = fraction;
      emit self->statusChanged();
    }
  };
  auto digest = std::make_shared<QByteArray>();
  FileDigest onDigest = [digest](const QByteArray& sha256) { *digest = sha256; };
  const FileTransferResult result = co_await _fileSender->send(path, std::move(onProgress), std::move(onDigest));
  if (self) {
    emit fileSent(result.fileName, result.size, *digest, result.success);
    _sendProgress.reset();
    _sendState = result.success ? SendState::sent : SendState::failed;
    _sentFileName = result.fileName;
    emit statusChanged();
  }
  co_return result;
}

}  // namespace qv
