/*
 * Drives the console's main window against an in-process server and checks what an operator would
 * see, from the host list through a session and back, and on sign-out or a failed connection.
 * Widgets are found by object name and clicked, while the controller and the server are used to
 * cause events and to confirm the state behind the screen. Changes arrive through the event loop,
 * so most checks are preceded by a wait on a condition. The checks made right after a click or
 * call without such a wait demand that the change is immediate.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "core/api/api_client.h"
#include "core/storage/app_storage.h"
#include "dev_server.h"
#include "features/auth/auth_controller.h"
#include "features/session/operator_controller.h"
#include "features/ui/host_list_page.h"
#include "features/ui/login_page.h"
#include "features/ui/session_page.h"
#include "main.h"
#include "qcoro_wait.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// The console's screens against the in-process development server: signed in, connected, with
// simulated customers.
class HostListScreen : public ::testing::Test {
 public:
  // Two hosts are set up on purpose to differ: the first has a company name and a Windows version,
  // the second has neither, so its tile shows the fallbacks.
  void SetUp() override {
    devserver::DevServerOptions options = devserver::defaultDemoOptions(0);
    devserver::SimulatedHostSpec a;
    a.deviceId = "dev-a";
    a.customerCode = "C-100";
    a.companyName = "شرکت آلفا";
    a.windowsVersion = "Windows 11";
    devserver::SimulatedHostSpec b;
    b.deviceId = "dev-b";
    b.customerCode = "C-200";
    // Not waiting for access, yet its tile is still expected to offer a connect button.
    b.waitingForAccess = false;
    options.hosts = {a, b};
    options.grantMode = devserver::GrantMode::afterDelay;
    // The 300 ms leave time to check the pending state before the grant replaces the list with the
    // session.
    options.grantDelayMs = 300;
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));

    storage = AppStorage::open(exe.path(), tmp.path());
    api = std::make_unique<ApiClient>(server->baseUrl(), &http);
    auth = std::make_unique<AuthController>(api.get(), storage.get());
    OperatorControllerOptions controllerOptions;
    controllerOptions.h264Decoder = nullptr;
    controllerOptions.downloadsFolder = tmp.filePath("downloads");
    controllerOptions.recordingsFolder = tmp.filePath("recordings");
    controller = std::make_unique<OperatorController>(
        AppConfig(server->baseUrl()), [this] { return auth->token(); }, controllerOptions);
    // Built before the sign-in below. Nothing here calls connect(), yet the tests wait for the
    // controller to be online: signing in with the window up starts the connection.
    root = std::make_unique<QuorvanClientApp>(auth.get(), controller.get());
    root->resize(1100, 720);
    root->show();
    const devserver::Account demo = devserver::demoAccount();
    ASSERT_TRUE(test::await(auth->login(demo.username, demo.password)));
  }

  void TearDown() override {
    // The window holds raw pointers to auth and controller, so it is destroyed before either
    // changes or goes away.
    root.reset();
    if (controller) test::await(controller->disconnect());
  }

  // Null while another screen, such as the login page, is the home widget.
  HostListPage* page() { return qobject_cast<HostListPage*>(root->home()); }
  template <typename T>
  QList<T*> all(const char* name) {
    return root->findChildren<T*>(QLatin1String(name));
  }
  QList<QPushButton*> visibleConnectButtons() {
    QList<QPushButton*> out;
    for (QPushButton* b : all<QPushButton>("hostConnectButton")) {
      // findChildren() also returns hidden widgets, so those hidden below the root are left out
      // here.
      if (b->isVisibleTo(root.get())) out.append(b);
    }
    return out;
  }
  void screenshot(const char* name) {
    const QString dir = qEnvironmentVariable("QV_TEST_ARTIFACTS");
    // Does nothing unless QV_TEST_ARTIFACTS names a folder, which is created when needed.
    if (!dir.isEmpty() && QDir().mkpath(dir)) root->grab().save(QDir(dir).filePath(QLatin1String(name)));
  }

  QTemporaryDir exe, tmp;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<AppStorage> storage;
  QNetworkAccessManager http;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<AuthController> auth;
  std::unique_ptr<OperatorController> controller;
  std::unique_ptr<QuorvanClientApp> root;
};

}  // namespace

// Counts the style changes of one widget (a rebuild sets its style sheet again).
struct StyleChanges : QObject {
  // Needs a non-null widget. Qt drops the filter by itself when either object is destroyed, so the
  // widget may go first.
  explicit StyleChanges(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    // The comparison adds 1 for a style change and 0 for other events.
    count += event->type() == QEvent::StyleChange;
    // Returning false passes the event on, so watching does not alter the widget.
    return false;
  }
  int count = 0;
};

TEST_F(HostListScreen, ConnectsListsHostsRequestsAccessAndSwitchesToTheSession) {
  ASSERT_NE(page(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return visibleConnectButtons().size() == 2; }, 5000));
  EXPECT_EQ(root->findChild<QWidget*>("connBar")->accessibleName(), "متصل به سرور");

  QStringList titles, subtitles;
  for (QLabel* l : all<QLabel>("hostTitle")) titles.append(l->text());
  for (QLabel* l : all<QLabel>("hostSubtitle")) subtitles.append(l->text());
  EXPECT_EQ(titles, (QStringList{"شرکت آلفا", "C-200"}));  // no company name: the customer code
  EXPECT_EQ(subtitles, (QStringList{"کد: C-100 • Windows 11", "کد: C-200 • —"}));
  // Host names come from outside the console; as plain text, any markup in them is shown
  // literally.
  for (QLabel* l : all<QLabel>("hostTitle")) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  screenshot("host_list.png");

  // A pending request shows the banner and disables every tile's button; "انصراف" undoes it.
  server->host("dev-a");  // exists
  QTest::mouseClick(visibleConnectButtons().first(), Qt::LeftButton);
  // No wait in between: the request must be pending as soon as the click returns.
  ASSERT_TRUE(controller->pendingDeviceId().has_value());
  // Kept for the check after the session, so the page has to hide and show this widget, not
  // recreate it.
  auto* banner = root->findChild<QWidget*>("pendingBanner");
  EXPECT_TRUE(banner->isVisible());
  for (QPushButton* b : visibleConnectButtons()) EXPECT_FALSE(b->isEnabled());
  screenshot("host_list_pending.png");

  // The simulated customer grants: the whole page becomes the session screen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page()->sessionPage() != nullptr; }, 5000));
  EXPECT_TRUE(page()->sessionPage()->isVisible());
  EXPECT_FALSE(root->findChild<QWidget*>("hostListTitleBar")->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr; }, 10000));
  screenshot("session.png");

  // Frames repaint the picture and count; the host tiles and the session's bars are not rebuilt.
  const QList<QFrame*> tiles = all<QFrame>("hostTile");
  // Installed once the session screen has its picture, so building the screen is not counted.
  StyleChanges chip(root->findChild<QWidget*>("roleChip"));
  StyleChanges titleBar(root->findChild<QWidget*>("sessionTitleBar"));
  const int64_t shown = OperatorControllerParts::pipeline(*controller).frameCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).frameCount() >= shown + 3; }, 10000));
  // Compares widget pointers, so a tile replaced by a new one with the same text fails too.
  EXPECT_EQ(all<QFrame>("hostTile"), tiles);
  EXPECT_EQ(chip.count, 0);
  EXPECT_EQ(titleBar.count, 0);

  test::await(controller->leaveSession());
  // The session page is removed through the event loop, hence the wait before the list is checked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page()->sessionPage() == nullptr; }, 3000));
  EXPECT_TRUE(root->findChild<QWidget*>("hostListTitleBar")->isVisible());
  EXPECT_FALSE(banner->isVisible());
  for (QPushButton* b : visibleConnectButtons()) EXPECT_TRUE(b->isEnabled());
}

TEST_F(HostListScreen, CancelReenablesAndSignOutReturnsToTheLoginScreen) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return visibleConnectButtons().size() == 2; }, 5000));
  controller->requestAccess("dev-b");
  controller->cancelRequest();
  // Cancelling must enable the buttons before cancelRequest() returns.
  for (QPushButton* b : visibleConnectButtons()) EXPECT_TRUE(b->isEnabled());

  // The host list empties when the hosts go away.
  server->removeHost("dev-a");
  server->removeHost("dev-b");
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->findChild<QLabel*>("hostListEmpty")->isVisible(); }, 5000));
  EXPECT_EQ(root->findChild<QLabel*>("hostListEmpty")->text(), "هیچ سیستمی آنلاین نیست.");

  QTest::mouseClick(root->findChild<QToolButton*>("signOutButton"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<LoginPage*>(root->home()) != nullptr; }, 5000));
  // Signing out must also take the controller offline and drop its presence hub, not just change
  // the screen.
  EXPECT_EQ(controller->connState(), OperatorConnState::offline);
  EXPECT_EQ(OperatorControllerParts::link(*controller).presenceHub(), nullptr);
}

TEST_F(HostListScreen, AFailedConnectOffersTryAgain) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 5000));
  test::await(controller->disconnect());
  server->refuseUpgradesFor(1500ms);
  // A refused connection does not end the test here; the outcome is read from status().
  test::await(controller->connect());
  ASSERT_EQ(controller->status(), OperatorStatus::connectFailed);
  auto* notice = root->findChild<QLabel*>("hostListNotice");
  auto* retry = root->findChild<QPushButton*>("retryConnectButton");
  // Guards the uses below, since findChild() returns null for a name it cannot find.
  ASSERT_TRUE(notice && retry);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "اتصال به سرور ناموفق بود");
  EXPECT_TRUE(retry->isVisible());
  EXPECT_TRUE(retry->isEnabled());
  screenshot("host_list_connect_failed.png");

  // The server serves again before the console's own next attempt (3 s after the failure): the
  // button brings it online now.
  QTest::qWait(1600);
  // 1600 ms outlast the 1500 ms of refusal but not the 3 s before the automatic attempt, so the
  // console must still be offline.
  ASSERT_EQ(controller->connState(), OperatorConnState::offline);
  QTest::mouseClick(retry, Qt::LeftButton);
  // The limit ends about 2600 ms after the failure, before the automatic attempt at 3 s, so only
  // the button can explain a success.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->connState() == OperatorConnState::online; }, 1000));
  EXPECT_FALSE(notice->isVisible());
  EXPECT_FALSE(retry->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return visibleConnectButtons().size() == 2; }, 5000));
}
