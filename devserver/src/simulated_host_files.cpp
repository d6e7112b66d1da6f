// File transfers: files from the console stored, files sent to it. Server's thread.
#include "simulated_host.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include "codecs/file_transfer_codec.h"
#include "host_spec.h"
#include "own_folder.h"

namespace qv::devserver {

namespace {

// "name (1).ext" and so on, so an earlier file is never replaced.
QString unusedPath(const QDir& folder, const QString& name) {
  if (!folder.exists(name)) return folder.filePath(name);
  const QFileInfo info(name);
  // Only the last dot splits the name, so a taken "a.tar.gz" becomes "a.tar (1).gz", and a name
  // without a suffix gets no trailing dot.
  const QString base = info.completeBaseName();
  const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  for (int i = 1;; ++i) {
    const QString candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(i).arg(suffix);
    if (!folder.exists(candidate)) return folder.filePath(candidate);
  }
}

}  // namespace

// Only works out the two paths. The folders themselves are checked when an offer arrives.
void SimulatedHost::setFilesFolder(const QString& root) {
  _filesRoot = root;
  _filesFolder = QDir(root).filePath(safeFileName(_deviceId));
}

// The root is checked as well: whoever can write there could swap the host's folder for a link.
std::optional<QString> SimulatedHost::_filesFolderProblem() const {
  // An empty result means both folders can be used; otherwise the text says what is wrong, the
  // root's problem first.
  if (auto problem = makeOwnFolder(_filesRoot, FolderAccess::asItIs)) return problem;
  return makeOwnFolder(_filesFolder, FolderAccess::ownerOnly);
}

// Each transfer is an entry in _incoming, keyed by its id: an offer opens it, chunks fill it in
// order, and complete, cancel or the first error ends it through _finishIncoming.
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
      // These offers are ignored without a record. A repeated id must not replace the entry whose
      // file is still being written.
      if (message.direction() != FileDirection::toHost || _incoming.count(id) ||
          _incoming.size() >= 16)
        return;
      // Zero is allowed: an empty file needs no chunks and is whole as soon as complete arrives.
      if (message.fileSize() < 0 || message.fileSize() > kMaxIncomingFile) {
        _filesReceived.append(
            ReceivedFile{message.fileName(), QString(), message.fileSize(), false});
        return;
      }
      if (const auto problem = _filesFolderProblem()) {
        qWarning().noquote() << "devserver:" << _deviceId << "stores no files:" << *problem;
        _filesReceived.append(
            ReceivedFile{message.fileName(), QString(), message.fileSize(), false});
        return;
      }
      const QDir folder(_filesFolder);
      Incoming incoming;
      incoming.name = message.fileName();
      incoming.expected = message.fileSize();
      // The name on disk may differ from the offered one, which incoming.name keeps for the record
      // and the log.
      incoming.file = std::make_unique<QFile>(unusedPath(folder, safeFileName(message.fileName())));
      // NewOnly makes the open fail if a file of that name has appeared since unusedPath looked.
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
      // Chunks of a refused offer or an already ended transfer end up here and are dropped.
      if (it == _incoming.end()) return;
      Incoming& incoming = it->second;
      // A gap or a repeat ends the transfer, as chunks are only ever appended. _finishIncoming
      // erases the entry that incoming refers to, so nothing may use it afterwards.
      if (message.seq() != incoming.nextSeq) {
        _finishIncoming(id, false,
                        QStringLiteral("chunk %1 arrived where %2 was due")
                            .arg(message.seq())
                            .arg(incoming.nextSeq));
        return;
      }
      // Checked before writing, so the file never outgrows its offer: with 8 of 10 bytes received,
      // a chunk of 2 fits and one of 3 ends the transfer.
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
  // _closeTransfers passes the entry's own key as transferId, so it must not be read after this
  // erase.
  _incoming.erase(it);
  const QString path = incoming.file->fileName();
  // Writes are buffered, so a full disk may show only at this flush. The size on disk is compared
  // once the file is closed.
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
  // A dropped file is recorded with an empty path and the bytes that did arrive; a refused offer
  // is recorded with its offered size.
  _filesReceived.append(
      ReceivedFile{incoming.name, stored ? path : QString(), incoming.received, stored});
  QStringList names;
  for (const auto& file : std::as_const(_filesReceived)) {
    if (file.ok) names.append(QFileInfo(file.path).fileName());
  }
  // The desktop shows the 12 latest stored files: of 15 names the first 3 are skipped, of 5 none.
  _desktop.setFiles(names.mid(std::max<qsizetype>(0, names.size() - 12)));
  // Lets the next tick draw the new list instead of waiting for the clock's second to change.
  _dirty = true;
  emit changed();
}

// True means the file was offered and queued, not that it arrived.
bool SimulatedHost::sendFile(const QString& path, int cancelAfterChunks) {
  if (!_sessionCode || !_streaming || !_toRelay) return false;
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) return false;
  Outgoing outgoing;
  outgoing.transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  outgoing.cancelAfterChunks = cancelAfterChunks;
  const QString name = QFileInfo(path).fileName();
  // The size is read here, before the file moves into the queue entry. The offer goes out at once,
  // even while earlier files are still being sent.
  const FileMessage offer =
      FileMessage::offer(FileDirection::toClient, name, file->size(), outgoing.transferId);
  outgoing.file = std::move(file);
  _sendFileMessage(offer);
  _outgoing.push_back(std::move(outgoing));
  _outgoingPump.start();
  return true;
}

void SimulatedHost::_sendFileMessage(const FileMessage& message) {
  _sendOnRelay(QStringLiteral("ReceiveFileChunk"), FileTransferCodec::encode(message));
}

// Sends at most one message per call, always for the front file, so files go out one after
// another.
void SimulatedHost::_pumpOutgoing() {
  if (_outgoing.empty() || !_toRelay) {
    _outgoingPump.stop();
    return;
  }
  Outgoing& outgoing = _outgoing.front();
  // A negative value never cancels, 0 cancels before any chunk, and 2 cancels once seq reaches 2.
  // Coming before the end-of-file check, it also cancels a file that has just been read to its
  // end.
  if (outgoing.cancelAfterChunks >= 0 &&
      static_cast<int>(outgoing.seq) >= outgoing.cancelAfterChunks) {
    _sendFileMessage(FileMessage::cancel(outgoing.transferId));
    _outgoing.pop_front();
    return;
  }
  // An empty file gets here at once and is completed without a chunk.
  if (outgoing.file->atEnd()) {
    _sendFileMessage(FileMessage::complete(outgoing.transferId));
    ++_filesSent;
    _outgoing.pop_front();
    emit changed();
    return;
  }
  const QByteArray data = outgoing.file->read(kChunkSize);
  if (data.isEmpty()) {  // a read error: the console must not keep a half file
    _sendFileMessage(FileMessage::cancel(outgoing.transferId));
    _outgoing.pop_front();
    return;
  }
  _sendFileMessage(FileMessage::chunk(outgoing.transferId, outgoing.seq++, data));
}

void SimulatedHost::_closeTransfers() {
  // Each call erases the entry it is given, so the loop takes the first one afresh rather than
  // holding an iterator.
  while (!_incoming.empty())
    _finishIncoming(_incoming.begin()->first, false, QStringLiteral("session ended"));
  // Unfinished outgoing files are dropped without a cancel message.
  _outgoing.clear();
  _outgoingPump.stop();
}

}  // namespace qv::devserver
