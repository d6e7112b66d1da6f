// Files, chat and clipboard between the console and a simulated host of the in-process
// development server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "dev_server_session.h"
#include "core/api/api_client.h"
#include "dev_server.h"
#include "features/file_transfer/file_sender.h"
#include "features/session/operator_controller.h"
#include "features/ui/chat_drawer.h"
#include "features/ui/session_page.h"
#include "qcoro_wait.h"
#include "simulated_host.h"

namespace qv {
namespace {

// Joins a controller to a simulated host and shows a real session page over it. A plain string
// takes the place of the system clipboard, so tests copy by assigning to it and nothing leaks to
// or from the desktop.
class ExchangeEndToEnd : public ::testing::Test {
 public:
  QTemporaryDir folder;
  QString clipboard;
  std::unique_ptr<devserver::DevServer> server;
  QNetworkAccessManager http;
  QString token;
  std::unique_ptr<OperatorController> controller;
  std::unique_ptr<SessionPage> page;
  devserver::SimulatedHost* host = nullptr;

  // Must name the same folder as test::consoleOptions(), which tells the controller where to store
  // received files.
  QString downloads() const { return folder.filePath(QStringLiteral("QuorvanDownloads")); }

  void SetUp() override {
    devserver::DevServerOptions options = devserver::defaultDemoOptions(1);
    options.grantDelayMs = 10;
    options.chatReplyDelayMs = 10;
    options.screenSize = QSize(320, 200);
    options.filesFolder = folder.filePath(QStringLiteral("host"));
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->listen());
    token = test::demoToken(*server, http);

    OperatorControllerOptions o = test::consoleOptions(folder);
    // A short poll keeps the clipboard test quick, and lets its 200 ms pause span about six polls.
    o.clipboard.pollInterval = std::chrono::milliseconds(30);
    o.clipboard.readText = [this] { return clipboard; };
    o.clipboard.writeText = [this](const QString& text) { clipboard = text; };
    controller = std::make_unique<OperatorController>(AppConfig(server->baseUrl()), [this] { return token; }, o);
    ASSERT_NO_FATAL_FAILURE(test::joinFirstHost(*controller, *server, host));
    // Both ends have joined the relay once the host's picture arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(*controller).picture() != nullptr && controller->transfers().hasFileSender(); }, 5000));

    page = std::make_unique<SessionPage>(controller.get());
    page->resize(1000, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  }

  void TearDown() override {
    // The page works on a raw controller pointer, so it goes first, before the disconnect changes
    // the controller's state.
    page.reset();
    if (controller) test::await(controller->disconnect());
  }
};

TEST_F(ExchangeEndToEnd, FiftyMegabytesReachTheHostWithTheSameDigest) {
  const QString path = folder.filePath(QStringLiteral("big.bin"));
  {
    // The inner scope closes the file, so all 50 blocks are flushed before the controller reads
    // it.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A fixed seed writes the same bytes on every run.
    QRandomGenerator random(7);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < 50; ++i) {
      // Fills the uninitialized block completely: 1,048,576 bytes are 262,144 four-byte words.
      random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
      ASSERT_EQ(file.write(block), block.size());
    }
  }
  // Through the controller, as the session screen sends it.
  test::await(controller->sendFile(path));
  EXPECT_EQ(controller->transfers().sendState(), SendState::sent);
  EXPECT_EQ(controller->transfers().sentFileName(), QStringLiteral("big.bin"));

  // The console having sent everything does not mean the host has stored it, hence a separate wait
  // on the host's side.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->filesReceived().size() == 1; }, 60000));
  const auto& stored = host->filesReceived()[0];
  EXPECT_TRUE(stored.ok);
  // 50 << 20 is 52,428,800 bytes, the 50 blocks of 1 MiB written above.
  EXPECT_EQ(stored.size, 50 << 20);
  EXPECT_EQ(test::sha256Of(stored.path), test::sha256Of(path));
}

TEST_F(ExchangeEndToEnd, HostFilesLandInDownloadsAndACancelLeavesNothing) {
  const QString path = folder.filePath(QStringLiteral("notes.txt"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Each line has 21 fixed bytes in UTF-8 plus one to four digits, 123,890 bytes in all.
    for (int i = 0; i < 5000; ++i) file.write(QStringLiteral("سطر %1 of the notes\n").arg(i).toUtf8());
  }
  ASSERT_TRUE(host->sendFile(path));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->transfers().lastReceived() == QStringLiteral("notes.txt"); }, 10000));
  EXPECT_EQ(test::sha256Of(QDir(downloads()).filePath(QStringLiteral("notes.txt"))), test::sha256Of(path));

  ASSERT_TRUE(host->sendFile(path));  // the same name again keeps the first file
  // lastReceived() still holds "notes.txt" from the first transfer, so only the new name proves
  // that the second one arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->transfers().lastReceived() == QStringLiteral("notes (1).txt"); }, 10000));

  ASSERT_TRUE(host->sendFile(path, 1));  // cancelled half-way
  // Both ends have to be finished before the folder is listed, or a partial file about to be
  // removed could still be seen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->outgoingTransfers() == 0; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->transfers().fileReceiver().incoming().empty(); }, 10000));
  // The whole listing is compared, so a leftover under another name fails too. QDir sorts by name,
  // which puts the space of "notes (1).txt" ahead of the dot of "notes.txt".
  EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), (QStringList{QStringLiteral("notes (1).txt"), QStringLiteral("notes.txt")}));
}

TEST_F(ExchangeEndToEnd, ChatAndClipboardCrossBothWays) {
  // The operator writes; the simulated customer answers and the drawer shows both.
  QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("chatButton")), Qt::LeftButton);
  ASSERT_TRUE(page->chatDrawer()->isOpen());
  QLineEdit* input = page->chatDrawer()->panel()->input();
  input->setText(QStringLiteral("سلام، لطفا فایل log.txt را بفرستید"));
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !host->chatReceived().isEmpty(); }, 5000));
  EXPECT_EQ(host->chatReceived()[0], QStringLiteral("سلام، لطفا فایل log.txt را بفرستید"));
  // Two entries are the operator's message and the customer's answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->chat().size() >= 2; }, 5000));
  // The bubbles get their own wait, since the controller's list may grow before the drawer has
  // drawn it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->chatDrawer()->panel()->bubbles().size() >= 2; }, 2000));

  // Copied on the console, the host gets it; pushed by the host, the console's clipboard has it
  // and does not send it back.
  clipboard = QStringLiteral("copied on the console");
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->clipboardText() == QStringLiteral("copied on the console"); }, 5000));
  host->pushClipboard(QStringLiteral("متن میزبان"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard == QStringLiteral("متن میزبان"); }, 5000));
  // Taken after the host's text has reached the console, so an echo sent by a later poll would
  // raise the count.
  const qsizetype received = host->clipboardReceived().size();
  QTest::qWait(200);  // several polls
  EXPECT_EQ(host->clipboardReceived().size(), received);
}

}  // namespace
}  // namespace qv
