#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "features/journal/journal_file.h"
#include "features/journal/recording_index.h"
#include "features/journal/session_report.h"
#include <QDir>
#include <QListWidget>
#include <QPushButton>

#include "features/journal/session_journal.h"
#include "features/player/player_page.h"
#include "features/player/recordings_bar.h"
#include "features/session/operator_controller.h"
#include "frame_bytes.h"
#include "picture_bytes.h"
#include "qcoro_wait.h"

using namespace qv;

namespace {

const char* kSentDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const char* kReceivedDigest = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

// A journal of a recorded session and its recording: frames every 100 ms from journal time 1000.
void writeSession(const QString& dir) {
  JournalFile journal;
  ASSERT_TRUE(journal.open(dir + "/session.jsonl"));
  const auto line = [&](qint64 ms, Json members) {
    members["time"] = "2026-12-15T10:00:00.000+00:00";
    members["ms"] = ms;
    ASSERT_TRUE(journal.append(members));
  };
  line(0, {{"event", "requestSent"}, {"deviceId", "d1"}, {"customerCode", "C-7"}, {"companyName", "شرکت نمونه"}});
  line(200, {{"event", "joined"}, {"sessionCode", "S-42"}, {"customerCode", "C-7"}, {"companyName", "شرکت نمونه"}, {"device", "Windows 11"}});
  line(1000, {{"event", "recordingStarted"}, {"file", "S-42_rec.qvrec"}});
  line(1500, {{"event", "chat"}, {"sender", "مشتری"}, {"text", "printer offline"}});
  line(1700, {{"event", "chat"}, {"sender", "اپراتور"}, {"text", "سلام"}});
  line(2000, {{"event", "fileSent"}, {"name", "fix.bat"}, {"size", 4}, {"sha256", kSentDigest}, {"result", "ok"}});
  line(2600, {{"event", "fileReceived"}, {"name", "log.txt"}, {"size", 3}, {"sha256", kReceivedDigest}, {"result", "ok"}});
  line(3500, {{"event", "recordingStopped"}, {"file", "S-42_rec.qvrec"}, {"frames", 25}});
  line(4000, {{"event", "sessionEnded"}, {"reason", "left"}});
  journal.close();

  QByteArray rec("QVR1");
  QByteArray index = "{\"format\":\"quorvan-frame-index\",\"recording\":\"S-42_rec.qvrec\",\"journal\":\"" +
                     (dir + "/session.jsonl").toUtf8() + "\",\"journalMs\":1000}\n";
  for (int i = 0; i < 25; ++i) {
    const QByteArray f = test::frame(3, i % 10 == 0, 64, 48,
                                     {{0, 0, 64, 48, test::jpeg(64, 48, QColor::fromHsv(i * 14, 200, 200))}});
    index += QByteArray::number(rec.size()) + ' ' + QByteArray::number(i * 100) + (i % 10 == 0 ? " 1\n" : " 0\n");
    test::le32(rec, static_cast<uint32_t>(f.size()));
    rec += f;
  }
  QFile r(dir + "/S-42_rec.qvrec");
  ASSERT_TRUE(r.open(QIODevice::WriteOnly));
  r.write(rec);
  QFile x(RecordingIndex::pathFor(r.fileName()));
  ASSERT_TRUE(x.open(QIODevice::WriteOnly));
  x.write(index);
}

}  // namespace

