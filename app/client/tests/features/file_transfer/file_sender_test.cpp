/*
 * Runs a file sender against a sink that records each encoded message, and checks the sequence it
 * produces: an offer, the content in chunks of 65536 bytes, then a complete, or a cancel when the
 * sink fails midway. Sending is a coroutine that awaits the sink for each message, so the tests
 * also check that the event loop keeps turning and that a send survives the destruction of its
 * sender. Two tests cover how names and pasted paths are read. The last one connects the sender to
 * a real receiver and compares digests.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <stdexcept>
#include <vector>

#include "codecs/file_transfer_codec.h"
#include "features/file_transfer/file_receiver.h"
#include "features/file_transfer/file_sender.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

QCoro::Task<> ready() { co_return; }
// The co_return after the throw is never reached, but it makes this a coroutine. The exception is
// then stored in the task and appears when the sender awaits it, instead of leaving the call
// directly.
QCoro::Task<> refuse() {
  throw std::runtime_error("relay gone");
  co_return;
}

// Records every message handed to the sink; failAt makes the n-th delivery (0-based) fail.
struct Wire {
  std::vector<FileMessage> messages;
  int failAt = -1;

  // The sink keeps a pointer to this object, which therefore has to outlive any send still using
  // it.
  FileSink sink() {
    return [this](QByteArray bytes) {
      // Taken before the message is added, so numbering starts at 0 and a delivery that fails is
      // still recorded.
      const int index = static_cast<int>(messages.size());
      messages.push_back(FileTransferCodec::decode(bytes));
      return index == failAt ? refuse() : ready();
    };
  }
};

// Gives fixed, uneven content: the bytes start 3, 10, 17 and repeat after 256, so a shift within a
// block shows up in a comparison.
QByteArray pattern(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return bytes;
}

class FileSenderTest : public ::testing::Test {
 protected:
  QString writeFile(const QString& name, const QByteArray& content) {
    const QString path = _dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
  }

  QTemporaryDir _dir;
  Wire _wire;
};

TEST_F(FileSenderTest, BaseNameFollowsThePlatformSeparators) {
  // The expected name depends on the platform because a backslash is an ordinary character in a
  // Linux file name but a separator on Windows. A path ending in a separator has no name left.
  struct Case {
    const char* path;
    const char* onLinux;
    const char* onWindows;
  };
  const Case cases[] = {
      {"C:\\Users\\op\\report.pdf", "C:\\Users\\op\\report.pdf", "report.pdf"},
      {"/home/op/report.pdf", "report.pdf", "report.pdf"},
      {"C:/mixed\\dir/name.txt", "name.txt", "name.txt"},
      {"plain.txt", "plain.txt", "plain.txt"},
      {"/home/op/", "", ""},
  };
  for (const Case& c : cases) {
#ifdef Q_OS_WIN
    EXPECT_EQ(FileSender::baseName(QString::fromUtf8(c.path)), QString::fromUtf8(c.onWindows)) << c.path;
#else
    EXPECT_EQ(FileSender::baseName(QString::fromUtf8(c.path)), QString::fromUtf8(c.onLinux)) << c.path;
#endif
  }
}

TEST_F(FileSenderTest, APastedPathLosesOnePairOfQuotesAndTheSpaceAroundIt) {
  // Outer space goes first and then one pair of quotes, in that order, or the quotes of the second
  // case would not be at the ends. Nothing is trimmed after that, so spaces inside the quotes
  // stay.
  const std::pair<const char*, const char*> cases[] = {
      {"\"C:\\Users\\me\\a b.txt\"", "C:\\Users\\me\\a b.txt"},  // Explorer's "Copy as path"
      {"  \"/home/me/a b.txt\"\n", "/home/me/a b.txt"},
      {"\t/home/me/a.txt ", "/home/me/a.txt"},
      {"\"\"x\"\"", "\"x\""},  // one pair only
      {"\"x", "\"x"},          // unbalanced: left as typed
      {"\"", "\""},
      {"\"\"", ""},
      {"\" a \"", " a "},      // inside the quotes is the name
      {"", ""},
  };
  for (const auto& [typed, path] : cases) {
    EXPECT_EQ(FileSender::pathFromField(QString::fromUtf8(typed)), QString::fromUtf8(path)) << typed;
  }

  // The stripped text names the file: the send goes through.
  const QString file = writeFile(QStringLiteral("a b.txt"), "abc");
  // Native separators turn this into the form a user of the running platform would paste, with
  // backslashes on Windows.
  const QString pasted = QStringLiteral(" \"%1\" ").arg(QDir::toNativeSeparators(file));
  const FileTransferResult result = test::await(FileSender(_wire.sink()).send(FileSender::pathFromField(pasted)));
  EXPECT_EQ(result, (FileTransferResult{QStringLiteral("a b.txt"), 3, true}));
}

TEST_F(FileSenderTest, FileOneByteOverAChunkSendsOfferTwoChunksAndComplete) {
  // 65537 is 65536 + 1, so the second chunk carries a single byte.
  const QByteArray content = pattern(65537);
  const QString path = writeFile(QStringLiteral("gr\u00f6\u00dfe.bin"), content);
  std::vector<double> progress;
  FileSender sender(_wire.sink());

  const FileTransferResult result =
      test::await(sender.send(path, [&progress](double p) { progress.push_back(p); }));

  EXPECT_EQ(result, (FileTransferResult{QStringLiteral("gr\u00f6\u00dfe.bin"), 65537, true}));
  ASSERT_EQ(_wire.messages.size(), 4u);
  // The sender makes up the id, so it is taken from the offer and the other messages are checked
  // against it.
  const QString id = _wire.messages[0].transferId();
  EXPECT_EQ(id.size(), 36);
  EXPECT_EQ(_wire.messages[0],
            FileMessage::offer(FileDirection::toHost, QStringLiteral("gr\u00f6\u00dfe.bin"), 65537, id));
  EXPECT_EQ(_wire.messages[1], FileMessage::chunk(id, 0, content.first(65536)));
  EXPECT_EQ(_wire.messages[2], FileMessage::chunk(id, 1, content.last(1)));
  EXPECT_EQ(_wire.messages[3], FileMessage::complete(id));
  ASSERT_EQ(progress.size(), 2u);
  // Progress is reported after each chunk as the share of bytes sent, so the first value falls
  // just short of 1.
  EXPECT_DOUBLE_EQ(progress[0], 65536.0 / 65537.0);
  EXPECT_DOUBLE_EQ(progress[1], 1.0);
}

TEST_F(FileSenderTest, EmptyFileSendsOfferAndCompleteWithoutProgress) {
  const QString path = writeFile(QStringLiteral("empty.txt"), {});
  int progressCalls = 0;
  FileSender sender(_wire.sink());

  const auto result = test::await(sender.send(path, [&progressCalls](double) { ++progressCalls; }));

  EXPECT_EQ(result, (FileTransferResult{QStringLiteral("empty.txt"), 0, true}));
  ASSERT_EQ(_wire.messages.size(), 2u);
  EXPECT_EQ(_wire.messages[0].type(), FileMessageType::offer);
  EXPECT_EQ(_wire.messages[0].fileSize(), 0);
  EXPECT_EQ(_wire.messages[1], FileMessage::complete(_wire.messages[0].transferId()));
  // Progress comes with chunks, and an empty file has none. A caller must take the end of a send
  // from the result, not from a progress of 1.
  EXPECT_EQ(progressCalls, 0);
}

TEST_F(FileSenderTest, MissingFileOrFolderSendsNothing) {
  FileSender sender(_wire.sink());
  const QString missing = _dir.filePath(QStringLiteral("missing.bin"));
  // A file that cannot be read gives an unsuccessful result with its name and size 0, not an
  // exception, and no offer goes out that would need a cancel.
  EXPECT_EQ(test::await(sender.send(missing)), (FileTransferResult{QStringLiteral("missing.bin"), 0, false}));
  EXPECT_EQ(test::await(sender.send(_dir.path())).success, false);
  EXPECT_TRUE(_wire.messages.empty());
}

TEST_F(FileSenderTest, SinkFailureAfterTheOfferCancelsTheTransfer) {
  const QString path = writeFile(QStringLiteral("three.bin"), pattern(3 * 65536));
  // Message 0 is the offer and 1 the first chunk, so 2 is the second chunk.
  _wire.failAt = 2;  // the second chunk
  FileSender sender(_wire.sink());

  const auto result = test::await(sender.send(path));

  // The size in the result is that of the whole file, 196608 bytes, even though the send broke off
  // after the first chunk.
  EXPECT_EQ(result, (FileTransferResult{QStringLiteral("three.bin"), 3 * 65536, false}));
  // The offer, two chunks including the refused one, and the cancel make 4; the third chunk is not
  // tried any more.
  ASSERT_EQ(_wire.messages.size(), 4u);
  EXPECT_EQ(_wire.messages.back(), FileMessage::cancel(_wire.messages[0].transferId()));
}

TEST_F(FileSenderTest, ChunkLoopLetsTheEventLoopRunBetweenChunks) {
  const QString path = writeFile(QStringLiteral("four.bin"), pattern(4 * 65536));
  FileSender sender(_wire.sink());
  size_t sentWhenTimerFired = 0;
  // The timer can fire only when the event loop runs. If the sender never gave way, all six
  // messages would be out before that, and the count could not lie strictly between 0 and the
  // total.
  QTimer::singleShot(0, [this, &sentWhenTimerFired] { sentWhenTimerFired = _wire.messages.size(); });

  EXPECT_TRUE(test::await(sender.send(path)).success);
  EXPECT_GT(sentWhenTimerFired, 0u);
  EXPECT_LT(sentWhenTimerFired, _wire.messages.size());
}

TEST_F(FileSenderTest, SendOutlivesItsSender) {
  const QString path = writeFile(QStringLiteral("two.bin"), pattern(2 * 65536));
  auto sender = std::make_unique<FileSender>(_wire.sink());
  QCoro::Task<FileTransferResult> running = sender->send(path);
  // The running coroutine may not reach back into the sender object after this, so it needs its
  // own hold on the sink. The recorder behind the sink stays alive in the fixture.
  sender.reset();  // the session ended while the file was going out

  EXPECT_TRUE(test::await(std::move(running)).success);
  EXPECT_EQ(_wire.messages.size(), 4u);
}

// A sender wired straight to a receiver, the way a host sends back what it got: 50 MB arrive
// unchanged under a numbered name beside an earlier file of the same name.
TEST_F(FileSenderTest, FiftyMegabytesArriveWithTheSameDigest) {
  const QString path = _dir.filePath(QStringLiteral("big.bin"));
  QCryptographicHash sent(QCryptographicHash::Sha256);
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The fixed seed yields the same bytes on every run, so a failure can be repeated.
    QRandomGenerator random(42);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < 50; ++i) {
      // The generator fills 32-bit values, so the block's 1048576 bytes count as 262144 of them.
      random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
      sent.addData(block);
      ASSERT_EQ(file.write(block), block.size());
    }
  }
  const QString downloads = _dir.filePath(QStringLiteral("downloads"));
  ASSERT_TRUE(QDir().mkpath(downloads));
  // Leaves an empty file that takes the name, which forces the receiver to store the arrival as
  // "big (1).bin".
  QFile(QDir(downloads).filePath(QStringLiteral("big.bin"))).open(QIODevice::WriteOnly);

  FileReceiver receiver(downloads);
  QString storedAt;
  int64_t storedBytes = 0;
  receiver.onReceived = [&](QString stored, QString, int64_t count) {
    storedAt = stored;
    storedBytes = count;
  };
  int chunks = 0;
  FileSender sender([&receiver, &chunks](QByteArray bytes) {
    const FileMessage message = FileTransferCodec::decode(bytes);
    // The comparison adds 1 for a chunk and 0 for the offer and the complete.
    chunks += message.type() == FileMessageType::chunk;
    receiver.handle(message);
    return ready();
  });

  const auto result = test::await(sender.send(path));

  EXPECT_EQ(result, (FileTransferResult{QStringLiteral("big.bin"), 50 << 20, true}));
  // 50 blocks of 1048576 bytes are 52428800, and divided by 65536 that makes exactly 800 chunks
  // with no shorter one at the end.
  EXPECT_EQ(chunks, 800);
  EXPECT_EQ(storedAt, QDir(downloads).filePath(QStringLiteral("big (1).bin")));
  EXPECT_EQ(storedBytes, 50 << 20);
  QFile stored(storedAt);
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  QCryptographicHash received(QCryptographicHash::Sha256);
  // Hashes the stored file from disk, so the comparison covers what was really written and not the
  // bytes that passed through the sink.
  ASSERT_TRUE(received.addData(&stored));
  EXPECT_EQ(received.result().toHex(), sent.result().toHex());
}

}  // namespace
}  // namespace qv
