/*
 * Drives the operator's session page and its parts through real Qt events and checks what the user
 * sees and what reaches the server. Most tests share a fixture in which a controller has joined
 * session S1 on a fake hub server: the server pushes messages down with invoke(), and the tests
 * read the client's calls back from invocations(). Replies and repaints come through the event
 * loop, so the tests wait with QTest::qWaitFor before checking anything that depends on them. The
 * remaining tests need no server and check label texts, the frozen-picture notice and the
 * connection summary directly.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include "codecs/file_transfer_codec.h"
#include "core/storage/app_storage.h"
#include "file_size_limit.h"
#include "fake_hub_server.h"
#include "features/file_transfer/session_transfers.h"
#include "features/session/operator_controller.h"
#include "features/session/remote_screen.h"
#include "features/ui/frozen_notice.h"
#include "features/ui/path_panel.h"
#include "features/ui/session_page.h"
#include "features/ui/session_title_bar.h"
#include "features/ui/stats_bar.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Session calls such as SetMonitor, SetQuality and LeaveSession are looked up on the first path;
// JoinRelay, SendInput and the pushed frames use the second.
const QString kSession = QStringLiteral("/hubs/session");
const QString kRelay = QStringLiteral("/hubs/relay");

// The short reconnect delay keeps a dropped link from stalling a test. No H.264 decoder is
// supplied, and the frames these tests push carry JPEG.
OperatorControllerOptions fastOptions() {
  OperatorControllerOptions o;
  o.hub.reconnectDelay = 50ms;
  o.hub.handshakeTimeout = 2s;
  o.h264Decoder = nullptr;
  return o;
}

// Each comparison adds 0 or 1, so calls to other targets on the same path leave the total alone.
// Tests compare it with an exact number, which also catches a call sent twice.
int count(const test::FakeHubServer& server, const QString& path, const std::string& target) {
  int n = 0;
  for (const auto& [t, args] : server.invocations(path)) n += t == target;
  return n;
}

// Arguments of the newest invocation of `target` on `path`, as JSON text.
std::string lastArgs(const test::FakeHubServer& server, const QString& path, const std::string& target) {
  // Later matches overwrite earlier ones, so the last one remains. With no match the text stays
  // empty, which equals no JSON array and so fails the comparison.
  std::string out;
  for (const auto& [t, args] : server.invocations(path)) {
    if (t == target) out = args.dump();
  }
  return out;
}

// Takes the options by value and returns the changed copy, so the folder can be set inside the
// fixture's member initializer.
OperatorControllerOptions withDownloads(OperatorControllerOptions options, const QString& folder) {
  options.downloadsFolder = folder;
  return options;
}

// A session screen over a controller that joined session "S1" on a fake server.
class SessionPageTest : public ::testing::Test {
 public:
  // Declaration order matters: the controller's initializer needs the server's URL and the
  // folder's path, so both come first. The page holds a plain pointer to the controller and is
  // declared last, so it is destroyed before it.
  test::FakeHubServer server;
  QTemporaryDir downloads;
  OperatorController controller{AppConfig(server.baseUrl()), [] { return QStringLiteral("tok"); },
                                withDownloads(fastOptions(), downloads.path())};
  std::unique_ptr<SessionPage> page;

  void SetUp() override {
    // The order is connect, join, relay, page. Waiting for both JoinRelay and the relay hub means
    // input sent by a test has a link to go out on, and the page is built with the session already
    // running.
    test::await(controller.connect());
    ASSERT_EQ(controller.connState(), OperatorConnState::online);
    server.invoke(kSession, "JoinedSession", Json::array({Json{{"sessionCode", "S1"}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "JoinRelay") == 1 && OperatorControllerParts::link(controller).relayHub(); }, 3000));
    page = std::make_unique<SessionPage>(&controller);
    page->resize(1100, 700);
    page->show();
    // The tests send keys to the application's focus widget, so the window has to be on screen
    // before they start.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  }

  template <typename T>
  T* child(const char* name) const {
    // A missing widget is recorded as a failure under its name and null is still returned, because
    // the fatal ASSERT_ macros work only in functions returning void.
    auto* w = page->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text(const char* name) const { return child<QLabel>(name)->text(); }

  // Visible statistics items, in layout order.
  QStringList stats() const {
    QStringList out;
    for (const char* name : {"statFrames", "statConnection", "statRecording", "statSend", "statReceived", "statRole"}) {
      auto* label = child<QLabel>(name);
      // Asks whether the label would show if the page were shown, so a label hidden on its own
      // account is left out whatever the state of the window.
      if (label->isVisibleTo(page.get())) out << label->text();
    }
    return out;
  }

  // Opens a title-bar menu and picks entry `index`.
  QStringList pick(const char* button, int index) {
    auto* menu = child<QToolButton>(button)->menu();
    // Emitting the signal by hand lets the page prepare the entries without a popup, which would
    // take the keyboard. A negative index stops there: the menu is prepared and read, but nothing
    // is triggered.
    emit menu->aboutToShow();
    QStringList labels;
    // Labels are gathered before the trigger, so they show the menu as it was when picked. A
    // separator gives an empty string and still takes up an index.
    for (QAction* a : menu->actions()) labels << a->text();
    if (index >= 0) menu->actions().at(index)->trigger();
    return labels;
  }
};

TEST_F(SessionPageTest, ControllingPresentation) {
  // The marks U+2066 and U+2069 isolate the code as left-to-right text, so S1 keeps its order
  // inside the right-to-left title.
  EXPECT_EQ(text("sessionTitle"), QStringLiteral("جلسه \u2066S1\u2069"));
  EXPECT_EQ(text("roleChip"), QStringLiteral("کنترلکننده"));
  EXPECT_FALSE(child<QToolButton>("requestControlButton")->isVisibleTo(page.get()));
  EXPECT_FALSE(child<QToolButton>("monitorMenuButton")->isVisibleTo(page.get()));  // one monitor
  // Only three of the six possible items appear: the recording, send and received labels stay
  // hidden until they have something to say.
  EXPECT_EQ(stats(), (QStringList{QStringLiteral("فریمها: 0"), QStringLiteral("اتصال: برقرار"),
                                  QStringLiteral("کنترل فعال")}));
  EXPECT_TRUE(page->viewer()->isInteractive());
  EXPECT_TRUE(page->viewer()->showsPlaceholder());
  EXPECT_EQ(child<QToolButton>("leaveButton")->accessibleName(), QStringLiteral("خروج از جلسه"));
  EXPECT_EQ(child<QToolButton>("recordButton")->toolTip(), QStringLiteral("ضبط جلسه"));
  // Other tests type into whatever holds the focus, so this check also guards their starting
  // point: a new page gives the keyboard to its key area without a click.
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->objectName(), QStringLiteral("sessionKeyArea"));

  page->setAnnotating(true);  // the mouse no longer reaches the host
  EXPECT_FALSE(page->viewer()->isInteractive());
  page->setAnnotating(false);
  EXPECT_TRUE(page->viewer()->isInteractive());
}

TEST_F(SessionPageTest, MonitorAndQualityMenus) {
  server.invoke(kSession, "MonitorsAvailable", Json::array({Json{{"count", 3}}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.monitorCount() == 3; }, 2000));
  EXPECT_TRUE(child<QToolButton>("monitorMenuButton")->isVisibleTo(page.get()));
  // Indexes start at 0 and labels at 1: picking index 1 chooses the entry labelled 2, and the
  // server is sent 1.
  EXPECT_EQ(pick("monitorMenuButton", 1),
            (QStringList{QStringLiteral("نمایشگر 1"), QStringLiteral("نمایشگر 2"), QStringLiteral("نمایشگر 3")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kSession, "SetMonitor") == 1; }, 2000));
  EXPECT_EQ(lastArgs(server, kSession, "SetMonitor"), R"(["S1",1])");
  // The selected entry is marked when the menu opens again.
  pick("monitorMenuButton", -1);
  EXPECT_TRUE(child<QToolButton>("monitorMenuButton")->menu()->actions().at(1)->isChecked());

  // Index 4 is the last of the five qualities. The separator is at 5 and the system-keys option at
  // 6, so a new quality entry would shift both.
  EXPECT_EQ(pick("qualityMenuButton", 4),
            (QStringList{QStringLiteral("خودکار"), QStringLiteral("بالا"), QStringLiteral("متوسط"),
                         QStringLiteral("پایین"), QStringLiteral("خیلی پایین"), QString(),
                         QStringLiteral("ارسال کلیدهای سیستمی")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kSession, "SetQuality") == 1; }, 2000));
  EXPECT_EQ(lastArgs(server, kSession, "SetQuality"), R"(["S1","VeryLow"])");
  EXPECT_EQ(controller.quality(), QStringLiteral("VeryLow"));
}

TEST_F(SessionPageTest, KeysAndMouseReachTheHost) {
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F5);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // not a focus move: the host's
  // Two keys, each with a press and a release, make four SendInput calls.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "SendInput") == 4; }, 2000));
  std::vector<std::string> inputs;
  for (const auto& [t, args] : server.invocations(kRelay)) {
    // The second argument is the event in base64. Encoding the expected events with the same codec
    // compares type, button and key code at once: F5 is expected as 116 and Tab as 9, each going
    // down before it comes up.
    if (t == "SendInput") inputs.push_back(args[1].get<std::string>());
  }
  const auto b64 = [](const InputEvent& e) { return InputCodec::encode(e).toBase64().toStdString(); };
  EXPECT_EQ(inputs, (std::vector<std::string>{b64({InputType::keyDown, 0, 0, MouseButton::left, 0, 116}),
                                              b64({InputType::keyUp, 0, 0, MouseButton::left, 0, 116}),
                                              b64({InputType::keyDown, 0, 0, MouseButton::left, 0, 9}),
                                              b64({InputType::keyUp, 0, 0, MouseButton::left, 0, 9})}));

  QTest::mouseClick(page->viewer(), Qt::LeftButton, Qt::NoModifier, page->viewer()->rect().center());
  // The four key events are still in the record, so the click's three bring the total to 7.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "SendInput") == 7; }, 2000));  // move, down, up
}

// Alt+Tab away from the console: the host gets the release of Alt it would otherwise miss.
TEST_F(SessionPageTest, KeysHeldWhenTheKeyboardLeavesAreReleased) {
  QWidget* keys = QApplication::focusWidget();
  ASSERT_NE(keys, nullptr);
  // Built by hand so that it carries a native virtual key and has no matching release. The test
  // never sends a key-up, so the second input can only come from the loss of focus.
  QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier, 0, 0xFFE9, 0);
  QApplication::sendEvent(keys, &alt);
  keys->clearFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kRelay, "SendInput") == 2; }, 2000));
  std::vector<std::string> inputs;
  for (const auto& [t, args] : server.invocations(kRelay)) {
    if (t == "SendInput") inputs.push_back(args[1].get<std::string>());
  }
  const auto b64 = [](const InputEvent& e) { return InputCodec::encode(e).toBase64().toStdString(); };
  EXPECT_EQ(inputs, (std::vector<std::string>{b64({InputType::keyDown, 0, 0, MouseButton::left, 0, 164}),
                                              b64({InputType::keyUp, 0, 0, MouseButton::left, 0, 164})}));
}

TEST_F(SessionPageTest, StatisticsFollowTheFrames) {
  QImage image(64, 36, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray jpeg;
  {
    // The inner block destroys the buffer, and so closes it, before the size and bytes of the
    // array are read.
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
  }
  QByteArray frame = QByteArray::fromHex("5103010000000000") + QByteArray::fromHex("40002400") +
                     QByteArray::fromHex("01000000") + QByteArray::fromHex("0000000040002400");
  const auto n = static_cast<quint32>(jpeg.size());
  // Appends the JPEG's length as four bytes, lowest first. A length of 700, or 0x02BC, becomes BC
  // 02 00 00.
  for (int i = 0; i < 4; ++i) frame.append(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame.append(jpeg);
  server.invoke(kRelay, "ReceiveFrame", Json::array({frame.toBase64().toStdString()}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(controller).frameCount() == 1; }, 3000));
  // Checked without a further wait: the first frame has to be in the label as soon as the pipeline
  // has counted it, unlike the burst below, whose label may lag.
  EXPECT_EQ(text("statFrames"), QStringLiteral("فریمها: 1"));
  // The path and the codec that came.
  EXPECT_TRUE(text("statConnection").startsWith(QStringLiteral("اتصال: رله · JPEG · "))) << text("statConnection").toStdString();
  // The item opens the path's details.
  QTest::mouseClick(child<QLabel>("statConnection"), Qt::LeftButton);
  auto* panel = page->findChild<QFrame*>(QStringLiteral("pathPanel"));
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("pathDetail"))->text(), QStringLiteral("مسیر فریم‌ها: رله سرور"));
  EXPECT_TRUE(panel->findChild<QLabel*>(QStringLiteral("pathTime"))->text().startsWith(QStringLiteral("زمان روی مسیر مستقیم: 0 ثانیه")));
  panel->hide();
  // And from the keyboard.
  auto* item = child<QLabel>("statConnection");
  // The item is a label, which takes no focus by default, so it needs a tab stop before Return can
  // open the panel.
  EXPECT_NE(item->focusPolicy() & Qt::TabFocus, 0);
  QTest::keyClick(item, Qt::Key_Return);
  EXPECT_TRUE(panel->isVisible());
  panel->hide();
  EXPECT_FALSE(page->viewer()->showsPlaceholder());
  // Equal versions mean the viewer holds the newest picture of the pipeline and not an earlier
  // one.
  EXPECT_EQ(page->viewer()->painter().version(), OperatorControllerParts::pipeline(controller).frameVersion());

  // A burst of frames is counted a few times a second, ending on the last one.
  for (int i = 0; i < 3; ++i) server.invoke(kRelay, "ReceiveFrame", Json::array({frame.toBase64().toStdString()}));
  // The same bytes are sent three more times. Repeated pictures count as frames, so 1 + 3 = 4.
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(controller).frameCount() == 4; }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return text("statFrames") == QStringLiteral("فریمها: 4"); }, 1000))
      << text("statFrames").toStdString();

  // A new count of as many digits repaints the counter without laying out the bar, and the
  // counter still holds its whole text.
  struct LayoutRequests : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::LayoutRequest) ++count;
      // Returning false lets the bar handle the event as usual, so counting does not change what
      // is measured.
      return false;
    }
  } requests;
  auto* bar = child<QFrame>("statsBar");
  // Layout requests left over from the earlier text changes are delivered before the filter goes
  // in; otherwise they would be counted against the new frames.
  QCoreApplication::processEvents();
  bar->installEventFilter(&requests);
  for (int i = 0; i < 3; ++i) server.invoke(kRelay, "ReceiveFrame", Json::array({frame.toBase64().toStdString()}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("statFrames") == QStringLiteral("فریمها: 7"); }, 3000));
  // Layout requests are posted, not sent at once. Without this pass one could still be waiting in
  // the queue and the count of 0 would prove nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(requests.count, 0);
  auto* counter = child<QLabel>("statFrames");
  // The label was not laid out again for the new number, so its old width must still fit the text;
  // 4 and 7 both take one digit.
  EXPECT_GE(counter->width(), counter->fontMetrics().horizontalAdvance(counter->text()));
  bar->removeEventFilter(&requests);
}

TEST_F(SessionPageTest, LeaveTellsTheServerAndEndsTheSession) {
  QTest::mouseClick(child<QToolButton>("leaveButton"), Qt::LeftButton);
  // Two separate effects are awaited: the controller drops its session code, and the server
  // receives exactly one LeaveSession. Neither implies the other.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.sessionCode().has_value(); }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(server, kSession, "LeaveSession") == 1; }, 2000));
  EXPECT_EQ(lastArgs(server, kSession, "LeaveSession"), R"(["S1"])");
  EXPECT_EQ(text("roleChip"), QStringLiteral("بیننده"));  // role none: nothing to control
  EXPECT_FALSE(page->viewer()->isInteractive());
}

// "Send system keys" takes Alt+Tab and the Windows keys from the operator's desktop only while
// the picture has the keyboard and the operator controls; focus loss and the session's end give
// them back. (On Linux the grab is the picture's keyboard grab; a Windows hook shows no state.)
TEST_F(SessionPageTest, SystemKeysAreTakenOnlyWhileThePictureHasTheKeyboard) {
  QWidget* keys = QApplication::focusWidget();
  ASSERT_NE(keys, nullptr);
  const auto grabbed = [&] {
#if defined(Q_OS_WIN)
    return page->takesSystemKeys();
#else
    return page->takesSystemKeys() && QWidget::keyboardGrabber() == keys;
#endif
  };
  // The option exists only once the menu has been filled, so this has to come before the lookup.
  pick("qualityMenuButton", -1);
  auto* option = page->findChild<QAction*>(QStringLiteral("sendSystemKeysAction"));
  ASSERT_NE(option, nullptr);
  EXPECT_FALSE(option->isChecked());  // off at every session's start
  EXPECT_FALSE(page->takesSystemKeys());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);

  option->trigger();
  EXPECT_TRUE(grabbed());
  // The option stays on while the focus is away. Only the grab is dropped, and it comes back with
  // the focus without another trigger.
  keys->clearFocus();
  EXPECT_FALSE(page->takesSystemKeys());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  keys->setFocus(Qt::OtherFocusReason);
  EXPECT_TRUE(grabbed());
  pick("qualityMenuButton", -1);  // the menu is built anew and shows the choice
  // The rebuilt menu has its own action, so the earlier pointer must not be used after the menu is
  // opened again.
  option = page->findChild<QAction*>(QStringLiteral("sendSystemKeysAction"));
  EXPECT_TRUE(option->isChecked());
  option->trigger();
  EXPECT_FALSE(page->takesSystemKeys());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);

  option->trigger();
  ASSERT_TRUE(grabbed());
  server.invoke(kSession, "SessionEnded");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.sessionCode().has_value(); }, 3000));
  EXPECT_FALSE(page->takesSystemKeys());
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  option->trigger();  // on again while not controlling: nothing to take
  option->trigger();
  EXPECT_FALSE(page->takesSystemKeys());
}

TEST_F(SessionPageTest, SystemKeysGoWithThePage) {
  pick("qualityMenuButton", -1);
  page->findChild<QAction*>(QStringLiteral("sendSystemKeysAction"))->trigger();
  ASSERT_TRUE(page->takesSystemKeys());
  // With the page gone, only Qt's application-wide grabber can be asked. A grab that outlived the
  // page would keep the keyboard from the rest of the desktop.
  page.reset();
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

// The view mode is the signed-in operator's: fit by default, applied at once, read back from the
// settings file by the next session's page, and nobody else's.
TEST_F(SessionPageTest, ViewModeIsTheOperatorsOwnAndHoldsForTheirNextSession) {
  QTemporaryDir settings;
  std::unique_ptr<AppStorage> storage = AppStorage::open(settings.path(), settings.path());
  // The callback reads this variable by reference, so assigning another id is enough to change the
  // operator seen by the next page.
  std::optional<int64_t> signedIn = 7;
  controller.transfers().keepChoicesIn(storage.get(), [&] { return signedIn; });
  const auto checked = [this](const char* name) { return child<QAction>(name)->isChecked(); };
  const auto newPage = [this] {
    // The session itself goes on; a fresh page over the same controller stands for the next one.
    // The new page is complete before the assignment destroys the old one, so both exist for a
    // moment.
    page = std::make_unique<SessionPage>(&controller);
    page->show();
  };

  newPage();
  EXPECT_EQ(page->viewer()->viewMode(), ViewMode::fitToWindow);
  EXPECT_TRUE(checked("fitToWindowAction"));
  QStringList labels = pick("sessionMenuButton", -1);
  // Drops the empty labels of separators, so the check covers the entries and their order but not
  // their grouping.
  labels.removeAll(QString());
  EXPECT_EQ(labels, (QStringList{QStringLiteral("همگام‌سازی کلیپ‌بورد"), QStringLiteral("اندازهٔ پنجره"),
                                 QStringLiteral("اندازهٔ واقعی")}));

  child<QAction>("actualSizeAction")->trigger();
  EXPECT_EQ(page->viewer()->viewMode(), ViewMode::actualSize);
  EXPECT_TRUE(checked("actualSizeAction"));
  EXPECT_FALSE(checked("fitToWindowAction"));  // the two exclude each other
  const QString key = AppStorage::operatorKey(QLatin1String(SessionPage::viewModeSetting), 7);
  // Opens a second storage over the same folder, which shows that the choice was already written
  // to disk and not merely held in the first storage's memory.
  EXPECT_EQ(AppStorage::open(settings.path(), settings.path())->getString(key), QStringLiteral("actualSize"));

  // The next session's page, over settings read back from the file.
  storage = AppStorage::open(settings.path(), settings.path());
  controller.transfers().keepChoicesIn(storage.get(), [&] { return signedIn; });
  newPage();
  EXPECT_EQ(page->viewer()->viewMode(), ViewMode::actualSize);
  EXPECT_TRUE(checked("actualSizeAction"));

  signedIn = 8;  // another operator on the same console
  newPage();
  EXPECT_EQ(page->viewer()->viewMode(), ViewMode::fitToWindow);

  signedIn = 7;
  newPage();
  // Going back to the default must be stored too: if it were skipped, the actualSize saved earlier
  // would return with the next page.
  child<QAction>("fitToWindowAction")->trigger();
  EXPECT_EQ(page->viewer()->viewMode(), ViewMode::fitToWindow);
  newPage();
  EXPECT_EQ(page->viewer()->viewMode(), ViewMode::fitToWindow);
}

TEST(SessionPageLabels, QualityValuesAndFileSend) {
  EXPECT_EQ(SessionTitleBar::qualityLabel(QStringLiteral("Auto")), QStringLiteral("خودکار"));
  EXPECT_EQ(SessionTitleBar::qualityLabel(QStringLiteral("VeryLow")), QStringLiteral("خیلی پایین"));
  const std::optional<QString> sent = QStringLiteral("ارسال شد: a.txt");
  // A running transfer wins over the last result, which shows only when there is no progress. The
  // percentage is rounded to the nearest whole number: 99.6 gives 100, 0.4 gives 0 and 42.5 gives
  // 43.
  EXPECT_EQ(StatsBar::sendText(0.996, sent), QStringLiteral("ارسال فایل: 100٪"));
  EXPECT_EQ(StatsBar::sendText(0.004, std::nullopt), QStringLiteral("ارسال فایل: 0٪"));
  EXPECT_EQ(StatsBar::sendText(0.425, std::nullopt), QStringLiteral("ارسال فایل: 43٪"));
  EXPECT_EQ(StatsBar::sendText(std::nullopt, sent), *sent);
  EXPECT_EQ(StatsBar::sendText(std::nullopt, std::nullopt), QString());
}

// Down: the seconds of the outage; back: waiting until the first fresh picture, and only that
// ends it. A picture that comes while the link is still down ends nothing.
TEST(FrozenNoticeTest, StaysFromTheDropToTheFirstPictureAfterIt) {
  // The parent has to be shown, since a child of a hidden widget never counts as visible. It is
  // declared first so that the notice is destroyed before it.
  QWidget page;
  FrozenNotice notice(&page);
  page.show();
  notice.setLink(true, std::nullopt);
  notice.pictureArrived();
  EXPECT_FALSE(notice.isVisible());

  // Whole seconds are shown, so 3500 ms reads as 3. The half second in hand keeps the text steady
  // for the checks, and the count reaches 4 about 500 ms later.
  notice.setLink(false, QDateTime::currentMSecsSinceEpoch() - 3500);
  EXPECT_TRUE(notice.isVisible());
  EXPECT_EQ(notice.text(), QStringLiteral("تصویر متوقف است؛ در حال اتصال دوباره به سرور (3 ثانیه)"));
  EXPECT_EQ(notice.accessibleName(), notice.text());
  notice.pictureArrived();
  EXPECT_TRUE(notice.isVisible());
  // The count goes on by itself.
  EXPECT_TRUE(QTest::qWaitFor([&] { return notice.text().contains(QStringLiteral("(4 ثانیه)")); }, 3000)) << notice.text().toStdString();

  // The link's return changes the text but does not hide the notice, because the picture on screen
  // is still the one from before the drop.
  notice.setLink(true, std::nullopt);
  EXPECT_TRUE(notice.isVisible());
  EXPECT_EQ(notice.text(), QStringLiteral("اتصال برقرار شد؛ در انتظار تصویر تازه..."));
  notice.pictureArrived();
  EXPECT_FALSE(notice.isVisible());
  EXPECT_FALSE(notice.frozen());
}

TEST_F(SessionPageTest, AFailedDownloadReachesTheStatisticsBar) {
  QV_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  // Hands encoded messages straight to the transfer handler, bypassing the hub, so each takes
  // effect before the call returns and no waiting is needed.
  const auto deliver = [&](const FileMessage& m) { controller.transfers()._onFileChunk(FileTransferCodec::encode(m)); };
  deliver(FileMessage::offer(FileDirection::toClient, "big.bin", 70000, "t1"));
  {
    // The 65536-byte chunk cannot fit under the 4096-byte limit, so the write fails midway through
    // the offered 70000 bytes. The block ends the limit before ok.txt has to be written.
    test::FileSizeLimit limit(4096);
    EXPECT_THROW(deliver(FileMessage::chunk("t1", 0, QByteArray(65536, 'y'))), std::runtime_error);
  }
  // U+2068 and U+2069 isolate the file name and let its own letters set its direction, so a name
  // in either script leaves the surrounding text in order.
  EXPECT_EQ(text("statReceived"), QStringLiteral("دریافت ناموفق: \u2068big.bin\u2069"));
  EXPECT_TRUE(stats().contains(QStringLiteral("دریافت ناموفق: \u2068big.bin\u2069")));
  EXPECT_FALSE(QFile::exists(downloads.filePath("big.bin")));

  // The next file that arrives whole replaces the failure.
  deliver(FileMessage::offer(FileDirection::toClient, "ok.txt", 2, "t2"));
  deliver(FileMessage::chunk("t2", 0, "ok"));
  // Holding all the offered bytes is not the end of a transfer; the complete message closes it and
  // gives the bar its text.
  deliver(FileMessage::complete("t2"));
  EXPECT_EQ(text("statReceived"), QStringLiteral("دریافت: \u2068ok.txt\u2069"));
}

}  // namespace
}  // namespace qv


namespace qv {

TEST(ConnectionSummaryTest, SaysThePathItsHealthAndWhatItCarries) {
  PathMonitor monitor;
  monitor.start();
  int64_t lost = 0;
  // Reads the variable by reference, so the test reports loss by changing it before a tick. The
  // value is a running total, not the loss since the last tick.
  monitor.setLossSource([&] { return lost; });
  auto summary = [&](bool reconnecting, std::optional<FrameCodec> codec) {
    const ConnectionSummary s = summarizeConnection(reconnecting, monitor, codec);
    return std::pair(s.text, s.health);
  };
  // Reconnecting overrides the rest: the codec is passed but left out of the text, and the health
  // is down.
  EXPECT_EQ(summary(true, FrameCodec::jpeg), std::pair(QStringLiteral("اتصال: در حال اتصال دوباره..."), PathHealth::down));
  EXPECT_EQ(summary(false, std::nullopt), std::pair(QStringLiteral("اتصال: برقرار"), PathHealth::good));
  monitor.noteFrame(FramePath::relay);
  monitor.noteFrame(FramePath::relay);
  // Ticks are called by hand, and the frames noted since the one before become the rate: two
  // frames give 2 per second.
  monitor.tick();
  EXPECT_EQ(summary(false, FrameCodec::jpeg), std::pair(QStringLiteral("اتصال: رله · JPEG · 2 فریم/ثانیه"), PathHealth::good));
  monitor.noteRoundTrip(7);
  for (int i = 0; i < 30; ++i) monitor.noteFrame(FramePath::direct);
  monitor.tick();
  EXPECT_EQ(summary(false, FrameCodec::h264),
            std::pair(QStringLiteral("اتصال: مستقیم (\u20667 ms\u2069) · H.264 · 30 فریم/ثانیه"), PathHealth::good));
  EXPECT_EQ(monitor.history().back().roundTripMs, 7);
  lost = 1;  // one in 31 is below the warning
  // No frames came in this tick, so the 31 is made up of the 30 frames noted before the previous
  // tick and the one lost. Loss is weighed over more than the newest tick.
  monitor.tick();
  EXPECT_EQ(summary(false, FrameCodec::h264).second, PathHealth::good);
  lost = 5;
  // The total rose by 4 in this tick, yet the text says 5, so the loss of the tick before is still
  // included. The rate covers this tick alone and falls to 0.
  monitor.tick();
  EXPECT_EQ(summary(false, FrameCodec::h264),
            std::pair(QStringLiteral("اتصال: مستقیم (\u20667 ms\u2069) · H.264 · 0 فریم/ثانیه · 5 فریم گم‌شده"), PathHealth::warning));
  monitor.stop();
  // The last path was direct; stopping forgets it.
  EXPECT_EQ(monitor.path(), FramePath::none);
}

}  // namespace qv
