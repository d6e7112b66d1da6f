/*
 * Runs the whole client window against a stub HTTP server and checks the login page and the host
 * list that replaces it. The fixture chains storage, API client, auth controller and operator
 * controller, then gives the two controllers to the root window. Key and mouse events start a
 * login, the stub decides the reply, and the tests wait on the visible result or on the auth
 * controller's busy flag. Which page is showing is read from the root's home(), so a null cast
 * means that the other page is up. Teardown removes the window before it disconnects the
 * controller.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "core/api/api_client.h"
#include "core/storage/app_storage.h"
#include "features/auth/auth_controller.h"
#include "features/ui/circular_progress.h"
#include "features/ui/host_list_page.h"
#include "features/session/operator_controller.h"
#include "features/ui/login_page.h"
#include "main.h"
#include "qcoro_wait.h"
#include "stub_http_server.h"

namespace qv {
namespace {

// Members are destroyed in reverse order, so the window goes before the controllers, and these
// before the API client, server and storage they were given as plain pointers.
class ConsoleScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two temporary folders stand in for the program's and the user's, so each test starts with no
    // stored settings.
    _storage = AppStorage::open(_exe.path(), _tmp.path());
    _api = std::make_unique<ApiClient>(_server.baseUrl(), &_http);
    _auth = std::make_unique<AuthController>(_api.get(), _storage.get());
    OperatorControllerOptions options;
    options.h264Decoder = nullptr;
    // The token is fetched through a callback each time it is asked for, so the controller sees
    // the token of a login made after it was built.
    _controller = std::make_unique<OperatorController>(
        AppConfig(_server.baseUrl()), [this] { return _auth->token(); }, options);
    startRoot();
  }
  void TearDown() override {
    // The window holds plain pointers to both controllers, so it goes first, while they are still
    // alive.
    _root.reset();
    // A connect still waiting for its hub is woken and ends here, not in a leaked coroutine.
    test::await(_controller->disconnect());
    // A short run of the event loop lets deferred deletions and last network events finish before
    // the members go.
    QTest::qWait(10);
  }

  void startRoot() {
    _root = std::make_unique<QuorvanClientApp>(_auth.get(), _controller.get());
    _root->resize(1000, 700);
    _root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(_root.get()));
  }

  template <typename T>
  T* find(const char* name) {
    return _root->findChild<T*>(QLatin1String(name));
  }
  // Gives null when another page is the home, which the tests use to tell the login from the host
  // list.
  LoginPage* loginPage() { return qobject_cast<LoginPage*>(_root->home()); }
  HostListPage* hostListPage() { return qobject_cast<HostListPage*>(_root->home()); }
  QLineEdit* user() { return find<QLineEdit>("loginUser"); }
  QLineEdit* pass() { return find<QLineEdit>("loginPassword"); }
  QPushButton* button() { return find<QPushButton>("loginButton"); }
  QLabel* errorLine() { return find<QLabel>("loginError"); }

  // Replaces the content with key events, as a user would. Select-all and Backspace clear the
  // field first, so an empty text leaves it empty.
  void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }
  // Lets queued network and deleteLater events run.
  void settle(int ms = 50) { QTest::qWait(ms); }

  void screenshot(const char* name) {
    // Pictures are written only when the variable names a folder; a normal run leaves no files
    // behind.
    const QString dir = qEnvironmentVariable("QV_TEST_ARTIFACTS");
    if (!dir.isEmpty() && QDir().mkpath(dir)) {
      _root->grab().save(QDir(dir).filePath(QLatin1String(name)));
    }
  }

  QTemporaryDir _exe;
  QTemporaryDir _tmp;
  std::unique_ptr<AppStorage> _storage;
  QNetworkAccessManager _http;
  test::StubHttpServer _server;
  std::unique_ptr<ApiClient> _api;
  std::unique_ptr<AuthController> _auth;
  std::unique_ptr<OperatorController> _controller;
  std::unique_ptr<QuorvanClientApp> _root;
};

TEST_F(ConsoleScreensTest, TheShellIsPersianRightToLeftAndEveryControlIsNamed) {
  ASSERT_NE(loginPage(), nullptr);
  EXPECT_EQ(_root->windowTitle(), "کنسول پشتیبانی کوروان");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(_root->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(QLocale().language(), QLocale::Persian);
  EXPECT_EQ(QApplication::font().families().value(0), "Tahoma");
  EXPECT_EQ(pass()->echoMode(), QLineEdit::Password);
  // 0x2022 is the bullet character, asked from the field's own style because the style decides how
  // a password is masked.
  EXPECT_EQ(pass()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pass()), 0x2022);
  EXPECT_EQ(find<QLabel>("loginHeading")->text(), "کنسول پشتیبانی کوروان");
  EXPECT_EQ(user()->accessibleName(), "نام کاربری");
  EXPECT_EQ(pass()->accessibleName(), "رمز عبور");
  EXPECT_EQ(button()->accessibleName(), "ورود");
  // Walks the whole widget tree, so a newly added button or text field without an accessible name
  // fails here, and the message names its class and parent.
  for (QWidget* control : _root->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control)) {
      EXPECT_FALSE(control->accessibleName().isEmpty())
          << control->metaObject()->className() << " in " << control->parent()->objectName().toStdString();
    }
  }
  // Emblem, heading, fields and button stand in one centred column no wider than 400.
  const QWidget* card = find<QWidget>("loginCard");
  EXPECT_LE(card->width(), 400);
  // The window is 1000 wide, so the card's centre must lie within 2 pixels of x = 500.
  EXPECT_NEAR(card->geometry().center().x(), _root->width() / 2, 2);
  screenshot("login_first_start.png");
}

TEST_F(ConsoleScreensTest, NothingStartsUntilBothFieldsAreFilled) {
  EXPECT_EQ(user()->text(), "");
  EXPECT_EQ(pass()->text(), "");
  QTest::mouseClick(button(), Qt::LeftButton);
  // Spaces do not count as a user name. The second half turns it round: a name is given but the
  // password is empty.
  type(user(), "   ");
  type(pass(), "pw");
  QTest::mouseClick(button(), Qt::LeftButton);
  QTest::keyClick(pass(), Qt::Key_Return);
  type(user(), "sara");
  type(pass(), "");
  QTest::mouseClick(button(), Qt::LeftButton);
  // Waits before checking, since a request sent by mistake would reach the stub only after the
  // event loop has run.
  settle();
  EXPECT_TRUE(_server.requests().isEmpty());
  EXPECT_FALSE(_auth->busy());
  EXPECT_FALSE(errorLine()->isVisible());
}

TEST_F(ConsoleScreensTest, EnterSubmitsOnlyFromThePassword) {
  _server.answer(401, R"({"error":"bad"})");
  type(user(), "sara");
  type(pass(), "pw");
  QTest::keyClick(user(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(_server.requests().isEmpty());
  // Key_Enter is the keypad key and Key_Return the main one; other tests here submit with
  // Key_Return, so both are covered.
  QTest::keyClick(pass(), Qt::Key_Enter);
  ASSERT_TRUE(QTest::qWaitFor([&] { return errorLine()->isVisible(); }, 5000));
  EXPECT_EQ(_server.requests().size(), 1);
}

TEST_F(ConsoleScreensTest, BusyShowsTheIndicatorAndBlocksASecondAttempt) {
  // The stub keeps the request unanswered, which freezes the busy state long enough to inspect it.
  _server.hold();
  type(user(), "sara");
  type(pass(), "pw");
  QTest::mouseClick(button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return _server.requests().size() == 1; }, 5000));
  auto* progress = find<CircularProgress>("loginProgress");
  EXPECT_TRUE(_auth->busy());
  EXPECT_FALSE(button()->isEnabled());
  EXPECT_EQ(button()->text(), "");
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->size(), QSize(22, 22));
  screenshot("login_busy.png");

  // Both ways to submit are tried while busy, and the request count must stay at one.
  QTest::keyClick(pass(), Qt::Key_Return);
  QTest::mouseClick(button(), Qt::LeftButton);
  settle();
  EXPECT_EQ(_server.requests().size(), 1);

  // Releasing the held request ends the attempt, and the button gets back its text and its enabled
  // state.
  _server.release(401, R"({"error":"رمز عبور اشتباه است"})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_auth->busy(); }, 5000));
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(button()->text(), "ورود");
  EXPECT_FALSE(progress->isVisible());
}

TEST_F(ConsoleScreensTest, AFailedAttemptKeepsTheFieldsAndShowsTheServerTextUntilTheNextAttempt) {
  _server.answer(401, R"({"error":"<b>رمز عبور اشتباه است</b>"})");
  type(user(), " sara ");
  type(pass(), "wrong");
  QTest::keyClick(pass(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return errorLine()->isVisible(); }, 5000));
  // Markup in the server's text must appear literally, so the tags are part of the expected
  // string.
  EXPECT_EQ(errorLine()->text(), "<b>رمز عبور اشتباه است</b>");
  EXPECT_EQ(errorLine()->textFormat(), Qt::PlainText);
  EXPECT_EQ(errorLine()->palette().color(QPalette::WindowText), QColor(0xba1a1a));
  // The field keeps the spaces around the name as typed, even after a failed attempt.
  EXPECT_EQ(user()->text(), " sara ");
  EXPECT_EQ(pass()->text(), "wrong");
  // Below the password field.
  EXPECT_GT(errorLine()->mapTo(_root.get(), QPoint()).y(), pass()->mapTo(_root.get(), QPoint()).y());
  screenshot("login_error.png");

  // With the reply held back, the old error can only have been hidden by the start of the new
  // attempt, not by its result.
  _server.hold();
  QTest::mouseClick(button(), Qt::LeftButton);
  EXPECT_FALSE(errorLine()->isVisible());  // hidden at once
  _server.release(401, "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_auth->busy(); }, 5000));
  // An empty body carries no error text, so the general message is shown instead.
  EXPECT_EQ(errorLine()->text(), "خطای نامشخص");
}

TEST_F(ConsoleScreensTest, SignInShowsTheHomeAndSignOutBringsTheLoginBackWithTheLastName) {
  // The same 200 reply also meets the hub connection that follows the login, which matters for the
  // connection bar below.
  _server.answer(200, test::operatorRecord());
  type(user(), "sara");
  type(pass(), "secret");
  QTest::mouseClick(button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hostListPage() != nullptr; }, 5000));
  settle();

  EXPECT_EQ(find<QLabel>("hostListTitle")->text(), "سیستمهای آماده پشتیبانی");
  EXPECT_EQ(find<QLabel>("operatorName")->text(), "سارا احمدی");
  // The stub answers the hub's upgrade with a plain 200: the connection fails and says so.
  EXPECT_TRUE(QTest::qWaitFor([&] { return find<QLabel>("connBarText")->text() == "قطع"; }, 5000))
      << find<QLabel>("connBarText")->text().toStdString();
  EXPECT_EQ(find<QLabel>("hostListEmpty")->text(), "هیچ سیستمی آنلاین نیست.");
  auto* signOut = find<QToolButton>("signOutButton");
  EXPECT_EQ(signOut->toolTip(), "خروج");
  EXPECT_EQ(signOut->accessibleName(), "خروج");
  // In right-to-left the title stands at the right, name and sign-out at the left.
  EXPECT_GT(find<QLabel>("hostListTitle")->mapTo(_root.get(), QPoint()).x(),
            signOut->mapTo(_root.get(), QPoint()).x());
  screenshot("home_signed_in.png");

  QTest::mouseClick(signOut, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return loginPage() != nullptr; }, 5000));
  settle();
  EXPECT_FALSE(_auth->session().has_value());
  // Signing out leaves the name for the next login but never the password.
  EXPECT_EQ(user()->text(), "sara");
  EXPECT_EQ(pass()->text(), "");
}

TEST_F(ConsoleScreensTest, TheHomeShowsTheUserNameWhenTheFullNameIsMissing) {
  // The two raw strings are joined into one JSON body; its null fullName makes the page fall back
  // to the username.
  _server.answer(200, R"({"operatorId":1,"username":"ali","fullName":null,"role":0,"accessToken":"t",)"
                      R"("refreshToken":"r","accessTokenExpiresAt":"2026-01-01T00:00:00Z"})");
  // The login goes straight to the auth controller, so this also shows that the window follows the
  // auth state and not just its own button.
  EXPECT_TRUE(test::await(_auth->login("ali", "pw")));
  settle();
  ASSERT_NE(hostListPage(), nullptr);
  EXPECT_EQ(find<QLabel>("operatorName")->text(), "ali");
}

}  // namespace
}  // namespace qv
