// The session screen's exchange controls against a controller on a fake server: annotation,
// chat drawer, sending and receiving files, clipboard both ways.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "common/payload_bytes.h"
#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"
#include "fake_hub_server.h"
#include "features/session/operator_controller.h"
#include "features/session/remote_screen.h"
#include "features/ui/annotation_layer.h"
#include "features/ui/chat_drawer.h"
#include "features/ui/send_file_dialog.h"
#include "features/ui/session_page.h"
#include "qcoro_wait.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The server keeps its calls apart by hub path: chat and logs arrive on the session hub; input,
// files and clipboard on the relay hub.
const QString kSession = QStringLiteral("/hubs/session");
const QString kRelay = QStringLiteral("/hubs/relay");

// Collects the arguments of each call to one method, in the order the server recorded them. The
// result is a copy, so a waiting test must call this again to see later calls.
std::vector<Json> argsOf(const test::FakeHubServer& server, const QString& path, const std::string& target) {
  std::vector<Json> out;
  for (const auto& [t, args] : server.invocations(path)) {
    if (t == target) out.push_back(args);
  }
  return out;
}

std::string base64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

// The order of the members matters. The controller's initializer calls options() and reads the
// server's address, so the folder, the clipboard string and the server have to be built before it.
// On destruction the controller goes before them again.
class SessionExchangeTest : public ::testing::Test {
 public:
  QTemporaryDir dir;
  QString clipboard;
  test::FakeHubServer server;
  OperatorController controller{AppConfig(server.baseUrl()), [] { return QStringLiteral("tok"); }, options()};
  std::unique_ptr<SessionPage> page;

  // Runs while the fixture is still being constructed, so it may use only the members declared
  // above the controller.
  OperatorControllerOptions options() {
    OperatorControllerOptions o;
    // Short times keep the tests quick: reconnecting after 50 ms and a clipboard poll every 20 ms.
    o.hub.reconnectDelay = 50ms;
    o.hub.handshakeTimeout = 2s;
    o.h264Decoder = nullptr;
    // Both folders lie in the temporary one, so received files vanish with the fixture.
    o.downloadsFolder = dir.filePath(QStringLiteral("QuorvanDownloads"));
    o.recordingsFolder = dir.filePath(QStringLiteral("QuorvanRecordings"));
    o.clipboard.pollInterval = 20ms;
    // A plain string takes the place of the system clipboard, so other programs cannot disturb the
    // test and a write can be checked directly.
    o.clipboard.readText = [this] { return clipboard; };
    o.clipboard.writeText = [this](const QString& text) { clipboard = text; };
    return o;
  }

  void SetUp() override {
    QApplication::setLayoutDirection(Qt::RightToLeft);
    // The page needs a running session, so the steps come in order: connect, have the server
    // announce session S1, wait for the relay, then build the page.
    test::await(controller.connect());
    ASSERT_EQ(controller.connState(), OperatorConnState::online);
    server.invoke(kSession, "JoinedSession", Json::array({Json{{"sessionCode", "S1"}}}));
    // Two conditions are needed: the server has seen JoinRelay, and the controller holds its relay
    // hub. The first alone could come true before the controller is ready to send.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !argsOf(server, kRelay, "JoinRelay").empty() && OperatorControllerParts::link(controller).relayHub(); }, 3000));
    page = std::make_unique<SessionPage>(&controller);
    page->resize(1100, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  }
  void TearDown() override {
    // The page points to the controller, which is a member and lives on until the fixture is
    // destroyed.
    page.reset();
    QApplication::setLayoutDirection(Qt::LeftToRight);
  }

  template <typename T>
  T* child(const char* name) const {
    auto* w = page->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // A hidden label reads as an empty string, so a test waiting for a text also waits for it to be
  // shown. isVisibleTo() asks about visibility within the page, whatever the state of the window.
  QString stat(const char* name) const {
    auto* label = child<QLabel>(name);
    return label->isVisibleTo(page.get()) ? label->text() : QString();
  }
  // Sends the message from the server's side, so it takes the full way through the session hub and
  // the controller to the page.
  void chatFromCustomer(const std::string& text) {
    server.invoke(kSession, "ChatMessageReceived", Json::array({Json{{"message", text}}}));
  }
  // The click on the button does not return until the dialog closes, so the answer has to be
  // queued first. After this call the dialog is gone, but a transfer may still be running.
  void sendFileThroughTheDialog(const QString& typed) {
    QTimer::singleShot(0, [typed] {
      auto* dialog = qobject_cast<SendFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->pathField()->setText(typed);
      QTest::mouseClick(dialog->sendButton(), Qt::LeftButton);
    });
    QTest::mouseClick(child<QToolButton>("sendFileButton"), Qt::LeftButton);
  }
};

TEST_F(SessionExchangeTest, AnnotationToggleTakesTheMouseAndDiscardsTheDrawing) {
  auto* toggle = child<QToolButton>("annotationButton");
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("حاشیهنویسی روی صفحه"));
  // The layer exists only while annotation is on; off means a null pointer, not a hidden widget.
  EXPECT_EQ(page->annotationLayer(), nullptr);

  QTest::mouseClick(toggle, Qt::LeftButton);
  AnnotationLayer* layer = page->annotationLayer();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("پایان حاشیهنویسی"));
  // With the viewer not interactive, mouse input is no longer meant for the host.
  EXPECT_FALSE(page->viewer()->isInteractive());
  // One turn of the event loop lets the layer take over the viewer's geometry before the two are
  // compared.
  QTest::qWait(0);
  EXPECT_EQ(layer->geometry(), page->viewer()->geometry());
  EXPECT_TRUE(layer->isVisible());

