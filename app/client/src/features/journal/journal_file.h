#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "models/json_read.h"

namespace qv {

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
  // failed (the journal then stops: a half-written line stays the last one).
  bool append(const Json& object);
  void close() { _file.close(); }

 private:
  QFile _file;
  bool _failed = false;
};

// What a reader finds in a journal or index file.
struct JournalLines {
  QList<QJsonObject> objects;
  // The last line had no line end or did not parse: a write cut short, left out.
  bool cutShort = false;
  QString error;  // the file could not be opened
};

// Reads every whole line of a JSON-lines file; an unfinished last line is ignored.
JournalLines readJsonLines(const QString& path);

}  // namespace qv
