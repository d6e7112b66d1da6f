#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/storage/app_storage.h"
#include "features/file_transfer/clipboard_sync.h"
#include "features/file_transfer/session_transfers.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The operator's clipboard as the sync sees it, and what went to the host.
class ClipboardSyncTest : public ::testing::Test {
 protected:
  ClipboardSyncTest() : _sync(options()) {
    _sync.onLocalChange = [this](const ClipboardData& data) { _sent.push_back(data.text); };
  }

  // Both callbacks work on the fixture's own members, so a test plays the operator by assigning
  // _clipboard and sees the host's writes in the same string. _writes counts only writes made by
  // the sync, not those assignments.
  ClipboardSyncOptions options() {
    ClipboardSyncOptions o;
    o.pollInterval = 10ms;
    o.readText = [this] {
      // Each failing read uses up one count, so a test can ask for exactly that many failures
      // before reads work again.
      if (_failReads > 0) {
        --_failReads;
        throw std::runtime_error("clipboard busy");
      }
      return _clipboard;
    };
    o.writeText = [this](const QString& text) {
      _clipboard = text;
      ++_writes;
    };
    return o;
  }

  // Passes on applyRemote's answer, which the tests below expect to be true for text that was
  // taken and false for text refused by the size limit or the switch.
  bool remote(const QString& text) { return _sync.applyRemote(ClipboardData{ClipboardContentType::text, text}); }

  QString _clipboard;
  int _writes = 0;
  int _failReads = 0;
  std::vector<QString> _sent;
  // Declared last so that the members its callbacks reach through the captured pointer are built
  // before it and destroyed after it.
  ClipboardSync _sync;
};

TEST_F(ClipboardSyncTest, FirstPollSendsWhatWasCopiedBeforeTheSession) {
  _clipboard = QStringLiteral("copied earlier");
  _sync._poll();
  // The second poll finds the same text and must add nothing, which is why one entry is expected
  // after two polls.
  _sync._poll();
  EXPECT_EQ(_sent, std::vector<QString>{QStringLiteral("copied earlier")});
  EXPECT_EQ(_sync.lastSeen(), QStringLiteral("copied earlier"));
}

TEST_F(ClipboardSyncTest, RemoteTextIsWrittenAndNotSentBack) {
  remote(QStringLiteral("from host"));
  EXPECT_EQ(_clipboard, QStringLiteral("from host"));
  _sync._poll();
  EXPECT_TRUE(_sent.empty());

  // The operator copies something else, then exactly the host's last text again.
  _clipboard = QStringLiteral("mine");
  _sync._poll();
  _clipboard = QStringLiteral("from host");
  // The host's last text is still remembered although "mine" was sent in between, so this poll
  // neither sends it nor moves lastSeen away from "mine".
  _sync._poll();
  EXPECT_EQ(_sent, std::vector<QString>{QStringLiteral("mine")});
  EXPECT_EQ(_sync.lastSeen(), QStringLiteral("mine"));
}

TEST_F(ClipboardSyncTest, SameRemoteTextTwiceChangesTheClipboardOnce) {
  remote(QStringLiteral("same"));
  _clipboard = QStringLiteral("operator copied");
  _sync._poll();
  // The repeat is judged against the last text from the host, not against the clipboard. Comparing
  // with the clipboard would find a difference here and overwrite what the operator just copied.
  remote(QStringLiteral("same"));
  EXPECT_EQ(_clipboard, QStringLiteral("operator copied"));
  EXPECT_EQ(_writes, 1);
}

TEST_F(ClipboardSyncTest, EmptyClipboardNeverSends) {
  _sync._poll();
  remote(QString());  // an empty message from the host empties the clipboard once
  // The clipboard was already empty, yet the first empty message counts as a write, because no
  // host text had been remembered before it. The second one is then a repeat.
  EXPECT_EQ(_writes, 1);
  remote(QString());
  EXPECT_EQ(_writes, 1);
  _sync._poll();
  EXPECT_TRUE(_sent.empty());
}

TEST(ClipboardSyncWriteTest, FailedWriteLeavesTheStateForARetry) {
  int attempts = 0;
  QString written;
  ClipboardSyncOptions o;
  o.readText = [] { return QString(); };
  o.writeText = [&](const QString& text) {
    // Only the first attempt fails, before anything is stored, so attempts and written together
    // show which call got through.
    if (++attempts == 1) throw std::runtime_error("clipboard owned by another program");
    written = text;
  };
  ClipboardSync sync(o);
  const ClipboardData data{ClipboardContentType::text, QStringLiteral("from host")};
  EXPECT_THROW(sync.applyRemote(data), std::runtime_error);
  // The host text may be remembered only after the write succeeded. Remembering it earlier would
  // make the retry below look like a repeat and lose the text.
  EXPECT_FALSE(sync.lastRemote().has_value());
  sync.applyRemote(data);  // the host's next identical text is not skipped
  EXPECT_EQ(written, QStringLiteral("from host"));
  EXPECT_EQ(attempts, 2);
}