  // A drag over the picture draws and sends nothing to the host.
  const size_t inputsBefore = argsOf(server, kRelay, "SendInput").size();
  QTest::mousePress(layer, Qt::LeftButton, {}, QPoint(300, 300));
  QTest::mouseRelease(layer, Qt::LeftButton, {}, QPoint(300, 300));
  EXPECT_EQ(layer->shapes().size(), 1);
  // Picks a colour other than the first, so the last check can tell a fresh layer from one that
  // kept its state.
  layer->selectColor(AnnotationLayer::colors()[3]);
  // Waits in case input is sent with a delay; a check right away could miss it.
  QTest::qWait(100);
  EXPECT_EQ(argsOf(server, kRelay, "SendInput").size(), inputsBefore);

  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(page->annotationLayer(), nullptr);
  EXPECT_TRUE(page->viewer()->isInteractive());
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_NE(page->annotationLayer(), nullptr);
  // Switching off and on again gives an empty layer with the first colour: neither shapes nor the
  // chosen colour are carried over.
  EXPECT_TRUE(page->annotationLayer()->shapes().isEmpty());
  EXPECT_EQ(page->annotationLayer()->color(), AnnotationLayer::colors()[0]);
}

TEST_F(SessionExchangeTest, NewChatMessageOpensTheDrawerOnce) {
  auto* badge = child<QLabel>("chatBadge");
  EXPECT_FALSE(badge->isVisibleTo(page.get()));
  EXPECT_FALSE(page->chatDrawer()->isOpen());

  chatFromCustomer("سلام، مشکل از نسخه 2.1 است");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->chatDrawer()->isOpen(); }, 2000));
  // The badge counts received messages and still shows 1 while the drawer is open, so reading does
  // not reset it.
  EXPECT_EQ(badge->text(), QStringLiteral("1"));
  EXPECT_TRUE(badge->isVisibleTo(page.get()));
  // The page remembers how many messages it has already reacted to; a higher count is what opens
  // the drawer again.
  EXPECT_EQ(page->seenChatCount(), 1);
  // Opening by itself leaves the keyboard with the host.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("sessionKeyArea"));

  // Closed by a click outside; later rebuilds without a new message leave it closed.
  QTest::mouseClick(page->chatDrawer(), Qt::LeftButton, {}, QPoint(900, 300));
  EXPECT_FALSE(page->chatDrawer()->isOpen());
  // A change that has nothing to do with chat, sent to make the page refresh with the message
  // count still at 1.
  server.invoke(kSession, "MonitorsAvailable", Json::array({Json{{"count", 2}}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.monitorCount() == 2; }, 2000));
  // The controller already knows the new count, but the page may refresh later, so it gets a
  // little more time before the check.
  QTest::qWait(50);
  EXPECT_FALSE(page->chatDrawer()->isOpen());

  chatFromCustomer("hello?");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->chatDrawer()->isOpen(); }, 2000));
  ChatPanel* panel = page->chatDrawer()->panel();
  // The reopened drawer shows the earlier message as well as the new one.
  EXPECT_EQ(panel->bubbles().size(), 2);
  chatFromCustomer("still there");
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->bubbles().size() == 3; }, 2000));
  // Comparing the pointers proves that the third message went into the same panel; a new one would
  // lose text being typed.
  EXPECT_EQ(page->chatDrawer()->panel(), panel);  // while open nothing else changes
  EXPECT_EQ(badge->text(), QStringLiteral("3"));

  // The panel's send action is the controller's sendChat.
  panel->input()->setText(QStringLiteral(" بله، نسخه 2.1 "));
  QTest::keyClick(panel->input(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !argsOf(server, kSession, "SendChatMessage").empty(); }, 2000));
  // The session code comes first, then the text without its outer spaces.
  EXPECT_EQ(argsOf(server, kSession, "SendChatMessage")[0], Json::array({"S1", "بله، نسخه 2.1"}));
  page->grab().save(qEnvironmentVariable("QV_TEST_ARTIFACTS", QStringLiteral(".")) + QStringLiteral("/session_chat.png"));
}

