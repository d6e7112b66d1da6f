#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <QCoroTimer>

#include <QGlyphRun>
#include <QTextLayout>

#include <algorithm>
#include <limits>

#include <functional>

#include "core/theme/text_direction.h"
#include "features/journal/journal_file.h"
#include "features/journal/recording_index.h"
#include "features/player/player_page.h"
#include "features/player/recording_player.h"
#include "features/session/native_decoder.h"
#include "frame_bytes.h"
#include "picture_bytes.h"
#include "glyph_position.h"
#include "qcoro_wait.h"
#include "quorvan_native.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace qv;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;

// A recording written as the console writes it, with an index that puts frame i at i * 100 ms.
void writeRecording(const QString& path, const QList<QByteArray>& frames, bool withIndex = true) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  QByteArray out("QVR1");
  QByteArray index = "{\"format\":\"quorvan-frame-index\",\"recording\":\"x.qvrec\"}\n";
  for (qsizetype i = 0; i < frames.size(); ++i) {
    index += QByteArray::number(out.size()) + ' ' + QByteArray::number(i * 100) + ' ' +
             (frameBytesAreKeyFrame(frames[i]) ? "1\n" : "0\n");
    test::le32(out, static_cast<uint32_t>(frames[i].size()));
    out += frames[i];
  }
  file.write(out);
  if (withIndex) {
    QFile idx(RecordingIndex::pathFor(path));
    ASSERT_TRUE(idx.open(QIODevice::WriteOnly));
    idx.write(index);
  }
}

// What a live session shows after each frame: its one picture (null before the first).
using Composition = QImage;

bool same(const Composition& c, const FramePipeline& p) {
  const QImage picture = p.picture() ? *p.picture() : QImage();
  return picture == c;
}

QCoro::Task<> idle(FramePipeline& p) {
  while (p.draining() || !p.frameQueue().empty()) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  }
}

// Feeds the frames one at a time into a live pipeline and keeps the composition after each.
QList<Composition> liveCompositions(NativeH264Decoder* decoder, const QList<QByteArray>& frames) {
  FramePipeline live(decoder);
  QList<Composition> out;
  for (const QByteArray& f : frames) {
    live._enqueueFrame(f);
    test::await(idle(live));
    out.append(live.picture() ? live.picture()->copy() : QImage());
  }
  live.clear();
  return out;
}

QList<QByteArray> jpegFrames() {
  QList<QByteArray> frames;
  for (int i = 0; i < 40; ++i) {
    const bool key = i % 10 == 0;
    if (key) {
      frames.append(test::frame(3, true, kW, kH, {{0, 0, kW, kH, test::jpeg(kW, kH, QColor::fromHsv(i * 9, 200, 200))}}));
    } else {
      const int x = (i * 16) % kW;
      const int y = (i * 8) % (kH - 16);
      frames.append(test::frame(3, false, kW, kH, {{x, y, 16, 16, test::jpeg(16, 16, QColor::fromHsv(i * 9, 255, 120))}}));
    }
  }
  return frames;
}

// Forward, backward, across key frames, onto a key frame, between two frames' times.
void expectSeeksLandOnTheLivePicture(NativeH264Decoder* decoder, const QList<QByteArray>& frames,
                                     const QList<int>& targets = {17, 5, 23, 30, 31, 39, 0, 12}) {
  const QList<Composition> live = liveCompositions(decoder, frames);
  QTemporaryDir dir;
  const QString path = dir.filePath("r.qvrec");
  writeRecording(path, frames);
  RecordingPlayer player(decoder);
  ASSERT_TRUE(player.open(path)) << player.message().toStdString();
  EXPECT_TRUE(player.message().isEmpty()) << player.message().toStdString();
  int pictures = 0;
  QObject::connect(&player, &RecordingPlayer::pictureChanged, [&] { ++pictures; });
  for (const int frame : targets) {
    for (const int extra : {0, 50}) {
      const int before = pictures;
      test::await(player.seek(frame * 100 + extra));
      EXPECT_EQ(player.shownFrame(), frame);
      EXPECT_TRUE(same(live[frame], player.pipeline())) << "frame " << frame << " +" << extra << " ms";
      EXPECT_EQ(pictures, before + 1);  // the viewer hears of the target's picture only
    }
  }
  // A seek overtaken by another one mid-way (small frames may be done at once): the second's
  // picture, and the first's told only if it finished.
  const int before = pictures;
  QCoro::Task<> overtaken = player.seek((frames.size() - 2) * 100);
  const bool overtakenMidWay = player.seeking();
  test::await(player.seek(targets.front() * 100));
  test::await(std::move(overtaken));
  EXPECT_EQ(player.shownFrame(), targets.front());
  EXPECT_TRUE(same(live[targets.front()], player.pipeline())) << "after an overtaken seek";
  EXPECT_EQ(pictures, before + (overtakenMidWay ? 1 : 2));
}

}  // namespace

