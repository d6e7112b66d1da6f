#include "features/journal/journal_file.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

namespace qv {

bool JournalFile::open(const QString& path) {
  _file.setFileName(path);
  _failed = false;
  _whole = 0;
  return _file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool JournalFile::append(const Json& object) {
  if (!_file.isOpen()) {
    return false;
  }
  // One write per line: nothing of it waits in a buffer of ours when the process dies.
  QByteArray line = QByteArray::fromStdString(object.dump());
  line.append('\n');
  if (_failed && !(_file.resize(_whole) && _file.seek(_whole))) {
    // The piece a failed write left stays: ended here, it is a line of its own that readers skip.
    line.prepend('\n');
  }
  if (_file.write(line) != line.size()) {
    _failed = true;
    return false;
  }
  _failed = false;
  _whole = _file.pos();
  return true;
}

std::optional<qint64> jsonInteger(const QJsonValue& value, qint64 lo, qint64 hi) {
  if (!value.isDouble()) {
    return std::nullopt;
  }
  const double d = value.toDouble();
  // Compared as reals first: converting one beyond the 64-bit range would be undefined.
  if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    return std::nullopt;
  }
  return static_cast<qint64>(d);
}

JournalLines parseJsonLines(QByteArrayView all) {
  JournalLines out;
  qsizetype start = 0;
  while (start < all.size()) {
    if (out.objects.size() >= kMaxJournalLines) {
      out.truncated = true;
      break;
    }
    const qsizetype end = all.indexOf('\n', start);
    if (end < 0) {
      out.cutShort = true;  // no line end: the writer stopped inside it
      break;
    }
    const QByteArrayView line = all.sliced(start, end - start);
    start = end + 1;
    if (line.trimmed().isEmpty()) {
      continue;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
      // The last line cut short by a crash, or a piece a failed write left in between.
      if (start >= all.size()) {
        out.cutShort = true;
      } else {
        ++out.skipped;
      }
      continue;
    }
    const QJsonObject object = doc.object();
    if (!object.value(QLatin1String("event")).isString() ||
        !jsonInteger(object.value(QLatin1String("ms")), 0, kMaxJournalMs)) {
      ++out.skipped;  // not a line this console writes
      continue;
    }
    out.objects.append(object);
  }
  return out;
}

JournalLines readJsonLines(const QString& path) {
  JournalLines out;
  QFile file(path);
  // A pipe would hold the reader until someone writes; a device would never end.
  if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
    out.error = QStringLiteral("not a regular file");
    return out;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    out.error = file.errorString();
    return out;
  }
  bool longer = false;
  const QByteArray all = readAtMost(file, kMaxJournalBytes, &longer);
  out = parseJsonLines(all);
  out.truncated = out.truncated || longer;
  return out;
}

QByteArray readAtMost(QFile& file, qint64 cap, bool* longer) {
  // QIODevice::read(n) makes room for n bytes whatever the file holds.
  const qint64 left = std::max<qint64>(file.size() - file.pos(), 0);
  QByteArray bytes = file.read(std::min(left, cap) + 1);
  *longer = bytes.size() > cap;
  if (*longer) {
    bytes.truncate(cap);
  }
  return bytes;
}

namespace {

bool isInside(const QString& path, QString folder) {
  if (!folder.endsWith(QLatin1Char('/'))) {
    folder += QLatin1Char('/');
  }
#ifdef Q_OS_WIN
  return path.size() > folder.size() && path.startsWith(folder, Qt::CaseInsensitive);
#else
  return path.size() > folder.size() && path.startsWith(folder);
#endif
}

}  // namespace

JournalPlace checkJournalPlace(const QString& path, const QString& sessionsFolder) {
  if (path.isEmpty() || sessionsFolder.isEmpty()) {
    return JournalPlace::missing;
  }
  const QString folder = QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(sessionsFolder)).absoluteFilePath());
  const QString named = QDir::cleanPath(QDir::fromNativeSeparators(path));
  // Decided on the text before the file system is asked: on Windows, asking about
  // "\\server\share\..." already connects to that server with the user's credentials.
  if (QDir::isRelativePath(named) || !isInside(named, folder)) {
    return JournalPlace::outside;
  }
  const QString folderCanonical = QFileInfo(folder).canonicalFilePath();
  const QString canonical = QFileInfo(named).canonicalFilePath();
  if (folderCanonical.isEmpty() || canonical.isEmpty()) {
    return JournalPlace::missing;
  }
  // A link inside the folder may point anywhere.
  if (!isInside(canonical, folderCanonical)) {
    return JournalPlace::outside;
  }
  const QFileInfo target(canonical);
  if (!target.isFile()) {
    return JournalPlace::notRegular;
  }
  if (target.size() > kMaxJournalBytes) {
    return JournalPlace::tooLarge;
  }
  return JournalPlace::usable;
}

}  // namespace qv
