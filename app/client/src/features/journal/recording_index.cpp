/*
 * Writes a text index of a recording's frames while it runs and reads it back afterwards. The
 * writer puts down one header line at open, then a line per frame stamped with its own clock,
 * until close or destruction. The reader takes the file's bytes with a cap and hands them to
 * parse, which refuses the whole index over a bad header but keeps the frames before a bad frame
 * line.
 */
#include "features/journal/recording_index.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "codecs/frame_codec.h"
#include "features/journal/journal_file.h"

namespace qv {

std::optional<RecordingIndex> RecordingIndex::read(const QString& path) {
  // A pipe would hold the player until someone writes; a device would never end.
  if (!QFileInfo(path).isFile()) {
    return std::nullopt;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  bool longer = false;
  // Beyond the limit its last line is cut short like any unfinished one.
  return parse(readAtMost(file, kMaxBytes, &longer));
}

std::optional<RecordingIndex> RecordingIndex::parse(QByteArrayView all) {
  // The search for the first line end stops at kMaxHeaderBytes, so a large file without one is
  // refused early; empty input finds none either.
  const qsizetype headerEnd = all.first(std::min(all.size(), kMaxHeaderBytes)).indexOf('\n');
  if (headerEnd < 0) {
    return std::nullopt;
  }
  const QJsonDocument header = QJsonDocument::fromJson(all.first(headerEnd).toByteArray());
  if (!header.isObject() || header.object().value(QStringLiteral("format")).toString() != QLatin1String(format)) {
    return std::nullopt;
  }
  RecordingIndex index;
  const QJsonObject h = header.object();
  index.recordingName = h.value(QStringLiteral("recording")).toString();
  index.started = h.value(QStringLiteral("started")).toString();
  index.journalPath = h.value(QStringLiteral("journal")).toString();
  const QJsonValue journalMs = h.value(QStringLiteral("journalMs"));
  // A missing or null value leaves journalMs at 0; a fraction, text or out-of-range number refuses
  // the whole index.
  if (!journalMs.isUndefined() && !journalMs.isNull()) {
    const std::optional<qint64> ms = jsonInteger(journalMs, 0, kMaxJournalMs);
    if (!ms) {
      return std::nullopt;  // no writer of ours puts that there
    }
    index.journalMs = *ms;
  }
  qsizetype start = headerEnd + 1;
  // Stopping at kMaxRecordedFrames does not set cutShort; only an unfinished or malformed line
  // does.
  while (start < all.size() && index.frames.size() < kMaxRecordedFrames) {
    const qsizetype end = all.indexOf('\n', start);
    if (end < 0) {
      index.cutShort = true;
      break;
    }
    const QList<QByteArray> fields = all.sliced(start, end - start).toByteArray().split(' ');
    start = end + 1;
    if (fields.size() != 3 || (fields[2] != "1" && fields[2] != "0")) {
      index.cutShort = true;
      break;
    }
    bool okOffset = false;
    bool okMs = false;
    const IndexedFrame frame{fields[0].toLongLong(&okOffset), fields[1].toLongLong(&okMs), fields[2] == "1"};
    // Offsets only grow and times never go back; anything else is not a line this writer made.
    const IndexedFrame* last = index.frames.isEmpty() ? nullptr : &index.frames.last();
    // Offsets must strictly grow, but times may repeat: after "4 0 1", the line "900 0 0" is kept,
    // and "900 33 0" after that ends the reading because 900 is not above 900.
    if (!okOffset || !okMs || frame.offset < 4 || frame.ms < 0 || frame.ms > kMaxRecordingMs ||
        (last && (frame.offset <= last->offset || frame.ms < last->ms))) {
      index.cutShort = true;
      break;
    }
    index.frames.append(frame);
  }
  return index;
}

RecordingIndexWriter::RecordingIndexWriter(QObject* parent) : QObject(parent) {
  _flush.setInterval(1000);
  connect(&_flush, &QTimer::timeout, this, [this] { _file.flush(); });
}

RecordingIndexWriter::~RecordingIndexWriter() { close(); }

bool RecordingIndexWriter::open(const QString& recordingPath, const QString& journalPath, qint64 journalMs) {
  close();
  _file.setFileName(RecordingIndex::pathFor(recordingPath));
  // NewOnly makes this fail when the index already exists; the file then stays closed and frame()
  // does nothing.
  if (!_file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    return false;
  }
  QJsonObject header{
      {QStringLiteral("format"), QLatin1String(RecordingIndex::format)},
      {QStringLiteral("version"), 1},
      {QStringLiteral("recording"), QFileInfo(recordingPath).fileName()},
      {QStringLiteral("started"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
      {QStringLiteral("journal"), journalPath},
      {QStringLiteral("journalMs"), static_cast<double>(journalMs)},
  };
  _file.write(QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n');
  // The header goes out at once, since parse refuses an index without a whole first line.
  _file.flush();
  // Frame times count from here, and each open restarts them at 0.
  _clock.start();
  _flush.start();
  return true;
}

void RecordingIndexWriter::frame(qint64 offset, bool keyFrame) {
  if (!_file.isOpen()) {
    return;
  }
  _file.write(QByteArray::number(offset) + ' ' + QByteArray::number(_clock.elapsed()) + (keyFrame ? " 1\n" : " 0\n"));
}

// Does nothing harmful when no file is open, so open() and the destructor call it unconditionally;
// closing the file also writes out lines still buffered.
void RecordingIndexWriter::close() {
  _flush.stop();
  if (_file.isOpen()) {
    _file.close();
  }
}

}  // namespace qv
