#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QtEndian>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "codecs/frame_codec.h"
#include "codecs/input_codec.h"
#include "dev_server.h"
#include "display_source.h"
#include "private_display.h"
#include "quorvan_native.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::Json;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The JPEG region's colour at a point of the region, as 0xRRGGBB.
QRgb colourAt(const qv::DirtyRegion& region, int x, int y) {
  const QImage picture = QImage::fromData(region.data(), "JPEG");
  if (picture.isNull()) return 0;
  return picture.pixel(x - region.x, y - region.y) & 0xffffff;
}

bool near(QRgb a, QRgb b, int tolerance = 40) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// One host streaming a private Xvfb, with a joined session and relay.
class RealDisplay : public ::testing::Test {
 protected:
  void start(DisplayCodec codec, int hostCount = 1,
             CaptureTrigger trigger = CaptureTrigger::damage) {
    if (!PrivateDisplay::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    _display = std::make_unique<PrivateDisplay>(kWidth, kHeight);
    ASSERT_TRUE(_display->running()) << "Xvfb did not start";
    QString why;
    _source = DisplaySource::open(_display->name(), &why, trigger);
    ASSERT_TRUE(_source) << why.toStdString();
    DevServerOptions options = defaultDemoOptions(hostCount);
    options.grantDelayMs = 10;
    options.display = _source.get();
    options.displayCodec = codec;
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    _token = signInAsDemo(_server->baseUrl());
    ASSERT_TRUE(
        _session.connectHub(wsUrl(_server->baseUrl(), QStringLiteral("/hubs/session"), _token)));
    _code = requestAndJoin(_session, "sim-host-1");
    ASSERT_FALSE(_code.empty());
    const auto monitors = _session.waitFor("MonitorsAvailable");
    ASSERT_TRUE(monitors.has_value());
    EXPECT_EQ((*monitors)[0]["count"], 1);
    ASSERT_TRUE(_relay.connectHub(wsUrl(_server->baseUrl(), QStringLiteral("/hubs/relay"), _token)));
    _relay.invoke("JoinRelay", Json::array({_code}));
    _host = _server->host(QStringLiteral("sim-host-1"));
  }

  void TearDown() override {
    _server.reset();  // hosts before the source they capture
    _source.reset();
  }

  // The next frame, acknowledged; its bytes stay in `bytes` (regions are views into them).
  static qv::ScreenFrame frameFrom(RawHubClient& client, const std::string& sessionCode,
                                   QByteArray& bytes) {
    const auto frame = client.waitFor("ReceiveFrame", 10'000);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    bytes = QByteArray::fromBase64(QByteArray::fromStdString((*frame)[0].get<std::string>()));
    client.invoke("SendFrameAck", Json::array({sessionCode}));
    return qv::FrameCodecCodec::decode(bytes);
  }
  qv::ScreenFrame nextFrame() { return frameFrom(_relay, _code, _raw); }

  std::unique_ptr<PrivateDisplay> _display;
  std::unique_ptr<DisplaySource> _source;
  std::unique_ptr<DevServer> _server;
  RawHubClient _session;
  RawHubClient _relay;
  QString _token;
  std::string _code;
  SimulatedHost* _host = nullptr;
  QByteArray _raw;
};

TEST_F(RealDisplay, JpegKeyFrameOfTheDisplayThenTheDrawnRectangleAsChangedRegions) {
  start(DisplayCodec::jpeg);
  _display->fillRect(0, 0, kWidth, kHeight, 0x000000);
  const qv::ScreenFrame key = nextFrame();
  EXPECT_EQ(key.codec, qv::FrameCodec::jpeg);
  EXPECT_TRUE(key.keyFrame);
  EXPECT_EQ(key.width, kWidth);
  EXPECT_EQ(key.height, kHeight);
  ASSERT_EQ(key.regions.size(), 1);
  EXPECT_EQ(QImage::fromData(key.regions[0].data(), "JPEG").size(), QSize(kWidth, kHeight));

  // A red rectangle inside tile (2, 1) and reaching into tile (3, 1).
  _display->fillRect(300, 150, 150, 60, 0xff0000);
  qv::ScreenFrame changed = nextFrame();
  // Frames from before the drawing may still be on their way.
  for (int i = 0; i < 5 && changed.regions.isEmpty(); ++i) changed = nextFrame();
  EXPECT_FALSE(changed.keyFrame);
  ASSERT_EQ(changed.regions.size(), 1);  // adjacent changed tiles of a row form one region
  const qv::DirtyRegion& region = changed.regions[0];
  EXPECT_EQ(QRect(region.x, region.y, region.width, region.height), QRect(256, 128, 256, 128));
  EXPECT_TRUE(near(colourAt(region, 320, 170), 0xff0000));
  EXPECT_TRUE(near(colourAt(region, 280, 170), 0x000000));
  EXPECT_GE(_host->keyFramesSent(), 1);
}

TEST_F(RealDisplay, AutoQualityStreamsH264KeyFramesAndANamedQualitySwitchesToJpeg) {
  start(DisplayCodec::byQuality);
  _display->fillRect(100, 100, 200, 100, 0x00ff00);
  const qv::ScreenFrame first = nextFrame();
  EXPECT_EQ(first.codec, qv::FrameCodec::h264);
  EXPECT_TRUE(first.keyFrame);
  EXPECT_EQ(first.width, kWidth);
  EXPECT_EQ(first.height, kHeight);
  ASSERT_EQ(first.regions.size(), 1);

  // A fresh decoder makes a picture of it alone: the key frame carries the parameter sets.
  ASSERT_EQ(qv_h264_dec_open(), 0);
  uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
  const QByteArray unit = first.regions[0].data().toByteArray();
  EXPECT_EQ(qv_h264_dec_decode(reinterpret_cast<const uint8_t*>(unit.constData()),
                               static_cast<int>(unit.size()), &rgba, &width, &height),
            0);
  ASSERT_NE(rgba, nullptr);
  EXPECT_EQ(QSize(width, height), QSize(kWidth, kHeight));
  const uint8_t* pixel = rgba + (150 * width + 200) * 4;
  EXPECT_TRUE(near(qRgb(pixel[0], pixel[1], pixel[2]), 0x00ff00));
  qv_free(rgba);
  qv_h264_dec_close();

  _session.invoke("SetQuality", Json::array({_code, "Low"}));
  qv::ScreenFrame frame = nextFrame();
  for (int i = 0; i < 10 && frame.codec == qv::FrameCodec::h264; ++i) frame = nextFrame();
  EXPECT_EQ(frame.codec, qv::FrameCodec::jpeg);
  EXPECT_TRUE(frame.keyFrame);
}

TEST_F(RealDisplay, OperatorInputMovesTheRealPointerAndIsRecorded) {
  start(DisplayCodec::jpeg);
  nextFrame();
  const qv::InputEvent move{qv::InputType::mouseMove, 0.5, 0.5};
  _relay.invoke("SendInput",
               Json::array({_code, qv::InputCodec::encode(move).toBase64().toStdString()}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_host->inputReceived().isEmpty(); }, 5'000));
  EXPECT_EQ(_host->inputReceived().first().type, qv::InputType::mouseMove);
  // The injection and this query travel on different connections: wait for the server.
  const QPoint centre(kWidth / 2, kHeight / 2);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return (_display->pointer() - centre).manhattanLength() <= 2; }, 3'000))
      << _display->pointer().x() << "," << _display->pointer().y();
}

TEST_F(RealDisplay, TwoHostsOnOneDisplayGetRightPicturesAndNothingWhileItRests) {
  start(DisplayCodec::jpeg, 2);
  _display->fillRect(0, 0, kWidth, kHeight, 0x000000);
  EXPECT_TRUE(nextFrame().keyFrame);
  _session.invoke("RequestAccess", Json::array({"sim-host-2"}));
  const auto granted = _session.waitFor("HostGrantedAccess");
  ASSERT_TRUE(granted.has_value());
  const std::string code2 = (*granted)[0]["sessionCode"];
  _session.invoke("JoinSession", Json::array({code2}));
  RawHubClient relay2;
  ASSERT_TRUE(relay2.connectHub(wsUrl(_server->baseUrl(), QStringLiteral("/hubs/relay"), _token)));
  relay2.invoke("JoinRelay", Json::array({code2}));
  QByteArray raw2;
  EXPECT_TRUE(frameFrom(relay2, code2, raw2).keyFrame);

  // Both consoles have the screen as it is: no whole frames back and forth.
  EXPECT_FALSE(_relay.receivedWithin("ReceiveFrame", 400));
  EXPECT_FALSE(relay2.receivedWithin("ReceiveFrame", 10));

  // A change reaches both, each as a picture its console can put together.
  _display->fillRect(300, 150, 150, 60, 0xff0000);
  for (auto* client : {&_relay, &relay2}) {
    QByteArray bytes;
    const qv::ScreenFrame frame =
        frameFrom(*client, client == &_relay ? _code : code2, bytes);
    ASSERT_FALSE(frame.regions.isEmpty());
    bool red = false;
    for (const auto& region : frame.regions) {
      if (QRect(region.x, region.y, region.width, region.height).contains(320, 170))
        red = near(colourAt(region, 320, 170), 0xff0000);
    }
    EXPECT_TRUE(red) << (client == &_relay ? "first" : "second") << " host";
  }
}

TEST_F(RealDisplay, ALostDisplayIsRetriedWithABackOffWhileTheServerKeepsRunning) {
  start(DisplayCodec::jpeg);
  nextFrame();
  _display.reset();  // the X server goes away mid-session
  // Keep a credit free and a key frame owed, so every tick would capture if it were let.
  _relay.invoke("SendFrameAck", Json::array({_code}));
  _session.invoke("SetQuality", Json::array({_code, "High"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return _host->captureFailures() >= 1; }, 5'000));
  const int first = _host->captureFailures();
  QTest::qWait(1'000);
  // Tries after 250, 500 and 1000 ms at most; a poll at every 33 ms tick would make about 30.
  EXPECT_LE(_host->captureFailures() - first, 3);
  EXPECT_GE(_host->captureFailures() - first, 1);
  EXPECT_TRUE(_host->streaming());
  EXPECT_EQ(_host->quality(), QStringLiteral("High"));  // the server still answers
}

// On damage an idle display is not grabbed at all, and a window that appears is sent; polling
// grabs at every tick and finds the same.
class RealDisplayTrigger : public RealDisplay,
                           public ::testing::WithParamInterface<CaptureTrigger> {};

TEST_P(RealDisplayTrigger, AnIdleDisplaySendsNothingAndAMappedWindowIsSent) {
  const bool damage = GetParam() == CaptureTrigger::damage;
  start(DisplayCodec::jpeg, 1, GetParam());
  EXPECT_EQ(_source->watchingDamage(), damage);
  EXPECT_TRUE(nextFrame().keyFrame);

  const quint64 grabsBefore = _source->grabs();
  EXPECT_FALSE(_relay.receivedWithin("ReceiveFrame", 1'000));
  if (damage) {
    EXPECT_EQ(_source->grabs(), grabsBefore);
  } else {
    EXPECT_GE(_source->grabs() - grabsBefore, 10u);  // a tick is 33 ms
  }

  _display->showWindow(200, 140, 100, 80, 0x0000ff);
  const qv::ScreenFrame frame = nextFrame();
  EXPECT_FALSE(frame.keyFrame);
  bool blue = false;
  for (const auto& region : frame.regions) {
    if (QRect(region.x, region.y, region.width, region.height).contains(250, 180))
      blue = near(colourAt(region, 250, 180), 0x0000ff);
  }
  EXPECT_TRUE(blue);
  if (damage) {
    // One grab per change, not one per tick.
    EXPECT_FALSE(_relay.receivedWithin("ReceiveFrame", 500));
    EXPECT_LE(_source->grabs() - grabsBefore, 3u);
  }
}

// H.264 on either trigger: after the key frame and a rest, a change as small as a typed
// character still arrives, and decodes to what was drawn.
TEST_P(RealDisplayTrigger, H264SendsASmallChangeAfterARest) {
  start(DisplayCodec::h264, 1, GetParam());
  const qv::ScreenFrame key = nextFrame();
  ASSERT_EQ(key.codec, qv::FrameCodec::h264);
  EXPECT_TRUE(key.keyFrame);
  ASSERT_EQ(qv_h264_dec_open(), 0);
  const auto decode = [](const qv::ScreenFrame& frame) {
    const QByteArray unit = frame.regions.isEmpty() ? QByteArray() : frame.regions[0].data().toByteArray();
    uint8_t* rgba = nullptr;
    int width = 0;
    int height = 0;
    const int result = qv_h264_dec_decode(reinterpret_cast<const uint8_t*>(unit.constData()),
                                          static_cast<int>(unit.size()), &rgba, &width, &height);
    QImage picture;
    if (result == 0 && rgba != nullptr) {
      picture = QImage(rgba, width, height, width * 4, QImage::Format_RGBA8888).copy();
    }
    qv_free(rgba);
    return picture;
  };
  // The next frame within `ms`, acknowledged, decoded.
  const auto pictureWithin = [&](int ms) -> std::optional<QImage> {
    const auto message = _relay.waitFor("ReceiveFrame", ms);
    if (!message) return std::nullopt;
    _raw = QByteArray::fromBase64(QByteArray::fromStdString((*message)[0].get<std::string>()));
    _relay.invoke("SendFrameAck", Json::array({_code}));
    return decode(qv::FrameCodecCodec::decode(_raw));
  };
  decode(key);
  // Frames of the first moments (the encoder refining its picture; a polling host sends one at
  // every tick) are taken as they come.
  for (int i = 0; i < 20 && pictureWithin(300); ++i) {
  }

  for (const auto& [x, rgb] : {std::pair{100, 0xffffffu}, std::pair{300, 0xff0000u}}) {
    SCOPED_TRACE(x);
    _display->fillRect(x, 200, 6, 13, rgb);  // one glyph of the fixed font
    QImage shown;
    for (int i = 0; i < 10 && (shown.isNull() || !near(shown.pixel(x + 3, 206) & 0xffffff, rgb)); ++i) {
      const std::optional<QImage> picture = pictureWithin(1'500);
      if (!picture) break;
      if (!picture->isNull()) shown = *picture;
    }
    ASSERT_FALSE(shown.isNull()) << "no H.264 picture after the change";
    EXPECT_TRUE(near(shown.pixel(x + 3, 206) & 0xffffff, rgb));
  }
  qv_h264_dec_close();
}

INSTANTIATE_TEST_SUITE_P(Triggers, RealDisplayTrigger,
                         ::testing::Values(CaptureTrigger::damage, CaptureTrigger::poll),
                         [](const auto& param) {
                           return param.param == CaptureTrigger::damage ? "damage" : "poll";
                         });

TEST(RealDisplaySource, ADisplayThatCannotBeOpenedStopsTheServerAtStartUp) {
  QString why;
  EXPECT_EQ(DisplaySource::open(QStringLiteral(":4093"), &why), nullptr);
  EXPECT_FALSE(why.isEmpty());

  QProcess server;
  server.start(QStringLiteral(QV_DEVSERVER_EXECUTABLE),
               {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--display"),
                QStringLiteral(":4093")});
  ASSERT_TRUE(server.waitForFinished(30'000));
  EXPECT_EQ(server.exitCode(), 1);
  EXPECT_TRUE(server.readAllStandardError().contains("--display :4093"));
  EXPECT_TRUE(server.readAllStandardOutput().isEmpty());  // it never announced itself
}

// The library's changed-tile frame as a screen frame.
QByteArray nativeFrame(int width, int height, bool full, const QList<QPair<QRect, QByteArray>>& tiles,
                       int declared = -1) {
  QByteArray out(16, '\0');
  qToLittleEndian<qint32>(width, out.data());
  qToLittleEndian<qint32>(height, out.data() + 4);
  out[8] = full ? 1 : 0;
  qToLittleEndian<qint32>(declared < 0 ? static_cast<qint32>(tiles.size()) : declared,
                          out.data() + 12);
  for (const auto& [rect, jpeg] : tiles) {
    QByteArray record(20, '\0');
    qToLittleEndian<qint32>(rect.x(), record.data());
    qToLittleEndian<qint32>(rect.y(), record.data() + 4);
    qToLittleEndian<qint32>(rect.width(), record.data() + 8);
    qToLittleEndian<qint32>(rect.height(), record.data() + 12);
    qToLittleEndian<quint32>(static_cast<quint32>(jpeg.size()), record.data() + 16);
    out += record + jpeg;
  }
  return out;
}

std::optional<qv::ScreenFrame> convert(const QByteArray& native, QByteArray& keep) {
  bool key = false;
  const auto frame = screenFrameFromTiles(reinterpret_cast<const uint8_t*>(native.constData()),
                                          static_cast<std::size_t>(native.size()), &key);
  if (!frame) return std::nullopt;
  keep = *frame;
  qv::ScreenFrame parsed = qv::FrameCodecCodec::decode(keep);
  EXPECT_EQ(parsed.keyFrame, key);
  return parsed;
}

TEST(RealDisplaySource, ChangedTileFramesBecomeScreenFrames) {
  QByteArray keep;
  const auto tiles = convert(nativeFrame(300, 200, false,
                                         {{QRect(0, 0, 256, 128), "AAA"},
                                          {QRect(128, 128, 172, 72), "BBBBB"}}),
                             keep);
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->codec, qv::FrameCodec::jpeg);
  EXPECT_FALSE(tiles->keyFrame);
  EXPECT_EQ(QSize(tiles->width, tiles->height), QSize(300, 200));
  ASSERT_EQ(tiles->regions.size(), 2);
  EXPECT_EQ(QRect(tiles->regions[1].x, tiles->regions[1].y, tiles->regions[1].width,
                  tiles->regions[1].height),
            QRect(128, 128, 172, 72));
  EXPECT_EQ(tiles->regions[1].data(), QByteArrayView("BBBBB"));

  const auto whole = convert(nativeFrame(300, 200, true, {{QRect(0, 0, 300, 200), "J"}}), keep);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->keyFrame);

  // Nothing to send: no tiles, a whole frame whose JPEG failed, a cut-off or lying frame.
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  QByteArray cut = nativeFrame(300, 200, false, {{QRect(0, 0, 128, 128), "JPEGDATA"}});
  cut.chop(3);
  const Case refused[] = {
      {"unchanged", nativeFrame(300, 200, false, {})},
      {"whole without its tile", nativeFrame(300, 200, true, {})},
      {"cut off", cut},
      {"more tiles declared than present",
       nativeFrame(300, 200, false, {{QRect(0, 0, 128, 128), "J"}}, 2)},
      {"tile outside the screen", nativeFrame(300, 200, false, {{QRect(256, 0, 128, 128), "J"}})},
      {"header only", QByteArray(12, '\0')},
  };
  for (const Case& c : refused) EXPECT_FALSE(convert(c.bytes, keep)) << c.what;
}

}  // namespace
