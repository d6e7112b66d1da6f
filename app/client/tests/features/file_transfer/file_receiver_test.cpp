/*
 * Feeds offer, chunk, complete and cancel messages to a receiver and checks what lands in its
 * downloads folder. An offer opens a file under a cleaned, unused name, chunks append in sequence,
 * and a complete checks the total before the file is reported through onReceived. Any break in
 * that order, a failed write or a cancel removes the partial file and the open transfer. Further
 * cases bound the names, the number of open transfers and the bytes they may promise against the
 * free disk space.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>
#include <tuple>
#include <vector>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <sys/resource.h>
#endif

#include "file_size_limit.h"
#include "codecs/file_transfer_codec.h"
#include "features/file_transfer/file_receiver.h"

namespace qv {
namespace {

// The marker text keeps a file that cannot be opened apart from one that is empty.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class FileReceiverTest : public ::testing::Test {
 protected:
  // The downloads path lies one level below the temporary root and does not exist yet. Tests can
  // thus see when the receiver creates it, and whether anything was written beside it.
  FileReceiverTest() : _downloads(_root.filePath(QStringLiteral("QuorvanDownloads"))), _receiver(_downloads) {
    _receiver.onReceived = [this](QString path, QString fileName, int64_t count) {
      _received.emplace_back(path, fileName, count);
    };
  }

  // The size defaults to 0, so a transfer offered without one can be completed without a chunk.
  void offer(const QString& id, const QString& name, int64_t size = 0) {
    _receiver.handle(FileMessage::offer(FileDirection::toClient, name, size, id));
  }
  void chunk(const QString& id, uint32_t seq, const QByteArray& data) {
    _receiver.handle(FileMessage::chunk(id, seq, data));
  }
  void complete(const QString& id) { _receiver.handle(FileMessage::complete(id)); }
  QString inDownloads(const QString& name) const { return QDir(_downloads).filePath(name); }
  // Hidden and system files are listed as well, so a leftover partial file cannot escape the
  // checks, whatever its name.
  QStringList files() const { return QDir(_downloads).entryList(QDir::Files | QDir::Hidden | QDir::System); }

  QTemporaryDir _root;
  QString _downloads;
  FileReceiver _receiver;
  std::vector<std::tuple<QString, QString, int64_t>> _received;
};

TEST_F(FileReceiverTest, OfferedNamesBecomeOneNewFileInsideTheFolder) {
  // Separators and characters such as ':' or '*' become '_' one for one, on every platform. Names
  // with nothing but dots and spaces, or nothing at all, become "file", while a leading dot before
  // real text stays.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("plan: v2?.txt"), QStringLiteral("plan_ v2_.txt")},
      {QStringLiteral("..\\..\\evil.bat"), QStringLiteral(".._.._evil.bat")},
      {QStringLiteral("../../etc/passwd"), QStringLiteral(".._.._etc_passwd")},
      {QStringLiteral("a*b\"c<d>e|f"), QStringLiteral("a_b_c_d_e_f")},
      {QStringLiteral("line\nbreak\u0007.txt"), QStringLiteral("line_break_.txt")},
      {QStringLiteral(".."), QStringLiteral("file")},
      {QStringLiteral("."), QStringLiteral("file")},
      {QString(), QStringLiteral("file")},
      {QStringLiteral(" . . "), QStringLiteral("file")},
      {QStringLiteral("گزارش ماهانه.pdf"), QStringLiteral("گزارش ماهانه.pdf")},
      {QStringLiteral(".bashrc"), QStringLiteral(".bashrc")},
      // A bidi override would show "invoice\u202Efdp.exe" as "invoiceexe.pdf".
      {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoice_fdp.exe")},
      {QStringLiteral("a\u200Eb\uFEFF.txt"), QStringLiteral("a_b_.txt")},
  };
  for (const auto& [offered, stored] : cases) {
    EXPECT_EQ(FileReceiver::sanitizeFileName(offered), stored) << offered.toStdString();
  }

  // End to end: the names land inside the downloads folder, nowhere else.
  offer(QStringLiteral("t1"), QStringLiteral("..\\..\\evil.bat"));
  offer(QStringLiteral("t2"), QStringLiteral(".."));
  complete(QStringLiteral("t1"));
  complete(QStringLiteral("t2"));
  EXPECT_EQ(files(), (QStringList{QStringLiteral(".._.._evil.bat"), QStringLiteral("file")}));
  // The root may hold the downloads folder but no file of its own, which is where a name that
  // climbed one level up would have landed.
  EXPECT_EQ(QDir(_root.path()).entryList(QDir::Files), QStringList{});
}

TEST_F(FileReceiverTest, CompleteTransferIsStoredAndReported) {
  EXPECT_FALSE(QDir(_downloads).exists());
  offer(QStringLiteral("id"), QStringLiteral("report.pdf"), 11);
  chunk(QStringLiteral("id"), 0, "hello ");
  chunk(QStringLiteral("id"), 1, "world");
  // All 11 bytes have arrived, but the sender has not confirmed the end, so nothing may be
  // reported yet.
  EXPECT_TRUE(_received.empty());
  complete(QStringLiteral("id"));

  EXPECT_EQ(readAll(inDownloads(QStringLiteral("report.pdf"))), "hello world");
  ASSERT_EQ(_received.size(), 1u);
  EXPECT_EQ(_received[0], std::make_tuple(inDownloads(QStringLiteral("report.pdf")), QStringLiteral("report.pdf"),
                                         int64_t{11}));
  EXPECT_TRUE(_receiver.incoming().empty());
}

TEST_F(FileReceiverTest, OnlyTheWholeFileIsMarkedAsDownloadedAndAFailedMarkStillDeliversIt) {
  std::vector<std::pair<QString, QByteArray>> marked;  // path, its content at the mark
  bool markWorks = true;
  _receiver.markDownloaded = [&](const QString& path, QString* error) {
    // Reads the file at the moment of marking, which shows that all its bytes are already on disk
    // and not still in a write buffer.
    marked.emplace_back(path, readAll(path));
    // Marking comes before reporting: during the first call one path is marked and none received,
    // so 0 + 1 equals 1.
    EXPECT_EQ(_received.size() + 1, marked.size()) << "announced before it was marked";
    *error = QStringLiteral("no streams here");
    return markWorks;
  };
  offer(QStringLiteral("a"), QStringLiteral("a.exe"), 4);
  chunk(QStringLiteral("a"), 0, "MZ");
  chunk(QStringLiteral("a"), 1, "!!");
  EXPECT_TRUE(marked.empty());
  complete(QStringLiteral("a"));
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0], std::make_pair(inDownloads(QStringLiteral("a.exe")), QByteArray("MZ!!")));

  // A mark the volume cannot hold is logged; the file is received all the same.
  markWorks = false;
  offer(QStringLiteral("b"), QStringLiteral("b.txt"), 1);
  chunk(QStringLiteral("b"), 0, "x");
  // The hook now returns false, and that must not turn into an exception or hold back the report.
  EXPECT_NO_THROW(complete(QStringLiteral("b")));
  EXPECT_EQ(marked.size(), 2u);
  ASSERT_EQ(_received.size(), 2u);
  EXPECT_EQ(std::get<1>(_received[1]), QStringLiteral("b.txt"));
  EXPECT_EQ(readAll(inDownloads(QStringLiteral("b.txt"))), "x");

  // Cancelled and failed transfers are never marked.
  offer(QStringLiteral("c"), QStringLiteral("c.txt"), 2);
  _receiver.handle(FileMessage::cancel(QStringLiteral("c")));
  offer(QStringLiteral("d"), QStringLiteral("d.txt"), 2);
  chunk(QStringLiteral("d"), 0, "y");
  // Only 1 of the 2 offered bytes arrived, so the complete throws before the marking step is
  // reached.
  EXPECT_THROW(complete(QStringLiteral("d")), std::runtime_error);
  EXPECT_EQ(marked.size(), 2u);
}

TEST_F(FileReceiverTest, TakenNamesGetANumberInsteadOfBeingReplaced) {
  ASSERT_TRUE(QDir().mkpath(_downloads));
  {
    QFile earlier(inDownloads(QStringLiteral("report.pdf")));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier");
  }
  // The order matters, as each row meets the files stored by the rows before it. The number goes
  // before the extension, or at the end when there is none.
  const std::pair<QString, QString> offers[] = {
      {QStringLiteral("report.pdf"), QStringLiteral("report (1).pdf")},
      {QStringLiteral("report.pdf"), QStringLiteral("report (2).pdf")},
      {QStringLiteral("README"), QStringLiteral("README")},
      {QStringLiteral("README"), QStringLiteral("README (1)")},
  };
  int n = 0;
  for (const auto& [offered, used] : offers) {
    // The id doubles as the file's content, so reading a file back tells which transfer wrote it.
    const QString id = QString::number(n++);
    offer(id, offered, id.toUtf8().size());
    chunk(id, 0, id.toUtf8());
    complete(id);
    EXPECT_EQ(std::get<1>(_received.back()), used);
    EXPECT_EQ(readAll(inDownloads(used)), id.toUtf8());
  }
  // The file that was there first must come through all the numbered arrivals unchanged.
  EXPECT_EQ(readAll(inDownloads(QStringLiteral("report.pdf"))), "earlier");
}

TEST_F(FileReceiverTest, InterleavedTransfersWriteTheirOwnFiles) {
  offer(QStringLiteral("a"), QStringLiteral("a.txt"), 6);
  offer(QStringLiteral("b"), QStringLiteral("b.txt"), 4);
  // Sequence numbers count per transfer, so both files start at 0 and a chunk of one does not
  // advance the other.
  chunk(QStringLiteral("a"), 0, "A1");
  chunk(QStringLiteral("b"), 0, "B1");
  chunk(QStringLiteral("a"), 1, "A2");
  chunk(QStringLiteral("b"), 1, "B2");
  complete(QStringLiteral("b"));
  chunk(QStringLiteral("a"), 2, "A3");
  complete(QStringLiteral("a"));

  EXPECT_EQ(readAll(inDownloads(QStringLiteral("a.txt"))), "A1A2A3");
  EXPECT_EQ(readAll(inDownloads(QStringLiteral("b.txt"))), "B1B2");
  ASSERT_EQ(_received.size(), 2u);
  // Reports follow the order of completion, not of the offers: b was offered second but finished
  // first.
  EXPECT_EQ(std::get<1>(_received[0]), QStringLiteral("b.txt"));
  EXPECT_EQ(std::get<2>(_received[1]), 6);
}

TEST_F(FileReceiverTest, MessagesWithoutAnOpenTransferAreIgnored) {
  chunk(QStringLiteral("ghost"), 0, "data");
  complete(QStringLiteral("ghost"));
  _receiver.handle(FileMessage::cancel(QStringLiteral("ghost")));
  EXPECT_TRUE(_received.empty());
  EXPECT_TRUE(_receiver.incoming().empty());
  // The folder is created by an offer, so stray messages alone must not leave one behind.
  EXPECT_FALSE(QDir(_downloads).exists());
}

TEST_F(FileReceiverTest, CancelDeletesThePartialFile) {
  offer(QStringLiteral("id"), QStringLiteral("big.iso"), 100);
  chunk(QStringLiteral("id"), 0, "partial");
  // The partial file already carries its final name while it is being received, which is why a
  // transfer that ends early has to delete it.
  ASSERT_TRUE(QFile::exists(inDownloads(QStringLiteral("big.iso"))));
  _receiver.handle(FileMessage::cancel(QStringLiteral("id")));

  EXPECT_FALSE(QFile::exists(inDownloads(QStringLiteral("big.iso"))));
  EXPECT_TRUE(_receiver.incoming().empty());
  // A late complete finds no open transfer, so it must neither report the file nor throw.
  complete(QStringLiteral("id"));
  EXPECT_TRUE(_received.empty());
}

TEST_F(FileReceiverTest, SessionEndClosesOpenTransfersAndDeletesTheirFiles) {
  offer(QStringLiteral("done"), QStringLiteral("done.txt"));
  complete(QStringLiteral("done"));
  offer(QStringLiteral("open"), QStringLiteral("open.txt"), 8);
  chunk(QStringLiteral("open"), 0, "half");

  // Only open transfers are affected; a file that was completed earlier is no longer the
  // receiver's to delete.
  _receiver.cancelAll();

  EXPECT_TRUE(_receiver.incoming().empty());
  EXPECT_EQ(files(), QStringList{QStringLiteral("done.txt")});
  chunk(QStringLiteral("open"), 1, "late");  // the host did not notice: ignored
  complete(QStringLiteral("open"));
  EXPECT_EQ(files(), QStringList{QStringLiteral("done.txt")});
  EXPECT_EQ(_received.size(), 1u);
}

TEST_F(FileReceiverTest, RepeatedOfferIdReplacesTheEarlierPartialFile) {
  offer(QStringLiteral("id"), QStringLiteral("first.txt"), 3);
  chunk(QStringLiteral("id"), 0, "old");
  offer(QStringLiteral("id"), QStringLiteral("second.txt"), 3);
  // The new transfer starts again at sequence 0. Had the old state survived, this chunk would
  // count as a repeat and fail.
  chunk(QStringLiteral("id"), 0, "new");
  complete(QStringLiteral("id"));
  EXPECT_EQ(files(), QStringList{QStringLiteral("second.txt")});
  EXPECT_EQ(readAll(inDownloads(QStringLiteral("second.txt"))), "new");
}

TEST_F(FileReceiverTest, OfferThatCannotBeStoredRegistersNothing) {
  {
    QFile blocker(_downloads);  // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  // A folder that cannot be made surfaces as an exception from the offer itself, and no transfer
  // may stay registered for the chunks that follow.
  EXPECT_THROW(offer(QStringLiteral("id"), QStringLiteral("x.txt")), std::runtime_error);
  EXPECT_TRUE(_receiver.incoming().empty());
  chunk(QStringLiteral("id"), 0, "ignored");
  complete(QStringLiteral("id"));
  EXPECT_TRUE(_received.empty());
}

#ifdef Q_OS_UNIX
// A disk that fills up mid-transfer, played by a file size limit on this process.
TEST_F(FileReceiverTest, WriteFailureDropsTheTransferAndItsPartialFile) {
  QV_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  std::vector<QString> failed;
  // The callback gets the file name first; the second argument is left unused here.
  _receiver.onFailed = [&failed](QString fileName, QString) { failed.push_back(fileName); };
  offer(QStringLiteral("id"), QStringLiteral("huge.bin"), 1000000);
  chunk(QStringLiteral("id"), 0, QByteArray(1000, 'x'));
  {
    // The limit object lives only for this one chunk. 1000 bytes are stored already, so 65536 more
    // cannot fit under 4096, while the offered 1000000 keeps the size check from failing first.
    test::FileSizeLimit limit(4096);
    EXPECT_THROW(chunk(QStringLiteral("id"), 1, QByteArray(65536, 'y')), std::runtime_error);
  }
  EXPECT_EQ(failed, std::vector<QString>{QStringLiteral("huge.bin")});
  EXPECT_FALSE(QFile::exists(inDownloads(QStringLiteral("huge.bin"))));
  EXPECT_TRUE(_receiver.incoming().empty());
  complete(QStringLiteral("id"));
  EXPECT_TRUE(_received.empty());
}
#endif

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// What the host sends does not add up: the transfer fails, its partial file goes, nothing is
// reported as received.
TEST_F(FileReceiverTest, ChunksThatDoNotAddUpFailTheTransfer) {
  struct Case {
    const char* name;
    int64_t offered;
    std::vector<std::pair<uint32_t, QByteArray>> chunks;
    // True when the chunks themselves look fine and the fault shows only at the end. In the last
    // case 4 of 10 bytes came, which could still have been followed by more.
    bool failsAtComplete;
  };
  const Case cases[] = {
      {"a missing chunk (a gap)", 6, {{0, "AB"}, {2, "EF"}}, false},
      {"a repeated chunk", 6, {{0, "AB"}, {0, "AB"}}, false},
      {"a step back", 6, {{0, "AB"}, {1, "CD"}, {0, "EF"}}, false},
      {"out of order from the start", 6, {{1, "CD"}}, false},
      {"more bytes than offered", 3, {{0, "AB"}, {1, "CD"}}, false},
      {"fewer bytes than offered", 10, {{0, "AB"}, {1, "CD"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QString> failed;
    // Set anew for each case, because the callback refers to the failed list of the current pass,
    // which is gone once that pass ends.
    _receiver.onFailed = [&failed](QString fileName, QString) { failed.push_back(fileName); };
    _received.clear();
    // Every case reuses the same id and name. A file left behind by an earlier case would push
    // this one to a numbered name, and the check on the reported name would fail.
    offer(QStringLiteral("t"), QStringLiteral("f.bin"), c.offered);
    bool threw = false;
    for (const auto& [seq, data] : c.chunks) {
      try {
        // With 3 bytes offered, "AB" brings the total to 2 and "CD" would bring it to 4, so the
        // second chunk is the one that throws.
        chunk(QStringLiteral("t"), seq, data);
      } catch (const std::runtime_error&) {
        threw = true;
        break;
      }
    }
    EXPECT_EQ(threw, !c.failsAtComplete);
    if (c.failsAtComplete) {
      EXPECT_THROW(complete(QStringLiteral("t")), std::runtime_error);
    } else {
      complete(QStringLiteral("t"));  // a complete after the failure finds nothing
    }
    // Exactly one report is expected, so the complete sent after a failed chunk must not announce
    // the failure again.
    EXPECT_EQ(failed, std::vector<QString>{QStringLiteral("f.bin")});
    EXPECT_TRUE(_received.empty());
    EXPECT_TRUE(files().isEmpty());
    EXPECT_TRUE(_receiver.incoming().empty());
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(FileReceiverTest, PercentSignsInNamesStayAsTheyAreInNumberedNames) {
  // QString::arg treats "%1" as a place to fill in, so a name put through it carelessly would have
  // its own "%1" replaced by the number.
  offer(QStringLiteral("t1"), QStringLiteral("50%1 off.txt"));
  offer(QStringLiteral("t2"), QStringLiteral("50%1 off.txt"));
  EXPECT_EQ(_receiver.incoming().at(QStringLiteral("t2")).fileName, QStringLiteral("50%1 off (1).txt"));
}

TEST_F(FileReceiverTest, NamesTooLongForTheFileSystemAreShortenedKeepingTheExtension) {
  const QString stem = QString(200, QChar(0x0641));  // 400 bytes of UTF-8
  offer(QStringLiteral("t1"), stem + QStringLiteral(".pdf"));
  offer(QStringLiteral("t2"), stem + QStringLiteral(".pdf"));
  const QString first = _receiver.incoming().at(QStringLiteral("t1")).fileName;
  const QString second = _receiver.incoming().at(QStringLiteral("t2")).fileName;
  EXPECT_TRUE(first.endsWith(QStringLiteral(".pdf")));
  // The extension takes 4 bytes and 125 letters take 250, which makes 254. One more letter would
  // give 256, over the 255 allowed, and half a letter would not be valid UTF-8.
  EXPECT_EQ(first.toUtf8().size(), 254);  // ".pdf" and as many whole two-byte letters as fit
  EXPECT_TRUE(second.endsWith(QStringLiteral(" (1).pdf")));
  // " (1).pdf" takes 8 bytes, so the stem has to be cut further than in the first name; adding the
  // number after shortening would go over the limit.
  EXPECT_LE(second.toUtf8().size(), 255);
  EXPECT_EQ(files().size(), 2);
}

TEST_F(FileReceiverTest, OpenTransfersAndOfferedSizesAreBounded) {
  std::vector<QString> failures;
  _receiver.onFailed = [&](QString name, QString) { failures.push_back(name); };
  for (int i = 0; i < 40; ++i) offer(QStringLiteral("t%1").arg(i), QStringLiteral("f%1.bin").arg(i), 10);
  // Offers 0 to 31 are open and 32 to 39 refused. Those eight do not show up in failures below,
  // unlike offers refused for their size.
  EXPECT_EQ(_receiver.incoming().size(), 32u);  // the rest refused, nothing opened for them
  EXPECT_EQ(files().size(), 32);
  EXPECT_FALSE(_receiver.incoming().contains(QStringLiteral("t32")));
  EXPECT_THROW(complete(QStringLiteral("t0")), std::runtime_error);  // no bytes came: fails, frees its place
  // Fills the place that t0 gave up, so 32 transfers are open again.
  offer(QStringLiteral("late"), QStringLiteral("late.bin"));
  EXPECT_TRUE(_receiver.incoming().contains(QStringLiteral("late")));

  // More than the disk has free, or a negative size: refused and reported.
  _receiver.cancelAll();
  // The open transfers were cancelled first, so this refusal can only come from the size and not
  // from the count.
  offer(QStringLiteral("huge"), QStringLiteral("huge.iso"), int64_t{1} << 62);
  offer(QStringLiteral("negative"), QStringLiteral("neg.bin"), -5);
  EXPECT_TRUE(_receiver.incoming().empty());
  EXPECT_EQ(failures, (std::vector<QString>{QStringLiteral("f0.bin"), QStringLiteral("huge.iso"), QStringLiteral("neg.bin")}));
}

TEST_F(FileReceiverTest, OpenTransfersTogetherPromiseNoMoreThanTheFreeSpaceLessTheReserve) {
  std::vector<QString> failures;
  _receiver.onFailed = [&](QString name, QString) { failures.push_back(name); };
  // A fixed answer that does not shrink as bytes are written. After the reserve is taken off, 1000
  // bytes remain for all open transfers together.
  _receiver.freeSpace = [](const QString&) { return FileReceiver::kDiskReserve + 1000; };
  const auto open = [this](const char* id) { return _receiver.incoming().contains(QString::fromLatin1(id)); };

  // Each offer fits the free space alone; the second does not fit beside the first.
  offer(QStringLiteral("a"), QStringLiteral("a.bin"), 600);
  // 600 promised to the first and 600 more would make 1200, over the 1000 available.
  offer(QStringLiteral("b"), QStringLiteral("b.bin"), 600);
  EXPECT_TRUE(open("a"));
  EXPECT_FALSE(open("b"));
  chunk(QStringLiteral("a"), 0, QByteArray(300, 'x'));
  // 600 offered less 300 written leaves 300. Counting written bytes as well would charge them
  // twice on a real disk, where they already reduce the free space.
  EXPECT_EQ(_receiver.promisedBytes(), 300);  // what is written is no longer promised

  // Completed, cancelled or failed, a transfer's promise is given back.
  chunk(QStringLiteral("a"), 1, QByteArray(300, 'x'));
  complete(QStringLiteral("a"));
  offer(QStringLiteral("c"), QStringLiteral("c.bin"), 600);
  EXPECT_TRUE(open("c"));
  _receiver.handle(FileMessage::cancel(QStringLiteral("c")));
  offer(QStringLiteral("d"), QStringLiteral("d.bin"), 600);
  EXPECT_TRUE(open("d"));
  // Sequence 5 arrives where 0 is due, which fails the transfer and has to release its 600 bytes.
  EXPECT_THROW(chunk(QStringLiteral("d"), 5, QByteArray(1, 'x')), std::runtime_error);
  // Takes the full 1000, so it fits only if nothing of the earlier promises is left, and a promise
  // equal to the free room is accepted.
  offer(QStringLiteral("e"), QStringLiteral("e.bin"), 1000);
  EXPECT_TRUE(open("e"));
  // A cancel from the host is not a failure, so c is missing from the list.
  EXPECT_EQ(failures, (std::vector<QString>{QStringLiteral("b.bin"), QStringLiteral("d.bin")}));

  // With no room left, an empty file still arrives.
  offer(QStringLiteral("f"), QStringLiteral("f.bin"), 1);
  // The room is used up by e, so a single byte more is refused, while 0 bytes add nothing to the
  // promise.
  offer(QStringLiteral("g"), QStringLiteral("g.txt"), 0);
  EXPECT_FALSE(open("f"));
  EXPECT_TRUE(open("g"));
}

}  // namespace
}  // namespace qv
