/*
 * Streams a private X display through the development server into a real console controller and
 * compares the pixels it ends up with. Each test first paints rectangles of known colours, then
 * looks at points inside and outside them, so a wrong position, colour or stale area shows up. The
 * same steps run once with H.264 and once with JPEG tiles. The display source has to outlive the
 * server that reads it, and the decoder the controller that uses it, which fixes the order of
 * teardown.
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "core/api/api_client.h"
#include "core/storage/app_storage.h"
#include "dev_server.h"
#include "display_source.h"
#include "features/auth/auth_controller.h"
#include "features/session/native_decoder.h"
#include "features/session/operator_controller.h"
#include "private_display.h"
#include "qcoro_wait.h"
#include "simulated_host.h"

namespace qv::devserver {
// Readable test names in CTest.
void PrintTo(DisplayCodec codec, std::ostream* out) {
  *out << (codec == DisplayCodec::h264 ? "h264" : "jpeg");
}
}  // namespace qv::devserver

using namespace qv;

namespace {

// Size of the X display; the console's picture and its remote size must come out the same.
constexpr int kWidth = 640;
constexpr int kHeight = 400;

// Compares each channel on its own, because both codecs are lossy. 0x2050e0 against 0x3060d0
// differs by 16 per channel and passes; against black, green differs by 80 and it fails.
bool near(QRgb a, QRgb b, int tolerance = 48) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// What the viewer paints at a remote-screen point: the one picture there.
QRgb shownAt(const OperatorController& controller, int x, int y) {
  const QImage* picture = OperatorControllerParts::pipeline(controller).picture();
  // 0 also stands for black, so a check for black means something only once a picture of the right
  // size is known to be there.
  if (!picture || !picture->rect().contains(x, y)) return 0;
  // Drops the alpha byte, so that the hex value in a failure message reads like the colours
  // painted.
  return picture->pixel(x, y) & 0xffffff;
}

// The real console against the development server streaming a private X display, with H.264
// decoded by the real native library.
class RealDisplaySession : public ::testing::TestWithParam<devserver::DisplayCodec> {
 public:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown() still runs, with the controller still
    // null.
    if (!devserver::test::PrivateDisplay::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    display = std::make_unique<devserver::test::PrivateDisplay>(kWidth, kHeight);
    ASSERT_TRUE(display->running()) << "Xvfb did not start";
    // Painted before the source opens the display, so the first picture captured already has known
    // contents.
    display->fillRect(0, 0, kWidth, kHeight, 0x000000);
    display->fillRect(100, 80, 160, 120, 0x2050e0);
    QString why;
    source = devserver::DisplaySource::open(display->name(), &why);
    ASSERT_TRUE(source) << why.toStdString();

    devserver::DevServerOptions options = devserver::defaultDemoOptions(1);
    options.grantDelayMs = 10;
    // Leaves the relay as the way for the pictures, so the two runs differ only in codec.
    options.directPath = false;
    // The server gets a raw pointer, so the source must stay alive until the server is gone.
    options.display = source.get();
    options.displayCodec = GetParam();
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));

    decoder = NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
    ASSERT_TRUE(decoder) << "cannot load " << QV_NATIVE_LIBRARY_PATH;
    storage = AppStorage::open(exe.path(), tmp.path());
    api = std::make_unique<ApiClient>(server->baseUrl(), &http);
    auth = std::make_unique<AuthController>(api.get(), storage.get());
    OperatorControllerOptions controllerOptions;
    controllerOptions.h264Decoder = decoder.get();
    controllerOptions.downloadsFolder = tmp.filePath("downloads");
    controllerOptions.recordingsFolder = tmp.filePath("recordings");
    // The token is read through auth on each call, which is why the controller can be built before
    // the sign-in below.
    controller = std::make_unique<OperatorController>(
        AppConfig(server->baseUrl()), [this] { return auth->token(); }, controllerOptions);
    const devserver::Account demo = devserver::demoAccount();
    ASSERT_TRUE(test::await(auth->login(demo.username, demo.password)));
  }

  // Takes things down from user to used: the controller leaves while the server still answers, the
  // server goes before the display source it reads, and the display itself is destroyed later with
  // the members.
  void TearDown() override {
    if (controller) test::await(controller->disconnect());
    controller.reset();
    server.reset();
    source.reset();
  }

  QTemporaryDir exe, tmp;
  std::unique_ptr<devserver::test::PrivateDisplay> display;
  std::unique_ptr<devserver::DisplaySource> source;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<NativeH264Decoder> decoder;
  std::unique_ptr<AppStorage> storage;
  QNetworkAccessManager http;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<AuthController> auth;
  std::unique_ptr<OperatorController> controller;
};

TEST_P(RealDisplaySession, TheDisplayAppearsInTheConsoleAndFollowsItsChanges) {
  test::await(controller->connect());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->hosts().isEmpty(); }, 5000));
  controller->requestAccess("sim-host-1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr; }, 15000));

  const QImage* base = OperatorControllerParts::pipeline(*controller).picture();
  EXPECT_EQ(base->size(), QSize(kWidth, kHeight));
  EXPECT_EQ(OperatorControllerParts::pipeline(*controller).remoteWidth(), kWidth);
  EXPECT_EQ(OperatorControllerParts::pipeline(*controller).remoteHeight(), kHeight);
  // The rectangle covers x 100 to 259 and y 80 to 199, so (180, 140) is its centre and (40, 300)
  // lies on the black background.
  EXPECT_TRUE(near(shownAt(*controller, 180, 140), 0x2050e0)) << std::hex << shownAt(*controller, 180, 140);
  EXPECT_TRUE(near(shownAt(*controller, 40, 300), 0x000000)) << std::hex << shownAt(*controller, 40, 300);

  // Later changes of the display reach the picture: new H.264 pictures or JPEG tiles.
  display->fillRect(400, 250, 120, 90, 0xf0e020);
  // (460, 295) is the centre of the new rectangle. The change has to be captured, sent and decoded
  // first, so the check is repeated until it holds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return near(shownAt(*controller, 460, 295), 0xf0e020); }, 10000))
      << std::hex << shownAt(*controller, 460, 295);
  // An update elsewhere must leave the earlier rectangle intact.
  EXPECT_TRUE(near(shownAt(*controller, 180, 140), 0x2050e0));
  if (GetParam() == devserver::DisplayCodec::h264) {
    EXPECT_TRUE(decoder->isOpen());
  }

  // The console drops its pictures and closes its decoder when a session ends; the next
  // session's stream starts over with a picture a fresh decoder can show.
  test::await(controller->leaveSession());
  // The old picture must be gone first, or the wait for a picture after the next request would be
  // met by it at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->sessionCode() && !OperatorControllerParts::pipeline(*controller).picture(); }, 5000));
  // The server ends the session on its own side, so the new request waits for that as well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !server->host("sim-host-1")->sessionCode(); }, 5000));
  display->fillRect(40, 280, 100, 80, 0xe03030);
  controller->requestAccess("sim-host-1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr; }, 15000));
  // Painted while no session ran, so no update ever carried it: the first picture of the new
  // stream has to hold the whole display. That is why this check and the next one don't wait.
  EXPECT_TRUE(near(shownAt(*controller, 90, 320), 0xe03030)) << std::hex << shownAt(*controller, 90, 320);
  EXPECT_TRUE(near(shownAt(*controller, 460, 295), 0xf0e020));
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealDisplaySession,
                         ::testing::Values(devserver::DisplayCodec::h264,
                                           devserver::DisplayCodec::jpeg),
                         [](const ::testing::TestParamInfo<devserver::DisplayCodec>& codec) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names.
                           return codec.param == devserver::DisplayCodec::h264 ? "H264"
                                                                               : "JpegTiles";
                         });

}  // namespace
