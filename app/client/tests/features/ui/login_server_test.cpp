// The login screen's server disclosure: seeing, checking and changing the server's address.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "core/api/api_client.h"
#include "core/config/app_config.h"
#include "core/config/server_settings.h"
#include "core/storage/app_storage.h"
#include "features/auth/auth_controller.h"
#include "features/session/operator_controller.h"
#include "features/ui/login_page.h"
#include "main.h"
#include "stub_http_server.h"

namespace qv {
namespace {

// A loopback port with nobody listening on it.
quint16 closedPort() {
  // Port 0 lets the system pick a free port. Closing the socket frees that port again, so a
  // connection to it should be refused quickly.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

// Wires the login page to stored server settings and two stub servers. The client starts on the
// first, and a test can move it to the second. An applied address travels from the page to
// ServerSettings, whose changed signal passes it to the API client. The window is declared last,
// so it is destroyed before the objects it points to.
class LoginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _storage = AppStorage::open(_exe.path(), _user.path());
    // The address is stored before the config is loaded, so the first stub becomes the start
    // address by the same route as a saved setting.
    _storage->setString(QLatin1String(AppConfig::serverBaseUrlKey), _first.baseUrl());
    const AppConfig config = AppConfig::load(_storage.get());
    _server = std::make_unique<ServerSettings>(_storage.get(), config.serverBaseUrl());
    _api = std::make_unique<ApiClient>(config.serverBaseUrl(), &_http);
    // This connection is what makes a new address count for the next request; without it, the API
    // client would keep the one it was built with.
    QObject::connect(_server.get(), &ServerSettings::changed, _server.get(),
                     [this](const QString& url) { _api->setBaseUrl(url); });
    _auth = std::make_unique<AuthController>(_api.get(), _storage.get());
    OperatorControllerOptions options;
    options.h264Decoder = nullptr;
    // These tests need no signed-in hub connection, so the token callback returns an empty string.
    _controller = std::make_unique<OperatorController>(config, [] { return QString(); }, options);
    _root = std::make_unique<QuorvanClientApp>(_auth.get(), _controller.get(), _server.get());
    _root->resize(1000, 800);
    _root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(_root.get()));
    // Focus checks and Tab moves need an active window; otherwise QApplication::focusWidget() may
    // be null.
    QApplication::setActiveWindow(_root.get());
  }

