/*
 * Turns a recording into a table of frames that can be looked up by number or by time. open() maps
 * the file, walks its length-prefixed records once and gives each frame a time; later calls search
 * that table and take frame bytes straight from the map. The map belongs to the open QFile, so a
 * view from frameView() must not outlive the RecordingFile.
 */
#include "features/player/recording_file.h"

#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

#include "codecs/frame_codec.h"

namespace qv {

std::unique_ptr<RecordingFile> RecordingFile::open(const QString& path, QString* error, int rate) {
  std::unique_ptr<RecordingFile> out(new RecordingFile());
  out->_path = path;
  out->_rate = std::max(1, rate);
  out->_file = std::make_unique<QFile>(path);
  // A pipe would hold the player until someone writes, and a device has no end to map.
  if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
    *error = QStringLiteral("این پرونده ضبط جلسه نیست.");
    return nullptr;
  }
  // Read only: the player never changes a recording.
  if (!out->_file->open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("پرونده باز نشد: %1").arg(out->_file->errorString());
    return nullptr;
  }
  out->_size = out->_file->size();
  if (out->_size > 0) {
    out->_map = out->_file->map(0, out->_size);
  }
  if (out->_size < 4 || !out->_map || std::memcmp(out->_map, "QVR1", 4) != 0) {
    *error = QStringLiteral("این پرونده ضبط جلسه نیست.");
    return nullptr;
  }
  // One pass over the records: a length that runs past the end marks where the file stops.
  qint64 at = 4;
  // Each turn moves on by at least the 4 length bytes, so a record of length zero cannot stall the
  // scan.
  while (at < out->_size) {
    if (out->_frames.size() >= kMaxRecordedFrames) {
      out->_truncated = true;
      break;
    }
    if (out->_size - at < 4) {
      out->_damagedAt = at;
      break;
    }
    // Held in 64 bits, so a large 32-bit length neither turns negative nor overflows. With 100
    // bytes left from `at`, the longest record that fits is 96.
    const qint64 length = qFromLittleEndian<quint32>(out->_map + at);
    if (length > out->_size - at - 4) {
      out->_damagedAt = at;
      break;
    }
    const QByteArrayView bytes(reinterpret_cast<const char*>(out->_map + at + 4), length);
    out->_frames.append(RecordedFrame{at, length, 0, frameBytesAreKeyFrame(bytes) && bytes.size() > 0 &&
                                                         static_cast<uchar>(bytes[0]) == 0x51});
    at += 4 + length;
  }

  // Times from the index where its offsets agree with the file.
  out->_index = RecordingIndex::read(RecordingIndex::pathFor(path));
  if (out->_index) {
    const QList<IndexedFrame>& indexed = out->_index->frames;
    qsizetype n = 0;
    // Stops at the first offset that differs, since later times could belong to other records.
    while (n < indexed.size() && n < out->_frames.size() && indexed[n].offset == out->_frames[n].offset) {
      out->_frames[n].ms = indexed[n].ms;
      ++n;
    }
    out->_indexedFrames = n;
  }
  const qint64 step = 1000 / out->_rate;
  // At 10 frames a second the step is 100 ms: if the index covers three frames, the last at 250
  // ms, the next two get 350 and 450.
  for (qsizetype i = out->_indexedFrames; i < out->_frames.size(); ++i) {
    out->_frames[i].ms = i == 0 ? 0 : out->_frames[i - 1].ms + step;
  }
  return out;
}

QByteArray RecordingFile::frameBytes(qsizetype index) const { return frameView(index).toByteArray(); }

QByteArrayView RecordingFile::frameView(qsizetype index) const {
  if (index < 0 || index >= _frames.size()) {
    return {};
  }
  const RecordedFrame& f = _frames[index];
  return QByteArrayView(reinterpret_cast<const char*>(_map + f.offset + 4), f.length);
}

// The search needs times in ascending order. With frames at 0, 100 and 200, 150 ms finds index 2
// as the first later frame, so the answer is 1.
qsizetype RecordingFile::frameAt(qint64 ms) const {
  const auto it = std::upper_bound(_frames.cbegin(), _frames.cend(), ms,
                                   [](qint64 value, const RecordedFrame& f) { return value < f.ms; });
  return (it - _frames.cbegin()) - 1;
}

qsizetype RecordingFile::keyFrameAtOrBefore(qsizetype index) const {
  for (qsizetype i = std::min(index, _frames.size() - 1); i >= 0; --i) {
    if (_frames[i].keyFrame) {
      return i;
    }
  }
  return -1;
}

qint64 RecordingFile::firstKeyFrameMs() const {
  const auto key = std::find_if(_frames.cbegin(), _frames.cend(), [](const RecordedFrame& f) { return f.keyFrame; });
  return key == _frames.cend() ? 0 : key->ms;
}

}  // namespace qv
