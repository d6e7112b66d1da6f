/*
 * Drives a ChatPanel through real key, mouse and resize events and checks what the user would see:
 * the placeholder, bubble sides and senders, wrapping, sending and scrolling. Messages enter
 * through the constructor or setMessages(), which rebuilds the bubbles from the list it is given.
 * Typed text leaves through the ChatSend callback, and the fixture records each text together with
 * what the field held at that moment. Tests that measure geometry or scrolling first show the
 * panel and wait for its window to be exposed, because the layout is not settled before that.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <vector>

#include "features/ui/chat_panel.h"

namespace qv {
namespace {


// With neither id nor name set, the panel labels the message "مشتری" and puts it at the right
// edge.
ChatMessage customer(const QString& text) { return ChatMessage{std::nullopt, std::nullopt, text}; }
// The id alone marks an operator's message; 7 is an arbitrary value. An empty name still gives an
// operator bubble, labelled "اپراتور".
ChatMessage fromOperator(const QString& name, const QString& text) { return ChatMessage{7, name, text}; }

// Layout direction is application-wide state. The constructor sets it before the test body builds
// a panel, and the destructor puts it back so that later tests in the same process start
// left-to-right.
class ChatPanelTest : public ::testing::Test {
 public:
  ChatPanelTest() { QApplication::setLayoutDirection(Qt::RightToLeft); }
  ~ChatPanelTest() override { QApplication::setLayoutDirection(Qt::LeftToRight); }

  // The callback captures the fixture, which outlives the panel local to each test body.
  ChatSend recorder() {
    return [this](const QString& text) {
      sent.push_back(text);
      // Reading the field inside the callback shows whether the panel cleared it before or after
      // handing the text over.
      fieldWhenSent.push_back(panelInput ? panelInput->text() : QString());
    };
  }

  std::vector<QString> sent;
  std::vector<QString> fieldWhenSent;
  // Stays null until a test sets it; until then the recorder stores an empty string for the field.
  QLineEdit* panelInput = nullptr;
};

TEST_F(ChatPanelTest, EmptyConversationShowsThePlaceholderAndNoList) {
  ChatPanel panel({}, recorder());
  panel.resize(320, 400);
  panel.show();
  auto* empty = panel.findChild<QLabel*>(QStringLiteral("chatEmpty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), QStringLiteral("پیامی نیست"));
  EXPECT_FALSE(panel.list()->isVisible());

  // The first message swaps the placeholder for the list in the same call, with no event loop turn
  // in between.
  panel.setMessages({customer(QStringLiteral("سلام"))});
  EXPECT_FALSE(empty->isVisible());
  EXPECT_TRUE(panel.list()->isVisible());
}

TEST_F(ChatPanelTest, BubblesStandAtAbsoluteEdgesWithTheirSender) {
  ChatPanel panel({customer(QStringLiteral("سلام، فایل report.pdf را ۲ بار فرستادم")),
                   fromOperator(QString(), QStringLiteral("<b>ok</b> 123")),
                   fromOperator(QStringLiteral("sara"), QStringLiteral("hi"))},
                  recorder());
  panel.resize(360, 500);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));

  const QList<Bubble*> bubbles = panel.bubbles();
  ASSERT_EQ(bubbles.size(), 3);
  struct Expect {
    const char* sender;
    bool atLeft;
  };
  // Expected in message order: no id, id without a name, id with a name. The edges are absolute,
  // so the right-to-left layout must not mirror them.
  const Expect expected[] = {{"مشتری", false}, {"اپراتور", true}, {"sara", true}};
  for (int i = 0; i < 3; ++i) {
    Bubble* bubble = bubbles[i];
    auto* sender = bubble->findChild<QLabel*>(QStringLiteral("bubbleSender"));
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->text(), QString::fromUtf8(expected[i].sender));
    const QWidget* row = bubble->parentWidget();
    if (expected[i].atLeft) {
      // QRect::right() is left + width - 1, so a bubble touching the right edge of a row 300 wide
      // has right() == 299. The second check in each branch proves that the bubble does not simply
      // fill the row.
      EXPECT_EQ(bubble->geometry().left(), 0) << i;
      EXPECT_LT(bubble->geometry().right(), row->width() - 1) << i;
    } else {
      EXPECT_EQ(bubble->geometry().right(), row->width() - 1) << i;
      EXPECT_GT(bubble->geometry().left(), 0) << i;
    }
    EXPECT_LE(bubble->width(), Bubble::kMaxWidth);
  }
  // Outside text stays text.
  auto* text = bubbles[1]->findChild<QLabel*>(QStringLiteral("bubbleText"));
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_EQ(text->text(), QStringLiteral("<b>ok</b> 123"));
  panel.grab().save(qEnvironmentVariable("QV_TEST_ARTIFACTS", QStringLiteral(".")) + QStringLiteral("/chat_panel.png"));
}

TEST_F(ChatPanelTest, LongWordWrapsInsideTheBubble) {
  // A file name without spaces offers no ordinary break point, so plain word wrap could not split
  // it.
  const QString path = QStringLiteral("QuorvanSupportToolSetupVersion2026December15Build1234FinalRelease.exe");
  ChatPanel panel({customer(QStringLiteral("فایل: ") + path)}, recorder());
  panel.resize(360, 500);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  Bubble* bubble = panel.bubbles().value(0);
  ASSERT_NE(bubble, nullptr);
  auto* text = bubble->findChild<QLabel*>(QStringLiteral("bubbleText"));
  EXPECT_LE(bubble->width(), Bubble::kMaxWidth);
  EXPECT_LE(text->geometry().right(), bubble->width());
  // Wrapped onto more than one line, with room for all of it.
  EXPECT_GE(text->height(), 2 * text->fontMetrics().height());
  // The height needed at the current width must fit in the label's real height, otherwise the last
  // line would be cut off.
  EXPECT_LE(text->heightForWidth(text->width()), text->height());
  // Zero-width spaces (U+200B) may be present in the label as break points. With them removed, the
  // text must equal the input exactly.
  EXPECT_EQ(QString(text->text()).remove(QChar(0x200b)), QStringLiteral("فایل: ") + path);
}

TEST_F(ChatPanelTest, SendTrimsClearsTheFieldFirstAndSkipsBlankText) {
  ChatPanel panel({}, recorder());
  panelInput = panel.input();

  // Blank text is not sent, and it also stays in the field as typed.
  panel.input()->setText(QStringLiteral("   "));
  QTest::keyClick(panel.input(), Qt::Key_Return);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(panel.input()->text(), QStringLiteral("   "));

  // Outer spaces are cut while the inner ones stay. The first send uses the button, the second the
  // Return key, so both ways are covered.
  panel.input()->setText(QStringLiteral("  سلام hello 42  "));
  QTest::mouseClick(panel.findChild<QToolButton*>(QStringLiteral("chatSend")), Qt::LeftButton);
  panel.input()->setText(QStringLiteral("second"));
  QTest::keyClick(panel.input(), Qt::Key_Return);

  EXPECT_EQ(sent, (std::vector<QString>{QStringLiteral("سلام hello 42"), QStringLiteral("second")}));
  // Two empty strings mean that the field was already cleared when each callback ran.
  EXPECT_EQ(fieldWhenSent, (std::vector<QString>{QString(), QString()}));
  // Sending adds nothing by itself: messages come from the controller's list.
  EXPECT_TRUE(panel.bubbles().isEmpty());
}

TEST_F(ChatPanelTest, EveryNewArgumentGlidesToTheNewestMessage) {
  QList<ChatMessage> messages;
  for (int i = 0; i < 30; ++i) {
    // Odd indexes are the customer's and even ones the operator's; thirty messages are enough to
    // overflow a panel 300 high.
    messages.append(i % 2 ? customer(QStringLiteral("پیام %1").arg(i)) : fromOperator(QStringLiteral("op"), QString::number(i)));
  }
  ChatPanel panel(messages, recorder());
  panel.resize(320, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  QScrollBar* bar = panel.list()->verticalScrollBar();
  // Gives a scroll the time to start, so that the zero below means the list really stayed at the
  // top.
  QTest::qWait(50);
  EXPECT_EQ(bar->value(), 0);  // first opening starts at the top
  ASSERT_GT(bar->maximum(), 0);

  panel.setMessages(messages);  // a rebuild without a new message
  // The move is animated, so the test polls for up to two seconds instead of reading the value at
  // once.
  EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->value() == bar->maximum(); }, 2000));

  messages.append(customer(QStringLiteral("آخرین")));
  panel.setMessages(messages);
  EXPECT_EQ(panel.bubbles().size(), 31);
  // The maximum is checked too, because during a rebuild value and maximum could both be 0 and
  // look like the end.
  EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 2000));
}

}  // namespace
}  // namespace qv
