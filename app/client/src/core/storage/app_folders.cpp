#include "core/storage/app_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>

#include "core/storage/app_storage.h"

namespace qv {

namespace {

std::optional<AppFolders>& currentFolders() {
  static std::optional<AppFolders> folders;
  return folders;
}

QString userFolder(QStandardPaths::StandardLocation base) {
  QString root = QStandardPaths::writableLocation(base);
  if (root.isEmpty()) {
    root = QDir::homePath();  // no such location on this system: the home folder holds it
  }
  return QDir(root).filePath(QLatin1String(AppFolders::userFolderName));
}

}  // namespace

AppFolders::AppFolders(Placement placement, QString executableDir)
    : _placement(placement), _executableDir(std::move(executableDir)) {}

AppFolders AppFolders::detect(const QString& executableDir) {
  return AppFolders(canWriteIn(executableDir) ? Placement::portable : Placement::installed,
                    executableDir);
}

const AppFolders& AppFolders::current() {
  auto& folders = currentFolders();
  if (!folders) {
    folders = detect(QCoreApplication::applicationDirPath());
  }
  return *folders;
}

void AppFolders::setCurrent(const AppFolders& folders) { currentFolders() = folders; }

QString AppFolders::settingsFolder() const {
  return _placement == Placement::portable ? _executableDir : userSettingsFolder();
}

QString AppFolders::settingsFile() const {
  return QDir(settingsFolder()).filePath(QLatin1String(AppStorage::fileName));
}

QString AppFolders::downloadsFolder() const {
  if (_placement == Placement::portable) {
    return QDir(_executableDir).filePath(QLatin1String(downloadsName));
  }
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return downloads.isEmpty() ? QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"))
                             : downloads;
}

QString AppFolders::recordingsFolder() const {
  if (_placement == Placement::portable) {
    return QDir(_executableDir).filePath(QLatin1String(recordingsName));
  }
  return QDir(userDataFolder()).filePath(QStringLiteral("recordings"));
}

QString AppFolders::sessionsFolder() const {
  if (_placement == Placement::portable) {
    return QDir(_executableDir).filePath(QLatin1String(sessionsName));
  }
  return QDir(userDataFolder()).filePath(QStringLiteral("sessions"));
}

QString AppFolders::userSettingsFolder() { return userFolder(QStandardPaths::GenericConfigLocation); }

QString AppFolders::userDataFolder() { return userFolder(QStandardPaths::GenericDataLocation); }

bool AppFolders::canWriteIn(const QString& dir) {
  if (dir.isEmpty()) {
    return false;
  }
  QFile probe(QDir(dir).filePath(QStringLiteral(".quorvan_write_test")));
  if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return false;
  }
  const bool written = probe.write("ok", 2) == 2;
  probe.close();
  // The probe goes in every case; a folder that refuses the delete is not ours to use.
  const bool removed = probe.remove();
  return written && removed;
}

bool AppFolders::createPrivateFolder(const QString& path) {
  const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  if (QFileInfo(absolute).isDir()) {
    return true;
  }
  // Top down, so every folder made here (parents included) gets the user-only mode from its
  // creation on, with no moment in which others could look in.
  const QStringList parts = absolute.split(u'/', Qt::SkipEmptyParts);
  QString at = absolute.startsWith(u'/') ? QStringLiteral("/") : QString();
  for (const QString& part : parts) {
    at = at.isEmpty() || at.endsWith(u'/') ? at + part : at + u'/' + part;
    if (QFileInfo(at).isDir()) {
      continue;
    }
    if (!QDir().mkdir(at, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
        !QFileInfo(at).isDir()) {  // made by someone else meanwhile is fine
      return false;
    }
  }
  return QFileInfo(absolute).isDir();
}

}  // namespace qv
