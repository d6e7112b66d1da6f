#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <tuple>
#include <vector>

#include "codecs/file_transfer_codec.h"
#include "core/storage/download_mark.h"
#include "features/file_transfer/file_receiver.h"

namespace qv {
namespace {

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The platform's real mark, end to end: whether or not this volume can hold it, the file
// arrives whole, announced once, and nothing else appears beside it.
TEST(DownloadMarkTest, AReceivedFileArrivesWholeWhetherOrNotItsVolumeTakesTheMark) {
  QTemporaryDir root;
  FileReceiver receiver(root.path());
  std::vector<std::tuple<QString, QString, int64_t>> received;
  receiver.onReceived = [&](QString path, QString name, int64_t count) { received.emplace_back(path, name, count); };
  receiver.handle(FileMessage::offer(FileDirection::toClient, QStringLiteral("setup.exe"), 3, QStringLiteral("t")));
  receiver.handle(FileMessage::chunk(QStringLiteral("t"), 0, QByteArray("MZ!")));
  receiver.handle(FileMessage::complete(QStringLiteral("t")));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(std::get<1>(received[0]), QStringLiteral("setup.exe"));
  QFile file(std::get<0>(received[0]));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("MZ!"));
  EXPECT_EQ(entries(root.path()), QStringList{QStringLiteral("setup.exe")});
}

TEST(DownloadMarkTest, TheMarkIsTheInternetZoneOrAReasonWhyNot) {
  QTemporaryDir root;
  const QString path = QDir(root.path()).filePath(QStringLiteral("a b.txt"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("content");
  file.close();

  QString error;
  const bool marked = markAsDownloaded(path, &error);
#ifdef Q_OS_WIN
  if (marked) {
    QFile stream(path + QStringLiteral(":Zone.Identifier"));
    ASSERT_TRUE(stream.open(QIODevice::ReadOnly));
    EXPECT_EQ(stream.readAll(), QByteArray("[ZoneTransfer]\r\nZoneId=3\r\n"));
  } else {
    // FAT drives and Wine's Unix-backed drives keep no streams: said once, nothing written.
    EXPECT_TRUE(error.contains(QStringLiteral("alternate data streams"))) << error.toStdString();
  }
#else
  EXPECT_TRUE(marked);  // nothing to write here
  EXPECT_TRUE(error.isEmpty());
#endif
  EXPECT_EQ(entries(root.path()), QStringList{QStringLiteral("a b.txt")});
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("content"));

#ifdef Q_OS_WIN
  // A name that is gone is not marked (a stream would bring it back as an empty file).
  error.clear();
  EXPECT_FALSE(markAsDownloaded(QDir(root.path()).filePath(QStringLiteral("missing")), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(entries(root.path()), QStringList{QStringLiteral("a b.txt")});
#endif
}

}  // namespace
}  // namespace qv
