// Every screen as assistive technology and the keyboard meet it: the widget tree walked through
// QAccessible (a control without a Persian name fails), Tab through every control, Escape.
#include <gtest/gtest.h>
#include <QTextEdit>
#include <QPlainTextEdit>
#include <QComboBox>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <set>

#include "core/api/api_client.h"
#include "core/config/app_config.h"
#include "core/config/server_settings.h"
#include "core/storage/app_storage.h"
#include "core/theme/accessibility.h"
#include "core/theme/app_theme.h"
#include "dev_server.h"
#include "features/auth/auth_controller.h"
#include "features/journal/session_journal.h"
#include "features/player/player_page.h"
#include "features/player/recordings_bar.h"
#include "features/session/operator_controller.h"
#include "features/ui/host_list_page.h"
#include "features/ui/login_page.h"
#include "main.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

bool isInteractive(QAccessible::Role role) {
  switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
      return true;
    default:
      return false;
  }
}

bool hasPersianLetter(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() >= 0x0600 && c.unicode() <= 0x06ff) {
      return true;
    }
  }
  return false;
}

QString describe(const QWidget* w) {
  return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// Visible controls and status lines of `top` whose accessible name is missing or not Persian.
QStringList unnamed(QWidget* top) {
  QStringList problems;
  QList<QWidget*> widgets = top->findChildren<QWidget*>();
  widgets.prepend(top);
  for (QWidget* w : widgets) {
    if (!w->isVisibleTo(top->window()) || !w->isVisible()) {
      continue;
    }
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    if (iface == nullptr) {
      continue;
    }
    const QAccessible::Role role = iface->role();
    const bool status = role == QAccessible::StatusBar;
    // An icon drawn from the icon font reads as its ligature ("chat_bubble_outline") unless named.
    const bool icon = w->font().families().value(0) == QLatin1String(AppTheme::iconFontFamily);
    if (!isInteractive(role) && !status && !icon) {
      continue;
    }
    const QString name = iface->text(QAccessible::Name).trimmed();
    if (name.isEmpty()) {
      problems << describe(w) + QStringLiteral(": no accessible name");
    } else if (!hasPersianLetter(name) && (!status || icon)) {
      problems << describe(w) + QStringLiteral(": name not in Persian: ") + name;
    }
  }
  return problems;
}

// Visible widgets of `top` whose text size is not in logical pixels (the console's one unit).
QStringList pointSized(QWidget* top) {
  QStringList problems;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    // Only what shows text: a bare container keeps the application's default font unused.
    const bool showsText = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                           qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) ||
                           qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QComboBox*>(w);
    if (w->isVisible() && showsText && w->font().pixelSize() <= 0) {
      problems << describe(w) + QStringLiteral(": %1 points").arg(w->font().pointSizeF());
    }
  }
  return problems;
}

// Every control that Tab reaches from `start`, in order, until the focus comes round again.
QList<QWidget*> tabRound(QWidget* start) {
  QList<QWidget*> seen;
  start->setFocus(Qt::TabFocusReason);
  QWidget* first = QApplication::focusWidget();
  if (first == nullptr) {
    return seen;
  }
  seen << first;
  for (int i = 0; i < 200; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (now == nullptr || now == first || now == seen.last()) {
      break;  // round, or held where Tab belongs to someone else (the remote picture)
    }
    seen << now;
  }
  return seen;
}

