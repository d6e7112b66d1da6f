// A misbehaving host sends each kind of trouble as described, and its session otherwise goes on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QtEndian>

#include "codecs/file_transfer_codec.h"
#include "codecs/input_codec.h"
#include "dev_server.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

// Frames read by hand, as written: the console's decoder may rightly refuse these.
struct Region {
  // Position and size as the message gives them, unchecked against the screen or the JPEG in data.
  QRect rect;
  QByteArray data;
};
// The defaults (no key, empty size, no regions) are also what readFrame returns for a header it
// does not accept.
struct Frame {
  bool key = false;
  QSize screen;
  QList<Region> regions;
};

// Reads a little-endian layout: a 16-byte header with the key flag in bit 0 of byte 2, the screen
// size at 8 and 10 and the region count at 12. Each region then has x, y, width and height as
// 16-bit values, a 32-bit length and its data. A first region with 5 bytes of data takes 17, so
// the second starts at 33.
Frame readFrame(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
  Frame frame;
  // The length is tested first, so the fixed header offsets below are within the buffer.
  if (bytes.size() < 16 || p[0] != 0x51) return frame;
  frame.key = (p[2] & 1) != 0;
  frame.screen = QSize(qFromLittleEndian<quint16>(p + 8), qFromLittleEndian<quint16>(p + 10));
  const int count = qFromLittleEndian<quint16>(p + 12);
  qsizetype at = 16;
  // The declared count is an upper limit: reading also ends where a region no longer fits. A
  // regions.size() that matches the expected number therefore means the data was really there.
  for (int i = 0; i < count && at + 12 <= bytes.size(); ++i) {
    const qsizetype length = qFromLittleEndian<quint32>(p + at + 8);
    if (at + 12 + length > bytes.size()) break;
    frame.regions.append(Region{
        QRect(qFromLittleEndian<quint16>(p + at), qFromLittleEndian<quint16>(p + at + 2),
              qFromLittleEndian<quint16>(p + at + 4), qFromLittleEndian<quint16>(p + at + 6)),
        bytes.mid(at + 12, length)});
    at += 12 + length;
  }
  return frame;
}

// Frames and file messages both travel as a base64 string in the first argument; get() throws if
// that is not a string.
QByteArray payloadOf(const Json& arguments) {
  return QByteArray::fromBase64(QByteArray::fromStdString(arguments[0].get<std::string>()));
}

// The size a JPEG's own header claims.
QSize claimedSize(const QByteArray& jpeg) {
  // QImageReader opens the buffer itself, and size() takes the dimensions without decoding the
  // pixels. For the picture bomb, a decode at four bytes a pixel would need 16384 x 16384 x 4
  // bytes, 1 GiB for one region.
  QBuffer buffer;
  buffer.setData(jpeg);
  return QImageReader(&buffer, "JPEG").size();
}

// A test calls start() with one kind of trouble, checks what reached _relay or _session, and ends
// with expectTheStreamGoesOn() to show that the same session still works.
class MisbehaviourTest : public ::testing::Test {
 protected:
  // A server whose one host misbehaves, with the console's side joined on both hubs and the key
  // frame that starts the stream taken.
  void start(Misbehaviour kind, const std::function<void(SimulatedHost&)>& scale = {}) {
    DevServerOptions options = defaultDemoOptions(1);
    options.grantDelayMs = 10;
    options.screenSize = QSize(320, 180);
    options.misbehaviour = kind;
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    _host = _server->host(QStringLiteral("sim-host-1"));
    // Runs once the host exists but before the console connects, so changed amounts are in place
    // when the session begins.
    if (scale) scale(*_host);
    const QString token = signInAsDemo(_server->baseUrl());
    // The tests look for messages beyond this size in unparsed, as raw bytes, and for the others
    // in records. Which of the two a test waits on follows from the size it expects.
    _session.parseLimit = _relay.parseLimit = 1'000'000;
    ASSERT_TRUE(_session.connectHub(wsUrl(_server->baseUrl(), "/hubs/session", token)));
    _code = requestAndJoin(_session, "sim-host-1");
    ASSERT_FALSE(_code.empty());
    ASSERT_TRUE(_session.waitFor("JoinedSession").has_value());
    ASSERT_TRUE(_relay.connectHub(wsUrl(_server->baseUrl(), "/hubs/relay", token)));
    _relay.invoke("JoinRelay", Json::array({_code}));
    const auto first = _relay.waitFor("ReceiveFrame");
    ASSERT_TRUE(first.has_value());
    const Frame key = readFrame(payloadOf(*first));
    ASSERT_TRUE(key.key);
    // A key frame is one region covering the screen, which the JPEG's 320 x 180 confirms.
    ASSERT_EQ(key.regions.size(), 1);
    EXPECT_EQ(QImage::fromData(key.regions[0].data, "JPEG").size(), QSize(320, 180));
    _relay.invoke("SendFrameAck", Json::array({_code}));
  }

