/*
 * Plays the console's part against a dev server with one simulated host, and checks what crosses
 * the relay: screen frames, input, clipboard and files. The fixture signs in, joins a session on
 * one hub connection and then joins its relay on a second; control requests use the first, the
 * streamed data the second. Tests send encoded messages and compare what arrives with the state
 * the host object exposes. Since the host streams only while frames are acknowledged, tests that
 * need a running stream read frames through nextFrame. A last test covers the synthetic desktop
 * alone, without a server.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>

#include <map>

#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"
#include "codecs/flow_control.h"
#include "codecs/frame_codec.h"
#include "codecs/input_codec.h"
#include "dev_server.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// Takes the payload from a hub message's first argument, which must be a base64 string; get throws
// on another JSON type.
QByteArray bytesOf(const Json& arguments) {
  return QByteArray::fromBase64(QByteArray::fromStdString(arguments[0].get<std::string>()));
}

std::string b64(const QByteArray& bytes) {
  return bytes.toBase64().toStdString();
}

// A joined session with its relay, against a host with a small two-monitor screen.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_files.isValid());
    DevServerOptions options = defaultDemoOptions(1);
    // Short delays keep the grant and chat replies from slowing each test.
    options.grantDelayMs = 10;
    options.chatReplyDelayMs = 10;
    // Small enough to reason about by hand: with tiles of 128 pixels it has three columns and two
    // rows.
    options.screenSize = QSize(320, 180);
    options.filesFolder = _files.path();
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    const QString token = signInAsDemo(_server->baseUrl());
    ASSERT_TRUE(
        _session.connectHub(wsUrl(_server->baseUrl(), QStringLiteral("/hubs/session"), token)));
    _code = requestAndJoin(_session, "sim-host-1");
    ASSERT_FALSE(_code.empty());
    // The relay is joined only after the session hub has confirmed the join.
    ASSERT_TRUE(_session.waitFor("JoinedSession").has_value());
    ASSERT_TRUE(_relay.connectHub(wsUrl(_server->baseUrl(), QStringLiteral("/hubs/relay"), token)));
    _relay.invoke("JoinRelay", Json::array({_code}));
    _host = _server->host(QStringLiteral("sim-host-1"));
  }

  // Waits for the next frame and acknowledges it, which frees a place for the host to send
  // another. On a timeout it records a failure and returns a default frame, so loops around it
  // must also stop on HasFailure().
  qv::ScreenFrame nextFrame(QByteArray* raw = nullptr) {
    const auto frame = _relay.waitFor("ReceiveFrame");
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    QByteArray bytes = bytesOf(*frame);
    if (raw) *raw = bytes;
    _relay.invoke("SendFrameAck", Json::array({_code}));
    return qv::FrameCodecCodec::decode(bytes);
  }

  void sendInput(const qv::InputEvent& event) {
    _relay.invoke("SendInput", Json::array({_code, b64(qv::InputCodec::encode(event))}));
  }

  void sendFileMessage(const qv::FileMessage& message) {
    _relay.invoke("SendFileChunk", Json::array({_code, b64(qv::FileTransferCodec::encode(message))}));
  }

  QTemporaryDir _files;
  std::unique_ptr<DevServer> _server;
  RawHubClient _session;
  RawHubClient _relay;
  std::string _code;
  SimulatedHost* _host = nullptr;
};

TEST_F(StreamTest, AKeyFrameOfTheWholeScreenThenChangedTiles) {
  QByteArray raw;
  const qv::ScreenFrame key = nextFrame(&raw);
  EXPECT_TRUE(key.keyFrame);
  EXPECT_EQ(key.codec, qv::FrameCodec::jpeg);
  EXPECT_EQ(key.width, 320);
  EXPECT_EQ(key.height, 180);
  ASSERT_EQ(key.regions.size(), 1);
  EXPECT_EQ(QRect(key.regions[0].x, key.regions[0].y, key.regions[0].width, key.regions[0].height),
            QRect(0, 0, 320, 180));
  const QImage picture = QImage::fromData(key.regions[0].data(), "JPEG");
  EXPECT_EQ(picture.size(), QSize(320, 180));

  // Positions are fractions of the screen: 0.05 of 320 by 180 is pixel (16, 9), inside the top
  // left tile.
  sendInput({qv::InputType::mouseMove, 0.05, 0.05});
  const qv::ScreenFrame changed = nextFrame();
  EXPECT_FALSE(changed.keyFrame);
  ASSERT_FALSE(changed.regions.isEmpty());
  // Changed regions start on the 128-pixel grid. Those at the right and bottom edges may be
  // smaller, as 320 - 256 leaves 64 and 180 - 128 leaves 52.
  for (const auto& region : changed.regions) {
    EXPECT_EQ(region.x % 128, 0);
    EXPECT_EQ(region.y % 128, 0);
    EXPECT_LE(region.width, 128);
    EXPECT_LE(region.height, 128);
    EXPECT_FALSE(QImage::fromData(region.data(), "JPEG").isNull());
  }
  // The whole screen is 3 x 2 = 6 tiles, so fewer than 6 means a partial update.
  EXPECT_LT(changed.regions.size(), 6);  // the pointer's corner, not the whole screen
}

TEST_F(StreamTest, AcknowledgementsPaceTheStream) {
  // Keep the picture changing and acknowledge nothing: the host stops at its bound.
  QTimer mover;
  // The pointer sweeps across and wraps around, so each tick changes the picture and the host has
  // something new to send.
  double x = 0.1;
  QObject::connect(&mover, &QTimer::timeout, [&] {
    x = x > 0.9 ? 0.1 : x + 0.05;
    sendInput({qv::InputType::mouseMove, x, 0.5});
  });
  mover.start(20);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return _host->framesSent() >= qv::kMaxFramesInFlight; }, 5'000));
  // About 20 more moves happen in this time, enough to push the count past the bound if the host
  // did not hold back.
  QTest::qWait(400);
  EXPECT_EQ(_host->framesSent(), qv::kMaxFramesInFlight);
  EXPECT_EQ(_host->framesInFlight(), qv::kMaxFramesInFlight);

  // One acknowledgement frees one place, so exactly one more frame may follow. The test does not
  // use nextFrame, which would acknowledge by itself.
  _relay.invoke("SendFrameAck", Json::array({_code}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return _host->framesSent() == qv::kMaxFramesInFlight + 1; }, 5'000));
  QTest::qWait(200);
  EXPECT_EQ(_host->framesSent(), qv::kMaxFramesInFlight + 1);
  EXPECT_EQ(_host->maxFramesInFlightSeen(), qv::kMaxFramesInFlight);
  EXPECT_EQ(_host->acksReceived(), 1);
}

TEST_F(StreamTest, InputReachesTheDesktopIncludingPersianText) {
  nextFrame();
  const qv::InputEvent events[] = {
      {qv::InputType::mouseMove, 0.5, 0.25},
      {qv::InputType::mouseDown, 0.5, 0.25, qv::MouseButton::right},
      {qv::InputType::mouseUp, 0.5, 0.25, qv::MouseButton::right},
      {qv::InputType::mouseWheel, 0, 0, qv::MouseButton::left, 120},
      {qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, 'H'},
      {qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, 'i'},
      {qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, 0x0628},  // ب
      {qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, 0x0633},  // س
      {qv::InputType::keyDown, 0, 0, qv::MouseButton::left, 0, 0x08},    // Backspace
      {qv::InputType::keyUp, 0, 0, qv::MouseButton::left, 0, 0x08},
      {qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0,
       0x0D},  // no text: Enter comes as a key
  };
  for (const auto& event : events) sendInput(event);
  // The same message as a list of numbers.
  Json numbers = Json::array();
  // char may be signed, so the cast keeps bytes above 0x7F from becoming negative numbers in the
  // JSON list.
  for (const char byte :
       qv::InputCodec::encode({qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, '!'})) {
    numbers.push_back(static_cast<uint8_t>(byte));
  }
  _relay.invoke("SendInput", Json::array({_code, numbers}));
  // Neither this text nor the truncated message below is a valid input event; both must be dropped
  // without harm to the stream.
  _relay.invoke("SendInput", Json::array({_code, "not base64!"}));
  _relay.invoke("SendInput", Json::array({_code, b64("short")}));

  // Eleven events from the array plus the one sent as numbers make 12; the two malformed messages
  // must not count.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _host->inputReceived().size() == 12; }, 5'000));
  // Gives a wrongly accepted message time to show up before the count is checked again.
  QTest::qWait(100);
  EXPECT_EQ(_host->inputReceived().size(), 12);
  // H, i and two Persian letters are typed, Backspace removes the second letter, 0x0D adds no
  // text, and the exclamation mark comes from the list of numbers.
  EXPECT_EQ(_host->typedText(), QStringLiteral("Hiب!"));
  EXPECT_EQ(_host->inputReceived()[1].button, qv::MouseButton::right);
  EXPECT_EQ(_host->desktop().clickCount(), 1);
  EXPECT_EQ(_host->desktop().wheelTotal(), 120);
  // The position has been through the input codec, so it is compared within a tolerance instead of
  // exactly.
  EXPECT_NEAR(_host->desktop().pointer().x(), 0.5, 1e-4);
  EXPECT_NEAR(_host->desktop().pointer().y(), 0.25, 1e-4);
  // Backspace was pressed and released, so no key may remain held.
  EXPECT_TRUE(_host->desktop().heldKeys().isEmpty());
}

TEST_F(StreamTest, QualityAndMonitorChangesRestartWithAKeyFrame) {
  nextFrame();
  _session.invoke("SetQuality", Json::array({_code, "VeryLow"}));
  // Waits until the host has applied the setting, since the request travels on the session
  // connection while frames come over the relay.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _host->jpegQuality() == 30; }, 5'000));
  // Frames already in flight may come first; the stream restarts with a key frame.
  qv::ScreenFrame frame = nextFrame();
  // Skips at most four older frames, so a stream that never restarts fails the check below instead
  // of looping on.
  for (int i = 0; i < 4 && !frame.keyFrame && !HasFailure(); ++i) frame = nextFrame();
  EXPECT_TRUE(frame.keyFrame);

  _session.invoke("SetMonitor", Json::array({_code, 1}));
  // Frames of the first monitor may still be queued; they are recognised by their width of 320.
  // The first frame with another width must already be a key frame, because the console has no
  // earlier picture of that monitor to patch.
  do {
    frame = nextFrame();
  } while (frame.width == 320 && !HasFailure());
  EXPECT_TRUE(frame.keyFrame);
  EXPECT_EQ(frame.width, _host->desktop().monitorSize(1).width());
  EXPECT_NE(frame.width, 320);
}

TEST_F(StreamTest, ClipboardIsKeptEchoedAndPushedButNeverBounced) {
  nextFrame();
  _relay.invoke("SendClipboard",
               Json::array({_code, b64(qv::ClipboardCodec::encode({qv::ClipboardContentType::text,
                                                                  QStringLiteral("کپی شده")}))}));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return _host->clipboardText() == QStringLiteral("کپی شده"); }, 5'000));
  EXPECT_TRUE(_host->typedText().contains(QStringLiteral("کپی شده")));
  // A clipboard that came from the console must not be sent back to it, or the two sides could
  // keep passing the same text to and fro.
  EXPECT_FALSE(_relay.receivedWithin("ReceiveClipboard", 200));

  _host->pushClipboard(QStringLiteral("from the host"));
  auto pushed = _relay.waitFor("ReceiveClipboard");
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(qv::ClipboardCodec::decode(bytesOf(*pushed)).text, QStringLiteral("from the host"));

  // Control+C in the host's text box sends its text.
  sendInput({qv::InputType::keyDown, 0, 0, qv::MouseButton::left, 0, 0xA2});
  sendInput({qv::InputType::keyDown, 0, 0, qv::MouseButton::left, 0, 0x43});
  pushed = _relay.waitFor("ReceiveClipboard");
  ASSERT_TRUE(pushed.has_value());
  // The typed text includes what the earlier clipboard message put into the box, so this also
  // covers non-ASCII text on the way back.
  EXPECT_EQ(qv::ClipboardCodec::decode(bytesOf(*pushed)).text, _host->typedText());
}

TEST_F(StreamTest, FilesSentToTheHostAreStoredOnlyWhenWhole) {
  nextFrame();
  QByteArray content(150'000, '\0');
  for (qsizetype i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  // Offers a file, sends its data in order and completes it. The offered size is separate from the
  // data so that a test can promise more than it sends.
  auto sendWhole = [&](const QString& id, const QString& name, const QByteArray& data,
                       qint64 offered) {
    sendFileMessage(qv::FileMessage::offer(qv::FileDirection::toHost, name, offered, id));
    quint32 seq = 0;
    // 150,000 bytes go out as 65,536, 65,536 and 18,928, numbered 0 to 2. Empty data sends no
    // chunk, so the completion follows the offer directly.
    for (qsizetype at = 0; at < data.size(); at += 65536) {
      sendFileMessage(qv::FileMessage::chunk(id, seq++, data.mid(at, 65536)));
    }
    sendFileMessage(qv::FileMessage::complete(id));
  };
  sendWhole(QStringLiteral("t1"), QStringLiteral("report.bin"), content, content.size());
  sendWhole(QStringLiteral("t2"), QStringLiteral("report.bin"), content,
            content.size());                                                          // same name
  sendWhole(QStringLiteral("t3"), QStringLiteral("../../evil:name?.txt"), "abc", 3);  // unsafe name
  sendWhole(QStringLiteral("t4"), QStringLiteral("short.bin"), "abc", 10);            // fewer bytes
  sendWhole(QStringLiteral("t5"), QStringLiteral(".."), "", 0);
  // Two of the five offered bytes arrive before the cancel, so the host has a partial file to
  // remove.
  sendFileMessage(qv::FileMessage::offer(qv::FileDirection::toHost, QStringLiteral("cancelled.bin"),
                                         5, QStringLiteral("t6")));
  sendFileMessage(qv::FileMessage::chunk(QStringLiteral("t6"), 0, "ab"));
  sendFileMessage(qv::FileMessage::cancel(QStringLiteral("t6")));

  // Failed and cancelled transfers are recorded too, which gives six entries, in the order in
  // which the transfers ended.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _host->filesReceived().size() == 6; }, 10'000));
  const auto& received = _host->filesReceived();
  const QDir folder(_host->filesFolder());
  EXPECT_TRUE(_host->filesFolder().startsWith(_files.path()));
  // Fatal, because the checks below use the paths of these entries.
  ASSERT_TRUE(received[0].ok && received[1].ok && received[2].ok);
  EXPECT_EQ(QFileInfo(received[0].path).fileName(), QStringLiteral("report.bin"));
  EXPECT_EQ(QFileInfo(received[1].path).fileName(), QStringLiteral("report (1).bin"));
  for (int i : {0, 1}) {
    QFile stored(received[i].path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
  }
  // Whatever name the host chooses, the file must lie directly in its folder; the parent steps in
  // the offered name must not lead out of it.
  EXPECT_EQ(QFileInfo(received[2].path).absolutePath(), folder.absolutePath());
  EXPECT_FALSE(received[3].ok);
  // A zero-byte file is whole as soon as it is completed, and the name \"..\" must still end up as
  // a file inside the folder.
  EXPECT_TRUE(received[4].ok);
  EXPECT_EQ(QFileInfo(received[4].path).absolutePath(), folder.absolutePath());
  EXPECT_FALSE(received[5].ok);
  // Transfers t1, t2, t3 and t5 leave one file each.
  EXPECT_EQ(folder.entryList(QDir::Files).size(), 4);  // the short and the cancelled file are gone
  EXPECT_EQ(_host->openIncomingTransfers(), 0);
}

TEST_F(StreamTest, TheHostSendsFilesInChunksAndCanCancelHalfWay) {
  nextFrame();
  QTemporaryDir source;
  const QString path = source.filePath(QStringLiteral("لاگ سیستم.txt"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  QByteArray content(200'000, 'x');
  content[100] = 'y';
  file.write(content);
  // Closing flushes the content to disk before the host reads the file.
  file.close();

  struct Case {
    // Number of chunks after which the host cancels; a negative value lets the file run to its
    // end.
    int cancelAfter;
    qv::FileMessageType last;
  };
  for (const Case c :
       {Case{-1, qv::FileMessageType::complete}, Case{1, qv::FileMessageType::cancel}}) {
    ASSERT_TRUE(_host->sendFile(path, c.cancelAfter));
    const auto offerArgs = _relay.waitFor("ReceiveFileChunk");
    ASSERT_TRUE(offerArgs.has_value());
    const qv::FileMessage offer = qv::FileTransferCodec::decode(bytesOf(*offerArgs));
    EXPECT_EQ(offer.type(), qv::FileMessageType::offer);
    EXPECT_EQ(offer.direction(), qv::FileDirection::toClient);
    EXPECT_EQ(offer.fileName(), QStringLiteral("لاگ سیستم.txt"));
    EXPECT_EQ(offer.fileSize(), content.size());
    QByteArray assembled;
    // Reads chunks until another type of message arrives, which must be the one that ends this
    // case. A timeout leaves the test through the assertion.
    for (;;) {
      const auto args = _relay.waitFor("ReceiveFileChunk");
      ASSERT_TRUE(args.has_value());
      const qv::FileMessage message = qv::FileTransferCodec::decode(bytesOf(*args));
      EXPECT_EQ(message.transferId(), offer.transferId());
      if (message.type() != qv::FileMessageType::chunk) {
        EXPECT_EQ(message.type(), c.last);
        break;
      }
      EXPECT_LE(message.data().size(), SimulatedHost::kChunkSize);
      assembled += message.data();
    }
    if (c.cancelAfter < 0) {
      EXPECT_EQ(assembled, content);
    } else {
      // The cancel takes effect after exactly one full chunk, which needs content longer than
      // kChunkSize.
      EXPECT_EQ(assembled.size(), SimulatedHost::kChunkSize);
    }
  }
  EXPECT_FALSE(_host->sendFile(source.filePath(QStringLiteral("missing"))));
}

TEST_F(StreamTest, TheDirectPathCarriesFramesOnceTheConsoleIsHeard) {
  nextFrame();
  QUdpSocket console;
  ASSERT_TRUE(console.bind(QHostAddress::LocalHost, 0));
  QUdpSocket stranger;
  ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
  Json signal;
  signal["type"] = "candidates";
  // Port 0 in bind let the system choose, so the real port is read back from the socket and
  // offered as the console's candidate.
  signal["endpoints"] = Json::array({Json{{"host", "127.0.0.1"}, {"port", console.localPort()}}});
  _session.invoke("SendSignal", Json::array({_code, signal}));
  const auto answer = _session.waitFor("SignalReceived");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[0]["type"], "candidates");
  const Json& endpoints = (*answer)[0]["endpoints"];
  ASSERT_FALSE(endpoints.empty());
  EXPECT_EQ(endpoints.back()["host"], "127.0.0.1");
  // The last endpoint is the loopback one, as just checked, and both sockets here are bound to
  // loopback.
  const quint16 hostPort = endpoints.back()["port"];

  // The host pings the console's candidate; a stranger's ping gets nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return console.hasPendingDatagrams(); }, 3'000));
  // A one-byte datagram of value 1 is the ping, and an answer beginning with 2 is the pong. The
  // stranger pings first, so the host has the chance to answer the wrong socket.
  stranger.writeDatagram(QByteArray(1, 1), QHostAddress::LocalHost, hostPort);
  console.writeDatagram(QByteArray(1, 1), QHostAddress::LocalHost, hostPort);

  // Frames now arrive as fragments: kind 3, id, index, count, length, big-endian.
  sendInput({qv::InputType::mouseMove, 0.7, 0.7});
  // Keyed by fragment index, so fragments may arrive out of order and a repeated one is not
  // counted twice.
  std::map<quint16, QByteArray> pieces;
  quint16 count = 0;
  bool sawPong = false;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        while (console.hasPendingDatagrams()) {
          const QNetworkDatagram datagram = console.receiveDatagram();
          const QByteArray data = datagram.data();
          if (data.startsWith('\x02')) sawPong = true;
          // The header takes 1 + 4 + 2 + 2 + 2 = 11 bytes: kind at 0, id at 1, index at 5, count
          // at 7, length at 9. Shorter datagrams and other kinds are passed over.
          if (data.size() < 11 || data[0] != 3) continue;
          const auto* p = reinterpret_cast<const uchar*>(data.constData());
          if (!pieces.empty() &&
              qFromBigEndian<quint32>(p + 1) !=
                  qFromBigEndian<quint32>(
                      reinterpret_cast<const uchar*>(pieces.begin()->second.constData()) + 1)) {
            continue;  // only the first frame
          }
          count = qFromBigEndian<quint16>(p + 7);
          pieces[qFromBigEndian<quint16>(p + 5)] = data;
        }
        // Without the check on count, zero pieces would equal a count of zero and the wait would
        // end before a fragment arrived.
        return count > 0 && pieces.size() == count;
      },
      5'000));
  EXPECT_TRUE(sawPong);
  QByteArray frame;
  // The map iterates in ascending index order, so the payloads join up correctly once their
  // headers are cut off.
  for (const auto& [index, data] : pieces) {
    const auto* p = reinterpret_cast<const uchar*>(data.constData());
    frame += data.mid(11, qFromBigEndian<quint16>(p + 9));
  }
  const qv::ScreenFrame parsed = qv::FrameCodecCodec::decode(frame);
  EXPECT_EQ(parsed.width, 320);
  EXPECT_FALSE(parsed.regions.isEmpty());
  EXPECT_GE(_host->directPath()->framesSent(), 1);
  EXPECT_FALSE(stranger.hasPendingDatagrams());
  // Frames the relay delivered before the switch are dropped, and the acknowledgement leaves the
  // host free to send, so silence afterwards means that the frames take the other path.
  _relay.records.clear();
  _relay.invoke("SendFrameAck", Json::array({_code}));
  EXPECT_FALSE(_relay.receivedWithin("ReceiveFrame", 300));  // no longer through the relay
}

TEST_F(StreamTest, SessionEndStopsTheStreamAndDropsHalfFiles) {
  nextFrame();
  sendFileMessage(qv::FileMessage::offer(qv::FileDirection::toHost, QStringLiteral("half.bin"), 10,
                                         QStringLiteral("h")));
  sendFileMessage(qv::FileMessage::chunk(QStringLiteral("h"), 0, "abcde"));
  // Makes sure the host has opened the transfer before the session ends; otherwise there would be
  // nothing to drop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _host->openIncomingTransfers() == 1; }, 5'000));
  ASSERT_TRUE(_server->endSession(QString::fromStdString(_code)));
  EXPECT_TRUE(_session.waitFor("SessionEnded").has_value());
  EXPECT_FALSE(_host->streaming());
  EXPECT_EQ(_host->openIncomingTransfers(), 0);
  EXPECT_TRUE(QDir(_host->filesFolder()).entryList(QDir::Files).isEmpty());
  // Taken once streaming has stopped, so a later difference would be a frame sent after the end.
  const int sent = _host->framesSent();
  QTest::qWait(100);
  _relay.records.clear();  // frames already on their way
  sendInput({qv::InputType::mouseMove, 0.9, 0.9});
  EXPECT_FALSE(_relay.receivedWithin("ReceiveFrame", 300));
  EXPECT_EQ(_host->framesSent(), sent);
}

}  // namespace

namespace {

TEST(SyntheticDesktopTest, TypingChangesOnlyTheTextBoxAndMonitorsDiffer) {
  SyntheticDesktop desktop(QStringLiteral("شرکت نمونه"), 2, QSize(1920, 1080));
  // A fixed time is passed to both renders, so the typed text is the only thing that differs
  // between the pictures.
  const QDateTime at(QDate(2026, 1, 1), QTime(10, 0, 0));
  const QImage before = desktop.render(0, at);
  // Iterates over UTF-32, so each code point is sent as one keyChar event.
  for (const char32_t c : std::u32string(U"Hello سلام")) {
    desktop.apply({qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, static_cast<int>(c)});
  }
  const QImage after = desktop.render(0, at);
  const QList<QRect> tiles = changedTiles(before, after);
  ASSERT_FALSE(tiles.isEmpty());
  // The text box works out as x 160, y 135, 960 wide and 540 high. Tiles need only touch it, since
  // a tile at its border also covers pixels outside.
  const QRect editor(1920 / 12, 1080 / 8, 1920 / 2, 1080 / 2);
  for (const QRect& tile : tiles) EXPECT_TRUE(tile.intersects(editor));
  EXPECT_TRUE(changedTiles(after, desktop.render(0, at)).isEmpty());  // same state, same picture
  EXPECT_NE(desktop.render(1, at).size(), after.size());
  // The picture is saved for viewing only when the variable names a folder; the test's result does
  // not depend on it.
  if (const QByteArray dir = qgetenv("QV_TEST_ARTIFACTS"); !dir.isEmpty()) {
    QDir().mkpath(QString::fromLocal8Bit(dir));
    after.save(QString::fromLocal8Bit(dir) + QStringLiteral("/devserver_desktop.png"));
  }
}

}  // namespace
