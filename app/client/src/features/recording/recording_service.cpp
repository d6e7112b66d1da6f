#include "features/recording/recording_service.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroSignal>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/detached.h"
#include "core/storage/app_folders.h"
#include "features/file_transfer/safe_name.h"

namespace qv {

// The open file and the first write error. Only one pool job touches it at a time (the pool
// has one thread); the main thread touches it only while no job runs.
struct RecordingService::Sink {
  QFile file;
  QString error;

  void append(const QByteArray& bytes) {
    if (!error.isEmpty()) {
      return;
    }
    if (file.write(bytes) != bytes.size()) {
      error = file.errorString();
    }
  }
};

namespace {

void appendU32(QByteArray& out, quint32 value) {
  const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                         static_cast<char>((value >> 16) & 0xFF),
                         static_cast<char>((value >> 24) & 0xFF)};
  out.append(bytes, 4);
}

// Creates the folder and a new file in it; an existing file is never overwritten. Both are the
// operator's alone, like the journals: a recording shows the customer's screen.
QString openNew(RecordingService::Sink* sink, const QString& folder, const QString& name) {
  if (!AppFolders::createPrivateFolder(folder)) {
    return QStringLiteral("cannot create the recordings folder %1").arg(QDir::toNativeSeparators(folder));
  }
  const QString ext = QString::fromLatin1(RecordingService::extension);
  const QString stem = name.chopped(ext.size());
  for (int attempt = 1; attempt <= 100; ++attempt) {
    // Concatenated, not arg()-chained: a "%1" inside the session code must stay as it is.
    const QString candidate = attempt == 1 ? name : fitName(stem, QLatin1Char('-') + QString::number(attempt) + ext);
    sink->file.setFileName(QDir(folder).filePath(candidate));
    if (sink->file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      sink->append(QByteArray(RecordingService::magic, 4));
      return sink->error;
    }
    if (!sink->file.exists()) {
      break;
    }
  }
  return QStringLiteral("cannot create %1: %2").arg(sink->file.fileName(), sink->file.errorString());
}

}  // namespace

RecordingService::RecordingService(QString folder, QObject* parent)
    : QObject(parent), _folder(std::move(folder)) {
  _writer.setMaxThreadCount(1);
  _writer.setObjectName(QStringLiteral("RecordingWriter"));
}

RecordingService::~RecordingService() {
  // Whatever was accepted still reaches the file.
  _writer.waitForDone();
  if (_sink) {
    _sink->append(_pending);
    _sink->file.close();
  }
}

QString RecordingService::folder() const {
  if (!_folder.isEmpty()) {
    return _folder;
  }
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(folderName));
}

QString RecordingService::sanitizeName(QString name) { return replaceUnsafeNameCharacters(std::move(name)); }

QString RecordingService::fileName(const QString& sessionCode, const QDateTime& at, int microseconds) {
  // Extended ISO 8601 local time with ":" and "." turned into "-".
  QString stamp = at.toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss-zzz"));
  if (microseconds > 0) {
    stamp += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
  }
  // A session code too long for a file name is shortened; the stamp and extension stay whole.
  return fitName(sanitizeName(sessionCode), QLatin1Char('_') + stamp + QString::fromLatin1(extension));
}

QCoro::Task<> RecordingService::start(QString sessionCode) {
  if (_sink || _starting) {
    co_return;
  }
  _starting = true;
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(sinceEpoch / 1000);
  const QString name = fileName(sessionCode, at, static_cast<int>(sinceEpoch % 1000));

  auto sink = std::make_shared<Sink>();
  QPointer<RecordingService> self(this);
  QFuture<QString> opening = QtConcurrent::run(&_writer, openNew, sink.get(), folder(), name);
  const QString error = co_await opening;
  if (!self) {
    co_return;
  }
  _starting = false;
  if (!error.isEmpty()) {
    sink->file.close();
    // Told as a recording that stops on its own is told: the screens show the reason.
    _lastError = error;
    emit failed(error);
    throw std::runtime_error(error.toStdString());
  }
  _sink = std::move(sink);
  _lastError.reset();
  _path = _sink->file.fileName();
  _frames = 0;
  _offset = 4;
  _pending.clear();
  emit started(*_path);
}

void RecordingService::write(const QByteArray& frame) {
  if (!_sink) {
    return;
  }
  appendU32(_pending, static_cast<quint32>(frame.size()));
  _pending.append(frame);
  ++_frames;
  if (_pending.size() > kMaxBehindBytes) {
    _fail(QStringLiteral("the disk fell more than %1 MiB behind").arg(kMaxBehindBytes / 1024 / 1024));
    return;
  }
  emit frameWritten(_offset, frame);
  _offset += 4 + frame.size();
  if (!_writing) {
    startDetached(_writeOut(), "RecordingService.write");
  }
}

QFuture<void> RecordingService::_appendJob(const QByteArray& chunk) {
  return QtConcurrent::run(&_writer, [sink = _sink, bytes = chunk] { sink->append(bytes); });
}

QCoro::Task<> RecordingService::_writeOut() {
  _writing = true;
  QPointer<RecordingService> self(this);
  while (_sink && !_pending.isEmpty()) {
    QByteArray chunk;
    chunk.swap(_pending);
    co_await _appendJob(chunk);
    if (!self) {
      co_return;
    }
    // No job runs now, so the sink's error is ours to read. A write error stops the recording
    // at once rather than at its end.
    if (_sink && !_sink->error.isEmpty()) {
      _fail(_sink->error);
    }
  }
  _writing = false;
  emit writerIdle();
}

void RecordingService::_fail(const QString& reason) {
  if (!_sink) {
    return;
  }
  qWarning().noquote() << "Recording" << _path.value_or(QString()) << "stopped:" << reason;
  _lastError = reason;
  _pending.clear();
  // The writer may still hold the sink: the file closes after its last job.
  const QFuture<void> closing =
      QtConcurrent::run(&_writer, [sink = std::exchange(_sink, nullptr)] { sink->file.close(); });
  Q_UNUSED(closing);
  _path.reset();
  emit failed(reason);
}

QCoro::Task<std::optional<QString>> RecordingService::stop() {
  if (!_sink || _stopping) {
    co_return std::nullopt;
  }
  _stopping = true;
  QPointer<RecordingService> self(this);
  // Frames keep arriving while the writer catches up; they are written too.
  for (;;) {
    if (!_writing && !_pending.isEmpty()) {
      startDetached(_writeOut(), "RecordingService.stop");
    }
    if (!_writing) {
      break;
    }
    co_await qCoro(this, &RecordingService::writerIdle);
    if (!self) {
      co_return std::nullopt;
    }
  }
  _stopping = false;
  if (!_sink) {
    // It failed while catching up; that is the error stop() reports.
    throw std::runtime_error(_lastError.value_or(QString()).toStdString());
  }
  _stopping = true;
  // The buffer is empty and no job runs: closing here leaves no gap for a late frame.
  const std::shared_ptr<Sink> sink = std::exchange(_sink, nullptr);
  const std::optional<QString> path = std::exchange(_path, std::nullopt);
  if (!sink->file.flush() && sink->error.isEmpty()) {
    sink->error = sink->file.errorString();
  }
  sink->file.close();
  _stopping = false;
  emit stopped(*path, _frames);
  if (!sink->error.isEmpty()) {
    throw std::runtime_error(
        QStringLiteral("recording %1 failed: %2").arg(*path, sink->error).toStdString());
  }
  co_return path;
}

}  // namespace qv
