// The readers of the files that come with a recording, which an operator may have been sent from
// anywhere. The first byte picks one: 0 a journal (then its report is written out), 1 a frame
// index, 2 a recording with its index beside it (four bytes, little-endian, give the index's
// length, then come the index and the recording). Whatever comes, nothing crashes, no reader
// keeps more than its limit, and the times it gives are in range and never go back.
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "features/journal/journal_file.h"
#include "features/journal/recording_index.h"
#include "features/journal/session_report.h"
#include "features/player/recording_file.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void readJournal(QByteArrayView bytes) {
  const qv::JournalLines lines = qv::parseJsonLines(bytes);
  check(lines.objects.size() <= qv::kMaxJournalLines);
  for (const QJsonObject& e : lines.objects) {
    const qint64 ms = e.value(QStringLiteral("ms")).toInteger(-1);
    check(ms >= 0 && ms <= qv::kMaxJournalMs);
    (void)qv::SessionReport::describe(e);
  }
  qv::SessionReport report;
  report.events = lines.objects;
  report.journalLinesSkipped = lines.skipped;
  (void)report.html(true);
}

void readIndex(QByteArrayView bytes) {
  const std::optional<qv::RecordingIndex> read = qv::RecordingIndex::parse(bytes);
  if (!read) return;
  check(read->frames.size() <= qv::kMaxRecordedFrames);
  check(read->journalMs >= 0 && read->journalMs <= qv::kMaxJournalMs);
  for (qsizetype i = 0; i < read->frames.size(); ++i) {
    const qv::IndexedFrame& f = read->frames[i];
    check(f.offset >= 4 && f.ms >= 0 && f.ms <= qv::kMaxRecordingMs);
    check(i == 0 || (f.offset > read->frames[i - 1].offset && f.ms >= read->frames[i - 1].ms));
  }
}

void readRecording(QByteArrayView bytes) {
  if (bytes.size() < 4) return;
  const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t stated = uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
  const qsizetype indexLength = std::min<qsizetype>(stated, bytes.size() - 4);
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("r.qvrec"));
  {
    QFile index(qv::RecordingIndex::pathFor(path));
    QFile file(path);
    if (!index.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      __builtin_trap();
    }
    index.write(bytes.sliced(4, indexLength).toByteArray());
    file.write(bytes.sliced(4 + indexLength).toByteArray());
  }
  QString error;
  const std::unique_ptr<qv::RecordingFile> read = qv::RecordingFile::open(path, &error);
  if (!read) return;
  const QList<qv::RecordedFrame>& frames = read->frames();
  check(frames.size() <= qv::kMaxRecordedFrames);
  check(read->durationMs() >= 0);
  for (qsizetype i = 0; i < frames.size(); ++i) {
    check(frames[i].offset >= 4 && frames[i].offset + 4 + frames[i].length <= read->fileSize());
    check(frames[i].ms >= 0 && (i == 0 || frames[i].ms >= frames[i - 1].ms));
    check(read->frameView(i).size() == frames[i].length);
  }
  if (!frames.isEmpty()) {
    check(read->frameAt(read->durationMs()) == frames.size() - 1);
    check(read->frameAt(-1) == -1);
    (void)read->keyFrameAtOrBefore(frames.size() - 1);
    (void)read->firstKeyFrameMs();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArrayView rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  switch (data[0] % 3) {
    case 0:
      readJournal(rest);
      break;
    case 1:
      readIndex(rest);
      break;
    default:
      readRecording(rest);
  }
  return 0;
}
