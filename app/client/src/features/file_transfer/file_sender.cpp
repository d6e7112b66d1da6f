#include "features/file_transfer/file_sender.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "codecs/file_transfer_codec.h"

namespace qv {

FileSender::FileSender(FileSink sink) : _sink(std::move(sink)) {}

QString FileSender::pathFromField(const QString& typed) {
  const QString path = typed.trimmed();
  if (path.size() >= 2 && path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"'))) {
    return path.mid(1, path.size() - 2);
  }
  return path;
}

QString FileSender::baseName(const QString& path) {
#ifdef Q_OS_WIN
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
#else
  const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#endif
  return path.mid(cut + 1);
}

QCoro::Task<FileTransferResult> FileSender::send(QString path, FileProgress onProgress, FileDigest onDigest) {
  // Only the copy is used from here on: the controller drops its sender when the session ends.
  FileSink sink = _sink;
  const QString fileName = baseName(path);

  // Anything but a regular file has no size worth announcing (a folder, a device that never
  // ends): treated like a missing file.
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) {
    co_return FileTransferResult{fileName, 0, false};
  }
  const int64_t size = info.size();
  const QString transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);

  bool failed = false;
  try {
    co_await sink(FileTransferCodec::encode(FileMessage::offer(FileDirection::toHost, fileName, size, transferId)));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot open the file to send: " + file.errorString().toStdString());
    }
    // One block at a time: the file is never held in memory as a whole.
    QByteArray block(kChunkSize, Qt::Uninitialized);
    uint32_t seq = 0;
    int64_t sent = 0;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (;;) {
      const qint64 n = file.read(block.data(), kChunkSize);
      if (n < 0) {
        throw std::runtime_error("cannot read the file to send: " + file.errorString().toStdString());
      }
      if (n == 0) {
        break;
      }
      digest.addData(block.first(n));
      co_await sink(FileTransferCodec::encode(FileMessage::chunk(transferId, seq++, block.first(n))));
      sent += n;
      if (size > 0 && onProgress) {
        onProgress(static_cast<double>(sent) / static_cast<double>(size));
      }
      // Let the screen redraw and other messages through between chunks, even when the sink
      // completes at once.
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    co_await sink(FileTransferCodec::encode(FileMessage::complete(transferId)));
    if (onDigest) {
      onDigest(digest.result());
    }
  } catch (const std::exception&) {
    failed = true;
  }

  if (failed) {
    try {
      co_await sink(FileTransferCodec::encode(FileMessage::cancel(transferId)));
    } catch (const std::exception&) {
      // The relay is gone as well; the result already says the send failed.
    }
    co_return FileTransferResult{fileName, size, false};
  }
  co_return FileTransferResult{fileName, size, true};
}

}  // namespace qv