  // The normal stream is still there: the pointer moves, a picture of it arrives.
  void expectTheStreamGoesOn() {
    // A frame still stored from the misbehaviour must not satisfy the wait below.
    _relay.records.clear();
    // Misbehaving frames were taken without an acknowledgement, two of them in the huge message
    // test, so several are sent to let the host go on.
    for (int i = 0; i < 3; ++i) _relay.invoke("SendFrameAck", Json::array({_code}));
    // Positions are fractions of the screen: 0.9, 0.9 on 320 x 180 is about (288, 162).
    _relay.invoke("SendInput",
                 Json::array({_code, qv::InputCodec::encode({qv::InputType::mouseMove, 0.9, 0.9})
                                        .toBase64()
                                        .toStdString()}));
    const auto next = _relay.waitFor("ReceiveFrame");
    ASSERT_TRUE(next.has_value());
    const Frame frame = readFrame(payloadOf(*next));
    ASSERT_FALSE(frame.regions.isEmpty());
    // The JPEG must match its rectangle, which a picture bomb region would not.
    EXPECT_EQ(QImage::fromData(frame.regions[0].data, "JPEG").size(), frame.regions[0].rect.size());
  }

  // Looks at parsed records alone; a message held in unparsed is not counted.
  int count(const RawHubClient& client, const std::string& target) const {
    return static_cast<int>(
        std::count_if(client.records.begin(), client.records.end(), [&](const Json& r) {
          return r.is_object() && r.value("target", std::string()) == target;
        }));
  }

  // The file messages the relay received, in order.
  std::vector<qv::FileMessage> fileMessages() const {
    // Decodes the records afresh and removes none, so a qWaitFor condition can call it again and
    // again.
    std::vector<qv::FileMessage> messages;
    for (const Json& r : _relay.records) {
      if (r.is_object() && r.value("target", std::string()) == "ReceiveFileChunk")
        messages.push_back(qv::FileTransferCodec::decode(payloadOf(r["arguments"])));
    }
    return messages;
  }

  // Declared before the clients and so destroyed after them; it also owns the host that _host
  // points to.
  std::unique_ptr<DevServer> _server;
  SimulatedHost* _host = nullptr;
  RawHubClient _session, _relay;
  std::string _code;
};

