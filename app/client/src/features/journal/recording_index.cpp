#include "features/journal/recording_index.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "codecs/frame_codec.h"

namespace qv {

std::optional<RecordingIndex> RecordingIndex::read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  const QByteArray all = file.readAll();
  const qsizetype headerEnd = all.indexOf('\n');
  if (headerEnd < 0) {
    return std::nullopt;
  }
  const QJsonDocument header = QJsonDocument::fromJson(all.left(headerEnd));
  if (!header.isObject() || header.object().value(QStringLiteral("format")).toString() != QLatin1String(format)) {
    return std::nullopt;
  }
  RecordingIndex index;
  const QJsonObject h = header.object();
  index.recordingName = h.value(QStringLiteral("recording")).toString();
  index.started = h.value(QStringLiteral("started")).toString();
  index.journalPath = h.value(QStringLiteral("journal")).toString();
  index.journalMs = static_cast<qint64>(h.value(QStringLiteral("journalMs")).toDouble());
  qsizetype start = headerEnd + 1;
  while (start < all.size()) {
    const qsizetype end = all.indexOf('\n', start);
    if (end < 0) {
      index.cutShort = true;
      break;
    }
    const QList<QByteArray> fields = all.mid(start, end - start).split(' ');
    start = end + 1;
    bool okOffset = false;
    bool okMs = false;
    if (fields.size() != 3) {
      index.cutShort = true;
      break;
    }
    IndexedFrame frame{fields[0].toLongLong(&okOffset), fields[1].toLongLong(&okMs), fields[2] == "1"};
    // Offsets only grow; anything else is not a line this writer made.
    if (!okOffset || !okMs || (!index.frames.isEmpty() && frame.offset <= index.frames.last().offset)) {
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
  _file.flush();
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

void RecordingIndexWriter::close() {
  _flush.stop();
  if (_file.isOpen()) {
    _file.close();
  }
}

}  // namespace qv
