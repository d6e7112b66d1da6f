/*
 * Tests three widgets of the session screen without a controller: the chat button with its count,
 * the chat drawer and the dialog that asks for a file path. The drawer builds a panel when it
 * opens and drops it when it closes, so typed text lives only as long as one opening. The dialog
 * blocks its caller in an event loop of its own, so its answer is queued before it is shown and
 * runs from inside that loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "features/ui/chat_button.h"
#include "features/ui/chat_drawer.h"
#include "features/ui/send_file_dialog.h"

namespace qv {
namespace {

// No id and no name: a message from the customer.
ChatMessage customer(const QString& text) { return ChatMessage{std::nullopt, std::nullopt, text}; }

TEST(ChatButtonTest, BadgeCountsEveryMessageAndHidesAtZero) {
  ChatButton button;
  button.resize(40, 40);
  button.show();
  EXPECT_EQ(button.toolTip(), QStringLiteral("گفتگو با مشتری"));
  EXPECT_FALSE(button.badge()->isVisible());
  button.setCount(3);
  EXPECT_TRUE(button.badge()->isVisible());
  EXPECT_EQ(button.badge()->text(), QStringLiteral("3"));
  // Going back to zero must hide a badge that was already shown, not leave a "0" on it.
  button.setCount(0);
  EXPECT_FALSE(button.badge()->isVisible());
}

TEST(ChatDrawerTest, OpensAtTheEndEdgeAndClosesOnAClickOutside) {
  QApplication::setLayoutDirection(Qt::RightToLeft);
  QWidget page;
  page.resize(900, 600);
  ChatDrawer drawer([](const QString&) {}, &page);
  page.show();
  int closings = 0;
  QObject::connect(&drawer, &ChatDrawer::closed, [&closings] { ++closings; });

  drawer.open({customer(QStringLiteral("سلام"))});
  ASSERT_TRUE(drawer.isOpen());
  // In right-to-left the end edge is the left one, so the panel starts at x = 0 and takes the
  // page's full height of 600.
  EXPECT_EQ(drawer.panel()->geometry(), QRect(0, 0, ChatDrawer::kWidth, 600));
  drawer.panel()->input()->setText(QStringLiteral("half typed"));
  // Even the empty list passed here does not replace the open panel, so a half-typed answer
  // survives.
  drawer.open({});  // already open: the same panel stays
  EXPECT_EQ(drawer.panel()->input()->text(), QStringLiteral("half typed"));

  drawer.setMessages({customer(QStringLiteral("سلام")), customer(QStringLiteral("دوباره"))});
  EXPECT_EQ(drawer.panel()->bubbles().size(), 2);

  // The click goes to the drawer widget itself with a position over the panel, so the drawer has
  // to compare that point with the panel's area.
  QTest::mouseClick(&drawer, Qt::LeftButton, {}, QPoint(100, 300));  // on the panel: stays open
  EXPECT_TRUE(drawer.isOpen());
  QTest::mouseClick(&drawer, Qt::LeftButton, {}, QPoint(700, 300));  // on the scrim
  EXPECT_FALSE(drawer.isOpen());
  EXPECT_FALSE(drawer.isVisible());
  // Counts the signal as well as the state: one close must give exactly one notice.
  EXPECT_EQ(closings, 1);

  drawer.open({});
  EXPECT_TRUE(drawer.panel()->input()->text().isEmpty());  // the typed text went with the panel
  // Escape is pressed in the text field, so the key must close the drawer even while the field has
  // the focus.
  QTest::keyClick(drawer.panel()->input(), Qt::Key_Escape);
  EXPECT_FALSE(drawer.isOpen());
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Answers the modal dialog from inside its own event loop.
std::optional<QString> askAnd(std::function<void(SendFileDialog*)> answer) {
  // The timer is queued before ask() blocks, so it fires once the dialog's own loop runs. Queued
  // afterwards, it would never get its turn while the dialog is open.
  QTimer::singleShot(0, [answer] {
    auto* dialog = qobject_cast<SendFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("ارسال فایل به مشتری"));
    // The path field has the focus from the start, so the user can type at once.
    EXPECT_EQ(dialog->focusWidget(), dialog->pathField());
    answer(dialog);
  });
  QWidget page;
  page.show();
  return SendFileDialog::ask(&page);
}

TEST(SendFileDialogTest, ReturnsThePathOnlyWhenSent) {
  // The path comes back exactly as typed, outer spaces included; trimming is left to the caller.
  EXPECT_EQ(askAnd([](SendFileDialog* d) {
              QTest::keyClicks(d->pathField(), QStringLiteral("  /tmp/report.pdf "));
              QTest::mouseClick(d->sendButton(), Qt::LeftButton);
            }),
            QStringLiteral("  /tmp/report.pdf "));
  EXPECT_EQ(askAnd([](SendFileDialog* d) {
              QTest::keyClicks(d->pathField(), QStringLiteral("/tmp/a.txt"));
              QTest::keyClick(d->pathField(), Qt::Key_Return);
            }),
            QStringLiteral("/tmp/a.txt"));
  EXPECT_EQ(askAnd([](SendFileDialog* d) {
              QTest::keyClicks(d->pathField(), QStringLiteral("/tmp/a.txt"));
              QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
            }),
            std::nullopt);
  // Escape counts as cancel and gives nullopt. Sending an empty field gives an empty string
  // instead, so a caller can tell the two apart.
  EXPECT_EQ(askAnd([](SendFileDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }), std::nullopt);
  EXPECT_EQ(askAnd([](SendFileDialog* d) { QTest::mouseClick(d->sendButton(), Qt::LeftButton); }), QString());
}

}  // namespace
}  // namespace qv
