#include "features/journal/journal_file.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace qv {

bool JournalFile::open(const QString& path) {
  _file.setFileName(path);
  _failed = false;
  return _file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool JournalFile::append(const Json& object) {
  if (!_file.isOpen() || _failed) {
    return false;
  }
  // One write per line: nothing of it waits in a buffer of ours when the process dies.
  QByteArray line = QByteArray::fromStdString(object.dump());
  line.append('\n');
  if (_file.write(line) != line.size()) {
    _failed = true;
    return false;
  }
  return true;
}

JournalLines readJsonLines(const QString& path) {
  JournalLines out;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    out.error = file.errorString();
    return out;
  }
  const QByteArray all = file.readAll();
  qsizetype start = 0;
  while (start < all.size()) {
    const qsizetype end = all.indexOf('\n', start);
    if (end < 0) {
      out.cutShort = true;  // no line end: the writer stopped inside it
      break;
    }
    const QByteArrayView line(all.constData() + start, end - start);
    start = end + 1;
    if (line.trimmed().isEmpty()) {
      continue;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
      out.cutShort = true;
      continue;
    }
    out.objects.append(doc.object());
  }
  return out;
}

}  // namespace qv
