// The console's file send over a slow relay uplink (the server's throttled relay reads): input
// sent during the send overtakes the file, and a relay that drops mid-send fails the send.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

#include "codecs/input_codec.h"
#include "dev_server.h"
#include "features/file_transfer/session_transfers.h"
#include "qcoro_wait.h"
#include "signalr/hub_connection.h"
#include "simulated_host.h"
#include "test_hub.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using qv::FileTransferResult;
using qv::HubConnection;
using qv::Json;
using qv::SessionTransfers;

namespace {

qv::SessionTransfersOptions transferOptions(const QString& downloads) {
  qv::SessionTransfersOptions options;
  options.downloadsFolder = downloads;
  return options;
}

class RelayBackPressureTest : public ::testing::Test {
 protected:
  void start(int relayReadKbps) {
    DevServerOptions options;
    options.accounts = {Account{QStringLiteral("sara"), QStringLiteral("pw1"), QString(), 7}};
    options.hosts = demoHostSpecs(1);
    options.grantDelayMs = 10;
    options.screenSize = QSize(160, 90);
    options.directPath = false;
    options.relayReadKbps = relayReadKbps;
    options.filesFolder = dir.filePath(QStringLiteral("host-files"));
    server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(server->listen());
    const QString token = signIn(server->baseUrl(), R"({"username":"sara","password":"pw1"})");
    host = server->host(QStringLiteral("sim-host-1"));
    ASSERT_TRUE(session.connectHub(wsUrl(server->baseUrl(), QStringLiteral("/hubs/session"), token)));
    code = requestAndJoin(session, "sim-host-1");
    ASSERT_FALSE(code.empty());

    QString relayUrl = server->baseUrl() + QStringLiteral("/hubs/relay");
    relayUrl.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    relay = std::make_unique<HubConnection>(relayUrl, [token] { return token; });
    qv::test::await(relay->start());
    // Frames are acknowledged as a console does, so the host keeps streaming meanwhile.
    relay->on(QStringLiteral("ReceiveFrame"), [this](const Json&) {
      relay->send(QStringLiteral("SendFrameAck"), Json::array({code}));
    });
    relay->send(QStringLiteral("JoinRelay"), Json::array({code}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->framesSent() > 0; }, 5'000));

    HubConnection* hub = relay.get();
    transfers.start(
        QString::fromStdString(code),
        [hub](const QString& target, Json arguments) { return hub->send(target, std::move(arguments)); },
        [hub] { return hub; });
  }

  QString writeFile(qint64 size) {
    const QString path = dir.filePath(QStringLiteral("payload.bin"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) & 0xff);
    for (qint64 left = size; left > 0; left -= block.size()) file.write(block.first(std::min<qint64>(left, block.size())));
    return path;
  }

  // Starts the send; `result` is set when it ends.
  void send(const QString& path) {
    sending = [this, path]() -> QCoro::Task<> {
      QCoro::Task<std::optional<FileTransferResult>> task = transfers.sendFile(path);
      result = co_await std::move(task);
      finished = true;
    };
    running.emplace(sending());
  }

  void keyPress() {
    qv::InputEvent key;
    key.type = qv::InputType::keyDown;
    key.keyCode = 65;
    relay->send(QStringLiteral("SendInput"), Json::array({code, qv::hubBytes(qv::InputCodec::encode(key))}));
  }

  QTemporaryDir dir;
  std::unique_ptr<DevServer> server;
  SimulatedHost* host = nullptr;
  RawHubClient session;
  std::string code;
  std::unique_ptr<HubConnection> relay;
  SessionTransfers transfers{transferOptions(dir.filePath(QStringLiteral("downloads")))};
  std::function<QCoro::Task<>()> sending;
  std::optional<QCoro::Task<>> running;
  std::optional<std::optional<FileTransferResult>> result;
  bool finished = false;
};

TEST_F(RelayBackPressureTest, AKeyPressDuringASendReachesTheHostLongBeforeTheFile) {
  start(16'000);  // 2 MB/s
  // Some 8 MB on the wire, against well under 1 MB that a key press may queue behind.
  const qint64 size = 6 * 1024 * 1024;
  const QString path = writeFile(size);
  QElapsedTimer whole;
  whole.start();
  send(path);
  ASSERT_TRUE(QTest::qWaitFor([&] { return transfers.sendProgress().value_or(0) >= 0.25; }, 20'000));
  // The send keeps only a few chunks unsent in the socket.
  EXPECT_LE(relay->bytesToWrite(), SessionTransfers::kMaxUnsentFileBytes + 100'000);

  const qsizetype inputs = host->inputReceived().size();
  QElapsedTimer keyTime;
  keyTime.start();
  keyPress();
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->inputReceived().size() > inputs; }, 20'000));
  const qint64 keyMs = keyTime.elapsed();

  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 120'000));
  const qint64 sendMs = whole.elapsed();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->success);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !host->filesReceived().isEmpty(); }, 10'000));
  EXPECT_TRUE(host->filesReceived().last().ok);
  EXPECT_EQ(host->filesReceived().last().size, size);
  std::printf("key press after %lld ms of a %lld ms send\n", static_cast<long long>(keyMs),
              static_cast<long long>(sendMs));
  EXPECT_LT(keyMs * 5, sendMs);
}

TEST_F(RelayBackPressureTest, ARelayDroppedWhileASendWaitsForItEndsTheSendAsFailed) {
  start(64);  // 8 KB/s: the send soon waits for the socket to drain
  send(writeFile(4 * 1024 * 1024));
  ASSERT_TRUE(QTest::qWaitFor([&] { return relay->bytesToWrite() > 0 && transfers.sendProgress().value_or(0) > 0; }, 10'000));
  QTest::qWait(200);
  const double progress = transfers.sendProgress().value_or(0);
  EXPECT_LT(progress, 0.2);
  EXPECT_FALSE(finished);

  EXPECT_EQ(server->cutConsoleSockets(HubKind::relay), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 5'000));
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->success);
  EXPECT_EQ(transfers.sendState(), qv::SendState::failed);
  for (const SimulatedHost::ReceivedFile& file : host->filesReceived()) EXPECT_FALSE(file.ok);
}

}  // namespace
