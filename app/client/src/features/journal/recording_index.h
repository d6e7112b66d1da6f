#pragma once

#include <QByteArrayView>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>
#include <QTimer>

#include <optional>

namespace qv {

// Frames a recording is read with: nine hours at 30 frames a second. The rest of a longer one
// (or of a file of empty records made to look long) is not read.
inline constexpr qsizetype kMaxRecordedFrames = 1000000;
// The latest time a frame may be given: a week after the recording began.
inline constexpr qint64 kMaxRecordingMs = qint64{7} * 24 * 3600 * 1000;

// One frame record of a recording as its index lists it.
struct IndexedFrame {
  qint64 offset = 0;  // of the record's length field in the ".qvrec" file
  qint64 ms = 0;      // arrival, in milliseconds since the recording started
  bool keyFrame = false;
};

// The frame index beside a recording: "<recording>.qvidx", text lines. The first line is a JSON
// object (format, the recording's file name, its start time, the journal's path and the
// journal's milliseconds at the start); then one line per frame: offset, milliseconds, key flag
// (1 or 0), separated by spaces. The recording itself stays exactly as the format defines it.
struct RecordingIndex {
  static constexpr const char* extension = ".qvidx";
  static constexpr const char* format = "quorvan-frame-index";

  QString recordingName;
  QString started;       // local ISO time
  QString journalPath;   // empty when no journal was written
  qint64 journalMs = 0;  // the journal's clock when the recording started
  QList<IndexedFrame> frames;
  bool cutShort = false;  // the last line was unfinished (the console stopped while writing)

  // A frame line is at most 40 bytes, so kMaxRecordedFrames of them fit; the header names a path.
  static constexpr qint64 kMaxBytes = qint64{48} * 1024 * 1024;
  static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

  static QString pathFor(const QString& recordingPath) { return recordingPath + QLatin1String(extension); }
  // Nothing when there is no index or it is not one. Only a regular file is opened, and at most
  // kMaxBytes of it read; frame lines stop at the first one this writer could not have made
  // (offsets that do not grow, times that go back or out of range) and after
  // kMaxRecordedFrames.
  static std::optional<RecordingIndex> read(const QString& path);
  static std::optional<RecordingIndex> parse(QByteArrayView bytes);
};

// Writes the index while a recording runs. Lines are buffered and handed to the system every
// second and at the end, so the frame path never waits for the disk.
class RecordingIndexWriter : public QObject {
  Q_OBJECT

 public:
  explicit RecordingIndexWriter(QObject* parent = nullptr);
  ~RecordingIndexWriter() override;

  // False when the index file cannot be created (the recording goes on without it).
  bool open(const QString& recordingPath, const QString& journalPath, qint64 journalMs);
  void frame(qint64 offset, bool keyFrame);
  void close();
  bool isOpen() const { return _file.isOpen(); }

 private:
  QFile _file;
  QElapsedTimer _clock;
  QTimer _flush;
};

}  // namespace qv