TEST(SessionReport, PdfAndHtmlHoldTheFactsDigestsChatAndPictures) {
  if (QStandardPaths::findExecutable("pdftotext").isEmpty()) GTEST_SKIP() << "pdftotext is not installed";
  QTemporaryDir dir;
  writeSession(dir.path());
  PlayerPage page(nullptr, nullptr, dir.path());
  ASSERT_TRUE(page.open(dir.filePath("S-42_rec.qvrec")));
  EXPECT_EQ(page.journalPath(), dir.filePath("session.jsonl"));
  // The journal's markers sit on the recording's clock: chat at 500 ms, the files at 1000 and 1600.
  QList<qint64> at;
  for (const TimelineMarker& m : page.timeline()->markers()) at.append(m.ms);
  EXPECT_EQ(at, (QList<qint64>{500, 700, 1000, 1600}));
  EXPECT_EQ(page.chat()->count(), 2);

  test::await(page.player().seek(1200));
  QString error;
  ASSERT_TRUE(test::await(page.saveReport(dir.filePath("report.pdf"), &error))) << error.toStdString();
  EXPECT_EQ(page.player().positionMs(), 1200);  // the report's pictures leave the position as it was

  QProcess pdftotext;
  pdftotext.start("pdftotext", {"-enc", "UTF-8", dir.filePath("report.pdf"), "-"});
  ASSERT_TRUE(pdftotext.waitForFinished(20000));
  // Ligatures ("fl") and Arabic presentation forms back to plain letters.
  const QString text = QString::fromUtf8(pdftotext.readAllStandardOutput()).normalized(QString::NormalizationForm_KC);
  EXPECT_TRUE(text.contains(kSentDigest)) << text.toStdString();
  EXPECT_TRUE(text.contains(kReceivedDigest));
  EXPECT_TRUE(text.contains("printer offline")) << text.toStdString();
  EXPECT_TRUE(text.contains("سلام"));
  EXPECT_TRUE(text.contains("شرکت نمونه"));
  EXPECT_TRUE(text.contains("S-42"));
  EXPECT_TRUE(text.contains("fix.bat") && text.contains("log.txt"));
  EXPECT_TRUE(text.contains("S-42_rec.qvrec"));

  QFile html(dir.filePath("report.html"));
  ASSERT_TRUE(html.open(QIODevice::ReadOnly));
  const QString page2 = QString::fromUtf8(html.readAll());
  EXPECT_TRUE(page2.contains("dir=\"rtl\""));
  EXPECT_TRUE(page2.contains(kSentDigest) && page2.contains(kReceivedDigest));
  EXPECT_TRUE(page2.contains("printer offline") && page2.contains("سلام"));
  EXPECT_TRUE(page2.contains("شرکت نمونه"));
  // Self-contained: the first key frame and one picture per file marker, all inline.
  EXPECT_EQ(page2.count("<img src=\"data:image/png;base64,"), 3);
  EXPECT_EQ(page2.count("<img"), 3);
}

// A stream may declare any screen within the pictures' limits, and a session any number of
// file and control events: the report's pictures stay small and few.
// Each way a session can end has its own words; an unknown reason reads as the operator leaving.
TEST(SessionReport, EachEndReasonHasItsOwnWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"endedByServer", "پایان از سوی سرور"},
      {"accessRevoked", "لغو دسترسی از سوی مشتری"},
      {"disconnected", "قطع اتصال"},
      {"relayFailed", "برقرار نشدن ارتباط تصویر"},
      {"left", "خروج اپراتور"},
  };
  for (const auto& [reason, words] : cases) {
    const QString text = SessionReport::describe(
        QJsonObject{{QStringLiteral("event"), QStringLiteral("sessionEnded")}, {QStringLiteral("reason"), QString::fromUtf8(reason)}});
    EXPECT_TRUE(text.contains(QString::fromUtf8(words))) << reason << ": " << text.toStdString();
  }
}