TEST(RecordingPlayer, SeekingAJpegRecordingShowsTheLiveComposition) {
  expectSeeksLandOnTheLivePicture(nullptr, jpegFrames());
}

TEST(RecordingPlayer, SeekingAnH264RecordingShowsTheLiveComposition) {
  std::unique_ptr<NativeH264Decoder> decoder = NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
  ASSERT_TRUE(decoder);
  if (qv_h264_enc_open(kW * 2, kH * 2, 30, 800) != 0) GTEST_SKIP() << "OpenH264 is not available";
  QList<QByteArray> frames;
  QImage picture(kW * 2, kH * 2, QImage::Format_ARGB32);
  for (int i = 0; i < 40; ++i) {
    QPainter p(&picture);
    p.fillRect(picture.rect(), QColor::fromHsv((i * 7) % 360, 120, 220));
    p.fillRect(QRect((i * 5) % 150, 20 + i, 30, 30), Qt::black);
    p.end();
    const bool key = i % 10 == 0;
    uint8_t* au = nullptr;
    int length = 0;
    const int rc = qv_h264_enc_encode(picture.constBits(), picture.width(), picture.height(), key ? 1 : 0, &au, &length);
    ASSERT_GE(rc, 0);
    QByteArray unit = rc == 0 ? QByteArray(reinterpret_cast<const char*>(au), length) : QByteArray();
    qv_free(au);
    frames.append(test::frame(2, key, picture.width(), picture.height(), {{0, 0, picture.width(), picture.height(), unit}}));
  }
  qv_h264_enc_close();
  // Last, a frame of parameter sets alone: no picture of its own, so the one before it shows.
  const qsizetype secondUnit = frames[0].indexOf(QByteArray("\x00\x00\x01", 3), 28 + 4);  // after the region header
  ASSERT_GT(secondUnit, 28);
  const QByteArray sets = frames[0].mid(28, secondUnit - 28);
  frames.append(test::frame(2, false, picture.width(), picture.height(), {{0, 0, picture.width(), picture.height(), sets}}));
  expectSeeksLandOnTheLivePicture(decoder.get(), frames, {17, 5, 23, 30, 31, 39, 0, 12, 40, 35});
}

// Large overlapping regions, many screens' worth between key frames, and a region that does not
// decode over one it covers whole (the older one shows through it, at a seek as live).
TEST(RecordingPlayer, SeekingPastOverlappingAndBrokenRegionsShowsTheLivePicture) {
  const int w = 2100, h = 1100;
  QList<QByteArray> frames{test::frame(3, true, w, h, {{0, 0, w, h, test::jpeg(w, h, Qt::darkBlue)}})};
  for (int i = 1; i < 10; ++i) {
    frames.append(test::frame(3, false, w, h, {{i * 8, i * 4, 1000, 1000, test::jpeg(1000, 1000, QColor::fromHsv(i * 30, 200, 200))}}));
  }
  frames.append(test::frame(3, false, w, h, {{72, 36, 1000, 1000, QByteArray("not a picture")}}));
  expectSeeksLandOnTheLivePicture(nullptr, frames, {9, 3, 10, 6});
}

// A recording begun mid-session starts with changed regions before its first key frame.
TEST(PlayerPage, OpensOnTheFirstWholePicture) {
  QTemporaryDir dir;
  QList<QByteArray> frames = jpegFrames().mid(0, 12);
  frames.move(0, 2);  // tiles, tiles, key frame, ...
  writeRecording(dir.filePath("r.qvrec"), frames);
  PlayerPage page(nullptr);
  ASSERT_TRUE(page.open(dir.filePath("r.qvrec")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.player().shownFrame() == 2 && !page.player().seeking(); }, 5000));
  ASSERT_NE(page.player().pipeline().picture(), nullptr);
  EXPECT_EQ(page.player().positionMs(), 200);
}

