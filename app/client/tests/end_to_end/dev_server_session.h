#pragma once
// Steps the console's end-to-end tests share against the in-process development server.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

#include "core/api/api_client.h"
#include "dev_server.h"
#include "features/session/operator_controller.h"
#include "qcoro_wait.h"
#include "simulated_host.h"

namespace qv::test {

// The console's options for these tests: no H.264 decoder, recordings and downloads inside `folder`.
inline OperatorControllerOptions consoleOptions(const QTemporaryDir& folder) {
  OperatorControllerOptions o;
  o.h264Decoder = nullptr;
  o.recordingsFolder = folder.filePath(QStringLiteral("QuorvanRecordings"));
  o.downloadsFolder = folder.filePath(QStringLiteral("QuorvanDownloads"));
  return o;
}

// A file's SHA-256 in hex; empty when it cannot be read.
inline QByteArray sha256Of(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return hash.result().toHex();
}

// Signs in as the server's demo operator; the access token.
inline QString demoToken(const devserver::DevServer& server, QNetworkAccessManager& http) {
  const devserver::Account demo = devserver::demoAccount();
  ApiClient api(server.baseUrl(), &http);
  return await(api.login(demo.username, demo.password)).accessToken;
}

// Connects the controller and asks the server's first host for access, until the session and
// its relay are there; `host` is that host. Call it through ASSERT_NO_FATAL_FAILURE.
inline void joinFirstHost(OperatorController& controller, devserver::DevServer& server,
                          devserver::SimulatedHost*& host) {
  await(controller.connect());
  ASSERT_EQ(controller.connState(), OperatorConnState::online);
  const QString deviceId = server.hostList().value(0).deviceId;
  host = server.host(deviceId);
  ASSERT_NE(host, nullptr);
  controller.requestAccess(deviceId);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return controller.sessionCode().has_value() && OperatorControllerParts::link(controller).relayHub(); }, 5000));
}

}  // namespace qv::test
