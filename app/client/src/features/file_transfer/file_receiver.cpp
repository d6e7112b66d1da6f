#include "features/file_transfer/file_receiver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QDebug>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "codecs/file_transfer_codec.h"
#include "core/storage/download_mark.h"
#include "features/file_transfer/safe_name.h"

namespace qv {

namespace {

// Stands in for an offered name that would not name a new file of its own ("", "..", "  ").
const QString kFallbackName = QStringLiteral("file");
// Numbered names tried before an offer gives up ("report (1).pdf" ... ).
constexpr int kMaxNumberedNames = 10000;
// Transfers open at once: each holds a file descriptor, and a support session never has more
// than a few files on their way; a flood of offers must not exhaust the process's descriptors
// (the hubs and the recording need theirs).
constexpr size_t kMaxOpenTransfers = 32;
// An extension longer than this (in characters) is kept with the stem when a name is shortened.
constexpr qsizetype kMaxKeptSuffixLength = 32;

std::runtime_error failure(const char* what, const QString& name, const QString& reason) {
  return std::runtime_error(QStringLiteral("%1 \"%2\": %3")
                                .arg(QLatin1String(what), name, reason)
                                .toStdString());
}

#ifdef Q_OS_WIN
// Device names that Windows opens instead of a file, whatever extension follows them.
bool isReservedDeviceName(const QString& name) {
  const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
  static const QStringList fixed{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                 QStringLiteral("NUL")};
  if (fixed.contains(stem)) {
    return true;
  }
  return stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
         stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}
#endif

}  // namespace

FileReceiver::FileReceiver(QString downloadsFolder)
    : markDownloaded(markAsDownloaded),
      freeSpace([](const QString& folder) { return QStorageInfo(folder).bytesAvailable(); }),
      _downloadsFolder(std::move(downloadsFolder)) {}

FileReceiver::~FileReceiver() { cancelAll(); }

QString FileReceiver::downloadsFolder() const {
  if (!_downloadsFolder.isEmpty()) {
    return _downloadsFolder;
  }
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("QuorvanDownloads"));
}

QString FileReceiver::sanitizeFileName(const QString& offered) {
  QString name = replaceUnsafeNameCharacters(offered);
  bool onlyDotsAndSpaces = true;
  for (const QChar c : name) {
    if (c != QLatin1Char('.') && c != QLatin1Char(' ')) {
      onlyDotsAndSpaces = false;
      break;
    }
  }
  if (onlyDotsAndSpaces) {  // also the empty name
    return kFallbackName;
  }
#ifdef Q_OS_WIN
  if (isReservedDeviceName(name)) {
    name.prepend(QLatin1Char('_'));
  }
#endif
  return name;
}

void FileReceiver::handle(const FileMessage& message) {
  switch (message.type()) {
    case FileMessageType::offer:
      _offer(message);
      break;
    case FileMessageType::chunk:
      _chunk(message);
      break;
    case FileMessageType::complete:
      _complete(message);
      break;
    case FileMessageType::cancel:
      _cancel(message);
      break;
  }
}

void FileReceiver::_offer(const FileMessage& message) {
  const QString folder = downloadsFolder();
  if (!QDir().mkpath(folder)) {
    throw failure("cannot create the downloads folder", folder, QStringLiteral("mkpath failed"));
  }
  // An offer reusing an open transfer's id replaces it; the earlier partial file goes.
  if (auto node = _incoming.extract(message.transferId())) {
    _discard(node.mapped());
  }

  const QString name = sanitizeFileName(message.fileName());
  if (_incoming.size() >= kMaxOpenTransfers) {
    qWarning().noquote() << "File offer" << name << "refused:" << kMaxOpenTransfers << "transfers are open already";
    return;
  }
  // What open transfers will still write is as good as gone already. An empty file needs no room.
  const int64_t size = message.fileSize();
  const int64_t available = freeSpace ? freeSpace(folder) : -1;
  const int64_t promised = promisedBytes();
  const int64_t room = available - kDiskReserve;  // no overflow: checked only when available >= 0
  if (size < 0 || (size > 0 && available >= 0 && (promised >= room || size > room - promised))) {
    const QString reason = QStringLiteral("%1 bytes offered, %2 free, %3 promised to files on their way, %4 kept free")
                               .arg(size)
                               .arg(available)
                               .arg(promised)
                               .arg(kDiskReserve);
    qWarning().noquote() << "File offer" << name << "refused:" << reason;
    if (onFailed) {
      onFailed(name, reason);
    }
    return;
  }

  qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || name.size() - dot > kMaxKeptSuffixLength) {
    dot = name.size();
  }
  const QString stem = name.left(dot);
  const QString suffix = name.mid(dot);
  const QDir dir(folder);

  // NewOnly never replaces (nor follows a link at) an existing name: taken names get a number.
  // A name too long for the file system is shortened at the end of its stem.
  auto output = std::make_unique<QFile>();
  QString used;
  for (int n = 0;; ++n) {
    used = fitName(stem, n == 0 ? suffix : QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + suffix);
    output->setFileName(dir.filePath(used));
    if (output->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
      break;
    }
    const QFileInfo taken(output->fileName());
    if ((!taken.exists() && !taken.isSymLink()) || n >= kMaxNumberedNames) {
      throw failure("cannot create the received file", used, output->errorString());
    }
  }
  Incoming entry;
  entry.expectedSize = message.fileSize();
  entry.path = output->fileName();
  entry.fileName = used;
  entry.output = std::move(output);
  _incoming[message.transferId()] = std::move(entry);
}

