#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <vector>

#include "core/storage/app_folders.h"
#include "features/ui/folders_menu.h"
#include "folder_checks.h"

namespace qv {
namespace {

using test::othersAllowedIn;
using test::unwritableFolder;

// The user's folders moved into a scratch home for the test's length (Linux reads them from
// the environment; Windows from the shell, so there they stay the prefix's own).
class UserFolders {
 public:
  UserFolders() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      _saved.emplace_back(name, qgetenv(name));
    }
    qputenv("HOME", _home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", config().toUtf8());
    qputenv("XDG_DATA_HOME", data().toUtf8());
    // The downloads folder as the desktop names it (xdg-user-dirs).
    QDir().mkpath(config());
    QFile dirs(QDir(config()).filePath("user-dirs.dirs"));
    EXPECT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  }
  ~UserFolders() {
    for (const auto& [name, value] : _saved) {
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }
  QString home() const { return _home.path(); }
  QString config() const { return QDir(home()).filePath(".cfg"); }
  QString data() const { return QDir(home()).filePath(".data"); }

 private:
  QTemporaryDir _home;
  std::vector<std::pair<const char*, QByteArray>> _saved;
};

TEST(AppFoldersTest, APortableCopyKeepsEverythingBesideItsExecutable) {
  UserFolders user;
  QTemporaryDir exe;
  const AppFolders folders = AppFolders::detect(exe.path());
  EXPECT_EQ(folders.placement(), AppFolders::Placement::portable);
  const QDir dir(exe.path());
  EXPECT_EQ(folders.settingsFile(), dir.filePath("quorvan_client.config.json"));
  EXPECT_EQ(folders.downloadsFolder(), dir.filePath("QuorvanDownloads"));
  EXPECT_EQ(folders.recordingsFolder(), dir.filePath("QuorvanRecordings"));
  EXPECT_EQ(folders.sessionsFolder(), dir.filePath("QuorvanSessions"));
  // The write test leaves nothing behind.
  EXPECT_TRUE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST(AppFoldersTest, TheWriteTestOpensNothingThatStandsInTheFolderAlready) {
  QTemporaryDir exe;
  QTemporaryDir outside;
  const QString target = QDir(outside.path()).filePath("precious.txt");
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("keep me");
  file.close();
  // A link planted at the name the write test once used.
  if (!QFile::link(target, QDir(exe.path()).filePath(".quorvan_write_test"))) {
    GTEST_SKIP() << "this file system makes no links";
  }
  EXPECT_TRUE(AppFolders::canWriteIn(exe.path()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "keep me");
  // The link stays, and the probe is gone.
  EXPECT_EQ(QDir(exe.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{".quorvan_write_test"});
  // Where nothing can be made, the answer is still no (a folder refusing this user is tested
  // with the installed copy below).
  EXPECT_FALSE(AppFolders::canWriteIn(QDir(exe.path()).filePath("missing")));
  EXPECT_FALSE(AppFolders::canWriteIn(target));
}

TEST(AppFoldersTest, AnInstalledCopyUsesTheUsersOwnFoldersAndNoSharedOne) {
  UserFolders user;
  const QString exe = unwritableFolder();
  if (exe.isEmpty()) {
    GTEST_SKIP() << "no folder here refuses this user's writes";
  }
  const AppFolders folders = AppFolders::detect(exe);
  EXPECT_EQ(folders.placement(), AppFolders::Placement::installed);
#ifdef Q_OS_WIN
  // Settings roam with the profile; recordings and journals stay on this computer.
  const QString roaming = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
  const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
  ASSERT_FALSE(roaming.isEmpty() || local.isEmpty());
  EXPECT_EQ(folders.settingsFile().toLower(), (roaming + "/Quorvan/quorvan_client.config.json").toLower());
  EXPECT_EQ(folders.downloadsFolder(), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  EXPECT_EQ(folders.recordingsFolder().toLower(), (local + "/Quorvan/Recordings").toLower());
  EXPECT_EQ(folders.sessionsFolder().toLower(), (local + "/Quorvan/Sessions").toLower());
  const QString mine = QDir::fromNativeSeparators(qEnvironmentVariable("USERPROFILE"));
#else
  EXPECT_EQ(folders.settingsFile(), user.config() + "/quorvan/quorvan_client.config.json");
  EXPECT_EQ(folders.downloadsFolder(), user.home() + "/Dl");
  EXPECT_EQ(folders.recordingsFolder(), user.data() + "/quorvan/recordings");
  EXPECT_EQ(folders.sessionsFolder(), user.data() + "/quorvan/sessions");
  const QString mine = user.home();
#endif
  // Nothing in a place other users share (the old fallback was the temporary folder). The
  // scratch home of Linux sits in /tmp itself; the Windows profile's temporary folder is its
  // own and outside AppData.
  const QString temp = QDir::tempPath().toLower() + "/";
  for (const QString& path : {folders.settingsFolder(), folders.downloadsFolder(),
                              folders.recordingsFolder(), folders.sessionsFolder()}) {
    EXPECT_TRUE(path.toLower().startsWith(mine.toLower() + "/")) << path.toStdString();
    EXPECT_TRUE(mine.toLower().startsWith(temp) || !path.toLower().startsWith(temp)) << path.toStdString();
  }
}

TEST(AppFoldersTest, TheInstallerMarkerMakesAWritableCopyInstalledOnWindowsOnly) {
  QTemporaryDir exe;
  const QString marker = QDir(exe.path()).filePath(AppFolders::installedMarkerName);
  EXPECT_EQ(QString(AppFolders::installedMarkerName), "quorvan_client.installed");
#ifdef Q_OS_WIN
  const auto markedPlacement = AppFolders::Placement::installed;
#else
  const auto markedPlacement = AppFolders::Placement::portable;  // the package's folder is unwritable
#endif
  struct Case {
    const char* what;
    bool markerFile;
    bool markerFolder;
    AppFolders::Placement expected;
  };
  const Case cases[] = {
      {"no marker", false, false, AppFolders::Placement::portable},
      {"marker file", true, false, markedPlacement},
      {"a folder by the marker's name", false, true, AppFolders::Placement::portable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(marker);
    QDir().rmdir(marker);
    if (c.markerFile) {
      QFile file(marker);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    if (c.markerFolder) {
      ASSERT_TRUE(QDir().mkdir(marker));
    }
    EXPECT_EQ(AppFolders::detect(exe.path()).placement(), c.expected);
    // The write test leaves only what was there.
    EXPECT_EQ(QDir(exe.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              c.markerFile || c.markerFolder ? 1 : 0);
  }
}

TEST(AppFoldersTest, PrivateFoldersAreMadeForTheUserAloneAndExistingOnesAreLeftAsTheyAre) {
  QTemporaryDir root;
  const QString shared = QDir(root.path()).filePath("shared");
  ASSERT_TRUE(QDir().mkdir(shared));
  QFile::setPermissions(shared, QFile::permissions(shared) | QFile::ReadOther | QFile::ExeOther);
  const QFile::Permissions before = QFile::permissions(shared);
  const QStringList othersBefore = othersAllowedIn(shared);

  const QString nested = shared + "/a/b/c";
  ASSERT_TRUE(AppFolders::createPrivateFolder(nested));
  for (const QString& made : {shared + "/a", shared + "/a/b", nested}) {
    EXPECT_EQ(othersAllowedIn(made), QStringList()) << made.toStdString();
  }
  EXPECT_EQ(QFile::permissions(shared), before);
  EXPECT_EQ(othersAllowedIn(shared), othersBefore);
  EXPECT_TRUE(AppFolders::createPrivateFolder(nested));  // already there

  // Under a regular file nothing can be made, nor from an empty path.
  QFile file(QDir(root.path()).filePath("file"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_FALSE(AppFolders::createPrivateFolder(file.fileName() + "/sub"));
  EXPECT_FALSE(AppFolders::createPrivateFolder(file.fileName() + "/sub/deeper"));
  EXPECT_FALSE(AppFolders::createPrivateFolder(QString()));
}

TEST(AppFoldersTest, PrivateFoldersAreMadeFromThePlatformsOwnPathForms) {
  QTemporaryDir root;
  // The platform's separators ("C:\Users\...\a\b" on Windows) and a drive root's own form.
  const QString native = QDir::toNativeSeparators(root.path() + "/native/a/b");
  ASSERT_TRUE(AppFolders::createPrivateFolder(native));
  EXPECT_TRUE(QFileInfo(root.path() + "/native/a/b").isDir());
  EXPECT_TRUE(AppFolders::createPrivateFolder(QDir::rootPath()));
#ifdef Q_OS_WIN
  // A portable copy on a network share: Wine serves \\server\share from the prefix's
  // dosdevices\unc\server\share, which this test can make through the Z: drive.
  const QString prefix = qEnvironmentVariable("WINEPREFIX");
  const QString unc = "Z:" + prefix + "/dosdevices/unc/localhost";
  if (prefix.isEmpty() || !QFileInfo("Z:" + prefix + "/dosdevices").isDir()) {
    GTEST_SKIP() << "needs Wine with WINEPREFIX set to reach a share without a server";
  }
  const QString share = "qv-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
  ASSERT_TRUE(QDir().mkpath(unc + "/" + share));
  const QString onShare = "\\\\localhost\\" + share + "\\QuorvanRecordings\\x";
  EXPECT_TRUE(AppFolders::createPrivateFolder(onShare));
  EXPECT_TRUE(QFileInfo(unc + "/" + share + "/QuorvanRecordings/x").isDir());
  QDir(unc + "/" + share).removeRecursively();
#endif
}

TEST(AppFoldersTest, TheFoldersMenuMakesAndOpensEachFolder) {
  UserFolders user;
  const AppFolders folders(AppFolders::Placement::installed, QStringLiteral("/proc"));
  std::vector<QUrl> opened;
  FoldersMenu menu(folders, [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  EXPECT_FALSE(menu.accessibleName().isEmpty());
  const QList<QAction*> actions = menu.folderActions();
  ASSERT_EQ(actions.size(), 4);
  const QString expected[] = {folders.downloadsFolder(), folders.recordingsFolder(),
                              folders.sessionsFolder(), folders.settingsFolder()};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(actions[i]->text().isEmpty());
    EXPECT_EQ(actions[i]->toolTip(), QDir::toNativeSeparators(expected[i]));
    actions[i]->trigger();
    ASSERT_EQ(opened.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(opened.back(), QUrl::fromLocalFile(expected[i]));
    EXPECT_TRUE(QFileInfo(expected[i]).isDir());
  }
  // Recordings and journals hold session content: nobody else may look in.
  EXPECT_EQ(othersAllowedIn(folders.recordingsFolder()), QStringList());
  EXPECT_EQ(othersAllowedIn(folders.sessionsFolder()), QStringList());
  EXPECT_EQ(othersAllowedIn(AppFolders::userDataFolder()), QStringList());
}

}  // namespace
}  // namespace qv
