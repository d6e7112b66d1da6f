#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>

namespace qv {

// Delivers one encoded file message; completes once the relay connection has taken it.
using FileSink = std::function<QCoro::Task<>(QByteArray)>;
// Sent bytes divided by the file's size.
using FileProgress = std::function<void(double)>;
// The SHA-256 of the bytes read, once the whole file went out.
using FileDigest = std::function<void(const QByteArray&)>;

struct FileTransferResult {
  QString fileName;
  int64_t size = 0;
  bool success = false;

  bool operator==(const FileTransferResult&) const = default;
};

// Reads one local file and hands it to the sink as offer, chunks and complete (or cancel).
// A send in progress keeps its own copy of the sink, so the sender may be dropped meanwhile.
class FileSender {
 public:
  static constexpr qint64 kChunkSize = 65536;

  explicit FileSender(FileSink sink);

  QCoro::Task<FileTransferResult> send(QString path, FileProgress onProgress = {}, FileDigest onDigest = {});

  // The path the operator typed or pasted, without surrounding white space and one pair of
  // surrounding double quotes (Explorer's "Copy as path" adds them).
  static QString pathFromField(const QString& typed);

  // The name announced to the host: the part after the platform's last folder separator.
  static QString baseName(const QString& path);

 private:
  FileSink _sink;
};

}  // namespace qv
