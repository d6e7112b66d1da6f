#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/config/app_config.h"
#include "core/config/server_settings.h"
#include "core/storage/app_storage.h"

namespace qv {
namespace {

QByteArray fileText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ServerAddressTest, OnlyHttpOrHttpsWithAHostAndAnOptionalPortOrPathIsTaken) {
  struct Case {
    const char* typed;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:5227", "http://127.0.0.1:5227"},
      {"  https://Support.Example.COM/  ", "https://support.example.com"},
      {"HTTPS://support.example.com:8443/quorvan//", "https://support.example.com:8443/quorvan"},
      {"http://[::1]:5227", "http://[::1]:5227"},
      {"", nullptr},
      {"   ", nullptr},
      {"support.example.com:5227", nullptr},
      {"ftp://support.example.com", nullptr},
      {"ws://support.example.com", nullptr},
      {"http://", nullptr},
      {"http://:5227", nullptr},
      {"http://host:99999", nullptr},
      {"http://host:port", nullptr},
      {"http://exa mple.com", nullptr},
      {"https://sara:secret@support.example.com", nullptr},
      {"https://support.example.com/?a=1", nullptr},
      {"https://support.example.com/#top", nullptr},
  };
  for (const Case& c : cases) {
    const QString typed = QString::fromUtf8(c.typed);
    SCOPED_TRACE(c.typed);
    const std::optional<QString> problem = serverAddress::problem(typed);
    if (c.stored == nullptr) {
      ASSERT_TRUE(problem.has_value());
      EXPECT_FALSE(problem->isEmpty());
      // Said in Persian, with no part of the typed text that could be a password.
      EXPECT_TRUE(problem->contains(QStringLiteral("نشانی")) || problem->contains(QStringLiteral("رمز")));
      EXPECT_FALSE(problem->contains(QStringLiteral("secret")));
    } else {
      EXPECT_EQ(problem, std::nullopt);
      EXPECT_EQ(serverAddress::canonical(typed), QString::fromUtf8(c.stored));
    }
  }
}

TEST(ServerAddressTest, PlainHttpToAnotherMachineTravelsInTheClear) {
  const std::pair<const char*, bool> cases[] = {
      {"http://10.0.0.5:5227", true},
      {"http://support.example.com", true},
      {"http://127.0.0.1:5227", false},
      {"http://127.8.9.10", false},
      {"http://localhost:5227", false},
      {"http://LOCALHOST", false},
      {"http://[::1]:5227", false},
      {"https://10.0.0.5:5227", false},
      {"https://support.example.com", false},
  };
  for (const auto& [url, clear] : cases) {
    EXPECT_EQ(serverAddress::travelsInClear(QString::fromUtf8(url)), clear) << url;
  }
}

TEST(ServerSettingsTest, AChangeIsStoredAnnouncedAndTheHubsFollowIt) {
  QTemporaryDir exe;
  QTemporaryDir user;
  auto storage = AppStorage::open(exe.path(), user.path());
  const AppConfig config = AppConfig::load(storage.get());
  ServerSettings server(storage.get(), config.serverBaseUrl());
  QSignalSpy changed(&server, &ServerSettings::changed);

  // A refused address changes nothing, in memory or on disk.
  const QByteArray before = fileText(storage->filePath());
  EXPECT_TRUE(server.change(QStringLiteral("ftp://x")).has_value());
  EXPECT_EQ(server.serverBaseUrl(), config.serverBaseUrl());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(fileText(storage->filePath()), before);

  EXPECT_EQ(server.change(QStringLiteral(" https://support.example.com:8443/ ")), std::nullopt);
  EXPECT_EQ(server.serverBaseUrl(), QStringLiteral("https://support.example.com:8443"));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), server.serverBaseUrl());
  // The same address again is no change.
  EXPECT_EQ(server.change(QStringLiteral("https://support.example.com:8443")), std::nullopt);
  EXPECT_EQ(changed.count(), 1);

  // The next start reads it, and the hub addresses derive from it.
  auto again = AppStorage::open(exe.path(), user.path());
  const AppConfig next = AppConfig::load(again.get());
  EXPECT_EQ(next.serverBaseUrl(), QStringLiteral("https://support.example.com:8443"));
  EXPECT_EQ(next.hubUrl(QStringLiteral("/hubs/presence")), QStringLiteral("wss://support.example.com:8443/hubs/presence"));
}

}  // namespace
}  // namespace qv
