#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <memory>
#include <optional>

#include "features/journal/recording_index.h"

namespace qv {

// One frame record of a recording, as found by scanning the file once.
struct RecordedFrame {
  qint64 offset = 0;  // of the record's length field
  qint64 length = 0;  // of the frame message
  qint64 ms = 0;      // when it is shown, from the start of the recording
  bool keyFrame = false;
};

// A ".qvrec" file opened for reading only: its whole frame records, their times (from the index
// beside it, else a fixed rate) and where a damaged or cut file stops.
class RecordingFile {
 public:
  // Frames per second given to a recording without an index: frames carry no time.
  static constexpr int kDefaultRate = 10;

  // Nothing, with `error` set, when the file cannot be read or is not a recording.
  static std::unique_ptr<RecordingFile> open(const QString& path, QString* error, int rate = kDefaultRate);

  const QString& path() const { return _path; }
  const QList<RecordedFrame>& frames() const { return _frames; }
  // Never negative: frame times start at 0 and never go back.
  qint64 durationMs() const { return _frames.isEmpty() ? 0 : std::max<qint64>(_frames.last().ms, 0); }
  // The frame's message; empty when it cannot be read.
  QByteArray frameBytes(qsizetype index) const;
  // The same bytes in place, valid while the file is open.
  QByteArrayView frameView(qsizetype index) const;
  // Index of the last frame shown at `ms` (-1 before the first).
  qsizetype frameAt(qint64 ms) const;
  // The last key frame at or before `index` (-1 when there is none).
  qsizetype keyFrameAtOrBefore(qsizetype index) const;
  // When the first whole picture shows: the first key frame's time (0 without one).
  qint64 firstKeyFrameMs() const;

  // Times came from the index beside the file (for every frame, or for the first ones).
  bool timedByIndex() const { return _indexedFrames > 0; }
  qsizetype indexedFrames() const { return _indexedFrames; }
  int rate() const { return _rate; }
  const std::optional<RecordingIndex>& index() const { return _index; }
  // The file ends inside a record (cut short or damaged): whole frames before it play.
  bool damaged() const { return _damagedAt >= 0; }
  qint64 damagedAt() const { return _damagedAt; }
  // More records follow the first kMaxRecordedFrames; they are not read.
  bool truncated() const { return _truncated; }
  qint64 fileSize() const { return _size; }

 private:
  RecordingFile() = default;

  QString _path;
  std::unique_ptr<QFile> _file;
  const uchar* _map = nullptr;
  qint64 _size = 0;
  QList<RecordedFrame> _frames;
  std::optional<RecordingIndex> _index;
  qsizetype _indexedFrames = 0;
  int _rate = kDefaultRate;
  qint64 _damagedAt = -1;
  bool _truncated = false;
};

}  // namespace qv
