// Outside text reads in its own direction on the right-to-left screen: the rule, and what a chat
// bubble really draws.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>

#include "core/theme/text_direction.h"
#include "features/ui/chat_panel.h"
#include "main.h"

namespace qv {
namespace {

struct Case {
  const char* name;
  const char* text;
  Qt::LayoutDirection expected;
  bool directionMatters;  // the wrong direction would draw the glyphs in another order
};

const Case kCases[] = {
    {"english question", "hello?", Qt::LeftToRight, true},
    {"persian question", "سلام؟", Qt::RightToLeft, false},  // U+061F is a strong letter itself
    {"persian exclamation", "سلام!", Qt::RightToLeft, true},
    {"persian with english and digits", "سلام، فایل report.pdf را ۲ بار فرستادم", Qt::RightToLeft, true},
    {"english with persian", "file گزارش.pdf is ready!", Qt::LeftToRight, true},
    {"digits before persian", "42 فایل", Qt::RightToLeft, true},
    {"digits before english", "3 files sent.", Qt::LeftToRight, true},
    {"isolated english first", "\u2066OK\u2069 باشد", Qt::RightToLeft, true},
    {"digits only", "1234", Qt::RightToLeft, false},
    {"punctuation only", "?!", Qt::RightToLeft, true},
    {"empty", "", Qt::RightToLeft, false},
};

class TextDirectionTest : public ::testing::TestWithParam<Case> {
 protected:
  TextDirectionTest() {
    // The console's style sheet is what makes a label draw in its own layout direction (Qt's
    // plain style would guess from the text), so the bubbles are drawn under it, as in the app.
    QuorvanClientApp::applyApplicationSettings();
    QApplication::setLayoutDirection(Qt::RightToLeft);
  }
  ~TextDirectionTest() override { QApplication::setLayoutDirection(Qt::LeftToRight); }
};

TEST_P(TextDirectionTest, TheFirstStrongLetterDecides) {
  const Case& c = GetParam();
  EXPECT_EQ(paragraphDirection(QString::fromUtf8(c.text), Qt::RightToLeft), c.expected);
  // Without a strong letter the screen's direction stands.
  const Qt::LayoutDirection onLtrScreen = paragraphDirection(QString::fromUtf8(c.text), Qt::LeftToRight);
  if (QString::fromUtf8(c.text).contains(QRegularExpression(QStringLiteral("\\p{L}")))) {
      EXPECT_EQ(onLtrScreen, c.expected);
  } else {
    EXPECT_EQ(onLtrScreen, Qt::LeftToRight);
  }
}

// What a label draws, on white.
QImage drawing(QLabel* label) {
  QImage image(label->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  label->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The label's text drawn by hand as the label would, but in a paragraph direction named here.
QImage drawnAs(QLabel* like, const QString& text, Qt::LayoutDirection direction) {
  QImage image(like->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setLayoutDirection(direction);
  painter.setFont(QFont(like->font(), like));
  painter.setPen(like->palette().color(QPalette::WindowText));
  const int flags = static_cast<int>(like->alignment()) | (like->wordWrap() ? Qt::TextWordWrap : 0);
  painter.drawText(like->contentsRect(), flags, text);
  return image;
}

TEST_P(TextDirectionTest, AChatBubbleDrawsTheGlyphsInTheTextsOwnOrderAtTheScreensStartEdge) {
  const Case& c = GetParam();
  const QString text = QString::fromUtf8(c.text);
  ChatPanel panel({ChatMessage{std::nullopt, std::nullopt, text}}, [](QString) -> QCoro::Task<> { co_return; });
  panel.resize(360, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  ASSERT_EQ(panel.bubbles().size(), 1);
  auto* label = panel.bubbles()[0]->findChild<QLabel*>(QStringLiteral("bubbleText"));
  ASSERT_NE(label, nullptr);
  // Only a text without a strong letter gets the invisible mark of the screen's direction.
  EXPECT_EQ(QString(label->text()).remove(QChar(0x200f)), text);
  // At the right edge, the start of the right-to-left screen, whatever the text's direction.
  EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight | Qt::AlignAbsolute);

  const QImage drawn = drawing(label);
  if (qEnvironmentVariableIsSet("QV_BIDI_DEBUG")) {
    drawn.save(QStringLiteral("/tmp/bidi_drawn_%1.png").arg(QString::fromLatin1(c.name).replace(u' ', u'_')));
    drawnAs(label, label->text(), c.expected == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight)
        .save(QStringLiteral("/tmp/bidi_other_%1.png").arg(QString::fromLatin1(c.name).replace(u' ', u'_')));
  }
  EXPECT_EQ(drawn, drawnAs(label, label->text(), c.expected));
  if (c.directionMatters) {
    // The check can tell: the other direction draws something else ("?hello").
    EXPECT_NE(drawn, drawnAs(label, label->text(), c.expected == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight));
  }

  const QString dir = qEnvironmentVariable("QV_TEST_ARTIFACTS");
  if (!dir.isEmpty() && QDir().mkpath(dir)) {
    panel.grab().save(QDir(dir).filePath(QStringLiteral("bidi_%1.png").arg(QString::fromLatin1(c.name).replace(u' ', u'_'))));
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, TextDirectionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST(SetDirectedTextTest, TheVerticalAlignmentStaysAndTheScreenDecidesTheEdge) {
  QLabel label;
  label.setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
  setDirectedText(&label, QStringLiteral("<b>hello?</b>"), Qt::LeftToRight);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(label.alignment(), Qt::AlignBottom | Qt::AlignLeft | Qt::AlignAbsolute);
  setDirectedText(&label, QStringLiteral("سلام"), Qt::LeftToRight);
  EXPECT_EQ(label.layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(label.alignment(), Qt::AlignBottom | Qt::AlignLeft | Qt::AlignAbsolute);
  // Without a strong letter: the screen's direction, made visible to the drawing by a mark.
  setDirectedText(&label, QStringLiteral("?!"), Qt::RightToLeft);
  EXPECT_EQ(label.text(), QStringLiteral("\u200f?!"));
  setDirectedText(&label, QStringLiteral("?!"), Qt::LeftToRight);
  EXPECT_EQ(label.text(), QStringLiteral("\u200e?!"));
  setDirectedText(&label, QString(), Qt::RightToLeft);
  EXPECT_EQ(label.text(), QString());
}

}  // namespace
}  // namespace qv