TEST_F(MisbehaviourTest, PictureBombRegionsClaimAHugePictureInASmallMessage) {
  start(Misbehaviour::pictureBomb);
  const auto bomb = _relay.waitFor("ReceiveFrame");
  ASSERT_TRUE(bomb.has_value());
  const QByteArray bytes = payloadOf(*bomb);
  EXPECT_LT(bytes.size(), 100'000);
  const Frame frame = readFrame(bytes);
  // The frame's own header looks ordinary: a changed frame with the right screen size. The huge
  // dimensions appear just in the JPEG headers, behind rectangles at most 128 wide.
  EXPECT_FALSE(frame.key);
  EXPECT_EQ(frame.screen, QSize(320, 180));
  ASSERT_EQ(frame.regions.size(), SimulatedHost::kBombRegions);
  for (const Region& region : frame.regions) {
    EXPECT_LE(region.rect.width(), 128);
    EXPECT_EQ(claimedSize(region.data), QSize(16384, 16384));
  }
  expectTheStreamGoesOn();
}

TEST_F(MisbehaviourTest, TooManyRegionsComeInOneChangedFrame) {
  start(Misbehaviour::tooManyRegions);
  // Over the parse limit, so it is awaited in unparsed. 8.6 MB of base64 is about 6.45 MB of
  // frame, some 645 bytes for each of the 10,000 regions.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_relay.unparsed.empty(); }, 5'000));  // 8.6 MB
  const auto crowded = nlohmann::json::parse(_relay.unparsed.front().toStdString());
  EXPECT_EQ(crowded["target"], "ReceiveFrame");
  const Frame frame = readFrame(QByteArray::fromBase64(
      QByteArray::fromStdString(crowded["arguments"][0].get<std::string>())));
  EXPECT_FALSE(frame.key);
  ASSERT_EQ(frame.regions.size(), 10'000);
  // The regions are excessive in number but each lies within the screen, so a check of the
  // rectangles alone would pass them.
  const QRect screen(QPoint(), frame.screen);
  for (const Region& region : frame.regions) EXPECT_TRUE(screen.contains(region.rect));
  EXPECT_EQ(QImage::fromData(frame.regions.last().data, "JPEG").size(), QSize(16, 16));
  expectTheStreamGoesOn();
}

TEST_F(MisbehaviourTest, HugeMessagesCarryARealKeyFrameFollowedByPadding) {
  // Both sizes exceed the parse limit of 1,000,000, so both messages end up in unparsed, in the
  // order sent.
  const QList<qint64> sizes = {1'500'000, 3'000'000};
  start(Misbehaviour::hugeMessage,
        [&](SimulatedHost& h) { h.misbehaviourScale.hugeMessageBytes = sizes; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return _relay.unparsed.size() == 2; }, 10'000));
  for (int i = 0; i < 2; ++i) {
    const QByteArray& message = _relay.unparsed[i];
    // Base64 grows in steps of four characters, so the total is compared with some leeway.
    EXPECT_NEAR(double(message.size()), double(sizes[i]), 100.0);
    const auto record = nlohmann::json::parse(message.toStdString());
    EXPECT_EQ(record["target"], "ReceiveFrame");
    const QByteArray bytes = QByteArray::fromBase64(
        QByteArray::fromStdString(record["arguments"][0].get<std::string>()));
    const Frame frame = readFrame(bytes);
    EXPECT_TRUE(frame.key);
    ASSERT_EQ(frame.regions.size(), 1);
    EXPECT_EQ(16 + 12 + frame.regions[0].data.size(), bytes.size());  // the padding is the region's
    // A JPEG decoder stops at the end-of-image marker, so the padding after it does not spoil the
    // picture.
    EXPECT_EQ(QImage::fromData(frame.regions[0].data, "JPEG").size(), QSize(320, 180));
  }
  expectTheStreamGoesOn();
}

TEST_F(MisbehaviourTest, ManyKeysComeInOneMonitorsMessage) {
  start(Misbehaviour::manyKeys);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_session.unparsed.empty(); }, 5'000));
  const QByteArray& message = _session.unparsed.front();
  // Must be above the parse limit, or the message would not be in unparsed.
  EXPECT_GT(message.size(), 1'000'000);
  EXPECT_LT(message.size(), 1'500'000);
  const auto record = nlohmann::json::parse(message.toStdString());  // keys sorted, not ordered
  EXPECT_EQ(record["target"], "MonitorsAvailable");
  const auto& monitors = record["arguments"][0];
  // The 100,000 extra keys come on top of sessionCode and count, which still hold their true
  // values.
  EXPECT_EQ(monitors.size(), 100'000u + 2);
  EXPECT_EQ(monitors["sessionCode"], _code);
  EXPECT_EQ(monitors["count"], _host->monitorCount());
  expectTheStreamGoesOn();
}

TEST_F(MisbehaviourTest, AFileComesWithItsChunksOutOfOrderOnceASession) {
  start(Misbehaviour::outOfOrderChunks);
  // Four messages make up the transfer: the offer, chunk 1, chunk 0 and the completion.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fileMessages().size() == 4; }, 5'000));
  const auto messages = fileMessages();
  EXPECT_EQ(messages[0].type(), qv::FileMessageType::offer);
  // "FIRST" has 5 bytes and "SECOND" 6, so the offer states the true total and the order of the
  // chunks is the one thing wrong.
  EXPECT_EQ(messages[0].fileSize(), 11);
  EXPECT_EQ(messages[1], qv::FileMessage::chunk(messages[0].transferId(), 1, "SECOND"));
  EXPECT_EQ(messages[2], qv::FileMessage::chunk(messages[0].transferId(), 0, "FIRST"));
  EXPECT_EQ(messages[3], qv::FileMessage::complete(messages[0].transferId()));
  expectTheStreamGoesOn();

  RawHubClient again;  // a relay that comes back gets the normal stream only
  ASSERT_TRUE(
      again.connectHub(wsUrl(_server->baseUrl(), "/hubs/relay", signInAsDemo(_server->baseUrl()))));
  again.invoke("JoinRelay", Json::array({_code}));
  EXPECT_TRUE(again.waitFor("ReceiveFrame").has_value());
  EXPECT_FALSE(again.receivedWithin("ReceiveFileChunk", 300));
}

TEST_F(MisbehaviourTest, OffersComeWithoutEnd) {
  start(Misbehaviour::endlessOffers);
  // The flood is finite here, 2,000 offers, so the test can wait for an exact number.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fileMessages().size() == 2'000; }, 10'000));
  QSet<QString> ids;
  for (const auto& message : fileMessages()) {
    EXPECT_EQ(message.type(), qv::FileMessageType::offer);
    ids.insert(message.transferId());
  }
  // A set drops duplicates, so 2,000 entries mean that no transfer id was used twice.
  EXPECT_EQ(ids.size(), 2'000);
  expectTheStreamGoesOn();
}

TEST_F(MisbehaviourTest, AMillionMonitorsAreClaimedAtEveryJoin) {
  start(Misbehaviour::hugeMonitorCount);
  // The first pass reads the claim caused by the join in start(); its JoinSession brings the one
  // for the second pass.
  for (int join = 0; join < 2; ++join) {
    const auto monitors = _session.waitFor("MonitorsAvailable");
    ASSERT_TRUE(monitors.has_value());
    EXPECT_EQ((*monitors)[0]["count"], 1'000'000);
    _session.invoke("JoinSession", Json::array({_code}));
  }
  EXPECT_EQ(_host->monitorCount(), 2);  // the host itself still has its own two
  expectTheStreamGoesOn();
}

TEST_F(MisbehaviourTest, ChatFloodsThenOneMessageOfAMegabyte) {
  start(Misbehaviour::chatFlood);
  // The long message closes the flood and exceeds the parse limit, so its arrival in unparsed
  // means the short ones are already in records.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_session.unparsed.empty(); }, 20'000));  // the long one
  EXPECT_EQ(count(_session, "ChatMessageReceived"), 10'000);
  const auto last = nlohmann::json::parse(_session.unparsed.front().toStdString());
  ASSERT_EQ(last["target"], "ChatMessageReceived");
  EXPECT_EQ(last["arguments"][0]["message"].get<std::string>().size(), 1'000'000u);
  EXPECT_TRUE(last["arguments"][0]["operatorId"].is_null());
  expectTheStreamGoesOn();
}

TEST(MisbehaviourSettingTest, AHostOfItsOwnOrEveryHostByOption) {
  const auto specs = parseHostSpecs(Json::parse(R"([
      {"deviceId": "a", "customerCode": "1", "misbehave": "chat-flood"},
      {"deviceId": "b", "customerCode": "2"}])"));
  EXPECT_EQ(specs[0].misbehaviour, Misbehaviour::chatFlood);
  // An unknown kind is an error rather than a host that quietly behaves well.
  EXPECT_THROW(parseHostSpecs(Json::parse(
                   R"([{"deviceId": "c", "customerCode": "3", "misbehave": "explode"}])")),
               std::runtime_error);

  DevServerOptions options;
  options.hosts = specs;
  // The option fills in for hosts without a setting of their own: "b" takes pictureBomb, while "a"
  // keeps chatFlood.
  options.misbehaviour = Misbehaviour::pictureBomb;
  DevServer server(options);
  EXPECT_EQ(server.host("a")->misbehaviour(), Misbehaviour::chatFlood);
  EXPECT_EQ(server.host("b")->misbehaviour(), Misbehaviour::pictureBomb);
}

}  // namespace