TEST_F(SessionExchangeTest, FileSentFromTheDialogReachesTheRelay) {
  const QString path = dir.filePath(QStringLiteral("report.pdf"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 70000 bytes do not fit in one chunk, so the file has to be split.
    file.write(QByteArray(70000, 'r'));
  }
  sendFileThroughTheDialog(QStringLiteral("   "));  // blank: nothing starts
  // The path is trimmed before the file is opened; with the spaces left in, no such file would be
  // found.
  sendFileThroughTheDialog(QStringLiteral("  ") + path + QStringLiteral(" "));
  // The log call serves as the end mark of the transfer, since the chunks are counted right after
  // it without another wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !argsOf(server, kSession, "LogFileTransfer").empty(); }, 5000));

  const std::vector<Json> chunks = argsOf(server, kRelay, "SendFileChunk");
  // One offer, two chunks with the data and one complete message make four calls. A second
  // transfer from the blank path would add to them.
  ASSERT_EQ(chunks.size(), 4u);
  std::vector<FileMessageType> kinds;
  for (const Json& args : chunks) {
    EXPECT_EQ(args[0], "S1");
    // Arguments arrive as JSON, so the payload is turned back into bytes before the codec can read
    // its type.
    const auto bytes = payloadToBytes(args[1]);
    ASSERT_TRUE(bytes.has_value());
    kinds.push_back(FileTransferCodec::decode(*bytes).type());
  }
  EXPECT_EQ(kinds, (std::vector<FileMessageType>{FileMessageType::offer, FileMessageType::chunk,
                                                 FileMessageType::chunk, FileMessageType::complete}));
  // In order: session, file name without its folder, size in bytes, direction and success.
  EXPECT_EQ(argsOf(server, kSession, "LogFileTransfer")[0], Json::array({"S1", "report.pdf", 70000, "ToHost", true}));
  // U+2068 and U+2069 isolate the file name, so its Latin letters and dot keep their order inside
  // the right-to-left sentence.
  EXPECT_TRUE(QTest::qWaitFor([&] { return stat("statSend") == QStringLiteral("ارسال شد: \u2068report.pdf\u2069"); }, 2000));
}

TEST_F(SessionExchangeTest, FileFromTheHostLandsInTheDownloadsFolder) {
  // Encodes a message and sends it as base64 text, from the server through the relay hub.
  const auto deliver = [this](const FileMessage& m) {
    server.invoke(kRelay, "ReceiveFileChunk", Json::array({base64(FileTransferCodec::encode(m))}));
  };
  // The same id ties the offer, the chunks and the end of one transfer together.
  const QString id = QStringLiteral("0b6f3c52-7d1e-4c1a-9f0e-2a4b5c6d7e8f");
  // The announced size is 11: "hello " has 6 bytes and "world" has 5. The name holds a parent
  // folder step and characters that Windows does not allow in file names.
  deliver(FileMessage::offer(FileDirection::toClient, QStringLiteral("..\\log: today?.txt"), 11, id));
  deliver(FileMessage::chunk(id, 0, "hello "));
  deliver(FileMessage::chunk(id, 1, "world"));
  deliver(FileMessage::complete(id));

  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.transfers().lastReceived().has_value(); }, 3000));
  // The backslash, colon and question mark each become an underscore, while dots and spaces stay.
  // Without a separator the leading ".." is just part of the name, so the file cannot leave the
  // folder.
  EXPECT_EQ(*controller.transfers().lastReceived(), QStringLiteral(".._log_ today_.txt"));
  QFile stored(QDir(dir.filePath(QStringLiteral("QuorvanDownloads"))).filePath(QStringLiteral(".._log_ today_.txt")));
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  // Reading the file back shows that both chunks were written in order.
  EXPECT_EQ(stored.readAll(), "hello world");
  EXPECT_TRUE(QTest::qWaitFor([&] { return stat("statReceived") == QStringLiteral("دریافت: \u2068.._log_ today_.txt\u2069"); }, 2000));
}

