#include "core/storage/user_folders.h"

#include <QDir>
#include <QStandardPaths>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace qv::user_folders {

namespace {

// The known folder as the shell names it today (it may have been moved), in Qt's separators.
QString knownFolder(REFKNOWNFOLDERID id, const QString& fallbackUnderHome) {
  PWSTR path = nullptr;
  QString result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr) {
    result = QDir::fromNativeSeparators(QString::fromWCharArray(path));
  }
  CoTaskMemFree(path);
  return result.isEmpty() ? QDir(QDir::homePath()).filePath(fallbackUnderHome) : result;
}

}  // namespace

bool installerMarkerDecides() { return true; }

// Settings roam with the user's profile; recordings and journals are large and stay local.
QString settingsFolder() {
  return QDir(knownFolder(FOLDERID_RoamingAppData, QStringLiteral("AppData/Roaming")))
      .filePath(QStringLiteral("Quorvan"));
}

QString dataFolder() {
  return QDir(knownFolder(FOLDERID_LocalAppData, QStringLiteral("AppData/Local"))).filePath(QStringLiteral("Quorvan"));
}

QString recordingsFolder() { return QDir(dataFolder()).filePath(QStringLiteral("Recordings")); }

QString sessionsFolder() { return QDir(dataFolder()).filePath(QStringLiteral("Sessions")); }

QString downloadsFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return downloads.isEmpty() ? knownFolder(FOLDERID_Downloads, QStringLiteral("Downloads")) : downloads;
}

}  // namespace qv::user_folders
