/*
 * Exercises the session journal and the readers of the files it leaves behind. A fixture runs a
 * real controller against a fake hub server in a temporary folder: hub messages go in, and the
 * journal's JSON lines are read back from disk and compared. Later tests write recordings, frame
 * indexes and journals by hand, some cut short, out of range or oversized, and check what the
 * readers keep and what they refuse. Hub messages arrive asynchronously, so the session tests wait
 * for an effect of one step before taking a step that depends on it.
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
#include "features/journal/session_report.h"
#include "features/player/recording_player.h"
#include "features/recording/recording_service.h"
#include "features/session/operator_controller.h"
#include "file_size_limit.h"
#include "folder_checks.h"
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

// Counts the calls made so far, not those since the last check. After a reconnect the tests
// therefore look for a running total: the first JoinRelay makes 1, the one after the drop makes 2.
int count(const test::FakeHubServer& server, const QString& path, const std::string& target) {
  int n = 0;
  for (const auto& [t, a] : server.invocations(path)) n += t == target;
  return n;
}

// A controller against a fake server, with its journal, downloads and recordings in `dir`.
struct Fixture {
  // Member order matters because members are destroyed in reverse: the journal goes before the
  // controller it refers to, the controller before the server it talks to, and the folder last,
  // after the users of its files are gone.
  QTemporaryDir dir;
  QString clipboardText;
  test::FakeHubServer server;
  std::unique_ptr<OperatorController> controller;
  std::unique_ptr<SessionJournal> journal;

  // Zero leaves the controller's own relay limit in place; a positive value replaces it, so that a
  // test can see the limit run out quickly.
  explicit Fixture(std::chrono::milliseconds relayOpenLimit = 0ms) {
    OperatorControllerOptions o;
    if (relayOpenLimit > 0ms) o.relayOpenLimit = relayOpenLimit;
    // Short enough for a dropped relay to be back within the three seconds the reconnect test
    // waits.
    o.hub.reconnectDelay = 50ms;
    o.hub.keepAliveInterval = 10s;
    o.hub.handshakeTimeout = 2s;
    o.h264Decoder = nullptr;
    o.downloadsFolder = dir.filePath("downloads");
    o.recordingsFolder = dir.filePath("recordings");
    o.clipboard.pollInterval = 20ms;
    // The clipboard is just this string. A test "copies" locally by assigning to it, and the next
    // poll, at most some 20 ms later, finds the change; text from the host is written to the same
    // place. Both lambdas hold `this`, so a fixture must stay where it was built.
    o.clipboard.readText = [this] { return clipboardText; };
    o.clipboard.writeText = [this](const QString& t) { clipboardText = t; };
    controller = std::make_unique<OperatorController>(AppConfig(server.baseUrl()), [] { return QString("tok"); }, o);
    // Created before any request is made, so that the journal hears the session from its first
    // event.
    journal = std::make_unique<SessionJournal>(*controller, dir.filePath("sessions"));
  }

  // Brings the controller to a joined session with its relay open. The steps follow the exchange
  // itself: host list, request, grant, the client's JoinSession, the server's JoinedSession, the
  // client's JoinRelay. The waits keep the server from answering a call that has not been made
  // yet.
  void hostsAndJoin() {
    test::await(controller->connect());
    server.invoke(kPresence, "HostListUpdated",
                  args({Json::parse(R"([{"deviceId":"d1","customerCode":"C-7","companyName":"شرکت نمونه","windowsVersion":"Windows 11"}])")}));
    // The customer code and company name appear in this list alone; the grant and the join message
    // carry neither. The journal can name the customer in its later lines only if the list has
    // arrived before the request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->hosts().size() == 1; }, 2000));
    controller->requestAccess("d1");
    server.invoke(kSession, "HostGrantedAccess", args({Json::parse(R"({"deviceId":"d1","sessionCode":"S1"})")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kSession, "JoinSession") == 1; }, 2000));
    server.invoke(kSession, "JoinedSession", args({Json::parse(R"({"sessionCode":"S1"})")}));
    // Two conditions, because they are seen from different ends: the server has received the relay
    // join, and the controller holds a relay hub that the tests can use.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "JoinRelay") >= 1 && OperatorControllerParts::link(*controller).relayHub(); }, 3000));
  }

  // Reads the file again on each call, also while the journal is still writing to it, so a test
  // can poll this until a line appears.
  QList<QJsonObject> lines() const { return readJsonLines(journal->path()).objects; }
};

// Keeps the order of the file, so index 0 is the earliest event of that kind.
QList<QJsonObject> ofKind(const QList<QJsonObject>& lines, const QString& event) {
  QList<QJsonObject> out;
  for (const QJsonObject& o : lines) {
    if (o.value("event").toString() == event) out.append(o);
  }
  return out;
}

// A key frame carries one tile over the whole 64 × 48 screen; any other frame carries a 16 × 16
// tile in the top left corner.
QByteArray jpegFrame(bool key, QRgb colour) {
  return test::frame(3, key, 64, 48, {{0, 0, key ? 64 : 16, key ? 48 : 16, test::jpeg(key ? 64 : 16, key ? 48 : 16, colour)}});
}

}  // namespace

// Drives one session through chat, clipboard, files, recording and a relay drop, ends it from the
// server, and only then checks the finished file, first as a sequence and then event by event.
TEST(SessionJournal, WritesALineForEveryKindOfEventAndNeverTheClipboardText) {
  Fixture f;
  f.hostsAndJoin();
  emit f.controller->pathChanged(FramePath::direct);  // as the direct path reports it
  f.server.invoke(kSession, "ControlChanged", args({Json::parse(R"({"controllerId":7})")}));
  f.server.invoke(kSession, "MonitorsAvailable", args({Json::parse(R"({"count":2})")}));
  f.server.invoke(kSession, "ChatMessageReceived", args({Json::parse(R"({"message":"سلام، کمک لازم است"})")}));
  // Monitor 1 is chosen below, so the count of 2 has to be known first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->chat().size() == 1 && f.controller->monitorCount() == 2; }, 2000));
  f.controller->setMonitor(1);
  f.controller->setQuality("Low");

  f.clipboardText = "local secret words";
  // Waiting for the local text to leave before the host's text is sent fixes the order of the two
  // clipboard lines, which are checked by position further down.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "SendClipboard") == 1; }, 2000));
  f.server.invoke(kRelay, "ReceiveClipboard",
                  args({ClipboardCodec::encode({ClipboardContentType::text, "host secret"}).toBase64().toStdString()}));
  // Text received from the host lands in the same string that the poll reads. Exactly two
  // clipboard lines are expected later, so this text must not be taken for a new local copy and
  // sent back.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.clipboardText == "host secret"; }, 2000));

  QFile out(f.dir.filePath("report.bin"));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  // 196615 bytes: three times 64 KiB and 7 more, so a size or digest that covered whole 64 KiB
  // blocks alone would not match.
  const QByteArray sentBytes(3 * 65536 + 7, 'q');
  out.write(sentBytes);
  // Closed before sending, so that buffered bytes are on disk when the controller reads the file.
  out.close();
  test::await(f.controller->sendFile(out.fileName()));
  const auto deliver = [&](const FileMessage& m) {
    f.server.invoke(kRelay, "ReceiveFileChunk", args({FileTransferCodec::encode(m).toBase64().toStdString()}));
  };
  // The offer announces 10 bytes, which the two five-byte chunks numbered 0 and 1 fill exactly.
  deliver(FileMessage::offer(FileDirection::toClient, "log.txt", 10, "t1"));
  deliver(FileMessage::chunk("t1", 0, "hello"));
  deliver(FileMessage::chunk("t1", 1, "world"));
  deliver(FileMessage::complete("t1"));
  deliver(FileMessage::offer(FileDirection::toClient, "bad.txt", 3, "t2"));
  deliver(FileMessage::chunk("t2", 5, "abc"));  // out of order: the transfer fails
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->transfers().lastReceiveFailure() == QString("bad.txt"); }, 2000));

  test::await(f.controller->toggleRecording());
  f.server.invoke(kRelay, "ReceiveFrame", args({jpegFrame(true, 0xff0000).toBase64().toStdString()}));
  f.server.invoke(kRelay, "ReceiveFrame", args({jpegFrame(false, 0x00ff00).toBase64().toStdString()}));
  // Stopping earlier could leave out a frame still on its way, and recordingStopped is expected to
  // report 2.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->recordedFrames() == 2; }, 2000));
  test::await(f.controller->toggleRecording());

  // The relay drops and comes back.
  f.server.last(kRelay)->socket->abort();
  // The first JoinRelay came from hostsAndJoin(), so a second one means that the controller has
  // joined again by itself.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(f.server, kRelay, "JoinRelay") >= 2; }, 3000));
  // The server can see the new join before the journal has its line, so the file is polled as
  // well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ofKind(f.lines(), "reconnected").isEmpty(); }, 3000));

  // The spy must exist before the message is sent. The message travels over a socket and is
  // handled in the event loop that wait() runs.
  QSignalSpy finished(f.journal.get(), &SessionJournal::finished);
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(finished.wait(2000));
  EXPECT_FALSE(f.journal->isOpen());
  // The path stays available after the journal has closed, which is why the file can still be read
  // here and below.
  EXPECT_EQ(QFileInfo(f.journal->path()).dir().absolutePath(), QDir(f.dir.filePath("sessions")).absolutePath());
  EXPECT_EQ(qv::test::othersAllowedIn(f.journal->path()), QStringList());

  const QList<QJsonObject> lines = f.lines();
  // Starts below zero so that a first line at 0 ms passes. Equal times are allowed, since two
  // events can fall in the same millisecond.
  qint64 lastMs = -1;
  for (const QJsonObject& o : lines) {
    EXPECT_TRUE(o.contains("time") && o.value("time").toString().contains('T'));
    EXPECT_GE(o.value("ms").toInteger(), lastMs);  // in the order they happened
    lastMs = o.value("ms").toInteger();
  }
  // Gives the first event of a kind. A missing kind is reported and yields an empty object, so the
  // checks after it fail on their values instead of indexing an empty list.
  const auto one = [&](const char* event) {
    const QList<QJsonObject> found = ofKind(lines, event);
    EXPECT_FALSE(found.isEmpty()) << event;
    return found.isEmpty() ? QJsonObject() : found.first();
  };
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
  // The message carried no operatorId, so it is journaled under the word for the customer.
  EXPECT_EQ(one("chat").value("sender").toString(), "مشتری");

  const QList<QJsonObject> clips = ofKind(lines, "clipboard");
  ASSERT_EQ(clips.size(), 2);
  EXPECT_EQ(clips[0].value("direction").toString(), "toHost");
  // Sizes are counted in UTF-8 bytes: 18 for the local text and 11 for "host secret".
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
  // The digest covers the chunks joined in order, "hello" and "world", without anything of the
  // transfer's own framing.
  EXPECT_EQ(received[0].value("sha256").toString(), QCryptographicHash::hash("helloworld", QCryptographicHash::Sha256).toHex());
  // A failed transfer keeps its line, with the result telling it apart from the one that
  // succeeded.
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
  // Both clipboard texts contain this word and no other input of the test does, so one search
  // covers both directions.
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
    // A recording starts with 4 bytes and each record adds a 4-byte length to its data. Two
    // records of 32768 bytes make 4 + 2 × 32772 = 65548 bytes, 12 over the limit of 65536, so the
    // second record already cannot fit.
    for (int i = 0; i < 4; ++i) {
      f.server.invoke(kRelay, "ReceiveFrame", args({QByteArray(32 * 1024, 'f').toBase64().toStdString()}));
      QTest::qWait(20);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ofKind(f.lines(), "recordingFailed").isEmpty(); }, 5000));
  }
  // Nobody toggled the recording off: the failed write ended it.
  EXPECT_FALSE(f.controller->isRecording());
  // Sent after the limit is lifted, to show that the failed recording did not close the journal
  // with it.
  f.server.invoke(kSession, "ChatMessageReceived", args({Json::parse(R"({"message":"still here"})")}));
  QSignalSpy finished(f.journal.get(), &SessionJournal::finished);
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(finished.wait(2000));

  const QList<QJsonObject> lines = f.lines();
  const QList<QJsonObject> failed = ofKind(lines, "recordingFailed");
  // Further frames may arrive after the failure, but the failure is told once.
  ASSERT_EQ(failed.size(), 1);
  EXPECT_FALSE(failed.first().value("reason").toString().isEmpty());
  EXPECT_EQ(ofKind(lines, "recordingStarted").size(), 1);
  EXPECT_EQ(ofKind(lines, "chat").size(), 1);
  EXPECT_EQ(lines.last().value("event").toString(), "sessionEnded");
  // The index ends with the recording: a whole header line and whole frame lines.
  const QString recording = ofKind(lines, "recordingStarted").first().value("path").toString();
  const std::optional<RecordingIndex> index = RecordingIndex::read(RecordingIndex::pathFor(recording));
  ASSERT_TRUE(index.has_value());
  // Four frames were sent, and those from the failure onwards may be missing from the index.
  EXPECT_LE(index->frames.size(), 4);
}

// The controller keeps only the newest 500 messages; the journal keeps them all, both sides.
TEST(SessionJournal, EveryChatMessageIsJournaledPastTheKeptList) {
  Fixture f;
  f.hostsAndJoin();
  constexpr int kMessages = 600;
  for (int i = 0; i < kMessages; ++i) {
    Json message{{"message", QStringLiteral("m%1").arg(i).toStdString()}};
    // An operatorId marks a message as the operator's. Odd numbers carry one, so the two sides
    // alternate: m0 is the customer's, m1 the operator's.
    if (i % 2 == 1) message["operatorId"] = 7;
    f.server.invoke(kSession, "ChatMessageReceived", args({message}));
  }
  // chatReceived() goes on counting past the size of the kept list, so it can tell when all 600
  // have arrived; the list itself stops growing at its maximum.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->chatReceived() == kMessages; }, 10000));
  ASSERT_EQ(f.controller->chat().size(), OperatorController::kMaxChatMessages);

  const QList<QJsonObject> chat = ofKind(f.lines(), "chat");
  ASSERT_EQ(chat.size(), kMessages);
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(chat[i].value("text").toString(), QString("m%1").arg(i));
    EXPECT_EQ(chat[i].value("fromOperator").toBool(), i % 2 == 1) << i;
  }
}

// As a full disk would: the journal's lines fail for a while, then the disk has room again.
TEST(SessionJournal, AFailedWriteIsTriedAgainAtTheNextEventAndTheGapIsTold) {
  QV_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  Fixture f;
  f.hostsAndJoin();
  // Sends one message and waits until the controller has counted it. The journal cannot serve as
  // the signal here, because the lines written under the limit never reach the file.
  const auto chat = [&](const std::string& text) {
    const int64_t before = f.controller->chatReceived();
    f.server.invoke(kSession, "ChatMessageReceived", args({Json{{"message", text}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.controller->chatReceived() == before + 1; }, 2000));
  };
  chat("before");
  {
    // A few bytes of room: every line is cut inside and fails.
    const test::FileSizeLimit limit(QFileInfo(f.journal->path()).size() + 10);
    chat("lost one");
    chat("lost two");
    chat("lost three");
  }
  // The limit is gone, so this event finds room again. The journal first writes the gap line and
  // then the line for this message.
  chat("after");
  QSignalSpy finished(f.journal.get(), &SessionJournal::finished);
  f.server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(finished.wait(2000));

  const JournalLines read = readJsonLines(f.journal->path());
  EXPECT_FALSE(read.cutShort);
  EXPECT_EQ(read.skipped, 0);  // the cut line was taken back, not left in between
  QStringList texts;
  for (const QJsonObject& o : ofKind(read.objects, "chat")) texts << o.value("text").toString();
  // The three failed lines are counted in the gap but not written later, so their texts stay
  // absent.
  EXPECT_EQ(texts, (QStringList{"before", "after"}));
  const QList<QJsonObject> gaps = ofKind(read.objects, "journalGap");
  ASSERT_EQ(gaps.size(), 1);
  EXPECT_EQ(gaps[0].value("lost").toInt(), 3);
  // A gap has two times: fromMs for where it begins and ms for when its line was written.
  EXPECT_LE(gaps[0].value("fromMs").toInteger(), gaps[0].value("ms").toInteger());
  EXPECT_EQ(read.objects.last().value("event").toString(), "sessionEnded");
  // The gap line comes right before the first line written again.
  const qsizetype at = read.objects.indexOf(gaps[0]);
  ASSERT_LT(at + 1, read.objects.size());
  EXPECT_EQ(read.objects[at + 1].value("text").toString(), "after");

  // The report has to pass the loss on to its reader: it says that it is incomplete, shows where
  // the gap lies, and gives the number of events that were not written to disk.
  const QString html = SessionReport::fromJournal(f.journal->path()).html(true);
  EXPECT_TRUE(html.contains(QStringLiteral("این گزارش کامل نیست")));
  EXPECT_TRUE(html.contains(QStringLiteral("شکاف در رویدادنامه میان")));
  EXPECT_TRUE(html.contains(QStringLiteral("3 رویداد روی دیسک نوشته نشد")));
}

// No waiting is needed between the steps: the journal opens within requestAccess() and closes
// within cancelRequest(). It then holds two lines, the second telling of the cancellation.
TEST(SessionJournal, ACancelledRequestEndsItsJournal) {
  Fixture f;
  test::await(f.controller->connect());
  f.controller->requestAccess("d9");
  ASSERT_TRUE(f.journal->isOpen());
  f.controller->cancelRequest();
  EXPECT_FALSE(f.journal->isOpen());
  const QList<QJsonObject> lines = f.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[1].value("event").toString(), "requestCancelled");
}

// A session whose relay never opens is left by the console: the journal keeps that reason, not
// an operator's leaving.
TEST(SessionJournal, ASessionWhoseRelayNeverOpensEndsWithItsOwnReason) {
  Fixture f(300ms);
  test::await(f.controller->connect());
  // Replaces the handshake answer on the relay path alone, so the presence and session hubs still
  // work. The relay is refused each time it is tried, until the 300 ms limit runs out.
  f.server.handshakeByPath[kRelay] = "{\"error\":\"busy\"}\x1e";
  QSignalSpy finished(f.journal.get(), &SessionJournal::finished);
  f.controller->requestAccess("d1");
  f.server.invoke(kSession, "HostGrantedAccess", args({Json::parse(R"({"deviceId":"d1","sessionCode":"S1"})")}));
  f.server.invoke(kSession, "JoinedSession", args({Json::parse(R"({"sessionCode":"S1"})")}));
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_EQ(f.controller->status(), OperatorStatus::relayFailed);
  const QList<QJsonObject> lines = f.lines();
  // Leaving the session after the relay has failed must not add a second ending; the one line
  // keeps relayFailed as its reason.
  ASSERT_EQ(ofKind(lines, "sessionEnded").size(), 1);
  EXPECT_EQ(lines.last().value("event").toString(), "sessionEnded");
  EXPECT_EQ(lines.last().value("reason").toString(), "relayFailed");
}

TEST(JournalFile, AHalfWrittenLastLineIsLeftOut) {
  QTemporaryDir dir;
  const QString path = dir.filePath("j.jsonl");
  {
    JournalFile file;
    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(file.append(Json{{"event", "joined"}, {"ms", 0}}));
    ASSERT_TRUE(file.append(Json{{"event", "chat"}, {"ms", 5}, {"text", "یک"}}));
    // The process dies here: the file is never closed, its lines are on disk already.
    QFile copy(path);
    // Opened through a second handle while the writer still holds the file: both line ends being
    // there shows that append() does not wait for close() to put its line on disk.
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll().count('\n'), 2);
  }
  // Three ways for the end to be unusable: an object cut inside a key, a finished line with
  // something after its object, and the first byte of a two-byte UTF-8 character. The second ends
  // in a line break and still counts as a cut ending, not as a skipped line.
  for (const QByteArray& tail : {QByteArray(R"({"event":"fileSent","na)"), QByteArray("{\"event\":\"x\"} trailing junk\n"),
                                 QByteArray("\xd8")}) {
    // QFile::copy does not overwrite, so the copy of the round before has to go first.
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
  EXPECT_FALSE(readJsonLines(dir.filePath("missing.jsonl")).error.isEmpty());
}

namespace {

// Records `frames` through a recording service, with or without a journal listening.
QString record(OperatorController& controller, const QList<QByteArray>& frames) {
  // Uses the recording service directly, so neither a connection nor a joined session is needed.
  // The result is the path of the finished recording, or an empty string if stop() gives none.
  test::await(controller.recording().start("S1"));
  // Through the controller's intake, which hands every frame to the recording.
  for (const QByteArray& f : frames) controller._onP2PFrame(f);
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
  // Frames 0, 5 and 10 are key frames; the others are not.
  for (int i = 0; i < 12; ++i) frames.append(jpegFrame(i % 5 == 0, qRgb(i * 20, 0, 0)));
  frames.append(QByteArray("not a frame"));  // recorded as it came, indexed as no key frame

  Fixture with;
  const QString recorded = record(*with.controller, frames);
  Fixture without;
  // Removed before recording starts, so nothing listens and no index is written. The recording
  // itself must come out the same, byte for byte, as the one made with a journal.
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
  // The first record follows the recording's 4 opening bytes. An indexed offset points at a
  // record's 4-byte length, not at the frame behind it: a first frame of 1000 bytes has offset 4,
  // its data begins at 8, and the next record is at 4 + 4 + 1000 = 1008.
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
  // The start of a line without its end, as left when writing stops midway. It is dropped and
  // reported through cutShort, and the frames before it remain.
  cut.write("99999 12");
  cut.close();
  const std::optional<RecordingIndex> again = RecordingIndex::read(cut.fileName());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cutShort);
  EXPECT_EQ(again->frames.size(), frames.size());
  EXPECT_FALSE(RecordingIndex::read(recorded));  // a recording is not an index
}

namespace {

// Returns the path so that a call can be nested in the one that reads the file; the file is
// closed, and so flushed, before the caller gets it. Truncating lets a loop reuse one name.
QString writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  return path;
}

}  // namespace

// Numbers written by someone else: out of range, negative, fractions, texts. None may reach a
// conversion or a clock; the lines and headers that carry them are not this console's own.
TEST(JournalReaders, NumbersOutOfRangeAreRefusedWhereTheyAreRead) {
  QTemporaryDir dir;
  // Of these ten lines four are kept. Five of the others have a time that is too large, negative,
  // a fraction, a text or absent, and one has a time but no event.
  const QByteArray journal = R"({"event":"joined","ms":0}
{"event":"chat","ms":1e300,"text":"far"}
{"event":"chat","ms":-5,"text":"negative"}
{"event":"chat","ms":1.5,"text":"fraction"}
{"event":"chat","ms":"12","text":"text"}
{"event":"chat","text":"none"}
{"ms":20,"text":"no event"}
{"event":"monitorChanged","ms":30,"monitor":2147483647}
{"event":"clipboard","ms":40,"direction":"toHost","size":1e300}
{"event":"sessionEnded","ms":50,"reason":"left"}
)";
  const JournalLines lines = readJsonLines(writeFile(dir.filePath("j.jsonl"), journal));
  EXPECT_EQ(lines.skipped, 6);
  EXPECT_FALSE(lines.cutShort);
  // Lines are refused over their event and time, not over other members: the monitor 2147483647
  // and the size 1e300 are still in the kept objects, so the report must cope with them itself.
  ASSERT_EQ(lines.objects.size(), 4);
  SessionReport report = SessionReport::fromJournal(dir.filePath("j.jsonl"));
  const QString html = report.html(true);  // no overflow on the way (UBSan would stop here)
  EXPECT_TRUE(html.contains(QStringLiteral("6 سطر رویدادنامه خوانا نبود")));

  // Left without its closing brace so that a case can add a journalMs member before closing it.
  const QByteArray header = R"({"format":"quorvan-frame-index","recording":"r.qvrec")";
  const struct {
    const char* name;
    QByteArray index;
    // False when the header is refused, which leaves no index at all. With a good header a bad
    // frame line only ends the reading there: after "4 100 1" the line "20 50 0" goes back in
    // time, so one frame is kept.
    bool isIndex;
    qsizetype frames;  // lines taken before the first that is not the writer's
  } cases[] = {
      {"whole", header + "}\n4 0 1\n20 100 0\n40 250 0\n", true, 3},
      {"journalMs 1e300", header + R"(,"journalMs":1e300})" "\n4 0 1\n", false, 0},
      {"journalMs negative", header + R"(,"journalMs":-1})" "\n4 0 1\n", false, 0},
      {"journalMs fraction", header + R"(,"journalMs":0.5})" "\n4 0 1\n", false, 0},
      {"negative time", header + "}\n4 -100 1\n20 100 0\n", true, 0},
      {"time going back", header + "}\n4 100 1\n20 50 0\n", true, 1},
      {"time past a week", header + "}\n4 0 1\n20 999999999999 0\n", true, 1},
      {"offset before the first record", header + "}\n0 0 1\n", true, 0},
      {"offset beyond 64 bits", header + "}\n4 0 1\n99999999999999999999 10 0\n", true, 1},
      {"key flag other than 0 or 1", header + "}\n4 0 1\n20 10 7\n", true, 1},
  };
  for (const auto& c : cases) {
    const std::optional<RecordingIndex> index = RecordingIndex::read(writeFile(dir.filePath("r.qvidx"), c.index));
    ASSERT_EQ(index.has_value(), c.isIndex) << c.name;
    if (index) {
      EXPECT_EQ(index->frames.size(), c.frames) << c.name;
      // The whole index is the one case with three frames; a readable index with fewer was stopped
      // at a bad line and must say so.
      EXPECT_EQ(index->cutShort, c.frames < 3) << c.name;
    }
  }
}

// Files larger than any this console writes, and files that are not files: read up to the limit,
// or not opened at all, never until memory runs out or forever.
TEST(JournalReaders, SizesAndKindsOfFileAreBounded) {
  QTemporaryDir dir;
  // A whole journal line, then a hole of zeros running past the limit.
  const QString big = writeFile(dir.filePath("big.jsonl"), R"({"event":"joined","ms":0})" "\n");
  // Growing the file fills it with zeros, 4096 bytes past the limit, without the test having to
  // write them.
  ASSERT_TRUE(QFile::resize(big, kMaxJournalBytes + 4096));
  const JournalLines lines = readJsonLines(big);
  EXPECT_TRUE(lines.truncated);
  EXPECT_EQ(lines.objects.size(), 1);
  EXPECT_TRUE(SessionReport::fromJournal(big).html(true).contains(QStringLiteral("فقط بخش نخست آن")));

#ifndef Q_OS_WIN
  // One device never runs out of bytes and the other has none. Both must be refused for not being
  // regular files, since a size limit alone would not tell an empty device from an empty file.
  for (const QString& device : {QStringLiteral("/dev/zero"), QStringLiteral("/dev/null")}) {
    EXPECT_FALSE(readJsonLines(device).error.isEmpty()) << device.toStdString();
    EXPECT_FALSE(RecordingIndex::read(device)) << device.toStdString();
    RecordingPlayer player(nullptr);
    EXPECT_FALSE(player.open(device)) << device.toStdString();
  }
#endif
}

// Records of no bytes cost four bytes of file each and a frame entry each in memory.
TEST(JournalReaders, ARecordingIsReadUpToItsFrameLimit) {
  QTemporaryDir dir;
  QByteArray bytes("QVR1");
  // Four zero bytes read as a record of length 0, so this makes ten records more than the limit
  // allows.
  bytes.append(QByteArray(4 * (kMaxRecordedFrames + 10), '\0'));
  RecordingPlayer player(nullptr);
  ASSERT_TRUE(player.open(writeFile(dir.filePath("empty.qvrec"), bytes)));
  EXPECT_TRUE(player.file()->truncated());
  EXPECT_EQ(player.file()->frames().size(), kMaxRecordedFrames);
  EXPECT_TRUE(player.message().contains(QString::number(kMaxRecordedFrames))) << player.message().toStdString();
}

// An index whose times all lie before the start: the times go, the frames play at the fixed
// rate, and seeking stays within the recording.
TEST(JournalReaders, AnIndexOfNegativeTimesLeavesAPlayableRecording) {
  QTemporaryDir dir;
  QByteArray rec("QVR1");
  QByteArray index = R"({"format":"quorvan-frame-index","recording":"r.qvrec"})" "\n";
  for (int i = 0; i < 5; ++i) {
    const QByteArray frame = jpegFrame(i == 0, qRgb(0, i * 40, 0));
    // Each line holds offset, time and key flag. The times rise from -5000 to -1000, so they are
    // in order and wrong only in being negative. The offset is taken before the record is
    // appended, which makes it point at the record's length.
    index += QByteArray::number(rec.size()) + ' ' + QByteArray::number(-1000 * (5 - i)) + (i == 0 ? " 1\n" : " 0\n");
    test::le32(rec, static_cast<uint32_t>(frame.size()));
    rec += frame;
  }
  const QString path = writeFile(dir.filePath("r.qvrec"), rec);
  writeFile(RecordingIndex::pathFor(path), index);
  RecordingPlayer player(nullptr);
  ASSERT_TRUE(player.open(path));
  EXPECT_FALSE(player.file()->timedByIndex());
  // With the times refused, five frames at the fixed rate span four intervals, from the start of
  // the first to the start of the last.
  EXPECT_EQ(player.durationMs(), 4 * 1000 / RecordingFile::kDefaultRate);
  test::await(player.seek(250));
  // Depends on the fixed rate: frame 2 is the one showing at 250 ms if a frame lasts more than 83
  // and at most 125 ms.
  EXPECT_EQ(player.shownFrame(), 2);
  // A position before the start is brought back to 0.
  test::await(player.seek(-5000));
  EXPECT_EQ(player.positionMs(), 0);
}
