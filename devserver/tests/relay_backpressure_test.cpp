// The console's file send over a slow relay uplink (the server's throttled relay reads): input
// sent during the send overtakes the file, and a relay that drops mid-send fails the send.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

#include "codecs/input_codec.h"
#include "common/coroutines.h"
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

// Each test calls start() first, because the relay's read rate differs from test to test and so
// cannot be fixed in a SetUp.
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
    options.filesFolder = _dir.filePath(QStringLiteral("host-files"));
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    const QString token = signIn(_server->baseUrl(), R"({"username":"sara","password":"pw1"})");
    _host = _server->host(QStringLiteral("sim-host-1"));
    ASSERT_TRUE(_session.connectHub(wsUrl(_server->baseUrl(), QStringLiteral("/hubs/session"), token)));
    _code = requestAndJoin(_session, "sim-host-1");
    ASSERT_FALSE(_code.empty());

    QString relayUrl = _server->baseUrl() + QStringLiteral("/hubs/relay");
    relayUrl.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    // The token is copied into the callback because the connection outlives this function's
    // locals.
    _relay = std::make_unique<HubConnection>(relayUrl, [token] { return token; });
    qv::test::await(_relay->start());
    // Frames are acknowledged as a console does, so the host keeps streaming meanwhile.
    _relay->on(QStringLiteral("ReceiveFrame"), [this](const Json&) {
      _relay->send(QStringLiteral("SendFrameAck"), Json::array({_code}));
    });
    _relay->send(QStringLiteral("JoinRelay"), Json::array({_code}));
    // JoinRelay is sent without awaiting an answer, so a first frame from the host is taken as the
    // sign that the session is streaming before a test begins its send.
    ASSERT_TRUE(QTest::qWaitFor([&] { return _host->framesSent() > 0; }, 5'000));

    // The transfers get a plain pointer. It stays valid because _relay is declared before
    // _transfers and is therefore destroyed after it.
    HubConnection* hub = _relay.get();
    _transfers.start(
        QString::fromStdString(_code),
        [hub](const QString& target, Json arguments) { return hub->send(target, std::move(arguments)); },
        [hub] { return hub; });
  }

  // Writes the payload in 1 MiB blocks and cuts the last one to what is left: 2.5 MiB would give
  // writes of 1, 1 and 0.5 MiB. A size of 0 leaves an empty file. The QFile closes on return, so
  // the data is flushed before a caller sends the path.
  QString writeFile(qint64 size) {
    const QString path = _dir.filePath(QStringLiteral("payload.bin"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) & 0xff);
    for (qint64 left = size; left > 0; left -= block.size()) file.write(block.first(std::min<qint64>(left, block.size())));
    return path;
  }

  // Starts the send; `result` is set when it ends.
  void send(const QString& path) {
    // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the
    // closure must last as long as the suspended send. That is why it goes through qv::held
    // instead of being called as a temporary.
    auto sending = [this, path]() -> QCoro::Task<> {
      _result = co_await _transfers.sendFile(path);
      // Set after _result, so a test that sees _finished can read the result.
      _finished = true;
    };
    _running.emplace(qv::held(std::move(sending)));
  }

  // Uses the same connection as the file chunks, so the key press really competes with them for
  // the throttled uplink.
  void keyPress() {
    qv::InputEvent key;
    key.type = qv::InputType::keyDown;
    key.keyCode = 65;
    _relay->send(QStringLiteral("SendInput"), Json::array({_code, qv::hubBytes(qv::InputCodec::encode(key))}));
  }

  QTemporaryDir _dir;
  std::unique_ptr<DevServer> _server;
  SimulatedHost* _host = nullptr;
  RawHubClient _session;
  std::string _code;
  std::unique_ptr<HubConnection> _relay;
  SessionTransfers _transfers{transferOptions(_dir.filePath(QStringLiteral("downloads")))};
  // Declared after _transfers and _relay, so the coroutine is destroyed before the objects it
  // uses.
  std::optional<QCoro::Task<>> _running;
  // The outer optional is empty until the send ends; the inner one is what sendFile returned and
  // may be empty too. Tests check both before reading the result.
  std::optional<std::optional<FileTransferResult>> _result;
  bool _finished = false;
};