TEST(RecordingPlayer, ACutRecordingPlaysToItsLastWholeFrameAndSaysWhere) {
  QTemporaryDir dir;
  const QList<QByteArray> frames = jpegFrames();
  const QString whole = dir.filePath("whole.qvrec");
  writeRecording(whole, frames, false);
  QFile in(whole);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QByteArray bytes = in.readAll();
  const QString cut = dir.filePath("cut.qvrec");
  {
    QFile out(cut);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes.left(bytes.size() - frames.last().size() / 2));
  }
  // Read only, so the player cannot change it.
  ASSERT_TRUE(QFile::setPermissions(cut, QFile::ReadOwner));

  RecordingPlayer player(nullptr);
  ASSERT_TRUE(player.open(cut));
  ASSERT_EQ(player.file()->frames().size(), frames.size() - 1);
  EXPECT_TRUE(player.file()->damaged());
  const qint64 lastWholeEnd = bytes.size() - frames.last().size() - 4;
  EXPECT_EQ(player.file()->damagedAt(), lastWholeEnd);
  EXPECT_TRUE(player.message().contains(QString::number(lastWholeEnd))) << player.message().toStdString();
  // No index: the frames are given the fixed rate, and the player says so.
  EXPECT_TRUE(player.message().contains(QString::number(RecordingFile::kDefaultRate)));
  EXPECT_EQ(player.file()->frames()[3].ms, 3 * 1000 / RecordingFile::kDefaultRate);
  test::await(player.seek(player.durationMs() + 1000));
  EXPECT_EQ(player.shownFrame(), frames.size() - 2);
  const QList<Composition> live = liveCompositions(nullptr, frames.mid(0, frames.size() - 1));
  EXPECT_TRUE(same(live.last(), player.pipeline()));

  QFile after(cut);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), bytes.left(bytes.size() - frames.last().size() / 2));
}

TEST(RecordingPlayer, AFileThatIsNotARecordingIsRefusedClearly) {
  QTemporaryDir dir;
  for (const QByteArray& content : {QByteArray("hello, this is text"), QByteArray(), QByteArray("QVR")}) {
    QFile f(dir.filePath("x.qvrec"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    RecordingPlayer player(nullptr);
    EXPECT_FALSE(player.open(f.fileName()));
    EXPECT_EQ(player.message(), QStringLiteral("این پرونده ضبط جلسه نیست."));
  }
  RecordingPlayer player(nullptr);
  EXPECT_FALSE(player.open(dir.filePath("missing.qvrec")));
  EXPECT_FALSE(player.message().isEmpty());
}

TEST(RecordingPlayer, PlaysThroughToTheEndAtEightTimes) {
  QTemporaryDir dir;
  const QList<QByteArray> frames = jpegFrames();
  writeRecording(dir.filePath("r.qvrec"), frames);
  RecordingPlayer player(nullptr);
  ASSERT_TRUE(player.open(dir.filePath("r.qvrec")));
  player.setSpeed(8);
  bool done = false;
  QObject::connect(&player, &RecordingPlayer::finished, [&] { done = true; });
  player.play();
  EXPECT_TRUE(player.isPlaying());
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  EXPECT_EQ(player.shownFrame(), frames.size() - 1);
  EXPECT_FALSE(player.isPlaying());
  EXPECT_EQ(player.positionMs(), player.durationMs());
}

namespace {

// A journal as the console writes it: its recording started at 0, one chat message at 100 ms.
void writeJournal(const QString& path, const QString& recordingName, const QString& chat = "hello") {
  JournalFile journal;
  ASSERT_TRUE(journal.open(path));
  ASSERT_TRUE(journal.append(Json{{"event", "recordingStarted"}, {"ms", 0}, {"file", recordingName.toStdString()}}));
  ASSERT_TRUE(journal.append(Json{{"event", "chat"}, {"ms", 100}, {"sender", "مشتری"}, {"text", chat.toStdString()}}));
}

// A recording of five frames with an index that names `journal`.
QString writeRecordingNaming(const QString& path, const QString& journal) {
  writeRecording(path, jpegFrames().mid(0, 5));
  QFile index(RecordingIndex::pathFor(path));
  EXPECT_TRUE(index.open(QIODevice::ReadOnly));
  QByteArray lines = index.readAll();
  index.close();
  const QByteArray header = QJsonDocument(QJsonObject{{"format", "quorvan-frame-index"},
                                                      {"recording", "x.qvrec"},
                                                      {"journal", journal},
                                                      {"journalMs", 0}})
                                .toJson(QJsonDocument::Compact);
  lines.replace(0, lines.indexOf('\n'), header);
  EXPECT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
  index.write(lines);
  return path;
}

// What a label or a tooltip shows of `text`: Qt takes text that looks like markup as markup.
QString shownText(const QString& text, Qt::TextFormat format) {
  if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text))) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

}  // namespace

