#include "core/storage/app_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <optional>

#include "core/storage/app_storage.h"
#include "core/storage/user_folders.h"

namespace qv {

namespace {

std::optional<AppFolders>& currentFolders() {
  static std::optional<AppFolders> folders;
  return folders;
}

}  // namespace

AppFolders::AppFolders(Placement placement, QString executableDir)
    : _placement(placement), _executableDir(std::move(executableDir)) {}

AppFolders AppFolders::detect(const QString& executableDir) {
  const bool marked = user_folders::installerMarkerDecides() &&
                      QFileInfo(QDir(executableDir).filePath(QLatin1String(installedMarkerName))).isFile();
  return AppFolders(!marked && canWriteIn(executableDir) ? Placement::portable : Placement::installed,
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
  return user_folders::downloadsFolder();
}

QString AppFolders::recordingsFolder() const {
  if (_placement == Placement::portable) {
    return QDir(_executableDir).filePath(QLatin1String(recordingsName));
  }
  return user_folders::recordingsFolder();
}

QString AppFolders::sessionsFolder() const {
  if (_placement == Placement::portable) {
    return QDir(_executableDir).filePath(QLatin1String(sessionsName));
  }
  return user_folders::sessionsFolder();
}

QString AppFolders::userSettingsFolder() { return user_folders::settingsFolder(); }

QString AppFolders::userDataFolder() { return user_folders::dataFolder(); }

bool AppFolders::canWriteIn(const QString& dir) {
  if (dir.isEmpty()) {
    return false;
  }
  // A new file of a name no one can plant in advance: NewOnly neither opens nor follows
  // (to truncate its target) whatever already stands at the name. A taken name gets another.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const QString name = QStringLiteral(".quorvan_write_test_%1")
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    QFile probe(QDir(dir).filePath(name));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      if (QFileInfo(probe.fileName()).exists() || QFileInfo(probe.fileName()).isSymLink()) {
        continue;
      }
      return false;
    }
    const bool written = probe.write("ok", 2) == 2;
    probe.close();
    // The probe goes in every case; a folder that refuses the delete is not ours to use.
    const bool removed = probe.remove();
    return written && removed;
  }
  return false;
}

bool AppFolders::createPrivateFolder(const QString& path) {
  if (path.isEmpty()) {
    return false;
  }
  const QString absolute = QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
  // Up to the nearest folder that exists, whatever the root looks like ("/", "C:/",
  // "//server/share"): the folders below it are the ones to make.
  QStringList missing;
  QString at = absolute;
  while (!QFileInfo::exists(at)) {
    missing.prepend(at);
    const QString parent = QFileInfo(at).path();
    if (parent == at || parent.isEmpty()) {
      return false;  // a root (drive, share) that is not there
    }
    at = parent;
  }
  if (!QFileInfo(at).isDir()) {
    return false;  // a file in the way
  }
  // Top down, so every folder made here (parents included) gets the user-only mode from its
  // creation on, with no moment in which others could look in.
  for (const QString& folder : missing) {
    if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
        !QFileInfo(folder).isDir()) {  // made by someone else meanwhile is fine
      return false;
    }
  }
  return QFileInfo(absolute).isDir();
}

}  // namespace qv
