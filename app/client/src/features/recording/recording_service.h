#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace qv {

// Writes every screen frame message that reaches the console, unchanged, into a ".qvrec" file:
// the magic "QVR1", then per frame its length (u32, little-endian) and its bytes.
//
// write() sits on the frame intake path and never touches the disk itself: records are appended
// to a memory buffer that a one-thread pool writes out in order. Every frame write() accepted is
// in the file once stop() has finished.
class RecordingService : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* magic = "QVR1";
  static constexpr const char* folderName = "QuorvanRecordings";
  static constexpr const char* extension = ".qvrec";

  // `folder`: where recordings go; empty means "QuorvanRecordings" next to the executable.
  explicit RecordingService(QString folder = {}, QObject* parent = nullptr);
  ~RecordingService() override;

  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // Does nothing while recording; fails (and stays idle) when the folder or the file cannot
  // be created.
  QCoro::Task<> start(QString sessionCode);
  void write(const QByteArray& frame);
  // The finished file's path, or nothing when not recording. A write error met on the way is
  // thrown after the file has been closed and the service is idle again.
  QCoro::Task<std::optional<QString>> stop();

  // Why the last recording stopped on its own (a write error, a disk too slow); cleared by start.
  const std::optional<QString>& lastError() const { return _lastError; }

  // The bytes write() may hold that the disk has not taken yet. A recording that falls further
  // behind stops: at 10 MB/s of 4K pictures that is six seconds of a stalled disk.
  static constexpr qsizetype kMaxBehindBytes = qsizetype{64} * 1024 * 1024;

  bool isRecording() const { return _sink != nullptr; }
  // Frames written since the last start; kept after stop until the next start.
  qint64 recordedFrames() const { return _frames; }
  const std::optional<QString>& path() const { return _path; }
  QString folder() const;

  // The file name for a recording of `sessionCode` started at local time `at`, with
  // `microseconds` (0..999) within its millisecond.
  static QString fileName(const QString& sessionCode, const QDateTime& at, int microseconds);
  // Characters that could leave the folder, are not allowed in Windows names or would make the
  // name read other than it is (controls, bidi overrides) become "_".
  static QString sanitizeName(QString name);

 Q_SIGNALS:
  // The background writer has emptied the buffer and is idle.
  void writerIdle();
  // The recording stopped on its own; what was written stays in the file.
  void failed(const QString& reason);
  // For readers that keep notes beside the file (its frame index): a recording opened, one
  // frame record was accepted at `offset` in the file, the file was closed.
  void started(const QString& path);
  void frameWritten(qint64 offset, const QByteArray& frame);
  void stopped(const QString& path, qint64 frames);

 public:
  // The open file, handed to the writer thread; opaque outside the service.
  struct Sink;

 private:
  QFuture<void> _appendJob(const QByteArray& chunk);
  QCoro::Task<> _writeOut();
  void _fail(const QString& reason);

  QString _folder;
  std::shared_ptr<Sink> _sink;
  std::optional<QString> _path;
  std::optional<QString> _lastError;
  qint64 _frames = 0;
  qint64 _offset = 0;
  QByteArray _pending;
  bool _starting = false;
  bool _stopping = false;
  bool _writing = false;
  QThreadPool _writer;
};

}  // namespace qv
