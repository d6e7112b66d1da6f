// Outside text reads in its own direction on the right-to-left screen: the rule, what a chat
// bubble really draws, and the session screen's bars, where codes, file names and numbers with
// units sit inside Persian lines.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>
#include <QTextLayout>

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>

#include "core/theme/text_direction.h"
#include "features/direct_path/path_monitor.h"
#include "features/file_transfer/session_transfers.h"
#include "features/ui/chat_panel.h"
#include "features/ui/path_panel.h"
#include "features/ui/session_title_bar.h"
#include "features/ui/stats_bar.h"
#include "glyph_position.h"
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
    _before = QApplication::layoutDirection();
    QApplication::setLayoutDirection(Qt::RightToLeft);
  }
  // Tests after it in the same process (all of them, on Windows) find the settings' direction.
  ~TextDirectionTest() override { QApplication::setLayoutDirection(_before); }

 private:
  Qt::LayoutDirection _before = Qt::RightToLeft;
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
  ChatPanel panel({ChatMessage{std::nullopt, std::nullopt, text}}, [](const QString&) {});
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

// The session screen's title bar and statistics bar, as the page fills them.
struct SessionBars {
  QWidget page;
  SessionTitleBar* title = new SessionTitleBar(&page);
  StatsBar* stats = new StatsBar(&page);
  SessionBars() {
    title->setGeometry(0, 0, 1280, title->sizeHint().height());
    stats->setGeometry(0, 100, 1280, 44);
  }
};

struct PartCase {
  const char* name;
  const char* label;  // object name
  std::function<void(SessionBars&)> fill;
  const char* left;   // drawn left of `right`
  const char* right;
};

ConnectionSummary directPath(qint64 roundTripMs) {
  PathMonitor monitor;
  monitor.start();
  monitor.noteRoundTrip(roundTripMs);
  for (int i = 0; i < 12; ++i) monitor.noteFrame(FramePath::direct);
  monitor.tick();
  return summarizeConnection(false, monitor, FrameCodec::h264);
}

const PartCase kPartCases[] = {
    {"session code", "sessionTitle", [](SessionBars& b) { b.title->setSessionCode(QStringLiteral("2403-7658")); },
     "2403", "7658"},
    {"round trip", "statConnection", [](SessionBars& b) { b.stats->setConnection(directPath(1)); }, "1", "ms"},
    {"sent file", "statSend",
     [](SessionBars& b) {
       b.stats->setSend(StatsBar::sendText(std::nullopt, StatsBar::sendStateText(SendState::sent, QStringLiteral("1.txt"))));
     },
     "1", "txt"},
    {"received file", "statReceived",
     [](SessionBars& b) { b.stats->setReceived(QStringLiteral("2024 notes.txt"), std::nullopt); }, "2024", "notes"},
    {"recording failure", "statRecording",
     [](SessionBars& b) { b.stats->setRecordingFailure(QStringLiteral("No space left on device.")); }, "device", "."},
};

// Where `part` starts when `text` is laid out as the label lays out its own.
qreal leftOf(const QLabel* label, const QString& text, const QString& part) {
  return test::leftOfPart(text, part, QFont(label->font(), label), label->layoutDirection());
}

// The console's look, right to left.
class RightToLeftScreen {
 protected:
  RightToLeftScreen() {
    QuorvanClientApp::applyApplicationSettings();
    _before = QApplication::layoutDirection();
    QApplication::setLayoutDirection(Qt::RightToLeft);
  }
  ~RightToLeftScreen() { QApplication::setLayoutDirection(_before); }

 private:
  Qt::LayoutDirection _before = Qt::RightToLeft;
};

class SessionBarsTextTest : public ::testing::TestWithParam<PartCase>, RightToLeftScreen {};
class SessionTitleBarTest : public ::testing::Test, RightToLeftScreen {};

TEST_P(SessionBarsTextTest, OutsideTextKeepsItsOwnOrderInsideThePersianLine) {
  const PartCase& c = GetParam();
  SessionBars bars;
  c.fill(bars);
  bars.page.resize(1280, 200);
  bars.page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bars.page));
  auto* label = bars.page.findChild<QLabel*>(QString::fromLatin1(c.label));
  ASSERT_NE(label, nullptr);
  ASSERT_TRUE(label->isVisible());
  const QString text = label->text();
  // The label draws its line right to left, as the layout below does.
  EXPECT_EQ(drawing(label), drawnAs(label, text, Qt::RightToLeft));
  const QString left = QString::fromUtf8(c.left);
  const QString right = QString::fromUtf8(c.right);
  EXPECT_LT(leftOf(label, text, left), leftOf(label, text, right)) << text.toStdString();
  // The check can tell: without the isolates the line turns the outside text round.
  QString bare = text;
  bare.remove(QChar(0x2066)).remove(QChar(0x2068)).remove(QChar(0x2069));
  EXPECT_GT(leftOf(label, bare, left), leftOf(label, bare, right)) << bare.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Parts, SessionBarsTextTest, ::testing::ValuesIn(kPartCases),
                         [](const ::testing::TestParamInfo<PartCase>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

// Operators, and the Windows session check, find the title bar's controls by their places at
// the left end of the right-to-left bar; the monitor menu and the request-control button come
// and go to the right of them.
TEST_F(SessionTitleBarTest, TheControlsKeepTheirPlaces) {
  for (const bool controlling : {true, false}) {
    for (const int64_t monitors : {1, 3}) {
      SessionBars bars;
      bars.title->setSessionCode(QStringLiteral("2403-7658"));
      bars.title->setControlling(controlling);
      bars.title->setMonitors(monitors, 0);
      bars.page.resize(1280, 200);
      bars.page.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&bars.page));
      for (const auto& [x, y, name] : {std::tuple(225, 27, "qualityMenuButton"), std::tuple(38, 28, "leaveButton")}) {
        QWidget* hit = bars.title->childAt(x, y);
        while (hit && hit->parentWidget() != bars.title) hit = hit->parentWidget();
        ASSERT_NE(hit, nullptr) << name;
        EXPECT_EQ(hit->objectName(), QString::fromLatin1(name)) << controlling << " " << monitors;
      }
    }
  }
}

}  // namespace
}  // namespace qv
