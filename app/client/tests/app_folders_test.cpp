#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <vector>

#include "core/storage/app_folders.h"
#include "features/ui/folders_menu.h"

namespace qv {
namespace {

constexpr QFile::Permissions kOthers =
    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

// The user's folders moved into a scratch home for the test's length.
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

TEST(AppFoldersTest, AnInstalledCopyUsesTheUsersOwnFoldersAndNoSharedOne) {
  UserFolders user;
  // /proc refuses new files even to root: an executable's folder nobody may write.
  const AppFolders folders = AppFolders::detect(QStringLiteral("/proc"));
  EXPECT_EQ(folders.placement(), AppFolders::Placement::installed);
  EXPECT_EQ(folders.settingsFile(), user.config() + "/quorvan/quorvan_client.config.json");
  EXPECT_EQ(folders.downloadsFolder(), user.home() + "/Dl");
  EXPECT_EQ(folders.recordingsFolder(), user.data() + "/quorvan/recordings");
  EXPECT_EQ(folders.sessionsFolder(), user.data() + "/quorvan/sessions");
  // Nothing in a place other users share (the old fallback was the temporary folder).
  for (const QString& path : {folders.settingsFolder(), folders.downloadsFolder(),
                              folders.recordingsFolder(), folders.sessionsFolder()}) {
    EXPECT_TRUE(path.startsWith(user.home() + "/")) << path.toStdString();
  }
}

TEST(AppFoldersTest, PrivateFoldersAreMadeForTheUserAloneAndExistingOnesAreLeftAsTheyAre) {
  QTemporaryDir root;
  const QString shared = QDir(root.path()).filePath("shared");
  ASSERT_TRUE(QDir().mkdir(shared));
  QFile::setPermissions(shared, QFile::permissions(shared) | QFile::ReadOther | QFile::ExeOther);
  const QFile::Permissions before = QFile::permissions(shared);

  const QString nested = shared + "/a/b/c";
  ASSERT_TRUE(AppFolders::createPrivateFolder(nested));
  for (const QString& made : {shared + "/a", shared + "/a/b", nested}) {
    EXPECT_EQ(QFile::permissions(made) & kOthers, QFile::Permissions()) << made.toStdString();
  }
  EXPECT_EQ(QFile::permissions(shared), before);
  EXPECT_TRUE(AppFolders::createPrivateFolder(nested));  // already there

  // Under a regular file nothing can be made.
  QFile file(QDir(root.path()).filePath("file"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_FALSE(AppFolders::createPrivateFolder(file.fileName() + "/sub"));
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
  EXPECT_EQ(QFile::permissions(folders.recordingsFolder()) & kOthers, QFile::Permissions());
  EXPECT_EQ(QFile::permissions(user.data() + "/quorvan") & kOthers, QFile::Permissions());
}

}  // namespace
}  // namespace qv
