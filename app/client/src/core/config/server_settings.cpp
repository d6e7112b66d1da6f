/*
 * Turns the address an operator types into the one the console uses. ServerSettings::change() runs
 * the text through problem() first, since canonical() reports no errors itself, then compares,
 * holds, announces and stores only the canonical form. travelsInClear() is a separate question
 * about an address and changes nothing.
 */
#include "core/config/server_settings.h"

#include <QHostAddress>
#include <QUrl>

#include "core/config/app_config.h"
#include "core/storage/app_storage.h"

namespace qv {

namespace serverAddress {

namespace {

// Strict mode makes QUrl reject malformed text that its default mode would try to repair.
QUrl parse(const QString& text) { return QUrl(text.trimmed(), QUrl::StrictMode); }

}  // namespace

std::optional<QString> problem(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) {
    return QStringLiteral("نشانی سرور را وارد کنید.");
  }
  const QUrl url = parse(trimmed);
  const QString scheme = url.scheme().toLower();
  // The separator is looked for in the text because "http:host" also parses with the scheme
  // "http", but with no host.
  if (!trimmed.contains(QLatin1String("://")) ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    return QStringLiteral("نشانی سرور باید با http:// یا https:// شروع شود.");
  }
  if (!url.isValid() || url.host().isEmpty()) {
    return QStringLiteral("نشانی سرور درست نیست. نمونه: https://support.example.com:5227");
  }
  if (!url.userInfo().isEmpty()) {
    // A password in the address would be stored in the settings file in the clear.
    return QStringLiteral("نام کاربری یا رمز را در نشانی سرور ننویسید.");
  }
  if (url.hasQuery() || url.hasFragment()) {
    return QStringLiteral("نشانی سرور نباید «?» یا «#» داشته باشد.");
  }
  return std::nullopt;
}

QString canonical(const QString& text) {
  QUrl url = parse(text);
  url.setScheme(url.scheme().toLower());
  url.setHost(url.host().toLower());
  QString path = url.path();
  while (path.endsWith(u'/')) {
    path.chop(1);
  }
  url.setPath(path);
  return url.toString();
}

bool travelsInClear(const QString& url) {
  const QUrl parsed = parse(url);
  if (parsed.scheme().toLower() != QLatin1String("http")) {
    return false;
  }
  const QString host = parsed.host().toLower();
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) {
    return false;
  }
  const QHostAddress address(host);
  return address.isNull() || !address.isLoopback();
}

}  // namespace serverAddress

ServerSettings::ServerSettings(AppStorage* storage, QString serverBaseUrl, QObject* parent)
    : QObject(parent), _storage(storage), _serverBaseUrl(std::move(serverBaseUrl)) {}

std::optional<QString> ServerSettings::change(const QString& text) {
  if (auto wrong = serverAddress::problem(text)) {
    return wrong;
  }
  const QString url = serverAddress::canonical(text);
  if (url == _serverBaseUrl) {
    return std::nullopt;
  }
  // Followers see the new address before the file is written.
  _serverBaseUrl = url;
  emit changed(url);
  // A failed write is not reported here; the new address still holds for this run.
  _storage->setString(QLatin1String(AppConfig::serverBaseUrlKey), url);
  return std::nullopt;
}

}  // namespace qv
