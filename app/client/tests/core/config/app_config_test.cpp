#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/config/app_config.h"
#include "core/storage/app_storage.h"

namespace qv {
namespace {

class AppConfigTest : public ::testing::Test {
 protected:
  QString file() const { return QDir(_exe.path()).filePath(QLatin1String(AppStorage::fileName)); }
  void writeFile(const QByteArray& bytes) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QByteArray readFile() {
    QFile f(file());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  AppConfig load() {
    _storage = AppStorage::open(_exe.path(), _tmp.path());
    return AppConfig::load(_storage.get());
  }

  QTemporaryDir _exe;
  QTemporaryDir _tmp;
  std::unique_ptr<AppStorage> _storage;
};

TEST_F(AppConfigTest, FirstStartWritesTheDefaultAsTheOnlyKey) {
  const AppConfig config = load();
  EXPECT_TRUE(QRegularExpression("^http://[^/]+:5227$").match(config.serverBaseUrl()).hasMatch())
      << config.serverBaseUrl().toStdString();
  EXPECT_EQ(config.serverBaseUrl(), AppConfig::defaultServerBaseUrl());
  EXPECT_EQ(readFile(), "{\n  \"serverBaseUrl\": \"" + config.serverBaseUrl().toUtf8() + "\"\n}");
}

TEST_F(AppConfigTest, APresentValueIsUsedAsItIsAndNeverRewritten) {
  for (const char* stored : {"https://support.example/", ""}) {
    SCOPED_TRACE(stored);
    const QByteArray content =
        QByteArray("{\"serverBaseUrl\":\"") + stored + "\"}";  // compact: a rewrite would show
    writeFile(content);
    EXPECT_EQ(load().serverBaseUrl(), QString(stored));
    EXPECT_EQ(readFile(), content);
  }
}

TEST_F(AppConfigTest, AValueThatIsNotTextFallsBackWithoutTouchingTheFile) {
  writeFile("{\"serverBaseUrl\":5227}");
  EXPECT_EQ(load().serverBaseUrl(), AppConfig::defaultServerBaseUrl());
  EXPECT_EQ(readFile(), QByteArray("{\"serverBaseUrl\":5227}"));
}

TEST(AppConfigUrls, WebSocketBaseAndHubUrls) {
  struct Case {
    const char* base;
    const char* ws;
    const char* presence;
  } cases[] = {
      {"http://127.0.0.1:5227", "ws://127.0.0.1:5227", "ws://127.0.0.1:5227/hubs/presence"},
      {"https://support.example/", "wss://support.example", "wss://support.example/hubs/presence"},
      {"http://h:5227//", "ws://h:5227/", "ws://h:5227//hubs/presence"},
      {"HTTPS://h:443/api/", "wss://h:443/api", "wss://h:443/api/hubs/presence"},
      {"ftp://h:21", "ws://h:21", "ws://h:21/hubs/presence"},
      {"wss://h", "ws://h", "ws://h/hubs/presence"},
      {"http://h/x?y=1#f", "ws://h/x?y=1#f", "ws://h/x?y=1#f/hubs/presence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const AppConfig config{QString(c.base)};
    EXPECT_EQ(config.serverBaseUrl(), QString(c.base));
    EXPECT_EQ(config.wsBaseUrl(), QString(c.ws));
    EXPECT_EQ(config.hubUrl("/hubs/presence"), QString(c.presence));
  }
  EXPECT_EQ(AppConfig("http://h:5227").hubUrl("/hubs/session"), "ws://h:5227/hubs/session");
}

}  // namespace
}  // namespace qv
