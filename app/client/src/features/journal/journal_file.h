#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

#include "models/json_read.h"

namespace qv {

// A journal spans one support session; its writer never gets near these. A file beyond them
// did not come from this console and is not read further.
// Bytes read of one journal: a day of chat at its longest messages is a few megabytes.
inline constexpr qint64 kMaxJournalBytes = qint64{64} * 1024 * 1024;
// Lines read of one journal: a line per event, and sessions have hundreds of them.
inline constexpr qsizetype kMaxJournalLines = 250000;
// The latest "ms" a line may carry: 30 days after the journal began.
inline constexpr qint64 kMaxJournalMs = qint64{30} * 24 * 3600 * 1000;

// One journal file: one JSON object per line, appended and flushed line by line, so a crash
// loses at most the line being written. The file is readable by its user only.
class JournalFile {
 public:
  JournalFile() = default;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Creates `path` (never replacing a file); false with errorString() when it cannot.
  bool open(const QString& path);
  bool isOpen() const { return _file.isOpen(); }
  QString path() const { return _file.fileName(); }
  QString errorString() const { return _file.errorString(); }
  // Appends `object` as one line and hands it to the system at once. False when the write
  // failed; the file stays open and the next append first takes back what the failed one left
  // (or, where it cannot, ends that piece with a line end so readers skip it).
  bool append(const Json& object);
  void close() { _file.close(); }

 private:
  QFile _file;
  qint64 _whole = 0;  // bytes of whole lines
  bool _failed = false;
};

// What a reader finds in a journal or index file.
struct JournalLines {
  QList<QJsonObject> objects;
  // The last line had no line end or did not parse: a write cut short, left out.
  bool cutShort = false;
  // Lines in between that are not journal lines (no JSON object, no event, a time out of range).
  qsizetype skipped = 0;
  // The file goes on past kMaxJournalBytes or kMaxJournalLines; what came before is here.
  bool truncated = false;
  QString error;  // the file could not be opened
};

// Reads every whole line of a JSON-lines journal; an unfinished last line is ignored. Each
// object kept has a text "event" and an integer "ms" from 0 to kMaxJournalMs. Only a regular
// file is opened (a device or a pipe would never end), and at most kMaxJournalBytes of it read.
JournalLines readJsonLines(const QString& path);
// The same for bytes already read.
JournalLines parseJsonLines(QByteArrayView bytes);

// At most `cap` bytes of an open regular file, from where it stands; `longer` tells whether
// the file goes on. Only what the file holds is allocated, not the cap.
QByteArray readAtMost(QFile& file, qint64 cap, bool* longer);

// An integer from lo to hi, or nothing for anything else (a fraction, 1e300, text, missing).
std::optional<qint64> jsonInteger(const QJsonValue& value, qint64 lo, qint64 hi);

// Whether a journal that a recording's index names may be read: only one of this console's own,
// a regular file inside `sessionsFolder` (compared by canonical path, so a link inside that
// points out is refused), at most kMaxJournalBytes.
enum class JournalPlace { usable, missing, outside, notRegular, tooLarge };
JournalPlace checkJournalPlace(const QString& path, const QString& sessionsFolder);

}  // namespace qv