int64_t FileReceiver::promisedBytes() const {
  // Offers of any size pass while the free space is unknown: the sum saturates.
  int64_t promised = 0;
  for (const auto& [id, entry] : _incoming) {
    const int64_t remaining = std::max<int64_t>(0, entry.expectedSize - entry.received);
    promised = remaining > std::numeric_limits<int64_t>::max() - promised ? std::numeric_limits<int64_t>::max()
                                                                            : promised + remaining;
  }
  return promised;
}

void FileReceiver::_chunk(const FileMessage& message) {
  const auto it = _incoming.find(message.transferId());
  if (it == _incoming.end()) {
    return;
  }
  Incoming& entry = it->second;
  const QByteArray& data = message.data();
  // Chunks come in order over one connection: a gap means some were lost (a dropped relay), a
  // repeat or a step back means a confused sender. Either would store a wrong file.
  if (message.seq() != entry.nextSeq) {
    _fail(it, QStringLiteral("chunk %1 arrived where %2 was due").arg(message.seq()).arg(entry.nextSeq));
  }
  if (data.size() > entry.expectedSize - entry.received) {
    _fail(it, QStringLiteral("more bytes than the %1 offered").arg(entry.expectedSize));
  }
  const qint64 written = data.isEmpty() ? 0 : entry.output->write(data);
  if (written != data.size()) {
    // A short write (disk full) would leave a silently truncated file.
    _fail(it, entry.output->errorString());
  }
  entry.received += written;
  entry.digest->addData(data);
  ++entry.nextSeq;
}

void FileReceiver::_complete(const FileMessage& message) {
  const auto it = _incoming.find(message.transferId());
  if (it == _incoming.end()) {
    return;
  }
  Incoming& entry = it->second;
  if (entry.received != entry.expectedSize) {
    _fail(it, QStringLiteral("%1 of %2 bytes arrived").arg(entry.received).arg(entry.expectedSize));
  }
  const bool flushed = entry.output->flush();
  entry.output->close();
  if (!flushed || entry.output->error() != QFileDevice::NoError) {
    _fail(it, entry.output->errorString());
  }
  auto node = _incoming.extract(it);
  _lastDigest = node.mapped().digest->result();
  // Only the whole file is marked: the system checks the mark when it is opened.
  QString markError;
  if (markDownloaded && !markDownloaded(node.mapped().path, &markError)) {
    qWarning().noquote() << "Received file" << node.mapped().fileName << "is not marked as downloaded:" << markError;
  }
  if (onReceived) {
    onReceived(node.mapped().path, node.mapped().fileName, node.mapped().received);
  }
}

void FileReceiver::_fail(std::map<QString, Incoming>::iterator it, const QString& reason) {
  auto node = _incoming.extract(it);
  _discard(node.mapped());
  if (onFailed) {
    onFailed(node.mapped().fileName, reason);
  }
  throw failure("cannot receive the file", node.mapped().fileName, reason);
}

void FileReceiver::_cancel(const FileMessage& message) {
  if (auto node = _incoming.extract(message.transferId())) {
    _discard(node.mapped());
  }
}

void FileReceiver::cancelAll() {
  for (auto& item : _incoming) {
    _discard(item.second);
  }
  _incoming.clear();
}

void FileReceiver::dropAll(const QString& reason) {
  std::map<QString, Incoming> dropped;
  dropped.swap(_incoming);
  for (auto& item : dropped) {
    _discard(item.second);
    if (onFailed) {
      onFailed(item.second.fileName, reason);
    }
  }
}

void FileReceiver::_discard(Incoming& entry) {
  entry.output->close();
  QFile::remove(entry.path);  // a failure to delete is ignored
}

}  // namespace qv