  template <typename T>
  T* find(const char* name) {
    // A missing widget is reported by name here, but the null pointer is still returned to the
    // caller.
    T* found = _root->findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  LoginPage* page() { return qobject_cast<LoginPage*>(_root->home()); }
  QLineEdit* field() { return find<QLineEdit>("loginServer"); }
  QLabel* message() { return find<QLabel>("loginServerMessage"); }

  // Enters the address through key events and applies it with Return. The field must already be
  // visible, so tests open the disclosure first.
  void typeAddress(const QString& text) {
    field()->selectAll();
    QTest::keyClick(field(), Qt::Key_Backspace);
    QTest::keyClicks(field(), text);
    QTest::keyClick(field(), Qt::Key_Return);
    QTest::qWait(20);
  }
  // Fills both fields anew each time and clicks, but does not wait; the caller waits for the
  // result it expects.
  void signIn() {
    find<QLineEdit>("loginUser")->setText(QStringLiteral("sara"));
    find<QLineEdit>("loginPassword")->setText(QStringLiteral("pw"));
    QTest::mouseClick(find<QPushButton>("loginButton"), Qt::LeftButton);
  }
  // Reads the settings file itself, so the tests check what reached the disk. A file that cannot
  // be opened reads as empty.
  QByteArray settingsText() {
    QFile f(_storage->filePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void screenshot(const char* name) {
    const QString dir = qEnvironmentVariable("QV_TEST_ARTIFACTS");
    if (!dir.isEmpty() && QDir().mkpath(dir)) {
      _root->grab().save(QDir(dir).filePath(QLatin1String(name)));
    }
  }

  QTemporaryDir _exe;
  QTemporaryDir _user;
  test::StubHttpServer _first;
  test::StubHttpServer _second;
  QNetworkAccessManager _http;
  std::unique_ptr<AppStorage> _storage;
  std::unique_ptr<ServerSettings> _server;
  std::unique_ptr<ApiClient> _api;
  std::unique_ptr<AuthController> _auth;
  std::unique_ptr<OperatorController> _controller;
  std::unique_ptr<QuorvanClientApp> _root;
};

TEST_F(LoginServerTest, TheDisclosureOpensByKeyboardShowsTheAddressAndEscapeFoldsIt) {
  ASSERT_NE(page(), nullptr);
  auto* toggle = find<QToolButton>("loginAdvancedToggle");
  EXPECT_FALSE(field()->isVisible());
  EXPECT_FALSE(toggle->accessibleName().isEmpty());

  // From the sign-in button, Tab reaches the disclosure; Space opens it.
  find<QPushButton>("loginButton")->setFocus(Qt::TabFocusReason);
  // Keys go to whichever widget has the focus, so the real tab order is followed.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), toggle) << QApplication::focusWidget()->objectName().toStdString();
  QTest::keyClick(toggle, Qt::Key_Space);
  EXPECT_TRUE(page()->advancedOpen());
  EXPECT_TRUE(field()->isVisible());
  // Opening moves the focus into the address field, so typing can start at once.
  EXPECT_EQ(QApplication::focusWidget(), field());
  EXPECT_EQ(field()->text(), _first.baseUrl());
  EXPECT_EQ(field()->accessibleName(), QStringLiteral("نشانی سرور"));
  // Tab goes on to the apply button.
  QTest::keyClick(field(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), find<QPushButton>("loginServerApply"));
  screenshot("login_server_disclosure.png");

  // Escape is pressed on the apply button, not in the field, so it must work from anywhere the
  // test has tabbed to inside the disclosure.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(page()->advancedOpen());
  EXPECT_FALSE(field()->isVisible());
  // Focus returns to the toggle; left on a hidden widget, it would be lost to a keyboard user.
  EXPECT_EQ(QApplication::focusWidget(), toggle);
}

TEST_F(LoginServerTest, AWrongAddressIsExplainedAndAGoodOneIsStoredAndUsedByTheNextSignIn) {
  page()->setAdvancedOpen(true);
  // A copy of the file taken before the wrong address, to prove that a refused one leaves the file
  // unchanged byte for byte.
  const QByteArray stored = settingsText();

  typeAddress(QStringLiteral("support.example.com:5227"));
  EXPECT_TRUE(message()->isVisible());
  EXPECT_TRUE(message()->text().contains(QStringLiteral("http://")));
  EXPECT_EQ(settingsText(), stored);
  EXPECT_EQ(QApplication::focusWidget(), field());

  typeAddress(_second.baseUrl() + QStringLiteral("/"));
  EXPECT_EQ(field()->text(), _second.baseUrl());
  EXPECT_EQ(message()->text(), QStringLiteral("نشانی سرور ذخیره شد."));
  EXPECT_TRUE(settingsText().contains(("\"serverBaseUrl\": \"" + _second.baseUrl() + "\"").toUtf8()));

  _second.answer(200, test::operatorRecord());
  signIn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return _auth->session().has_value(); }, 5000));
  // Both counts matter: the new server got exactly one request and the old one none.
  EXPECT_EQ(_first.requests().size(), 0);
  ASSERT_EQ(_second.requests().size(), 1);
  EXPECT_EQ(_second.requests()[0].path, "/api/auth/operator/login");
}

TEST_F(LoginServerTest, AServerThatCannotBeReachedIsNamedUnderTheForm) {
  const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
  page()->setAdvancedOpen(true);
  typeAddress(nowhere);
  signIn();
  // Waits for the error and for the end of the attempt, because the labels are read straight
  // afterwards. The limit is longer here, as a failed connection can take its time.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _auth->error().has_value() && !_auth->busy(); }, 10000));
  auto* unreachable = find<QLabel>("loginUnreachable");
  EXPECT_TRUE(find<QLabel>("loginError")->isVisible());
  EXPECT_TRUE(unreachable->isVisible());
  EXPECT_TRUE(unreachable->text().contains(nowhere));
  // The accessible name carries the full text, so a screen reader gets the address as well.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(unreachable)->text(QAccessible::Name), unreachable->text());

  // A server's own refusal is not "unreachable".
  typeAddress(_first.baseUrl());
  _first.answer(401, R"({"error":"نام کاربری یا رمز عبور اشتباه است"})");
  // The reply is 401, so the server was reached and the unreachable line must go.
  signIn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return _first.requests().size() == 1 && !_auth->busy(); }, 5000));
  EXPECT_FALSE(unreachable->isVisible());
}

TEST_F(LoginServerTest, PlainHttpToAnotherMachineIsWarnedAboutOnTheScreen) {
  auto* warning = find<QLabel>("loginInsecure");
  // The first stub runs on this machine, where plain HTTP raises no warning.
  EXPECT_FALSE(warning->isVisible());  // loopback
  page()->setAdvancedOpen(true);
  // Only set, never contacted: no sign-in follows.
  typeAddress(QStringLiteral("http://10.1.2.3:5227"));
  EXPECT_TRUE(warning->isVisible());
  EXPECT_TRUE(warning->text().contains(QStringLiteral("http")));
  page()->setAdvancedOpen(false);
  EXPECT_TRUE(warning->isVisible());  // not hidden in the disclosure
  page()->setAdvancedOpen(true);
  // The same host and port with https clears the warning, so the scheme makes the difference here.
  typeAddress(QStringLiteral("https://10.1.2.3:5227"));
  EXPECT_FALSE(warning->isVisible());
}

}  // namespace
}  // namespace qv
