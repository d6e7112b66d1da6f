/*
 * Runs a RecordingService against a temporary folder and compares the files it leaves with the
 * expected layout: the four bytes QVR1, then for each frame a four-byte little-endian length and
 * the frame's bytes. start() and stop() are asynchronous and awaited here, while write() is a
 * plain call that counts only between the two. stop() hands back the path of the finished file, or
 * nothing when no recording was running. The last tests make a recording fail midway, by flooding
 * its queue or by a file size limit, and check that it ends by itself and keeps a reason.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QtEndian>

#include "folder_checks.h"
#include "features/recording/recording_service.h"
#include "file_size_limit.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

// A failed open is only recorded, not fatal: the read then gives an empty array, and the caller's
// comparison goes on with that.
QByteArray readAll(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

QByteArray frameOf(int size, char fill) { return QByteArray(size, fill); }

class RecordingServiceTest : public ::testing::Test {
 protected:
  QTemporaryDir _dir;
  // Neither "nested" nor the folder below it exists yet, so start() has to create both levels.
  QString folder() const { return _dir.filePath(QStringLiteral("nested/QuorvanRecordings")); }
};

TEST_F(RecordingServiceTest, EmptyRecordingIsJustTheMagicInANewFolder) {
  RecordingService service(folder());
  EXPECT_FALSE(service.isRecording());
  test::await(service.start(QStringLiteral("ABC123")));
  EXPECT_TRUE(service.isRecording());
  ASSERT_TRUE(service.path().has_value());
  const auto path = test::await(service.stop());
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(service.isRecording());
  EXPECT_FALSE(service.path().has_value());
  // absolutePath() of a file is its directory, so the folder itself is compared by
  // absoluteFilePath().
  EXPECT_EQ(QFileInfo(*path).absolutePath(), QFileInfo(folder()).absoluteFilePath());
  EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QStringLiteral("ABC123_")));
  EXPECT_TRUE(path->endsWith(QStringLiteral(".qvrec")));
  EXPECT_EQ(readAll(*path), QByteArray("QVR1"));
  EXPECT_EQ(service.recordedFrames(), 0);
}

// A recording shows the customer's screen: the operator's alone, like the journals.
TEST_F(RecordingServiceTest, RecordingsAndTheFolderTheyMakeAreTheOperatorsAlone) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "Windows gives new files the access list of the user's folder";
#endif
  RecordingService service(folder());
  test::await(service.start(QStringLiteral("S0")));
  service.write(frameOf(10, 'x'));
  const auto path = test::await(service.stop());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(test::othersAllowedIn(*path), QStringList());
  EXPECT_EQ(test::othersAllowedIn(folder()), QStringList());
  EXPECT_EQ(test::othersAllowedIn(QFileInfo(folder()).path()), QStringList());  // made on the way
}

TEST_F(RecordingServiceTest, FramesAreLengthPrefixedLittleEndianInArrivalOrder) {
  RecordingService service(folder());
  service.write(frameOf(10, 'x'));  // not recording: ignored
  test::await(service.start(QStringLiteral("S1")));
  // The two lengths need two and three bytes, so a swapped byte order or a 16-bit length would
  // show in the prefixes.
  const QByteArray first = frameOf(300, 'a');
  const QByteArray second = frameOf(70000, 'b');
  service.write(first);
  service.write(QByteArray());
  service.write(second);
  // No event loop turn has passed since the writes: a frame counts once it is handed over, and an
  // empty one counts too.
  EXPECT_EQ(service.recordedFrames(), 3);
  const auto path = test::await(service.stop());
  ASSERT_TRUE(path.has_value());
  service.write(frameOf(5, 'z'));  // after stop: ignored
  EXPECT_EQ(service.recordedFrames(), 3);  // the count stays until the next start

  QByteArray expected("QVR1");
  expected += QByteArray::fromHex("2c010000") + first;  // 300 = 44, 1, 0, 0
  expected += QByteArray::fromHex("00000000");
  expected += QByteArray::fromHex("70110100") + second;  // 70000 = 0x11170
  EXPECT_EQ(readAll(*path), expected);
}

// Frames that arrive while the writer works and while stop() waits for it are all kept.
TEST_F(RecordingServiceTest, FramesArrivingDuringStopAreWritten) {
  RecordingService service(folder());
  test::await(service.start(QStringLiteral("S2")));
  // Each frame is filled with its own index, which lets the check below notice a lost or reordered
  // one. The 50 frames come to about 5 MB, well under the 64 MiB backlog at which a recording
  // gives up.
  for (int i = 0; i < 50; ++i) {
    service.write(frameOf(100000, static_cast<char>(i)));
  }
  auto stopping = service.stop();
  // A writer that had already caught up lets stop() finish at once; later frames then belong to
  // no recording.
  const int expected = stopping.isReady() ? 50 : 60;
  for (int i = 50; i < 60; ++i) {
    service.write(frameOf(1000, static_cast<char>(i)));
  }
  EXPECT_FALSE(test::await(service.stop()).has_value());  // a second stop has nothing to do
  const auto path = test::await(std::move(stopping));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(service.recordedFrames(), expected);

  const QByteArray bytes = readAll(*path);
  ASSERT_EQ(bytes.left(4), QByteArray("QVR1"));
  // Walks the file from prefix to prefix: the first length is read at 4, and 100000 bytes later
  // the next prefix stands at 4 + 4 + 100000 = 100008.
  qsizetype at = 4;
  int count = 0;
  while (at + 4 <= bytes.size()) {
    const auto length = qFromLittleEndian<quint32>(bytes.constData() + at);
    // Stops at a frame cut short, before its bytes are read past the end.
    ASSERT_LE(at + 4 + length, bytes.size());
    EXPECT_EQ(bytes.at(at + 4), static_cast<char>(count));
    at += 4 + length;
    ++count;
  }
  // Ending exactly at the file's size rules out a partial prefix left over at the end.
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(count, expected);
}

TEST_F(RecordingServiceTest, SecondRecordingGetsItsOwnFileAndCounter) {
  RecordingService service(folder());
  test::await(service.start(QStringLiteral("S3")));
  service.write(frameOf(3, 'a'));
  test::await(service.start(QStringLiteral("other")));  // already recording: nothing changes
  const auto first = test::await(service.stop());
  // The same code again, so only the time part of the name can keep the two files apart.
  test::await(service.start(QStringLiteral("S3")));
  EXPECT_EQ(service.recordedFrames(), 0);
  const auto second = test::await(service.stop());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Magic, one prefix and three bytes: the ignored start() neither restarted the file nor added to
  // it.
  EXPECT_EQ(readAll(*first).size(), 4 + 4 + 3);
  EXPECT_EQ(readAll(*second), QByteArray("QVR1"));
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2);
}

TEST_F(RecordingServiceTest, SessionCodeCannotLeaveTheFolder) {
  RecordingService service(folder());
  test::await(service.start(QStringLiteral("../a\\b/c:d*e?f\"g<h>i|j")));
  const auto path = test::await(service.stop());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(QFileInfo(*path).absolutePath(), QFileInfo(folder()).absoluteFilePath());
  // Each separator or reserved character becomes one underscore and the dots stay; the last
  // underscore is the one before the time stamp.
  EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QStringLiteral(".._a_b_c_d_e_f_g_h_i_j_")));
}

TEST_F(RecordingServiceTest, StartFailsWhenTheFolderCannotBeCreated) {
  // A plain file where a parent folder is needed makes creation fail whatever rights the user has.
  const QString blocker = _dir.filePath(QStringLiteral("file"));
  QFile f(blocker);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  RecordingService service(blocker + QStringLiteral("/QuorvanRecordings"));
  EXPECT_THROW(test::await(service.start(QStringLiteral("S4"))), std::runtime_error);
  EXPECT_FALSE(service.isRecording());
  // A failed start leaves nothing half open for stop() to finish.
  EXPECT_FALSE(test::await(service.stop()).has_value());
}

TEST(RecordingFileName, TimeStampWithMillisecondsAndOptionalMicroseconds) {
  const QDateTime at(QDate(2024, 5, 1), QTime(14, 3, 22, 125));
  EXPECT_EQ(RecordingService::fileName(QStringLiteral("Ab12"), at, 0),
            QStringLiteral("Ab12_2024-05-01T14-03-22-125.qvrec"));
  // Microseconds are padded to three digits and follow the milliseconds directly: 125 and 7 give
  // 125007, while 0 adds nothing.
  EXPECT_EQ(RecordingService::fileName(QStringLiteral("Ab12"), at, 7),
            QStringLiteral("Ab12_2024-05-01T14-03-22-125007.qvrec"));
  const QDateTime early(QDate(2024, 1, 2), QTime(3, 4, 5, 6));
  EXPECT_EQ(RecordingService::fileName(QStringLiteral("x/y"), early, 0),
            QStringLiteral("x_y_2024-01-02T03-04-05-006.qvrec"));
}

TEST(RecordingFolder, NextToTheExecutableByDefault) {
  RecordingService service;
  EXPECT_EQ(service.folder(),
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("QuorvanRecordings")));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(RecordingServiceTest, RecordingThatFallsTooFarBehindStopsWithItsReason) {
  RecordingService service(folder());
  QSignalSpy failed(&service, &RecordingService::failed);
  test::await(service.start(QStringLiteral("S1")));
  const QString path = *service.path();
  // Written in one turn of the event loop: the writer cannot take any of it meanwhile.
  const QByteArray frame(1024 * 1024, 'f');
  // 70 MiB offered against a limit of 64: the loop ends when the service gives up, and 70 only
  // bounds it.
  for (int i = 0; i < 70 && service.isRecording(); ++i) service.write(frame);
  EXPECT_FALSE(service.isRecording());
  // Fatal, because first() below needs an entry in the list.
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.first().first().toString(), QStringLiteral("the disk fell more than 64 MiB behind"));
  EXPECT_EQ(service.lastError(), failed.first().first().toString());
  service.write(frame);  // after the failure: nothing, no crash
  // A recording that failed yields no path, although its file stays on disk, as the last check
  // shows.
  EXPECT_EQ(test::await(service.stop()), std::nullopt);
  // A new recording starts clean.
  test::await(service.start(QStringLiteral("S1")));
  EXPECT_FALSE(service.lastError());
  test::await(service.stop());
  EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(RecordingServiceTest, WriteErrorStopsTheRecordingAtOnce) {
  QV_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  RecordingService service(folder());
  QSignalSpy failed(&service, &RecordingService::failed);
  test::await(service.start(QStringLiteral("S1")));
  {
    // With magic and prefixes the second frame would end at 4 + 2 * (4 + 32768) = 65548, 12 bytes
    // past the limit of 65536, so the error comes before the four frames are through.
    const test::FileSizeLimit limit(64 * 1024);
    for (int i = 0; i < 4; ++i) {
      service.write(QByteArray(32 * 1024, 'f'));
      QTest::qWait(20);  // each goes out on its own
    }
    // Waits for exactly one signal: the frames written after the failure must not report it again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 5000));
  }
  EXPECT_FALSE(service.isRecording());  // before any stop
  EXPECT_TRUE(service.lastError());
}

}  // namespace
}  // namespace qv
