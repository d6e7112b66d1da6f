// A file send over a slow relay uplink and the input sent during it: the development server (in
// this process) reads the console's relay socket at a set rate; the console's own transfer code
// sends a file while a key press goes every second; the time from sending each key to the host
// applying it, and the time until the host stored the whole file. "unbounded" sends as fast as
// the file is read (the socket buffers the rest); "bounded" waits for the socket to drain.
// Usage: file_send_latency [size MB, 200] [relay kbit/s, 80000] [unbounded|bounded|both]
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "codecs/input_codec.h"
#include "common/coroutines.h"
#include "dev_server.h"
#include "features/file_transfer/session_transfers.h"
#include "signalr/hub_connection.h"
#include "simulated_host.h"
#include "test_http.h"

using namespace qv;
using namespace qv::devserver;

namespace {

// Returns the path, or an empty string when the file cannot be opened. The size is written in 1
// MiB blocks with the last one cut to what is left: 1.5 MiB gives a full block, then half a block,
// and the negative remainder ends the loop.
QString writeFile(const QString& path, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (qsizetype i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) & 0xff);
  for (qint64 left = size; left > 0; left -= block.size()) file.write(block.first(std::min<qint64>(left, block.size())));
  return path;
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is rounded to
// the nearest: with 10 values, p 0.9 gives 0.9 * 9 + 0.5 = 8.6, so index 8, and p 0.5 gives index
// 5, the upper of the two middle values.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

// One run: the figures printed, false when the session could not be set up.
bool run(qint64 size, int kbps, bool bounded, const QString& folder) {
  DevServerOptions options;
  options.accounts = {Account{QStringLiteral("bench"), QStringLiteral("bench-pw"), QString(), 1}};
  options.hosts = demoHostSpecs(1);
  options.grantDelayMs = 0;
  options.screenSize = QSize(320, 180);
  options.directPath = false;
  options.relayReadKbps = kbps;
  options.filesFolder = folder + QStringLiteral("/host");
  DevServer server(options);
  if (!server.listen()) return false;
  SimulatedHost* host = server.host(QStringLiteral("sim-host-1"));
  const qv::devserver::test::HttpResult signIn = qv::devserver::test::httpPost(server.baseUrl() + QStringLiteral("/api/auth/operator/login"),
                                                 R"({"username":"bench","password":"bench-pw"})");
  if (signIn.status != 200) return false;
  const QString token =
      QString::fromStdString(Json::parse(signIn.body.toStdString())["accessToken"].get<std::string>());
  QString hubs = server.baseUrl();
  hubs.replace(QStringLiteral("http://"), QStringLiteral("ws://"));

  HubConnection session(hubs + QStringLiteral("/hubs/session"), [token] { return token; });
  HubConnection relay(hubs + QStringLiteral("/hubs/relay"), [token] { return token; });
  std::string code;
  // Registered before the connection starts, so no grant can arrive unhandled. An empty code
  // doubles as "not granted yet" for the wait further down.
  session.on(QStringLiteral("HostGrantedAccess"), [&](const Json& arguments) {
    code = arguments[0]["sessionCode"].get<std::string>();
    session.send(QStringLiteral("JoinSession"), Json::array({code}));
  });
  // These acknowledgements leave on the same connection as the file and the key presses, so they
  // share its send buffer.
  relay.on(QStringLiteral("ReceiveFrame"), [&](const Json&) {
    relay.send(QStringLiteral("SendFrameAck"), Json::array({code}));
  });
  bool started = false;
  auto startBoth = [&]() -> QCoro::Task<> {
    co_await session.start();
    co_await relay.start();
    started = true;
  };
  // A coroutine lambda reads its captures through the closure object, not from its own frame, so
  // the closure must outlive every suspension; hence it is moved into held and the task kept in a
  // local.
  QCoro::Task<> starting = qv::held(std::move(startBoth));
  if (!QTest::qWaitFor([&] { return started; }, 10'000)) return false;
  session.send(QStringLiteral("RequestAccess"), Json::array({"sim-host-1"}));
  if (!QTest::qWaitFor([&] { return !code.empty(); }, 10'000)) return false;
  relay.send(QStringLiteral("JoinRelay"), Json::array({code}));
  // A frame sent by the host shows that the session is running before anything is timed.
  if (!QTest::qWaitFor([&] { return host->framesSent() > 0; }, 10'000)) return false;

  SessionTransfersOptions transferOptions;
  transferOptions.downloadsFolder = folder + QStringLiteral("/downloads");
  SessionTransfers transfers(transferOptions);
  HubConnection* hub = &relay;
  // The last argument is the one difference between the modes: bounded passes a way to reach the
  // hub, unbounded an empty function.
  transfers.start(
      QString::fromStdString(code),
      [hub](const QString& target, Json arguments) { return hub->send(target, std::move(arguments)); },
      bounded ? SessionTransfers::RelayHub([hub] { return hub; }) : SessionTransfers::RelayHub());

  // Written before the clock starts, so creating the payload does not count.
  const QString path = writeFile(folder + QStringLiteral("/payload.bin"), size);
  const qsizetype filesBefore = host->filesReceived().size();
  QElapsedTimer clock;
  clock.start();
  bool sent = false;
  std::optional<qint64> senderDoneMs;
  auto sendAll = [&]() -> QCoro::Task<> {
    const std::optional<FileTransferResult> result = co_await transfers.sendFile(path);
    sent = result && result->success;
    senderDoneMs = clock.elapsed();
  };
  QCoro::Task<> sending = qv::held(std::move(sendAll));

  // A key press every second until the host has the whole file; each one's way to the host.
  std::vector<double> keyMs;
  qint64 peakUnsent = 0;
  const auto stored = [&] { return host->filesReceived().size() > filesBefore; };
  while (!stored()) {
    InputEvent key;
    key.type = InputType::keyDown;
    key.keyCode = 65;
    // Counted before the send, so the arrival cannot be missed. One key is outstanding at a time,
    // so a higher count means this one arrived.
    const qsizetype inputs = host->inputReceived().size();
    QElapsedTimer keyClock;
    keyClock.start();
    relay.send(QStringLiteral("SendInput"), Json::array({code, hubBytes(InputCodec::encode(key))}));
    peakUnsent = std::max(peakUnsent, relay.bytesToWrite());
    // The limit is generous because a key may queue behind the whole file: 200 MB at 80000 kbit/s
    // is already about 21 s. A timeout ends the run without figures.
    if (!QTest::qWaitFor([&] { return host->inputReceived().size() > inputs; }, 600'000)) return false;
    keyMs.push_back(static_cast<double>(keyClock.nsecsElapsed()) / 1e6);
    // Waits out the rest of the current second, counted from the key's send: after 300 ms it adds
    // 700 ms, and after 2300 ms also 700 ms.
    const qint64 next = clock.elapsed() + 1000 - keyClock.elapsed() % 1000;
    while (!stored() && clock.elapsed() < next) {
      peakUnsent = std::max(peakUnsent, relay.bytesToWrite());
      QTest::qWait(20);
    }
  }
  const qint64 totalMs = clock.elapsed();
  (void)QTest::qWaitFor([&] { return senderDoneMs.has_value(); }, 60'000);
  // The loop ends once the host's list has grown, so last() has an entry. A sender that never
  // finished shows as -1 ms.
  std::printf("%-9s %4lld MB at %6d kbit/s: host has the file after %7.1f s (sender done at %6.1f s, %s, "
              "file %s); key press to host over %zu presses: median %8.1f ms, p90 %8.1f ms, max %8.1f ms; "
              "peak unsent in the relay socket %6.1f MB\n",
              bounded ? "bounded" : "unbounded", static_cast<long long>(size >> 20), kbps, totalMs / 1000.0,
              senderDoneMs.value_or(-1) / 1000.0, sent ? "success" : "failure",
              host->filesReceived().last().ok ? "whole" : "NOT whole", keyMs.size(), percentile(keyMs, 0.5),
              percentile(keyMs, 0.9), percentile(keyMs, 1.0), peakUnsent / 1048576.0);
  std::fflush(stdout);
  transfers.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede QApplication, which picks its platform plugin on construction; a value already
  // set wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const qint64 sizeMb = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  const int kbps = argc > 2 ? std::max(1, atoi(argv[2])) : 80'000;
  const QString mode = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("both");
  QTemporaryDir scratch;
  for (const bool bounded : {false, true}) {
    // Any word other than "both" and "bounded" selects the unbounded run.
    if (mode != QLatin1String("both") && (mode == QLatin1String("bounded")) != bounded) continue;
    // sizeMb is 64-bit, so sizes of 2048 MB and more do not overflow here.
    if (!run(sizeMb * 1024 * 1024, kbps, bounded, scratch.path())) return 1;
  }
  return 0;
}