TEST_F(ClipboardSyncTest, PollRunsOnItsTimerUntilStopped) {
  _clipboard = QStringLiteral("one");
  _sync.start();
  // The wait runs the event loop, without which the sync's timer could not fire. It ends as soon
  // as the condition holds, so 2000 ms is only the upper bound.
  ASSERT_TRUE(QTest::qWaitFor([this] { return _sent.size() == 1; }, 2000));

  // A failed read is reported and the next tick tries again.
  _failReads = 2;
  _clipboard = QStringLiteral("two");
  ASSERT_TRUE(QTest::qWaitFor([this] { return _sent.size() == 2; }, 2000));
  // Zero here shows that two ticks met a throwing read and the timer still went on to a third,
  // which sent "two".
  EXPECT_EQ(_failReads, 0);

  _sync.stop();
  EXPECT_FALSE(_sync.isRunning());
  _clipboard = QStringLiteral("three");
  QTest::qWait(100);  // ten intervals
  EXPECT_EQ(_sent.size(), 2u);

  // State carries over: a restart does not resend what was already sent.
  _clipboard = QStringLiteral("two");
  // The clipboard holds the text sent last before the stop, so the restarted timer must find
  // nothing new in the several intervals that follow.
  _sync.start();
  QTest::qWait(50);
  EXPECT_EQ(_sent.size(), 2u);
}

// The warnings logged while it lives.
class LoggedWarnings {
 public:
  // Qt takes a plain function pointer as message handler, with no room for an object, so the log
  // has to be static. It is cleared here to keep warnings of an earlier instance out of the count.
  LoggedWarnings() : _previous(qInstallMessageHandler(&_record)) { lines().clear(); }
  ~LoggedWarnings() { qInstallMessageHandler(_previous); }
  static QStringList& lines() {
    static QStringList logged;
    return logged;
  }

 private:
  // Messages of other levels are dropped and nothing is passed on to the previous handler while
  // this one is installed.
  static void _record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) lines().append(text);
  }
  QtMessageHandler _previous;
};

TEST_F(ClipboardSyncTest, TextsOverTheLimitCrossNeitherWayAndAreLoggedOncePerDirectionAndSession) {
  LoggedWarnings warnings;
  const QString limit(ClipboardSync::kMaxTextBytes, QLatin1Char('a'));
  const QString over = limit + QLatin1Char('b');
  // Fewer characters than the limit, more UTF-8 bytes (two per Persian letter).
  const QString persianOver(ClipboardSync::kMaxTextBytes / 2 + 1, QChar(0x0633));
  _sync.start();
  for (const QString& text : {over, persianOver}) {
    _clipboard = text;
    _sync._poll();
  }
  EXPECT_TRUE(_sent.empty());
  EXPECT_FALSE(remote(over));
  EXPECT_FALSE(remote(persianOver));
  // The same text again, this time as encoded bytes, so the limit must hold on that path too.
  EXPECT_FALSE(_sync.applyRemoteMessage(ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, over})));
  EXPECT_EQ(_writes, 0);
  // Two outgoing and three incoming texts were refused, but each direction logs only its first: 1
  // + 1 = 2.
  EXPECT_EQ(warnings.lines().size(), 2) << warnings.lines().join(QLatin1Char('\n')).toStdString();

  // Up to the limit both ways; a new session logs again.
  _clipboard = limit;
  _sync._poll();
  EXPECT_EQ(_sent.size(), 1u);
  // Replacing the first letter keeps the size at exactly the limit but makes the text differ from
  // the one just sent, so it is really written.
  EXPECT_TRUE(remote(QStringLiteral("x") + limit.mid(1)));
  EXPECT_EQ(_writes, 1);
  _sync.stop();
  _sync.start();
  _clipboard = over + QLatin1Char('c');
  // The restart allowed one more warning for the outgoing direction, which brings the total from 2
  // to 3.
  _sync._poll();
  EXPECT_EQ(_sent.size(), 1u);
  EXPECT_EQ(warnings.lines().size(), 3);
}

TEST_F(ClipboardSyncTest, ControlCharactersFromTheHostAreDroppedAndLineBreaksKept) {
  // Each pair holds the host's text and what must end up on the clipboard. In the second one
  // "\r\n" becomes a single "\n", a lone "\r" becomes "\n" too, and the tab stays.
  const std::pair<QString, QString> cases[] = {
      // Escape sequences would end a terminal's bracketed paste and act.
      {QStringLiteral("echo hi\x1b[201~; rm -rf ~\r\n"), QStringLiteral("echo hi[201~; rm -rf ~\n")},
      {QStringLiteral("a\tb\r\nc\rd\ne"), QStringLiteral("a\tb\nc\nd\ne")},
      {QStringLiteral("bell\x07") + QChar(0) + QStringLiteral("\x7f\u009b\u0085end"), QStringLiteral("bellend")},
      // Letters joined by a zero-width non-joiner are text, not control.
      {QStringLiteral("می\u200cخواهم"), QStringLiteral("می\u200cخواهم")},
  };
  for (const auto& [fromHost, taken] : cases) {
    EXPECT_TRUE(remote(fromHost));
    EXPECT_EQ(_clipboard, taken) << fromHost.toStdString();
  }
  // What was written is the host's own text: it does not go back.
  _sync._poll();
  EXPECT_TRUE(_sent.empty());
}

