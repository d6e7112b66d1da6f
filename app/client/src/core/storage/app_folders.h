#pragma once

#include <QString>

namespace qv {

// Where the console keeps what it writes for the operator. A portable copy (its executable's
// folder is writable) keeps everything beside the executable: the settings file,
// "QuorvanDownloads", "QuorvanRecordings" and "QuorvanSessions". An installed copy uses the
// user's own folders instead (user_folders.h): on Linux a folder such as /usr/lib/quorvan that
// the user cannot write, on Windows a folder holding the installer's marker file (or one the
// user cannot write). It never falls back to a shared place such as /tmp or %TEMP%.
class AppFolders {
 public:
  enum class Placement { portable, installed };

  static constexpr const char* downloadsName = "QuorvanDownloads";
  static constexpr const char* recordingsName = "QuorvanRecordings";
  static constexpr const char* sessionsName = "QuorvanSessions";
  // Installed beside the executable by the Windows installer.
  static constexpr const char* installedMarkerName = "quorvan_client.installed";

  AppFolders(Placement placement, QString executableDir);

  // Installed where the platform's installer marker is beside the executable (Windows), or
  // when a write test in the executable's folder (a file written and deleted again) fails.
  static AppFolders detect(const QString& executableDir);
  // The process's folders, detected once for the running executable unless set before.
  static const AppFolders& current();
  static void setCurrent(const AppFolders& folders);

  Placement placement() const { return _placement; }
  const QString& executableDir() const { return _executableDir; }

  QString settingsFolder() const;
  QString settingsFile() const;
  QString downloadsFolder() const;
  QString recordingsFolder() const;
  // Beside the recordings: the session journals.
  QString sessionsFolder() const;

  // The installed copy's own settings and data folders, whatever this copy's placement
  // (settings fall back to the first one).
  static QString userSettingsFolder();
  static QString userDataFolder();

  // True when a new file can be created and deleted again in `dir`. The probe has a random name
  // and is made new, so nothing already in the folder (a planted link) is opened or changed.
  static bool canWriteIn(const QString& dir);
  // Creates `path` (any absolute form: "/a", "C:/a", "//server/share/a", native separators
  // too) with its missing parents; the folders created here are for the user alone (mode 700;
  // on Windows Qt gives them an owner-only access list). An existing folder keeps its
  // permissions. False when it cannot be created.
  static bool createPrivateFolder(const QString& path);

 private:
  Placement _placement;
  QString _executableDir;
};

}  // namespace qv