// A recording may come from anywhere; the journal its index names is read only when it is one
// of this console's own, else the recording plays without it and the page says why.
TEST(PlayerPage, ReadsTheJournalAnIndexNamesOnlyFromTheSessionsFolder) {
  QTemporaryDir dir;
  const QString sessions = dir.filePath("sessions");
  ASSERT_TRUE(QDir().mkpath(sessions));
  ASSERT_TRUE(QDir().mkpath(dir.filePath("elsewhere")));
  const QString outside = dir.filePath("elsewhere/j.jsonl");
  writeJournal(outside, "r.qvrec");
  const QString good = sessions + "/good.jsonl";
  writeJournal(good, "other.qvrec");  // names another recording, so no search finds it instead
  const QString big = sessions + "/big.jsonl";
  writeJournal(big, "other.qvrec");
  ASSERT_TRUE(QFile::resize(big, kMaxJournalBytes + 1));

  struct Case {
    const char* name;
    QString journal;
    QString says;  // empty: the journal is read
  };
  QList<Case> cases{
      {"a device", "/dev/zero", QStringLiteral("بیرون از پوشهٔ جلسه‌های این برنامه است")},
      // Refused on its text alone: on Windows asking about it would contact that server.
      {"a share", "\\\\server\\share\\QuorvanSessions\\j.jsonl", QStringLiteral("بیرون از پوشهٔ جلسه‌های")},
      {"a file outside", outside, QStringLiteral("بیرون از پوشهٔ جلسه‌های این برنامه است")},
      {"a path leaving the folder", sessions + "/../elsewhere/j.jsonl", QStringLiteral("بیرون از پوشهٔ جلسه‌های")},
      {"a file too large", big, QStringLiteral("بزرگ‌تر از 64 مگابایت است")},
      {"the console's own", good, QString()},
  };
#ifndef Q_OS_WIN
  ASSERT_TRUE(QFile::link(outside, sessions + "/link.jsonl"));
  cases.append({"a link inside pointing out", sessions + "/link.jsonl", QStringLiteral("بیرون از پوشهٔ جلسه‌های")});
  ASSERT_EQ(::mkfifo(QFile::encodeName(sessions + "/pipe.jsonl").constData(), 0600), 0);
  cases.append({"a pipe inside", sessions + "/pipe.jsonl", QStringLiteral("پروندهٔ معمولی نیست")});
  ASSERT_TRUE(QDir().mkpath(sessions + "/folder.jsonl"));
  cases.append({"a folder inside", sessions + "/folder.jsonl", QStringLiteral("پروندهٔ معمولی نیست")});
#endif

  for (const Case& c : cases) {
    const QString recording = writeRecordingNaming(dir.filePath("r.qvrec"), c.journal);
    PlayerPage page(nullptr, nullptr, sessions);
    ASSERT_TRUE(page.open(recording)) << c.name;
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.player().shownFrame() == 0 && !page.player().seeking(); }, 5000));
    const QString notice = page.notice()->text();
    if (c.says.isEmpty()) {
      EXPECT_EQ(page.journalPath(), good) << c.name;
      EXPECT_EQ(page.chat()->count(), 1) << c.name;
      EXPECT_TRUE(page.notice()->isHidden()) << notice.toStdString();
    } else {
      EXPECT_TRUE(page.journalPath().isEmpty()) << c.name;
      EXPECT_EQ(page.chat()->count(), 0) << c.name;
      EXPECT_TRUE(page.timeline()->markers().isEmpty()) << c.name;
      EXPECT_FALSE(page.notice()->isHidden()) << c.name;
      EXPECT_TRUE(notice.contains(c.says)) << c.name << ": " << notice.toStdString();
      EXPECT_TRUE(notice.contains(QDir::toNativeSeparators(c.journal))) << c.name << ": " << notice.toStdString();
      EXPECT_TRUE(notice.contains(QStringLiteral("ضبط بدون رویدادهای جلسه پخش می‌شود"))) << c.name;
    }
  }
}

