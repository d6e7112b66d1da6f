/*
 * Checks which folder AppStorage picks for its settings file, the exact bytes it writes there, and
 * what it does with damaged files or failed writes. The fixture supplies two fresh temporary
 * folders, one in the role of the executable's folder and one in the role of the user's. Tests
 * store values with setString and then read the file raw, so the expected strings pin member
 * order, two-space indentation and the absence of a final newline.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/storage/app_folders.h"
#include "core/storage/app_storage.h"
#include "folder_checks.h"

namespace qv {
namespace {

// A file that cannot be opened gives the same empty bytes as an empty file, so absence has to be
// checked with QFile::exists.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The assertion returns from this helper only; the calling test runs on. Leaving the function
// closes the file, so the bytes are flushed before a storage opens it.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

class AppStorageTest : public ::testing::Test {
 protected:
  // An empty userDir selects the temporary folder itself.
  std::unique_ptr<AppStorage> open(const QString& userDir = {}) {
    return AppStorage::open(exeDir(), userDir.isEmpty() ? tempDir() : userDir);
  }
  QString exeDir() const { return _exe.path(); }
  QString tempDir() const { return _tmp.path(); }
  QString exeFile() const { return QDir(exeDir()).filePath(QLatin1String(AppStorage::fileName)); }

  // Both folders are deleted with the fixture, after the test body's local storage is gone.
  QTemporaryDir _exe;
  QTemporaryDir _tmp;
};

TEST_F(AppStorageTest, WritableExecutableFolderHoldsTheFileAndNoProbeRemains) {
  auto storage = open();
  EXPECT_EQ(storage->filePath(), exeFile());
  EXPECT_FALSE(QFile::exists(exeFile()));  // opening creates nothing
  storage->setString("lastUsername", "sara");
  EXPECT_EQ(readAll(exeFile()), QByteArray("{\n  \"lastUsername\": \"sara\"\n}"));
  // Hidden files are listed too, so a leftover probe with a dot name would also fail this.
  EXPECT_EQ(QDir(exeDir()).entryList(QDir::Files | QDir::Hidden), QStringList{AppStorage::fileName});
}

TEST_F(AppStorageTest, UnwritableExecutableFolderFallsBackToTheUserSettingsFolder) {
  const QString exe = test::unwritableFolder();
  if (exe.isEmpty()) {
    GTEST_SKIP() << "no folder here refuses this user's writes";
  }
  // None of the three levels exists yet, so creating just the last one would not be enough.
  const QString userSub = QDir(tempDir()).filePath("not/yet/there");
  auto storage = AppStorage::open(exe, userSub);
  const QString expected = QDir(userSub).filePath(QLatin1String(AppStorage::fileName));
  EXPECT_EQ(storage->filePath(), expected);
  storage->setString("k", "v");  // missing parent folders are created
  EXPECT_EQ(readAll(expected), QByteArray("{\n  \"k\": \"v\"\n}"));
  // ... for this user alone.
  for (const QString& made : {QDir(tempDir()).filePath("not"), userSub}) {
    EXPECT_EQ(test::othersAllowedIn(made), QStringList()) << made.toStdString();
  }
}

TEST_F(AppStorageTest, TheInstallerMarkerPutsTheSettingsInTheUserFolderOnWindows) {
  QFile marker(QDir(exeDir()).filePath(QLatin1String(AppFolders::installedMarkerName)));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  const QString userDir = QDir(tempDir()).filePath("user");
  auto storage = open(userDir);
#ifdef Q_OS_WIN
  // The executable folder is still writable here, so it is the marker that moves the file.
  EXPECT_EQ(storage->filePath(), QDir(userDir).filePath(QLatin1String(AppStorage::fileName)));
#else
  EXPECT_EQ(storage->filePath(), exeFile());  // only the write test decides here
#endif
}

TEST_F(AppStorageTest, BrokenFilesStartEmptyAndTheNextWriteReplacesThem) {
  // Valid JSON that is not an object, plain text, invalid UTF-8, an empty file and a cut-off
  // object. Two of them mention "a", so salvaging part of a broken file would show up below.
  const QByteArray broken[] = {"[]", "42", "not json", "{\"a\": \"\xff\xfe\"}", "", "{\"a\": 1",
                               "null"};
  for (const QByteArray& content : broken) {
    SCOPED_TRACE(content.toStdString());
    writeAll(exeFile(), content);
    auto storage = open();
    EXPECT_FALSE(storage->contains("a"));
    EXPECT_EQ(readAll(exeFile()), content);  // left as it is until the next write
    storage->setString("serverBaseUrl", "http://h:5227");
    EXPECT_EQ(readAll(exeFile()), QByteArray("{\n  \"serverBaseUrl\": \"http://h:5227\"\n}"));
  }
}

TEST_F(AppStorageTest, UnknownMembersOrderAndPersianTextSurviveAWrite) {
  writeAll(exeFile(), "{\"serverBaseUrl\":\"http://a:5227\",\"extra\":{\"a\":1},\"n\":[1,true]}");
  auto storage = open();
  EXPECT_EQ(storage->getString("serverBaseUrl"), QString("http://a:5227"));
  EXPECT_EQ(storage->getString("extra"), std::nullopt);  // not text: absent to readers, kept
  storage->setString("lastUsername", "سارا");
  storage->setString("serverBaseUrl", "http://b:5227");  // keeps its place
  EXPECT_EQ(readAll(exeFile()),
            QByteArray("{\n"
                       "  \"serverBaseUrl\": \"http://b:5227\",\n"
                       "  \"extra\": {\n"
                       "    \"a\": 1\n"
                       "  },\n"
                       "  \"n\": [\n"
                       "    1,\n"
                       "    true\n"
                       "  ],\n"
                       "  \"lastUsername\": \"سارا\"\n"
                       "}"));
  // A fresh start reads back what was written.
  auto again = open();
  EXPECT_EQ(again->getString("lastUsername"), QString("سارا"));
}

TEST_F(AppStorageTest, AWriteIsReadableAndOnDiskWhenItReturnsAndEscapesAreStandard) {
  auto storage = open();
  storage->setString("q", "a\"b\\c\n\x01");
  EXPECT_EQ(storage->getString("q"), QString("a\"b\\c\n\x01"));
  EXPECT_EQ(readAll(exeFile()), QByteArray("{\n  \"q\": \"a\\\"b\\\\c\\n\\u0001\"\n}"));
}

TEST_F(AppStorageTest, SuccessiveWritesLeaveTheLatestCompleteSet) {
  auto storage = open();
  storage->setString("serverBaseUrl", "http://one:5227");
  storage->setString("lastUsername", "ali");
  storage->setString("serverBaseUrl", "http://two:5227");
  // Three writes leave two members: the second address replaces the first in its original place.
  EXPECT_EQ(readAll(exeFile()),
            QByteArray("{\n  \"serverBaseUrl\": \"http://two:5227\",\n  \"lastUsername\": \"ali\"\n}"));
}

TEST_F(AppStorageTest, AFailedWriteKeepsTheValueInMemory) {
  // The temporary folder sits under a regular file: nothing can be created there.
  const QString blocker = QDir(tempDir()).filePath("file");
  writeAll(blocker, "x");
  // On Linux /proc refuses new files even to root, so neither folder can take the file, yet open
  // must still return a usable storage.
  auto storage = AppStorage::open("/proc", QDir(blocker).filePath("sub"));
  storage->setString("lastUsername", "sara");
  EXPECT_EQ(storage->getString("lastUsername"), QString("sara"));
}

}  // namespace
}  // namespace qv
