/*
 * Works out where a copy on Linux keeps its files, from Qt's standard locations. Settings go under
 * the configuration location, recordings and journals under the data location, while downloads use
 * the user's shared download folder. The functions only build paths and create nothing.
 */
#include "core/storage/user_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace qv::user_folders {

namespace {

QString userFolder(QStandardPaths::StandardLocation base) {
  QString root = QStandardPaths::writableLocation(base);
  if (root.isEmpty()) {
    root = QDir::homePath();  // no such location on this system: the home folder holds it
  }
  // The generic locations carry no application name, so the program's own folder is added here.
  return QDir(root).filePath(QStringLiteral("quorvan"));
}

}  // namespace

bool installerMarkerDecides() { return false; }

QString settingsFolder() { return userFolder(QStandardPaths::GenericConfigLocation); }

QString dataFolder() { return userFolder(QStandardPaths::GenericDataLocation); }

QString recordingsFolder() { return QDir(dataFolder()).filePath(QStringLiteral("recordings")); }

QString sessionsFolder() { return QDir(dataFolder()).filePath(QStringLiteral("sessions")); }

QString downloadsFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return downloads.isEmpty() ? QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")) : downloads;
}

}  // namespace qv::user_folders
