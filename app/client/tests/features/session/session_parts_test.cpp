#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "features/chat/session_chat.h"
#include "features/session/key_frame_requests.h"

using namespace qv;
using namespace std::chrono_literals;

TEST(SessionChat, KeepsTheNewestCountsAllAndCutsLongMessages) {
  SessionChat chat([](const QString&) {});
  QSignalSpy changed(&chat, &SessionChat::changed);
  chat.receive(Json{{"message", std::string(SessionChat::kMaxMessageLength + 10, 'w')}});
  EXPECT_EQ(chat.messages().first().text, QString(SessionChat::kMaxMessageLength, QLatin1Char('w')) + QChar(0x2026));
  const std::string exact(SessionChat::kMaxMessageLength, 'x');
  chat.receive(Json{{"message", exact}});
  EXPECT_EQ(chat.messages().last().text.size(), SessionChat::kMaxMessageLength);  // at the bound: whole

  for (int i = 0; i < SessionChat::kMaxMessages + 8; ++i) {
    chat.receive(Json{{"message", std::to_string(i)}});
  }
  EXPECT_EQ(chat.received(), SessionChat::kMaxMessages + 10);
  ASSERT_EQ(chat.messages().size(), SessionChat::kMaxMessages);
  EXPECT_EQ(chat.messages().first().text, "8");  // the oldest ten went
  EXPECT_EQ(chat.messages().last().text, QString::number(SessionChat::kMaxMessages + 7));
  EXPECT_EQ(changed.count(), SessionChat::kMaxMessages + 10);

  chat.clear();
  EXPECT_TRUE(chat.messages().isEmpty());
  EXPECT_EQ(chat.received(), 0);
  chat.clear();  // nothing kept: no change to tell
  EXPECT_EQ(changed.count(), SessionChat::kMaxMessages + 11);
}

TEST(SessionChat, SendsTrimmedTextAndNothingForWhiteSpace) {
  QStringList sent;
  SessionChat chat([&](const QString& text) { sent.append(text); });
  chat.send(QStringLiteral("   \n\t"));
  chat.send(QString());
  chat.send(QStringLiteral("  سلام hello \n"));
  EXPECT_EQ(sent, QStringList{QStringLiteral("سلام hello")});
  EXPECT_TRUE(chat.messages().isEmpty());  // the server echoes it back; nothing is kept before
}

TEST(KeyFrameRequests, AsksInTheIntervalBecomeOneAtItsEnd) {
  int sent = 0;
  KeyFrameRequests requests([&] { ++sent; }, 100ms);
  requests.request();
  EXPECT_EQ(sent, 1);  // the first goes at once
  requests.request();
  requests.request();
  requests.request();
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(requests.pending());
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent == 2; }, 2000));  // coalesced, not lost
  QTest::qWait(300);
  EXPECT_EQ(sent, 2);  // nothing more was asked
  requests.request();
  EXPECT_EQ(sent, 3);  // the interval has passed: at once again
}

TEST(KeyFrameRequests, ResetDropsAWaitingAskAndAQualityChangeCountsAsOne) {
  int sent = 0;
  KeyFrameRequests requests([&] { ++sent; }, 100ms);
  requests.request();
  requests.request();
  requests.reset();  // the session ended
  QTest::qWait(300);
  EXPECT_EQ(sent, 1);

  requests.noteSent();  // a change of quality made the host start one
  requests.request();
  EXPECT_EQ(sent, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent == 2; }, 2000));
}
