// The console against a host that misbehaves on purpose, one kind at a time: the session goes on
// as usual and what the console holds stays bounded. Each kind prints the process's peak resident
// size so far (the in-process server's own buffers included).
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include "dev_server_session.h"
#include "features/file_transfer/session_transfers.h"
#include "host_spec.h"

namespace qv {
namespace {

class MisbehavingHost : public ::testing::TestWithParam<devserver::Misbehaviour> {};

TEST_P(MisbehavingHost, SessionGoesOnWithBoundedMemory) {
  const devserver::Misbehaviour kind = GetParam();
  devserver::DevServerOptions options = devserver::defaultDemoOptions(1);
  options.grantDelayMs = 10;
  options.screenSize = QSize(640, 360);
  options.misbehaviour = kind;
  devserver::DevServer server(options);
  ASSERT_TRUE(server.listen());
  devserver::SimulatedHost* first = server.host(server.hostList().value(0).deviceId);
  ASSERT_NE(first, nullptr);
  // Over the console's 64 MiB message limit without the full 300 MB the command line sends.
  first->misbehaviourScale.hugeMessageBytes = {40'000'000, 80'000'000};
  // Four times what the console keeps is enough to show the cap; the full ten thousand only
  // makes the join wait on a sanitised build.
  first->misbehaviourScale.chatMessages = static_cast<int>(4 * OperatorController::kMaxChatMessages);
  QNetworkAccessManager http;
  const QString token = test::demoToken(server, http);

  QTemporaryDir folder;
  OperatorControllerOptions o = test::consoleOptions(folder);
  OperatorController controller(AppConfig(server.baseUrl()), [&] { return token; }, o);
  devserver::SimulatedHost* host = nullptr;
  ASSERT_NO_FATAL_FAILURE(test::joinFirstHost(controller, server, host));
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(controller).picture() != nullptr; }, 10000));

  // The trouble comes right after the first key frame (or the join); the stream goes on after
  // it: new pictures are shown, on the relay it came by or on the one that replaced it.
  QTest::qWait(2000);
  const int64_t shown = OperatorControllerParts::pipeline(controller).frameCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return OperatorControllerParts::pipeline(controller).frameCount() > shown + 1; }, 20000))
      << devserver::misbehaviourName(kind).toStdString();
  EXPECT_TRUE(controller.sessionCode().has_value());
  // Pictures may come back over the direct path while a dropped relay waits to reconnect.
  EXPECT_TRUE(QTest::qWaitFor([&] { return controller.connState() == OperatorConnState::online; }, 10000));
  ASSERT_TRUE(OperatorControllerParts::pipeline(controller).picture());
  EXPECT_EQ(OperatorControllerParts::pipeline(controller).picture()->size(), QSize(640, 360));
  EXPECT_LE(OperatorControllerParts::pipeline(controller).damage().rectCount(), 256);
  EXPECT_LE(controller.monitorCount(), OperatorController::kMaxMonitors);
  EXPECT_LE(controller.chat().size(), OperatorController::kMaxChatMessages);
  EXPECT_LE(controller.transfers().fileReceiver().incoming().size(), 32u);
  for (const ChatMessage& m : controller.chat()) {
    EXPECT_LE(m.text.size(), OperatorController::kMaxChatMessageLength + 1);
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("misbehave %s: peak resident size %ld MB\n", qPrintable(devserver::misbehaviourName(kind)),
              usage.ru_maxrss / 1024);
  test::await(controller.leaveSession());
}

INSTANTIATE_TEST_SUITE_P(EachKind, MisbehavingHost,
                         ::testing::Values(devserver::Misbehaviour::pictureBomb, devserver::Misbehaviour::tooManyRegions,
                                           devserver::Misbehaviour::manyKeys, devserver::Misbehaviour::outOfOrderChunks,
                                           devserver::Misbehaviour::endlessOffers,
                                           devserver::Misbehaviour::hugeMonitorCount, devserver::Misbehaviour::chatFlood,
                                           devserver::Misbehaviour::hugeMessage),
                         [](const ::testing::TestParamInfo<devserver::Misbehaviour>& param) {
                           QString name = devserver::misbehaviourName(param.param);
                           return name.remove(QLatin1Char('-')).toStdString();
                         });

}  // namespace
}  // namespace qv