// Visible, enabled buttons and fields of `top` that Tab never reaches.
QStringList unreachable(QWidget* top, QWidget* start) {
  const QList<QWidget*> round = tabRound(start);
  const std::set<QWidget*> reached(round.begin(), round.end());
  QStringList problems;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) != nullptr || qobject_cast<QLineEdit*>(w) != nullptr;
    if (!control || !w->isVisible() || !w->isEnabled() || w->focusPolicy() == Qt::NoFocus) {
      if (control && w->isVisible() && w->isEnabled() && w->focusPolicy() == Qt::NoFocus &&
          w->parentWidget() != nullptr && qobject_cast<QLineEdit*>(w->parentWidget()) == nullptr) {
        problems << describe(w) + QStringLiteral(": takes no keyboard focus");
      }
      continue;
    }
    if (reached.count(w) == 0) {
      problems << describe(w) + QStringLiteral(": not reached by Tab");
    }
  }
  return problems;
}

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::DevServerOptions options = devserver::defaultDemoOptions(2);
    options.grantDelayMs = 10;
    options.screenSize = QSize(320, 200);
    _devServer = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(_devServer->listen(QHostAddress::LocalHost, 0));
    _storage = AppStorage::open(_exe.path(), _user.path());
    const AppConfig config(_devServer->baseUrl());
    _server = std::make_unique<ServerSettings>(_storage.get(), config.serverBaseUrl());
    _api = std::make_unique<ApiClient>(config.serverBaseUrl(), &_http);
    _auth = std::make_unique<AuthController>(_api.get(), _storage.get());
    OperatorControllerOptions controllerOptions;
    controllerOptions.h264Decoder = nullptr;
    controllerOptions.downloadsFolder = _exe.filePath(QStringLiteral("downloads"));
    controllerOptions.recordingsFolder = _exe.filePath(QStringLiteral("recordings"));
    _controller = std::make_unique<OperatorController>(
        config, [this] { return _auth->token(); }, controllerOptions);
    // As the console's start does: every session leaves a journal, so the host list can offer
    // its report.
    new SessionJournal(*_controller, _exe.filePath(QStringLiteral("sessions")), _controller.get());
    _root = std::make_unique<QuorvanClientApp>(_auth.get(), _controller.get(), _server.get());
    _root->resize(1200, 800);
    _root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(_root.get()));
    QApplication::setActiveWindow(_root.get());
  }
  void TearDown() override {
    _root.reset();
    if (_controller) {
      test::await(_controller->disconnect());
    }
  }

  template <typename T>
  T* find(const char* name) {
    T* found = _root->findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // A session with a few recorded frames, then left: the host list shows the recording and the
  // finished session's report.
  void recordASession() {
    ASSERT_NO_FATAL_FAILURE(connectToFirstHost());
    test::await(_controller->toggleRecording());
    // Past the whole picture the host sends when a recording begins, so the player has one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return _controller->recordedFrames() >= 8; }, 10000));
    test::await(_controller->toggleRecording());
    test::await(_controller->leaveSession());
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>("saveSessionReport")->isVisible(); }, 10000));
    QTest::qWait(50);
  }

  void signIn() {
    const devserver::Account demo = devserver::demoAccount();
    find<QLineEdit>("loginUser")->setText(demo.username);
    find<QLineEdit>("loginPassword")->setText(demo.password);
    QTest::mouseClick(find<QPushButton>("loginButton"), Qt::LeftButton);
    // The list comes on the presence hub; requests wait for the session hub, and until then
    // the host buttons stay disabled.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return _root->findChildren<QWidget*>(QStringLiteral("hostTile")).size() == 2 &&
             _controller->connState() == OperatorConnState::online;
    }, 10000));
    QTest::qWait(50);
  }

  // The first host's "اتصال", clicked as the operator would, up to the session screen.
  void connectToFirstHost() {
    QPushButton* first = nullptr;
    for (QPushButton* b : _root->findChildren<QPushButton*>(QStringLiteral("hostConnectButton"))) {
      if (b->isVisible()) {
        first = b;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->isEnabled());
    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return _controller->sessionCode().has_value(); }, 10000));
  }

  QTemporaryDir _exe;
  QTemporaryDir _user;
  std::unique_ptr<devserver::DevServer> _devServer;
  QNetworkAccessManager _http;
  std::unique_ptr<AppStorage> _storage;
  std::unique_ptr<ServerSettings> _server;
  std::unique_ptr<ApiClient> _api;
  std::unique_ptr<AuthController> _auth;
  std::unique_ptr<OperatorController> _controller;
  std::unique_ptr<QuorvanClientApp> _root;
};

