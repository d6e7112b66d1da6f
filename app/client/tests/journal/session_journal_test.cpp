/*
 * Drives an operator session against a fake hub server and checks what reaches disk: the journal's
 * JSON lines and the index written beside a recording. A Fixture joins the controller, the server
 * and the journal; tests push server messages or call the controller, then read the journal file
 * back through readJsonLines. Work runs on the event loop, so each stage is waited for with
 * qWaitFor, await or a signal spy before the next one starts. The later tests cover the two file
 * formats themselves, including files whose last line was cut off.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"
#include "codecs/frame_codec.h"
#include "fake_hub_server.h"
#include "features/journal/journal_file.h"
#include "features/journal/recording_index.h"
#include "features/journal/session_journal.h"
#include "features/recording/recording_service.h"
#include "features/session/operator_controller.h"
#include "file_size_limit.h"
#include "../folder_checks.h"
#include "frame_bytes.h"
#include "picture_bytes.h"
#include "qcoro_wait.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

const QString kPresence = "/hubs/presence";
const QString kSession = "/hubs/session";
const QString kRelay = "/hubs/relay";

Json args(std::initializer_list<Json> values) { return Json(values); }

// A running total since the server started, not a count since the last call. That is why a first
// join is waited for as 1 and a rejoin after a dropped relay as at least 2.
int count(const test::FakeHubServer& server, const QString& path, const std::string& target) {
  int n = 0;
  for (const auto& [t, a] : server.invocations(path)) n += t == target;
  return n;
}

// A controller against a fake server, with its journal, downloads and recordings in `dir`.
struct Fixture {
  // Members are destroyed in reverse order: the journal before the controller it refers to, then
  // the server, and the folder last, when nothing writes in it any more.
  QTemporaryDir dir;
  QString clipboardText;
  test::FakeHubServer server;
  std::unique_ptr<OperatorController> controller;
  std::unique_ptr<SessionJournal> journal;

  // The clipboard callbacks capture this, so a Fixture must stay where it was built. The short
  // reconnect delay and poll interval keep the waits in the tests brief.
  Fixture() {
    OperatorControllerOptions o;
    o.hub.reconnectDelay = 50ms;
    o.hub.keepAliveInterval = 10s;
    o.hub.handshakeTimeout = 2s;
    o.h264Decoder = nullptr;
    o.downloadsFolder = dir.filePath("downloads");
    o.recordingsFolder = dir.filePath("recordings");
    o.clipboard.pollInterval = 20ms;
    // Reading and writing share one string, so text that arrives from the host is also what the
    // next poll finds. The first test expects exactly two clipboard lines, so that text must not
    // be journaled again as a local copy.
    o.clipboard.readText = [this] { return clipboardText; };
    o.clipboard.writeText = [this](const QString& t) { clipboardText = t; };
    controller = std::make_unique<OperatorController>(AppConfig(server.baseUrl()), [] { return QString("tok"); }, o);
    // Built before anything connects, so the journal sees the session from its first request on.
    journal = std::make_unique<SessionJournal>(*controller, dir.filePath("sessions"));
  }

  // Plays both sides of joining, in order: host list, access request, grant, JoinSession,
  // JoinedSession, JoinRelay. It returns void because the ASSERT macros need that.
  void hostsAndJoin() {
    test::await(controller->connect());
    server.invoke(kPresence, "HostListUpdated",
                  args({Json::parse(R"([{"deviceId":"d1","customerCode":"C-7","companyName":"شرکت نمونه","windowsVersion":"Windows 11"}])")}));
    // The customer code and company name that the journal is later checked for come from this
    // list, so it has to arrive before access is requested.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->hosts().size() == 1; }, 2000));
    test::await(controller->requestAccess("d1"));
    server.invoke(kSession, "HostGrantedAccess", args({Json::parse(R"({"deviceId":"d1","sessionCode":"S1"})")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kSession, "JoinSession") == 1; }, 2000));
    server.invoke(kSession, "JoinedSession", args({Json::parse(R"({"sessionCode":"S1"})")}));
    // The server having seen JoinRelay does not yet mean the client holds its relay hub, so both
    // are waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "JoinRelay") >= 1 && controller->link().relayHub(); }, 3000));
  }

  // Reads the file from disk on each call, also while the journal is still open, so tests can poll
  // it for a line to appear.
  QList<QJsonObject> lines() const { return readJsonLines(journal->path()).objects; }
};

// Keeps the order of the file and gives an empty list when no line matches, so callers check the
// size before they index.
QList<QJsonObject> ofKind(const QList<QJsonObject>& lines, const QString& event) {
  QList<QJsonObject> out;
  for (const QJsonObject& o : lines) {
    if (o.value("event").toString() == event) out.append(o);
  }
  return out;
}

// A key frame is one picture over the whole 64 x 48 screen; any other frame is a single 16 x 16
// picture in the top left corner.
QByteArray jpegFrame(bool key, QRgb colour) {
  return test::frame(3, key, 64, 48, {{0, 0, key ? 64 : 16, key ? 48 : 16, test::jpeg(key ? 64 : 16, key ? 48 : 16, colour)}});
}

}  // namespace

// Runs one session through all its stages, then checks the file once at the end. Both clipboard
// texts contain the word "secret", so a single search of the raw file covers the two directions.
TEST(SessionJournal, WritesALineForEveryKindOfEventAndNeverTheClipboardText) {
  Fixture f;
  f.hostsAndJoin();
  emit f.controller->pathChanged(FramePath::direct);  // as the direct path reports it
  f.server.invoke(kSession, "ControlChanged", args({Json::parse(R"({"controllerId":7})")}));
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":2})")}));
  f.server.invoke(kSession, "ChatMessageReceived", args({Json::parse(R"({"message":"سلام، کمک لازم است"})")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->chat().size() == 1 && f.controller->monitorCount() == 2; }, 2000));
  test::await(f.controller->setMonitor(1));
  test::await(f.controller->setQuality("Low"));

  f.clipboardText = "local secret words";
  // The 20 ms poll has to pick up the local text and send it before the host's text replaces it in
  // the shared string.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendClipboard") == 1; }, 2000));
  f.server.invoke(kRelay, "ReceiveClipboard",
                  args({ClipboardCodec::encode({ClipboardContentType::text, "host secret"}).toBase64().toStdString()}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.clipboardText == "host secret"; }, 2000));

  QFile out(f.dir.filePath("report.bin"));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  // 196615 bytes: three blocks of 64 KiB and a tail of 7, so the journaled size and hash must take
  // in a last piece that is not a full block.
  const QByteArray sentBytes(3 * 65536 + 7, 'q');
  out.write(sentBytes);
  out.close();
  test::await(f.controller->sendFile(out.fileName()));
  const auto deliver = [&](const FileMessage& m) {
    f.server.invoke(kRelay, "ReceiveFileChunk", args({FileTransferCodec::encode(m).toBase64().toStdString()}));
  };
  // The offered size of 10 is the sum of the two chunks of 5 bytes.
  deliver(FileMessage::offer(FileDirection::toClient, "log.txt", 10, "t1"));
  deliver(FileMessage::chunk("t1", 0, "hello"));
  deliver(FileMessage::chunk("t1", 1, "world"));
  deliver(FileMessage::complete("t1"));
  // The offered 3 bytes match "abc", so the chunk index is the one thing wrong with this transfer.
  deliver(FileMessage::offer(FileDirection::toClient, "bad.txt", 3, "t2"));
  deliver(FileMessage::chunk("t2", 5, "abc"));  // out of order: the transfer fails
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->transfers().lastReceiveFailure() == QString("bad.txt"); }, 2000));

  test::await(f.controller->toggleRecording());
  f.server.invoke(kRelay, "ReceiveFrame", args({jpegFrame(true, 0xff0000).toBase64().toStdString()}));
  f.server.invoke(kRelay, "ReceiveFrame", args({jpegFrame(false, 0x00ff00).toBase64().toStdString()}));
  // Both frames must be recorded before the recording is stopped, or the journaled frame count
  // could fall short of 2.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->recordedFrames() == 2; }, 2000));
  test::await(f.controller->toggleRecording());

  // The relay drops and comes back.
  f.server.last(kRelay)->socket->abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "JoinRelay") >= 2; }, 3000));
  // The server can see the rejoin before the journal has its line, so the line is waited for too;
  // ending the session earlier could leave it out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ofKind(f.lines(), "reconnected").isEmpty(); }, 3000));

  // Connected before the session ends, so the signal cannot be missed.
  QSignalSpy finished(f.journal.get(), &SessionJournal::finished);
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(finished.wait(2000));
  EXPECT_FALSE(f.journal->isOpen());
  EXPECT_EQ(QFileInfo(f.journal->path()).dir().absolutePath(), QDir(f.dir.filePath("sessions")).absolutePath());
  EXPECT_EQ(qv::test::othersAllowedIn(f.journal->path()), QStringList());

  const QList<QJsonObject> lines = f.lines();
  // Starts below zero so that a first line at 0 ms passes; equal times are allowed, going back is
  // not.
  qint64 lastMs = -1;
  for (const QJsonObject& o : lines) {
    EXPECT_TRUE(o.contains("time") && o.value("time").toString().contains('T'));
    EXPECT_GE(o.value("ms").toInteger(), lastMs);  // in the order they happened
    lastMs = o.value("ms").toInteger();
  }
  // Gives the first line of a kind. A missing kind is reported by name and yields an empty object,
  // so the remaining checks fail one by one instead of reading past an empty list.
  const auto one = [&](const char* event) {
    const QList<QJsonObject> found = ofKind(lines, event);
    EXPECT_FALSE(found.isEmpty()) << event;
    return found.isEmpty() ? QJsonObject() : found.first();
  };
  // Connecting writes nothing: the journal begins with the request.
  EXPECT_EQ(lines.first().value("event").toString(), "requestSent");
  EXPECT_EQ(one("requestSent").value("customerCode").toString(), "C-7");
  EXPECT_EQ(one("accessGranted").value("sessionCode").toString(), "S1");
  const QJsonObject joined = one("joined");
  EXPECT_EQ(joined.value("sessionCode").toString(), "S1");
  EXPECT_EQ(joined.value("companyName").toString(), "شرکت نمونه");
  EXPECT_EQ(joined.value("customerCode").toString(), "C-7");
  EXPECT_EQ(joined.value("device").toString(), "Windows 11");
  EXPECT_EQ(one("roleChanged").value("role").toString(), "controller");
  EXPECT_EQ(one("controlChanged").value("payload").toObject().value("controllerId").toInt(), 7);
  EXPECT_EQ(one("monitorsAvailable").value("count").toInt(), 2);
  EXPECT_EQ(one("monitorChanged").value("monitor").toInt(), 1);
  EXPECT_EQ(one("qualityChanged").value("quality").toString(), "Low");
  EXPECT_EQ(one("chat").value("text").toString(), "سلام، کمک لازم است");
  EXPECT_EQ(one("chat").value("sender").toString(), "مشتری");

  const QList<QJsonObject> clips = ofKind(lines, "clipboard");
  ASSERT_EQ(clips.size(), 2);
  EXPECT_EQ(clips[0].value("direction").toString(), "toHost");
  // Sizes are UTF-8 bytes. This text has 18, and "host secret" below has 11.
  EXPECT_EQ(clips[0].value("size").toInt(), QString("local secret words").toUtf8().size());
  EXPECT_EQ(clips[1].value("direction").toString(), "fromHost");
  EXPECT_EQ(clips[1].value("size").toInt(), 11);

  const QJsonObject sent = one("fileSent");
  EXPECT_EQ(sent.value("name").toString(), "report.bin");
  EXPECT_EQ(sent.value("size").toInteger(), sentBytes.size());
  EXPECT_EQ(sent.value("sha256").toString(), QCryptographicHash::hash(sentBytes, QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(sent.value("result").toString(), "ok");
  const QList<QJsonObject> received = ofKind(lines, "fileReceived");
  ASSERT_EQ(received.size(), 2);
  EXPECT_EQ(received[0].value("name").toString(), "log.txt");
  EXPECT_EQ(received[0].value("size").toInt(), 10);
  // The hash covers the file's content across its chunks, so it equals that of "helloworld" in one
  // piece.
  EXPECT_EQ(received[0].value("sha256").toString(), QCryptographicHash::hash("helloworld", QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(received[1].value("name").toString(), "bad.txt");
  EXPECT_EQ(received[1].value("result").toString(), "failed");

  const QJsonObject started = one("recordingStarted");
  EXPECT_TRUE(started.value("file").toString().endsWith(".qvrec"));
  EXPECT_EQ(one("recordingStopped").value("frames").toInt(), 2);
  EXPECT_EQ(one("pathChanged").value("path").toString(), "direct");
  EXPECT_EQ(one("reconnecting").value("hub").toString(), "relay");
  EXPECT_EQ(one("reconnected").value("hub").toString(), "relay");
  EXPECT_EQ(lines.last().value("event").toString(), "sessionEnded");
  EXPECT_EQ(lines.last().value("reason").toString(), "endedByServer");

  QFile raw(f.journal->path());
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QByteArray all = raw.readAll();
  // Searches the raw bytes rather than known fields, so the text would be found under whatever key
  // it was written.
  EXPECT_FALSE(all.contains("secret"));
}

TEST(SessionJournal, ARecordingStoppedByAWriteErrorSaysWhyAndTheSessionGoesOnBeingJournaled) {
  QV_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  Fixture f;
  f.hostsAndJoin();
  test::await(f.controller->toggleRecording());
  ASSERT_TRUE(f.controller->isRecording());
  {
    // As a full disk would: every file stops at 64 KiB, the journal's lines stay far below it.
    const test::FileSizeLimit limit(64 * 1024);
    // A recording has 4 bytes at its start and 4 before each frame, as the index test below shows.
    // Two frames therefore need 4 + 2 x (4 + 32768) = 65548 bytes, 12 more than the limit of
    // 65536, and the second one already runs into it.
    for (int i = 0; i < 4; ++i) {
      f.server.invoke(kRelay, "ReceiveFrame", args({QByteArray(32 * 1024, 'f').toBase64().toStdString()}));
      QTest::qWait(20);
    }
    // Waited for inside the scope, because the limit has to hold until the failure has been
    // noticed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ofKind(f.lines(), "recordingFailed").isEmpty(); }, 5000));
  }
  EXPECT_FALSE(f.controller->isRecording());
  f.server.invoke(kSession, "ChatMessageReceived", args({Json::parse(R"({"message":"still here"})")}));
  QSignalSpy finished(f.journal.get(), &SessionJournal::finished);
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(finished.wait(2000));

  const QList<QJsonObject> lines = f.lines();
  const QList<QJsonObject> failed = ofKind(lines, "recordingFailed");
  // One failure gives one line, however many frames arrive after it.
  ASSERT_EQ(failed.size(), 1);
  EXPECT_FALSE(failed.first().value("reason").toString().isEmpty());
  EXPECT_EQ(ofKind(lines, "recordingStarted").size(), 1);
  EXPECT_EQ(ofKind(lines, "chat").size(), 1);
  EXPECT_EQ(lines.last().value("event").toString(), "sessionEnded");
  // The index ends with the recording: a whole header line and whole frame lines.
  const QString recording = ofKind(lines, "recordingStarted").first().value("path").toString();
  const std::optional<RecordingIndex> index = RecordingIndex::read(RecordingIndex::pathFor(recording));
  ASSERT_TRUE(index.has_value());
  // Only an upper bound: at most the four frames sent can be indexed, and the write error keeps
  // some of them out.
  EXPECT_LE(index->frames.size(), 4);
}

TEST(SessionJournal, ACancelledRequestEndsItsJournal) {
  Fixture f;
  test::await(f.controller->connect());
  // No host list was sent, so d9 is unknown to the controller; the request still opens a journal.
  test::await(f.controller->requestAccess("d9"));
  ASSERT_TRUE(f.journal->isOpen());
  f.controller->cancelRequest();
  // Checked without waiting: cancelling closes the journal before cancelRequest returns.
  EXPECT_FALSE(f.journal->isOpen());
  const QList<QJsonObject> lines = f.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[1].value("event").toString(), "requestCancelled");
}

TEST(JournalFile, AHalfWrittenLastLineIsLeftOut) {
  QTemporaryDir dir;
  const QString path = dir.filePath("j.jsonl");
  {
    JournalFile file;
    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(file.append(Json{{"event", "joined"}, {"ms", 0}}));
    ASSERT_TRUE(file.append(Json{{"event", "chat"}, {"text", "یک"}}));
    // The process dies here: the file is never closed, its lines are on disk already.
    QFile copy(path);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // Read through a second handle while the first is still open: each append has put its whole
    // line, newline included, into the file by the time it returns.
    EXPECT_EQ(copy.readAll().count('\n'), 2);
  }
  // Three ways a last line can be bad: JSON that stops midway, a finished line with text after its
  // object, and the first byte of a two-byte UTF-8 character. Each must set cutShort and leave the
  // two lines before it intact.
  for (const QByteArray& tail : {QByteArray(R"({"event":"fileSent","na)"), QByteArray("{\"event\":\"x\"} trailing junk\n"),
                                 QByteArray("\xd8")}) {
    // QFile::copy does not overwrite, so the copy from the previous round has to go first.
    QFile::remove(dir.filePath("cut.jsonl"));
    QFile::copy(path, dir.filePath("cut.jsonl"));
    QFile cut(dir.filePath("cut.jsonl"));
    ASSERT_TRUE(cut.open(QIODevice::Append));
    cut.write(tail);
    cut.close();
    const JournalLines read = readJsonLines(cut.fileName());
    EXPECT_TRUE(read.cutShort);
    ASSERT_EQ(read.objects.size(), 2);
    EXPECT_EQ(read.objects[1].value("text").toString(), "یک");
  }
  const JournalLines whole = readJsonLines(path);
  EXPECT_FALSE(whole.cutShort);
  EXPECT_EQ(whole.objects.size(), 2);
  // A file that cannot be read is told apart from an empty journal by its error text.
  EXPECT_FALSE(readJsonLines(dir.filePath("missing.jsonl")).error.isEmpty());
}

namespace {

// Records `frames` through a recording service, with or without a journal listening.
QString record(OperatorController& controller, const QList<QByteArray>& frames) {
  test::await(controller.recording().start("S1"));
  // Frames go straight into the pipeline, past the server, so both recordings below get the same
  // bytes in the same order.
  for (const QByteArray& f : frames) controller.pipeline()._enqueueFrame(f);
  const std::optional<QString> path = test::await(controller.recording().stop());
  return path.value_or(QString());
}

QByteArray bytesOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(RecordingIndex, ListsEveryFrameBesideAnUnchangedRecording) {
  QList<QByteArray> frames;
  // Frames 0, 5 and 10 are key frames, so the index has to tell both kinds apart.
  for (int i = 0; i < 12; ++i) frames.append(jpegFrame(i % 5 == 0, qRgb(i * 20, 0, 0)));
  frames.append(QByteArray("not a frame"));  // recorded as it came, indexed as no key frame

  Fixture with;
  const QString recorded = record(*with.controller, frames);
  Fixture without;
  // With the journal gone nothing listens to the recording, which then must come out the same but
  // without an index beside it.
  without.journal.reset();
  const QString plain = record(*without.controller, frames);

  EXPECT_EQ(bytesOf(recorded), bytesOf(plain));
  EXPECT_FALSE(QFile::exists(RecordingIndex::pathFor(plain)));
  const std::optional<RecordingIndex> index = RecordingIndex::read(RecordingIndex::pathFor(recorded));
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->cutShort);
  EXPECT_EQ(index->recordingName, QFileInfo(recorded).fileName());
  ASSERT_EQ(index->frames.size(), frames.size());
  const QByteArray file = bytesOf(recorded);
  // Walks the recording by its layout: 4 bytes at the start, then for each frame 4 bytes followed
  // by the frame itself. An index offset points at those 4 bytes, not at the frame. With a first
  // frame of 100 bytes, the second entry is at 4 + 4 + 100 = 108.
  qint64 offset = 4;
  for (qsizetype i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(index->frames[i].offset, offset);
    EXPECT_EQ(index->frames[i].keyFrame, frameBytesAreKeyFrame(frames[i])) << i;
    EXPECT_EQ(file.mid(offset + 4, frames[i].size()), frames[i]);
    if (i > 0) {
      EXPECT_GE(index->frames[i].ms, index->frames[i - 1].ms);
    }
    offset += 4 + frames[i].size();
  }
  EXPECT_EQ(qv::test::othersAllowedIn(RecordingIndex::pathFor(recorded)), QStringList());

  // An index cut inside its last line keeps its whole lines.
  QFile cut(RecordingIndex::pathFor(recorded));
  ASSERT_TRUE(cut.open(QIODevice::Append));
  // Has no newline, so it counts as a line cut short even though it starts with two numbers.
  cut.write("99999 12");
  cut.close();
  const std::optional<RecordingIndex> again = RecordingIndex::read(cut.fileName());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cutShort);
  EXPECT_EQ(again->frames.size(), frames.size());
  EXPECT_FALSE(RecordingIndex::read(recorded));  // a recording is not an index
}