TEST_F(ClipboardSyncTest, SwitchedOffNothingCrossesAndWhatWasCopiedMeanwhileStaysHere) {
  _sync.start();
  _sync.setEnabled(false);
  _clipboard = QStringLiteral("password copied while off");
  _sync._poll();
  EXPECT_FALSE(remote(QStringLiteral("from host")));
  EXPECT_FALSE(_sync.applyRemoteMessage(ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, QStringLiteral("more")})));
  EXPECT_TRUE(_sent.empty());
  EXPECT_EQ(_clipboard, QStringLiteral("password copied while off"));

  _sync.setEnabled(true);
  _sync._poll();
  // The poll after switching on must not send the text copied while off, although it was never
  // sent and is still on the clipboard.
  EXPECT_TRUE(_sent.empty());
  _clipboard = QStringLiteral("copied after");
  _sync._poll();
  EXPECT_EQ(_sent, std::vector<QString>{QStringLiteral("copied after")});
  EXPECT_TRUE(remote(QStringLiteral("from host")));
  EXPECT_EQ(_clipboard, QStringLiteral("from host"));
}

TEST(ClipboardChoiceTest, TheOperatorsChoiceHoldsForTheirNextSessionsAndNotForOthers) {
  QTemporaryDir dir;
  std::unique_ptr<AppStorage> storage = AppStorage::open(dir.path(), dir.path());
  std::optional<int64_t> signedIn = 7;
  QString clipboard = QStringLiteral("copied");
  std::vector<QString> relayed;
  SessionTransfersOptions o;
  o.downloadsFolder = dir.filePath(QStringLiteral("QuorvanDownloads"));
  o.clipboard.readText = [&] { return clipboard; };
  o.clipboard.writeText = [&](const QString& text) { clipboard = text; };
  SessionTransfers transfers(o);
  // The operator is asked for through a callback that reads signedIn by reference, so changing
  // that variable between sessions is enough to play another operator.
  transfers.keepChoicesIn(storage.get(), [&] { return signedIn; });
  const auto relay = [&](const QString& target, Json) {
    relayed.push_back(target);
    return true;
  };
  const QByteArray fromHost = ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, QStringLiteral("host")});

  transfers.start(QStringLiteral("S1"), relay);
  EXPECT_TRUE(transfers.clipboardSyncOn());  // on by default
  transfers.setClipboardSync(false);
  transfers.clipboard()->_poll();
  transfers._onClipboard(fromHost);
  EXPECT_TRUE(relayed.empty());
  EXPECT_EQ(clipboard, QStringLiteral("copied"));
  transfers.stop();
  // Kept in the settings file.
  EXPECT_EQ(AppStorage::open(dir.path(), dir.path())->getString(QStringLiteral("clipboardSync.7")),
            QStringLiteral("off"));

  transfers.start(QStringLiteral("S2"), relay);
  EXPECT_FALSE(transfers.clipboardSyncOn());
  transfers.clipboard()->_poll();
  EXPECT_TRUE(relayed.empty());
  transfers.stop();

  // Another operator at the same console has it on.
  signedIn = 8;
  // The stored "off" belongs to operator 7 alone, so operator 8 starts with the default.
  transfers.start(QStringLiteral("S3"), relay);
  EXPECT_TRUE(transfers.clipboardSyncOn());
  transfers.clipboard()->_poll();
  transfers._onClipboard(fromHost);
  EXPECT_EQ(relayed, std::vector<QString>{QStringLiteral("SendClipboard")});
  EXPECT_EQ(clipboard, QStringLiteral("host"));
  transfers.stop();
}

TEST(ClipboardSyncSystemTest, DefaultAccessUsesTheClipboardSelection) {
  QClipboard* system = QGuiApplication::clipboard();
  system->setText(QStringLiteral("probe"), QClipboard::Clipboard);
  // Reads the probe back because some platforms accept setText without keeping the text; the
  // checks below would then fail for reasons outside the sync.
  if (system->text(QClipboard::Clipboard) != QStringLiteral("probe")) {
    GTEST_SKIP() << "this platform keeps no clipboard";
  }
  // No options are given, so the sync has to use its built-in reading and writing, which the other
  // tests replace.
  ClipboardSync sync;
  std::vector<QString> sent;
  sync.onLocalChange = [&sent](const ClipboardData& data) { sent.push_back(data.text); };
  sync.applyRemote(ClipboardData{ClipboardContentType::text, QStringLiteral("سلام hello")});
  EXPECT_EQ(system->text(QClipboard::Clipboard), QStringLiteral("سلام hello"));
  system->setText(QStringLiteral("local"), QClipboard::Clipboard);
  sync._poll();
  EXPECT_EQ(sent, std::vector<QString>{QStringLiteral("local")});
}

}  // namespace
}  // namespace qv