TEST_F(SessionExchangeTest, ClipboardTextCrossesBothWays) {
  // Changing the string is like a copy by the user; the next poll notices it and sends it.
  clipboard = QStringLiteral("متن کپی شده");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !argsOf(server, kRelay, "SendClipboard").empty(); }, 3000));
  const Json sent = argsOf(server, kRelay, "SendClipboard")[0];
  EXPECT_EQ(sent[0], "S1");
  EXPECT_EQ(ClipboardCodec::decode(*payloadToBytes(sent[1])).text, QStringLiteral("متن کپی شده"));

  // The other direction: the host's text must end up in the local clipboard string.
  const QByteArray fromHost = ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, QStringLiteral("from host")});
  server.invoke(kRelay, "ReceiveClipboard", Json::array({base64(fromHost)}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard == QStringLiteral("from host"); }, 3000));
  QTest::qWait(100);  // several polls: the host's text is not sent back
  // Writing the host's text changes the local clipboard, which the next poll could take for a new
  // copy. A count still at 1 proves that it is not echoed.
  EXPECT_EQ(argsOf(server, kRelay, "SendClipboard").size(), 1u);
}

TEST_F(SessionExchangeTest, TheSessionMenusClipboardSwitchStopsTheSyncBothWays) {
  auto* item = page->findChild<QAction*>(QStringLiteral("clipboardSyncAction"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("همگام‌سازی کلیپ‌بورد"));
  // The action found by name must also be the one in the session menu, so the user can reach it.
  EXPECT_TRUE(child<QToolButton>("sessionMenuButton")->menu()->actions().contains(item));
  ASSERT_TRUE(item->isCheckable());
  EXPECT_TRUE(item->isChecked());

  // trigger() acts like a click on the menu item, so it flips the check mark and the controller
  // follows.
  item->trigger();
  EXPECT_FALSE(controller.transfers().clipboardSyncOn());
  clipboard = QStringLiteral("copied while off");
  const QByteArray fromHost = ClipboardCodec::encode(ClipboardData{ClipboardContentType::text, QStringLiteral("from host")});
  server.invoke(kRelay, "ReceiveClipboard", Json::array({base64(fromHost)}));
  // At 20 ms a poll, 150 ms leaves room for about seven. Nothing should happen here, so there is
  // no condition to wait for.
  QTest::qWait(150);  // several polls, and the host's message handled
  EXPECT_TRUE(argsOf(server, kRelay, "SendClipboard").empty());
  // The host's text was dropped too; otherwise it would have replaced the local one.
  EXPECT_EQ(clipboard, QStringLiteral("copied while off"));

  item->trigger();
  EXPECT_TRUE(controller.transfers().clipboardSyncOn());
  // Copied after the switch is on again, so this text must go out as usual.
  clipboard = QStringLiteral("copied after");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !argsOf(server, kRelay, "SendClipboard").empty(); }, 3000));
  // Index 0 is the first text sent in the whole test, so what was copied while the sync was off
  // did not go out ahead of it.
  EXPECT_EQ(ClipboardCodec::decode(*payloadToBytes(argsOf(server, kRelay, "SendClipboard")[0][1])).text,
            QStringLiteral("copied after"));
}

}  // namespace
}  // namespace qv