TEST(SessionReport, PicturesFitInsideTheSquareAndTheirNumberIsCapped) {
  QTemporaryDir dir;
  constexpr int kEvents = 60;
  {
    JournalFile journal;
    ASSERT_TRUE(journal.open(dir.filePath("tall.jsonl")));
    ASSERT_TRUE(journal.append({{"event", "recordingStarted"}, {"ms", 0}, {"file", "tall.qvrec"}}));
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(journal.append({{"event", "fileSent"}, {"ms", i * 10}, {"name", QStringLiteral("f%1").arg(i).toStdString()}, {"result", "ok"}}));
    }
  }
  // A screen 16 wide and 16384 tall: one key frame, then frames that change nothing.
  QByteArray rec("QVR1");
  QByteArray index = "{\"format\":\"quorvan-frame-index\",\"recording\":\"tall.qvrec\",\"journal\":\"" +
                     dir.filePath("tall.jsonl").toUtf8() + "\",\"journalMs\":0}\n";
  for (int i = 0; i < 7; ++i) {
    const QByteArray f = i == 0 ? test::frame(3, true, 16, 16384, {{0, 0, 16, 16384, test::jpeg(16, 16384, Qt::darkGreen)}})
                                : test::frame(3, false, 16, 16384, {});
    index += QByteArray::number(rec.size()) + ' ' + QByteArray::number(i * 100) + (i == 0 ? " 1\n" : " 0\n");
    test::le32(rec, static_cast<uint32_t>(f.size()));
    rec += f;
  }
  QFile r(dir.filePath("tall.qvrec"));
  ASSERT_TRUE(r.open(QIODevice::WriteOnly));
  r.write(rec);
  r.close();
  QFile x(RecordingIndex::pathFor(r.fileName()));
  ASSERT_TRUE(x.open(QIODevice::WriteOnly));
  x.write(index);
  x.close();

  PlayerPage page(nullptr, nullptr, dir.path());
  ASSERT_TRUE(page.open(r.fileName()));
  ASSERT_EQ(page.journalPath(), dir.filePath("tall.jsonl"));
  const SessionReport report = test::await(buildReport(&page.player(), page.journalPath(), 0));
  // The first whole picture and one per event, kMaxPictures of them kept.
  ASSERT_EQ(report.pictures.size(), SessionReport::kMaxPictures);
  EXPECT_EQ(report.picturesLeftOut, kEvents + 1 - SessionReport::kMaxPictures);
  for (const ReportPicture& p : report.pictures) {
    EXPECT_EQ(p.image.size(), QSize(1, SessionReport::kPictureSide));
  }
  const QString html = report.html(false);
  EXPECT_TRUE(html.contains(QStringLiteral("%1 تصویر دیگر").arg(kEvents + 1 - SessionReport::kMaxPictures)));
  EXPECT_EQ(html.count("<img"), SessionReport::kMaxPictures);
  // Shown inside 480 × 480 too.
  EXPECT_EQ(html.count("width=\"1\" height=\"480\""), SessionReport::kMaxPictures);
}

TEST(SessionReport, AJournalWithoutRecordingStillReports) {
  QTemporaryDir dir;
  writeSession(dir.path());
  SessionReport report = SessionReport::fromJournal(dir.filePath("session.jsonl"));
  EXPECT_EQ(report.recordingName, "S-42_rec.qvrec");
  QString error;
  ASSERT_TRUE(report.writePdf(dir.filePath("r.pdf"), &error));
  ASSERT_TRUE(report.writeHtml(dir.filePath("r.html"), &error));
  EXPECT_GT(QFileInfo(dir.filePath("r.pdf")).size(), 1000);
  EXPECT_FALSE(report.writeHtml(dir.filePath("no/such/folder/r.html"), &error));
  EXPECT_FALSE(error.isEmpty());
}

namespace {

// Whether `needle` (four characters or more) shows left to right where the report's HTML is laid
// out, in the block that holds it.
bool readsLeftToRight(QTextDocument& doc, const QString& needle, const QString& inBlockWith) {
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    const QString text = block.text();
    const qsizetype at = text.indexOf(needle);
    if (at < 0 || !text.contains(inBlockWith)) continue;
    doc.documentLayout()->blockBoundingRect(block);  // lays the block out
    const QTextLine line = block.layout()->lineForTextPosition(static_cast<int>(at));
    if (!line.isValid()) return false;
    // Cursor places well inside the text: next to the isolate's marks they are ambiguous. Left to
    // right, the place after the first character lies left of the place before the last but one.
    return line.cursorToX(static_cast<int>(at + 1)) < line.cursorToX(static_cast<int>(at + needle.size() - 2));
  }
  ADD_FAILURE() << "not in the report: " << needle.toStdString();
  return false;
}

