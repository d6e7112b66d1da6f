// The session screen against the in-process development server: what the operator does on the
// page reaches the simulated host, and the host's stream reaches the page and the recording.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "dev_server_session.h"
#include "core/api/api_client.h"
#include "dev_server.h"
#include "features/session/operator_controller.h"
#include "features/session/remote_screen.h"
#include "features/ui/session_page.h"
#include "qcoro_wait.h"
#include "simulated_host.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class SessionEndToEnd : public ::testing::Test {
 public:
  QTemporaryDir folder;
  std::unique_ptr<devserver::DevServer> server;
  QNetworkAccessManager http;
  QString token;
  std::unique_ptr<OperatorController> controller;
  std::unique_ptr<SessionPage> page;
  devserver::SimulatedHost* host = nullptr;

  void SetUp() override {
    devserver::DevServerOptions options = devserver::defaultDemoOptions(1);
    options.grantDelayMs = 10;
    options.screenSize = QSize(640, 360);
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->listen());
    token = test::demoToken(*server, http);

    OperatorControllerOptions o = test::consoleOptions(folder);
    controller = std::make_unique<OperatorController>(AppConfig(server->baseUrl()),
                                                      [this] { return token; }, o);
    ASSERT_NO_FATAL_FAILURE(test::joinFirstHost(*controller, *server, host));

    page = std::make_unique<SessionPage>(controller.get());
    page->setLayoutDirection(Qt::RightToLeft);  // as the console lays it out
    page->resize(1280, 800);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr; }, 5000));
  }

  void TearDown() override {
    page.reset();
    if (controller) test::await(controller->disconnect());
  }
};

TEST_F(SessionEndToEnd, TypingClickingAndRecordingReachTheirPlaces) {
  EXPECT_FALSE(page->viewer()->showsPlaceholder());

  // Latin and Persian text, typed into the focused page.
  QWidget* keys = QApplication::focusWidget();
  ASSERT_NE(keys, nullptr);
  QTest::keyClicks(keys, QStringLiteral("hi"));
  QKeyEvent beh(QEvent::KeyPress, 0x0628, Qt::NoModifier, QStringLiteral("ب"));
  QApplication::sendEvent(keys, &beh);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->typedText().contains(QStringLiteral("hiب")); }, 5000))
      << host->typedText().toStdString();

  // A picture of the screen for people to look at.
  if (const QString artifacts = qEnvironmentVariable("QV_TEST_ARTIFACTS"); !artifacts.isEmpty()) {
    QDir().mkpath(artifacts);
    ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).frameCount() >= 3; }, 5000));
    page->grab().save(QDir(artifacts).filePath(QStringLiteral("session_page.png")));
  }

  // A click in the middle of the picture lands in the middle of the host's screen.
  const int before = static_cast<int>(host->inputReceived().size());
  QTest::mouseClick(page->viewer(), Qt::LeftButton, Qt::NoModifier, page->viewer()->rect().center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->inputReceived().size() >= before + 2; }, 5000));
  const InputEvent up = host->inputReceived().last();
  EXPECT_EQ(up.type, InputType::mouseUp);
  EXPECT_NEAR(up.x, 0.5, 0.01);
  EXPECT_NEAR(up.y, 0.5, 0.01);

  // Recording on and off from the title bar: a ".qvrec" file with the frames that arrived.
  auto* record = page->findChild<QToolButton*>(QStringLiteral("recordButton"));
  ASSERT_NE(record, nullptr);
  QTest::mouseClick(record, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isRecording(); }, 3000));
  EXPECT_EQ(record->toolTip(), QStringLiteral("توقف ضبط"));
  QTest::keyClicks(keys, QStringLiteral("xyz"));  // changes on the host's screen make frames
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->recordedFrames() >= 1; }, 5000));
  QTest::mouseClick(record, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->isRecording(); }, 3000));
  const QStringList files = QDir(folder.filePath(QStringLiteral("QuorvanRecordings")))
                                .entryList({QStringLiteral("*.qvrec")}, QDir::Files);
  ASSERT_EQ(files.size(), 1);
  QFile file(folder.filePath(QStringLiteral("QuorvanRecordings/") + files[0]));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.read(4), QByteArray("QVR1"));
  EXPECT_GT(file.size(), 4 + 4 + 16);

  // Leaving from the title bar ends the session.
  QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("leaveButton")), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->sessionCode().has_value(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->sessionCodes().isEmpty(); }, 5000));
}

}  // namespace
}  // namespace qv