TEST_F(AccessibilityTest, TheLoginScreenIsNamedInPersianAndWalkedByTab) {
  EXPECT_EQ(unnamed(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(pointSized(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(unreachable(_root.get(), find<QLineEdit>("loginUser")).join(u'\n').toStdString(), "");
  qobject_cast<LoginPage*>(_root->home())->setAdvancedOpen(true);
  EXPECT_EQ(unnamed(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(unreachable(_root.get(), find<QLineEdit>("loginUser")).join(u'\n').toStdString(), "");
  // In reading order: user, password, sign-in, then the server's address below the form.
  const QList<QWidget*> round = tabRound(find<QLineEdit>("loginUser"));
  ASSERT_GE(round.size(), 5);
  EXPECT_EQ(round[0]->objectName(), "loginUser");
  EXPECT_EQ(round[1]->objectName(), "loginPassword");
  EXPECT_EQ(round[2]->objectName(), "loginButton");
  EXPECT_EQ(round[3]->objectName(), "loginAdvancedToggle");
  EXPECT_EQ(round[4]->objectName(), "loginServer");

  // A failed sign-in's text is a status line with its text as name, and it is announced.
  QList<QWidget*> announced;
  setAnnouncementObserver([&](QWidget* w) { announced << w; });
  find<QLineEdit>("loginUser")->setText(QStringLiteral("demo"));
  find<QLineEdit>("loginPassword")->setText(QStringLiteral("wrong"));
  QTest::mouseClick(find<QPushButton>("loginButton"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return _auth->error().has_value() && !_auth->busy(); }, 10000));
  setAnnouncementObserver({});
  auto* error = find<QLabel>("loginError");
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(error);
  EXPECT_EQ(iface->role(), QAccessible::StatusBar);
  EXPECT_EQ(iface->text(QAccessible::Name), *_auth->error());
  EXPECT_TRUE(announced.contains(error));
}

TEST_F(AccessibilityTest, TheHostListIsNamedInPersianAndWalkedByTab) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  EXPECT_EQ(unnamed(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(pointSized(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(unreachable(_root.get(), _root->home()).join(u'\n').toStdString(), "");
}

TEST_F(AccessibilityTest, TheSessionScreenWithItsChatOpenIsNamedInPersian) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connectToFirstHost());
  QTest::qWait(100);
  EXPECT_EQ(unnamed(_root.get()).join(u'\n').toStdString(), "");

  // The keyboard starts with the host; Ctrl+F6 takes it to the session's controls, and Tab
  // goes round every one of them.
  QWidget* keyArea = find<QWidget>("sessionKeyArea");
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == keyArea; }, 3000));
  QTest::keyClick(keyArea, Qt::Key_F6, Qt::ControlModifier);
  QWidget* control = QApplication::focusWidget();
  ASSERT_NE(control, keyArea);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(unreachable(find<QWidget>("sessionTitleBar"), control).join(u'\n').toStdString(), "");

  auto* chat = find<QToolButton>("chatButton");
  ASSERT_NE(chat, nullptr);
  QTest::mouseClick(chat, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return _root->findChild<QWidget*>(QStringLiteral("chatPanel")) != nullptr; }, 3000));
  QTest::qWait(50);
  EXPECT_EQ(unnamed(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(pointSized(_root.get()).join(u'\n').toStdString(), "");
  // Escape closes the drawer.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return _root->findChild<QWidget*>(QStringLiteral("chatPanel")) == nullptr; }, 3000));
}

TEST_F(AccessibilityTest, TheRecordingsBarAndThePlayerAreNamedInPersianAndWalkedByTab) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(recordASession());
  // The bar: "Open recording", the last recording and the finished session's report.
  auto* bar = find<RecordingsBar>("recordingsBar");
  ASSERT_EQ(bar->recentRecordings().size(), 1);
  const QList<QPushButton*> barButtons = bar->findChildren<QPushButton*>();
  EXPECT_EQ(barButtons.size(), 3);
  EXPECT_EQ(unnamed(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(pointSized(_root.get()).join(u'\n').toStdString(), "");
  EXPECT_EQ(unreachable(_root.get(), _root->home()).join(u'\n').toStdString(), "");

  // The last recording opens the player by keyboard.
  QPushButton* recent = nullptr;
  for (QPushButton* b : barButtons) {
    if (b->objectName().isEmpty()) recent = b;
  }
  ASSERT_NE(recent, nullptr);
  recent->setFocus(Qt::TabFocusReason);
  QTest::keyClick(recent, Qt::Key_Space);
  auto* hostList = qobject_cast<HostListPage*>(_root->home());
  ASSERT_NE(hostList, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hostList->playerPage() && hostList->playerPage()->isVisible(); }, 5000));
  PlayerPage* player = hostList->playerPage();
  // The recording opens on frames recorded before the host's whole picture came: its end shows one.
  test::await(player->player().seek(player->player().durationMs()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->player().shownFrame() >= 0; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(unnamed(player).join(u'\n').toStdString(), "");
  EXPECT_EQ(pointSized(player).join(u'\n').toStdString(), "");
  QWidget* playButton = player->findChildren<QPushButton*>().value(0);
  EXPECT_EQ(unreachable(player, playButton).join(u'\n').toStdString(), "");
  // Tab also reaches what is neither button nor field: the speed, the timeline and the chat.
  const QList<QWidget*> round = tabRound(playButton);
  EXPECT_TRUE(round.contains(player->findChild<QComboBox*>()));
  EXPECT_TRUE(round.contains(player->timeline()));
  EXPECT_TRUE(round.contains(player->chat()));
  for (QWidget* w : {static_cast<QWidget*>(player->timeline()), static_cast<QWidget*>(player->chat())}) {
    EXPECT_TRUE(hasPersianLetter(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name)))
        << describe(w).toStdString();
  }
}

}  // namespace
}  // namespace qv
