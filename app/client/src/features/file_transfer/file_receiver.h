#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace qv {

class FileMessage;

// Writes files that the host sends into the downloads folder. An offer is accepted while a few
// transfers are open and the disk has room for it; a name that is taken already gets a number
// instead of replacing the earlier file.
class FileReceiver {
 public:
  // One file being received.
  struct Incoming {
    std::unique_ptr<QFile> output;
    QString path;
    QString fileName;
    int64_t received = 0;
    int64_t expectedSize = 0;  // as offered
    uint32_t nextSeq = 0;
    // SHA-256 of the bytes written so far.
    std::shared_ptr<QCryptographicHash> digest = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
  };

  // downloadsFolder: empty for "QuorvanDownloads" next to the executable (tests pass their own).
  explicit FileReceiver(QString downloadsFolder = {});
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // Marks a complete file as received from another computer before it is announced
  // (markAsDownloaded); a mark that cannot be written is logged and the file still arrives.
  // Tests replace it.
  std::function<bool(const QString& path, QString* error)> markDownloaded;
  // Called when a transfer completes, with the name actually used in the downloads folder.
  std::function<void(QString path, QString fileName, int64_t byteCount)> onReceived;
  // Called when a transfer is dropped: its file could not be written (disk full), a chunk was
  // missing, repeated or out of order, or the bytes did not match the offer. The partial file
  // is deleted already. handle() also throws for it, so it reaches the error report.
  std::function<void(QString fileName, QString reason)> onFailed;

  // Kept free on the downloads folder's disk beyond the bytes promised to open transfers: the
  // session's journal and recording go on writing while files arrive.
  static constexpr int64_t kDiskReserve = int64_t{64} * 1024 * 1024;
  // The bytes free for the user on the disk of `folder` (negative: unknown, nothing is
  // checked). Tests replace it.
  std::function<int64_t(const QString& folder)> freeSpace;

  // Takes one decoded message; runs to its end before returning, so messages are applied one
  // at a time in arrival order. Throws when an offer cannot be stored or a write fails.
  void handle(const FileMessage& message);

  // The session ended: transfers still open are closed and their partial files deleted.
  void cancelAll();
  // The relay lost its socket, so chunks of every open transfer were lost with it: each is
  // deleted and reported through onFailed with `reason`.
  void dropAll(const QString& reason);

  QString downloadsFolder() const;
  // The SHA-256 of the last completed file, set before onReceived is called.
  const QByteArray& lastDigest() const { return _lastDigest; }
  const std::map<QString, Incoming>& incoming() const { return _incoming; }
  // The bytes offered by open transfers and not written yet: an offer is accepted only while
  // these and its own size fit in the free space less the reserve, so offers that each fit
  // cannot together fill the disk.
  int64_t promisedBytes() const;

  // The offered name made safe for one new file inside the downloads folder.
  static QString sanitizeFileName(const QString& offered);

 private:
  void _offer(const FileMessage& message);
  void _chunk(const FileMessage& message);
  void _complete(const FileMessage& message);
  void _cancel(const FileMessage& message);
  // Drops the transfer and its partial file, tells onFailed, and throws.
  [[noreturn]] void _fail(std::map<QString, Incoming>::iterator it, const QString& reason);
  // Closes and deletes the partial file of an entry already taken out of the map.
  static void _discard(Incoming& entry);

  QString _downloadsFolder;
  std::map<QString, Incoming> _incoming;
  QByteArray _lastDigest;
};

}  // namespace qv