// Chat, file names and paths come from outside: they show as they are, never as markup.
TEST(PlayerPage, OutsideTextShowsAsItIsNeverAsMarkup) {
  QTemporaryDir dir;
  const QString markup = "<img src=x><a href=y>z</a>";
#ifdef Q_OS_WIN
  // Windows keeps "<" and ">" out of file names; entities are markup as well.
  const QString name = "&lt;b&gt;rec&amp;.qvrec";
  const QString namedFile = "&lt;i&gt;elsewhere&amp;.jsonl";
#else
  const QString name = "<b>rec<b>.qvrec";  // no slash: it is one file name
  const QString namedFile = "<i>elsewhere</i>.jsonl";
#endif
  const QString sessions = dir.filePath("sessions");
  ASSERT_TRUE(QDir().mkpath(sessions));
  writeJournal(sessions + "/j.jsonl", name, markup);
  // The index names a journal elsewhere; the one in the sessions folder is found by the name.
  const QString named = dir.filePath(namedFile);
  const QString recording = writeRecordingNaming(dir.filePath(name), named);
  PlayerPage page(nullptr, nullptr, sessions);
  page.resize(900, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  ASSERT_TRUE(page.open(recording));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.player().shownFrame() == 0 && !page.player().seeking(); }, 5000));
  ASSERT_EQ(page.journalPath(), sessions + "/j.jsonl");

  EXPECT_EQ(shownText(page.title()->text(), page.title()->textFormat()), name);
  EXPECT_TRUE(shownText(page.notice()->text(), page.notice()->textFormat()).contains(QDir::toNativeSeparators(named)))
      << page.notice()->text().toStdString();
  ASSERT_EQ(page.chat()->count(), 1);
  EXPECT_TRUE(page.chat()->item(0)->text().contains(markup));

  Timeline* timeline = page.timeline();
  ASSERT_EQ(timeline->markers().size(), 1);
  const QPoint at(timeline->xFor(timeline->markers().first().ms), timeline->height() / 2);
  QMouseEvent move(QEvent::MouseMove, at, timeline->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(timeline, &move);
  ASSERT_TRUE(QToolTip::isVisible());
  EXPECT_TRUE(shownText(QToolTip::text(), Qt::AutoText).contains(markup)) << QToolTip::text().toStdString();
  QToolTip::hideText();
}

namespace {

qreal leftOf(const QString& text, const QString& part, const QFont& font, Qt::LayoutDirection direction) {
  return test::leftOfPart(text, part, font, direction);
}

}  // namespace

// On the right-to-left screen an event row reads time, sender, message from the right, and the
// outside message keeps its own order: "hello?", not "?hello". Times are h:mm:ss.
TEST(PlayerPage, EventRowsKeepOutsideTextInItsOwnOrder) {
  QApplication::setLayoutDirection(Qt::RightToLeft);
  struct Restore {
    ~Restore() { QApplication::setLayoutDirection(Qt::LeftToRight); }
  } restore;
  QTemporaryDir dir;
  const QString sessions = dir.filePath("sessions");
  ASSERT_TRUE(QDir().mkpath(sessions));
  {
    JournalFile journal;
    ASSERT_TRUE(journal.open(sessions + "/j.jsonl"));
    ASSERT_TRUE(journal.append(Json{{"event", "recordingStarted"}, {"ms", 0}, {"file", "r.qvrec"}}));
    ASSERT_TRUE(journal.append(Json{{"event", "chat"}, {"ms", 3723000}, {"sender", "demo"}, {"text", "hello?"}}));
  }
  const QString recording = writeRecordingNaming(dir.filePath("r.qvrec"), sessions + "/j.jsonl");
  PlayerPage page(nullptr, nullptr, sessions);
  ASSERT_TRUE(page.open(recording));
  ASSERT_EQ(page.chat()->count(), 1);
  ASSERT_EQ(page.chat()->layoutDirection(), Qt::RightToLeft);

  const QString row = page.chat()->item(0)->text();
  EXPECT_TRUE(row.startsWith(isolatedLeftToRight(QStringLiteral("1:02:03")))) << row.toStdString();
  const QFont font = page.chat()->font();
  const auto left = [&](const QString& text, const char* part) {
    return leftOf(text, QString::fromLatin1(part), font, Qt::RightToLeft);
  };
  EXPECT_LT(left(row, "hello"), left(row, "?")) << row.toStdString();
  EXPECT_LT(left(row, "?"), left(row, "demo"));  // the message after (left of) its sender
  EXPECT_LT(left(row, "demo"), left(row, "1:02:03"));
  // The check can tell: without the isolates the question mark goes to the far end.
  QString bare = row;
  bare.remove(QChar(0x2066)).remove(QChar(0x2068)).remove(QChar(0x2069));
  EXPECT_GT(left(bare, "hello"), left(bare, "?")) << bare.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.player().seeking(); }, 5000));
}