QJsonObject event(qint64 ms, QJsonObject members) {
  members.insert("time", "2024-12-18T10:00:00.000+00:00");
  members.insert("ms", ms);
  return members;
}

}  // namespace

// Codes, file names and Latin messages keep their own order inside the report's Persian lines,
// in the events table as in the facts.
TEST(SessionReport, CodesAndNamesReadInTheirOwnOrderWhereTheReportIsLaidOut) {
  QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
  SessionReport report;
  report.recordingName = "2403-7658_20241218-128826.qvrec";
  report.events = {event(0, {{"event", "requestSent"}, {"customerCode", "C-701"}}),
                   event(200, {{"event", "joined"}, {"sessionCode", "2403-7658"}}),
                   event(900, {{"event", "recordingStarted"}, {"file", report.recordingName}}),
                   event(1500, {{"event", "chat"}, {"sender", "مشتری"}, {"text", "hello?"}}),
                   event(2000, {{"event", "fileSent"}, {"name", "fix 2.bat"}, {"size", 4}, {"result", "ok"}})};
  QTextDocument doc;
  QTextOption option = doc.defaultTextOption();
  option.setTextDirection(Qt::RightToLeft);
  doc.setDefaultTextOption(option);
  doc.setHtml(report.html(false));
  doc.setTextWidth(900);
  const struct {
    QString needle, block;
  } cases[] = {
      {"2403-7658", "ورود به جلسهٔ"},          // the events table
      {"2403-7658", "2403-7658"},              // the facts: the code's own cell
      {report.recordingName, "شروع ضبط"},     // not "...128826.qvrec_2403-7658"
      {"hello?", "hello?"},
      {"fix 2.bat", "ارسال پرونده"},
      {"C-701", "درخواست دسترسی"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(readsLeftToRight(doc, c.needle, c.block)) << c.needle.toStdString();
  }
  // Times of day and lengths of time, not ISO stamps.
  const QString html = report.html(true);
  EXPECT_FALSE(html.contains("2024-12-18T")) << html.toStdString();
  EXPECT_TRUE(html.contains("0:00:02"));
  QLocale::setDefault(QLocale::c());
}

TEST(SessionReport, DatesFollowTheZoneAndTheLanguagesCalendarAndDurationsAreHoursMinutesSeconds) {
  const QDateTime instant(QDate(2024, 12, 18), QTime(10, 0), QTimeZone::utc());
  const QTimeZone tehran(3 * 3600 + 1800);
  // 28 Azar 1403, in Persian digits.
  EXPECT_EQ(SessionReport::dateTimeText(instant, QLocale(QLocale::Persian, QLocale::Iran), tehran),
            QString::fromUtf8("۱۴۰۳/۰۹/۲۸ ۱۳:۳۰:۰۰"));
  EXPECT_EQ(SessionReport::dateTimeText(instant, QLocale(QLocale::English, QLocale::UnitedStates), tehran),
            "2024-12-18 13:30:00");
  // Late in the evening in UTC is the next day in Tehran.
  EXPECT_EQ(SessionReport::dateTimeText(QDateTime(QDate(2024, 12, 18), QTime(22, 0), QTimeZone::utc()),
                                        QLocale(QLocale::English), tehran),
            "2024-12-19 01:30:00");
  EXPECT_EQ(SessionReport::timeText(instant, QLocale(QLocale::English), tehran), "13:30:00");
  EXPECT_EQ(SessionReport::dateTimeText(QDateTime(), QLocale(QLocale::English), tehran), "");
  const struct {
    qint64 ms;
    const char* text;
  } durations[] = {{0, "0:00:00"}, {999, "0:00:00"}, {312'000, "0:05:12"}, {97'201'000, "27:00:01"}, {-5, "0:00:00"}};
  for (const auto& d : durations) EXPECT_EQ(SessionReport::durationText(d.ms), d.text) << d.ms;
}

TEST(RecordingsBar, ListsTheNewestRecordingsAndOffersTheFinishedSessionsReport) {
  QTemporaryDir dir;
  OperatorControllerOptions options;
  options.h264Decoder = nullptr;
  options.recordingsFolder = dir.filePath("recordings");
  OperatorController controller(AppConfig("http://127.0.0.1:1"), [] { return QString(); }, options);
  SessionJournal journal(controller, dir.filePath("sessions"), &controller);
  QDir().mkpath(options.recordingsFolder);
  const QDateTime now = QDateTime::currentDateTime();
  for (int i = 0; i < 5; ++i) {
    QFile f(QDir(options.recordingsFolder).filePath(QString("r%1.qvrec").arg(i)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("QVR1");
    f.flush();  // before the time is set, or the close would write it again
    f.setFileTime(now.addSecs(i * 10), QFileDevice::FileModificationTime);
  }
  RecordingsBar bar(&controller);
  QStringList names;
  for (const QString& p : bar.recentRecordings()) names << QFileInfo(p).fileName();
  EXPECT_EQ(names, (QStringList{"r4.qvrec", "r3.qvrec", "r2.qvrec"}));
  // Shown left to right inside the right-to-left bar.
  QStringList shown;
  for (QPushButton* b : bar.findChildren<QPushButton*>()) shown << b->text();
  EXPECT_TRUE(shown.contains(QStringLiteral("\u2066r4\u2069"))) << shown.join('|').toStdString();
  bar.show();
  EXPECT_FALSE(bar.reportButton()->isVisible());
  writeSession(dir.path());
  emit journal.finished(dir.filePath("session.jsonl"));
  EXPECT_TRUE(bar.reportButton()->isVisible());
  QString error;
  ASSERT_TRUE(test::await(bar.saveSessionReport(dir.filePath("after.pdf"), &error))) << error.toStdString();
  EXPECT_TRUE(QFile::exists(dir.filePath("after.html")));
}

TEST(Timeline, ArrowKeysStepFiveSecondsTowardsTheStartOrTheEndInEitherDirection) {
  Timeline timeline;
  timeline.setDuration(60000);
  QSignalSpy seeks(&timeline, &Timeline::seekRequested);
  // {layout, key, position, expected seek}: in right to left the start is on the right.
  const struct {
    Qt::LayoutDirection direction;
    Qt::Key key;
    qint64 at;
    qint64 expected;
  } cases[] = {
      {Qt::RightToLeft, Qt::Key_Right, 20000, 15000}, {Qt::RightToLeft, Qt::Key_Left, 20000, 25000},
      {Qt::LeftToRight, Qt::Key_Right, 20000, 25000}, {Qt::LeftToRight, Qt::Key_Left, 20000, 15000},
      {Qt::RightToLeft, Qt::Key_Right, 3000, 0},      {Qt::RightToLeft, Qt::Key_Left, 58000, 60000},
  };
  for (const auto& c : cases) {
    timeline.setLayoutDirection(c.direction);
    timeline.setPosition(c.at);
    seeks.clear();
    QTest::keyClick(&timeline, c.key);
    ASSERT_EQ(seeks.size(), 1);
    EXPECT_EQ(seeks.first().first().toLongLong(), c.expected) << c.at << " " << c.key;
  }
  // Other keys are not the timeline's.
  seeks.clear();
  QTest::keyClick(&timeline, Qt::Key_Up);
  EXPECT_TRUE(seeks.isEmpty());
}
