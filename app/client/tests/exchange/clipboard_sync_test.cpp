/*
 * Exercises the two-way clipboard sync against a fake clipboard held in a string, and once against
 * the real system clipboard. Local text goes in through the read callback and comes out in a list
 * of sent texts; host text enters through applyRemote and comes out through the write callback.
 * Most tests call _poll by hand, so each step is deterministic; one runs the timer. The polls and
 * the remote calls share the last seen and last remote texts, so their order decides each result.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "features/file_transfer/clipboard_sync.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The operator's clipboard as the sync sees it, and what went to the host.
class ClipboardSyncTest : public ::testing::Test {
 protected:
  ClipboardSyncTest() : sync(options()) {
    sync.onLocalChange = [this](const ClipboardData& data) { sent.push_back(data.text); };
  }

  ClipboardSyncOptions options() {
    ClipboardSyncOptions o;
    o.pollInterval = 10ms;
    o.readText = [this] {
      // Each throw uses up one count, so a value of 2 makes exactly the next two reads fail.
      if (failReads > 0) {
        --failReads;
        throw std::runtime_error("clipboard busy");
      }
      return clipboard;
    };
    o.writeText = [this](const QString& text) {
      clipboard = text;
      ++writes;
    };
    return o;
  }

  void remote(const QString& text) { sync.applyRemote(ClipboardData{ClipboardContentType::text, text}); }

  QString clipboard;
  int writes = 0;
  int failReads = 0;
  std::vector<QString> sent;
  // Declared last, so it is built after the members its callbacks capture through this, and
  // destroyed before them.
  ClipboardSync sync;
};

TEST_F(ClipboardSyncTest, FirstPollSendsWhatWasCopiedBeforeTheSession) {
  clipboard = QStringLiteral("copied earlier");
  sync._poll();
  sync._poll();
  EXPECT_EQ(sent, std::vector<QString>{QStringLiteral("copied earlier")});
  EXPECT_EQ(sync.lastSeen(), QStringLiteral("copied earlier"));
}

TEST_F(ClipboardSyncTest, RemoteTextIsWrittenAndNotSentBack) {
  remote(QStringLiteral("from host"));
  EXPECT_EQ(clipboard, QStringLiteral("from host"));
  sync._poll();
  EXPECT_TRUE(sent.empty());

  // The operator copies something else, then exactly the host's last text again.
  clipboard = QStringLiteral("mine");
  // "mine" differs from the host's text and is sent. The next poll finds "from host" again, which
  // still matches the last remote text, so it is neither sent nor recorded as last seen.
  sync._poll();
  clipboard = QStringLiteral("from host");
  sync._poll();
  EXPECT_EQ(sent, std::vector<QString>{QStringLiteral("mine")});
  EXPECT_EQ(sync.lastSeen(), QStringLiteral("mine"));
}

TEST_F(ClipboardSyncTest, SameRemoteTextTwiceChangesTheClipboardOnce) {
  remote(QStringLiteral("same"));
  clipboard = QStringLiteral("operator copied");
  sync._poll();
  // The repeat is judged against the last remote text, not the clipboard's present content;
  // otherwise it would overwrite what the operator just copied.
  remote(QStringLiteral("same"));
  EXPECT_EQ(clipboard, QStringLiteral("operator copied"));
  EXPECT_EQ(writes, 1);
}

TEST_F(ClipboardSyncTest, EmptyClipboardNeverSends) {
  sync._poll();
  remote(QString());  // an empty message from the host empties the clipboard once
  EXPECT_EQ(writes, 1);
  remote(QString());
  EXPECT_EQ(writes, 1);
  sync._poll();
  EXPECT_TRUE(sent.empty());
}

TEST(ClipboardSyncWriteTest, FailedWriteLeavesTheStateForARetry) {
  int attempts = 0;
  QString written;
  ClipboardSyncOptions o;
  o.readText = [] { return QString(); };
  o.writeText = [&](const QString& text) {
    if (++attempts == 1) throw std::runtime_error("clipboard owned by another program");
    written = text;
  };
  ClipboardSync sync(o);
  const ClipboardData data{ClipboardContentType::text, QStringLiteral("from host")};
  // The remote text may be remembered only once the write has succeeded. Remembered earlier, it
  // would make the second call look like a duplicate, and attempts would stay at 1.
  EXPECT_THROW(sync.applyRemote(data), std::runtime_error);
  EXPECT_FALSE(sync.lastRemote().has_value());
  sync.applyRemote(data);  // the host's next identical text is not skipped
  EXPECT_EQ(written, QStringLiteral("from host"));
  EXPECT_EQ(attempts, 2);
}

TEST_F(ClipboardSyncTest, PollRunsOnItsTimerUntilStopped) {
  clipboard = QStringLiteral("one");
  sync.start();
  ASSERT_TRUE(QTest::qWaitFor([this] { return sent.size() == 1; }, 2000));

  // A failed read is reported and the next tick tries again.
  failReads = 2;
  clipboard = QStringLiteral("two");
  ASSERT_TRUE(QTest::qWaitFor([this] { return sent.size() == 2; }, 2000));
  // Zero shows that "two" went out only after both failed reads, so an exception does not end the
  // polling.
  EXPECT_EQ(failReads, 0);

  sync.stop();
  EXPECT_FALSE(sync.isRunning());
  clipboard = QStringLiteral("three");
  QTest::qWait(100);  // ten intervals
  EXPECT_EQ(sent.size(), 2u);

  // State carries over: a restart does not resend what was already sent.
  clipboard = QStringLiteral("two");
  // "three" was replaced while polling was stopped, so no poll read it and "two" is still the last
  // text seen.
  sync.start();
  QTest::qWait(50);
  EXPECT_EQ(sent.size(), 2u);
}

TEST(ClipboardSyncSystemTest, DefaultAccessUsesTheClipboardSelection) {
  QClipboard* system = QGuiApplication::clipboard();
  system->setText(QStringLiteral("probe"), QClipboard::Clipboard);
  if (system->text(QClipboard::Clipboard) != QStringLiteral("probe")) {
    GTEST_SKIP() << "this platform keeps no clipboard";
  }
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