TEST_F(RelayBackPressureTest, AKeyPressDuringASendReachesTheHostLongBeforeTheFile) {
  start(16'000);  // 2 MB/s
  // Some 8 MB on the wire, against well under 1 MB that a key press may queue behind.
  const qint64 size = 6 * 1024 * 1024;
  const QString path = writeFile(size);
  QElapsedTimer whole;
  whole.start();
  send(path);
  // Progress has no value while there is none to report, hence value_or. Waiting for a quarter of
  // the file makes sure the key press meets a busy uplink.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _transfers.sendProgress().value_or(0) >= 0.25; }, 20'000));
  // The send keeps only a few chunks unsent in the socket.
  EXPECT_LE(_relay->bytesToWrite(), SessionTransfers::kMaxUnsentFileBytes + 100'000);

  const qsizetype inputs = _host->inputReceived().size();
  QElapsedTimer keyTime;
  keyTime.start();
  keyPress();
  ASSERT_TRUE(QTest::qWaitFor([&] { return _host->inputReceived().size() > inputs; }, 20'000));
  const qint64 keyMs = keyTime.elapsed();

  ASSERT_TRUE(QTest::qWaitFor([&] { return _finished; }, 120'000));
  const qint64 sendMs = whole.elapsed();
  ASSERT_TRUE(_result && *_result);
  EXPECT_TRUE((*_result)->success);
  // The console's send and the host's record of the file end separately, so the host gets its own
  // wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !_host->filesReceived().isEmpty(); }, 10'000));
  EXPECT_TRUE(_host->filesReceived().last().ok);
  EXPECT_EQ(_host->filesReceived().last().size, size);
  std::printf("key press after %lld ms of a %lld ms send\n", static_cast<long long>(keyMs),
              static_cast<long long>(sendMs));
  // At 2 MB/s, 1 MB queued ahead of the key costs about 0.5 s and the whole 8 MB about 4 s, so a
  // factor of five (2.5 s against 4 s) leaves room for slow machines.
  EXPECT_LT(keyMs * 5, sendMs);
}

TEST_F(RelayBackPressureTest, ARelayDroppedWhileASendWaitsForItEndsTheSendAsFailed) {
  start(64);  // 8 KB/s: the send soon waits for the socket to drain
  send(writeFile(4 * 1024 * 1024));
  ASSERT_TRUE(QTest::qWaitFor([&] { return _relay->bytesToWrite() > 0 && _transfers.sendProgress().value_or(0) > 0; }, 10'000));
  QTest::qWait(200);
  const double progress = _transfers.sendProgress().value_or(0);
  // At 8 KB/s, 200 ms moves under 2 KB of a 4 MiB file. Progress near the start shows that the
  // send waits for the socket instead of pouring the file into its buffer.
  EXPECT_LT(progress, 0.2);
  EXPECT_FALSE(_finished);

  // One socket is expected because the fixture's other connection belongs to the session hub.
  EXPECT_EQ(_server->cutConsoleSockets(HubKind::relay), 1);
  // The rest of the file would need minutes at this rate, so an end within 5 s comes from the drop
  // and not from completion.
  ASSERT_TRUE(QTest::qWaitFor([&] { return _finished; }, 5'000));
  ASSERT_TRUE(_result && *_result);
  EXPECT_FALSE((*_result)->success);
  EXPECT_EQ(_transfers.sendState(), qv::SendState::failed);
  // Holds for an empty list as well: the host may have no record of the file, but it must not have
  // one marked as good.
  for (const SimulatedHost::ReceivedFile& file : _host->filesReceived()) EXPECT_FALSE(file.ok);
}

}  // namespace
